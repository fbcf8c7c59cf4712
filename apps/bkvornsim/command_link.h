// The device's command link: listens on ADDRESS:8118 and serves one agent at a time; a
// second connection waits in the listen queue until the first has closed.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "poll_set.h"

namespace bk::vornsim {

inline constexpr std::uint16_t kCommandPort = 8118;

class CommandLink {
 public:
  using Received = std::function<void(std::string_view bytes)>;
  using Closed = std::function<void()>;

  static std::expected<std::unique_ptr<CommandLink>, std::string> listen(const std::string& address,
                                                                         Received received, Closed closed);
  ~CommandLink();
  CommandLink(const CommandLink&) = delete;
  CommandLink& operator=(const CommandLink&) = delete;

  void watch(headsim::PollSet& set);
  bool connected() const { return client_ >= 0; }
  // Queues bytes for the agent; false when nobody is connected or it stopped reading.
  bool send(std::string_view bytes);
  // Closes the agent's connection (if any); closed runs.
  void drop();

 private:
  CommandLink(Received received, Closed closed) : received_(std::move(received)), closed_(std::move(closed)) {}
  void accept_client();
  void read_client();
  bool flush();

  Received received_;
  Closed closed_;
  int listener_ = -1;
  int client_ = -1;
  std::string pending_;  // bytes the socket did not take yet
};

}  // namespace bk::vornsim
