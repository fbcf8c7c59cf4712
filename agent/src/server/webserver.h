// The agent's HTTP server: one thread running an asynchronous server on 0.0.0.0:port that
// answers every request through route() (server/http_route.h).
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>

#include "server/http_route.h"
#include "server/origin_policy.h"

namespace bk::webserver {

class WebServer {
 public:
  // Binds synchronously, then serves on a thread of its own; an error text naming the
  // reason (e.g. "Address already in use") when the port cannot be bound. POSTs from pages
  // the policy refuses are answered 403; progress receives the Vorn firmware download
  // progress (nothing when empty), that of the requests answered in one round of ready
  // connections at once, so a download of many ranges does not wake its receiver for each.
  static std::expected<std::unique_ptr<WebServer>, std::string> start(
      std::string web_root, std::uint16_t port, OriginPolicy origins,
      ProgressBatchSink progress = {});
  // Stops accepting, closes every connection and joins the thread; it waits at most for
  // the request being answered at that moment.
  ~WebServer();
  WebServer(const WebServer&) = delete;
  WebServer& operator=(const WebServer&) = delete;

  struct State;

 private:
  explicit WebServer(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace bk::webserver
