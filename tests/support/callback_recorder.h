// Collects what the agent delivers through host callbacks, so a test can wait for it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace bk::test {

struct Delivery {
  std::uint32_t connection = 0;
  std::string data;  // the text, line feed included, or the raw bytes
  bool binary = false;
};

class CallbackRecorder {
 public:
  // Matches the host connection callback; context is the recorder.
  static void on_message(std::uint32_t id, void* context, const char* data, std::int32_t length);
  static void on_ready(const char* json, void* context);

  // Waits for the first delivery after position from that matches; its index on success.
  std::optional<std::size_t> wait_for(const std::function<bool(const Delivery&)>& match,
                                      std::size_t from = 0,
                                      std::chrono::milliseconds timeout = std::chrono::seconds(5));
  // Waits for a JSON text whose "response" member equals response, for that connection.
  std::optional<nlohmann::json> wait_for_response(std::uint32_t connection,
                                                  const std::string& response,
                                                  std::chrono::milliseconds timeout =
                                                      std::chrono::seconds(5));
  std::optional<std::string> wait_for_ready(std::chrono::milliseconds timeout = std::chrono::seconds(5));
  std::vector<Delivery> deliveries();

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Delivery> deliveries_;
  std::optional<std::string> ready_;
};

}  // namespace bk::test
