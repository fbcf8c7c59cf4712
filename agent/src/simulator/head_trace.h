// HeadTrace: the record of one head link's traffic, every frame sent and received, one
// line each: microseconds since the link opened, "tx" (agent to head) or "rx" (head to
// agent), and the frame as hex bytes ("1520 tx 02 84"). Lines starting with "#" say
// which port and when. bkheadsim --replay plays such a file as the head.
#pragma once

#include <chrono>
#include <cstdio>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "simulator/frames.h"

namespace bk {

class HeadTrace {
 public:
  // A new trace file in folder (created when missing) for the link named link_name.
  [[nodiscard]] static std::expected<std::unique_ptr<HeadTrace>, std::string> create(
      const std::filesystem::path& folder, const std::string& link_name);
  ~HeadTrace();
  HeadTrace(const HeadTrace&) = delete;
  HeadTrace& operator=(const HeadTrace&) = delete;

  void sent(const Bytes& frame) { line("tx", frame); }
  void received(const Bytes& frame) { line("rx", frame); }
  // Hands what is buffered to the file; the link's worker calls it before it waits, so
  // the frames themselves cost no system call.
  void flush();

  const std::filesystem::path& path() const { return path_; }

 private:
  HeadTrace(std::FILE* file, std::filesystem::path path);
  void line(std::string_view direction, const Bytes& frame);

  std::FILE* file_;
  std::filesystem::path path_;
  std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
  std::string line_;
  bool pending_ = false;
  bool any_frame_ = false;
  bool write_failed_ = false;  // said once in the log, not with every frame
};

// One trace line without its line break.
[[nodiscard]] std::string head_trace_line(std::chrono::microseconds at, std::string_view direction,
                                          const Bytes& frame);

}  // namespace bk
