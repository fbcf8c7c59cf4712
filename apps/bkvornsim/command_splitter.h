// Cuts what the agent sends on the command link into commands. Commands end with "\r\n"
// (a bare "\n" is taken too), except "led G R P", which has no terminator: it ends where
// its third number does, so the next command may follow in the same bytes.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace bk::vornsim {

// A line longer than this without its end is dropped, up to and including its end.
inline constexpr std::size_t kMaxLineLength = 64 * 1024;

class CommandSplitter {
 public:
  void append(std::string_view bytes);

  // The next complete command without its terminator; none while more bytes are needed.
  // Blank lines are skipped. A "led" whose third number ends the buffer may still grow
  // by more digits, so it is only taken once led_grace_over says no more will come.
  std::optional<std::string> next(bool led_grace_over = false);

  // True when the buffer ends right after the third number of a "led".
  bool waiting_for_led_digits() const;

  // Everything not yet taken, for a binary transfer that reads the link raw.
  std::string take_raw();
  // Puts bytes a binary transfer did not use back in front of what follows.
  void give_back(std::string_view bytes);
  void clear();

  // Over-long lines dropped so far.
  std::size_t dropped_lines() const { return dropped_lines_; }

 private:
  std::optional<std::string> next_line();

  std::string buffer_;
  bool discarding_ = false;  // inside a line that was too long
  std::size_t dropped_lines_ = 0;
};

}  // namespace bk::vornsim
