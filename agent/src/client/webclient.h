// WebClient: the agent's own outbound HTTP(S) requests for the user interface. Every
// request runs on a thread of its own (libcurl underneath) and reports only by posting
// Events on the sender the caller passes in, so the event loop never waits for the net.
// The web client owns those threads: stop_requests() ends and joins them.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include <curl/curl.h>
#include <nlohmann/json.hpp>

#include "common/event.h"

namespace bk {

// One part of a multipart/form-data body: the message text or an attached text file.
struct MultiPart {
  enum class Kind : std::uint8_t { Body, File };
  Kind kind = Kind::Body;
  std::string file_name;  // file parts only
  std::string text;

  static MultiPart body(std::string text) { return {Kind::Body, {}, std::move(text)}; }
  static MultiPart file(std::string name, std::string content) {
    return {Kind::File, std::move(name), std::move(content)};
  }
};

// Why a transfer failed: libcurl's code and, when it gave one, its detailed message.
struct RequestError {
  CURLcode code = CURLE_OK;
  std::string detail;
};

// The answer to a request the caller waited for.
struct Reply {
  std::uint16_t status = 0;
  std::string body;  // empty when no body came
};

// Bounds of a request the caller waits for: making the connection, and the whole exchange.
struct WaitLimits {
  std::chrono::seconds connect;
  std::chrono::seconds whole;
};

namespace WebClient {

// Sends the request and posts the answer object ({"response": key, ...} or an error
// answer) as a Forward event for connection_id. No content type means "text/plain".
void ajax(const std::string& address, const std::string& method,
          std::optional<std::string> content, std::optional<std::string> content_type,
          std::string key, std::uint32_t connection_id, EventSender sender);

// GETs the address. With a destination the body goes to that file and the answer is
// {"response": key, "complete": bool, "file": path}; without one the bytes are posted
// as an image-data event under key (any status but 200 is an error answer then).
// Either way exactly one event is posted: that answer, or the error answer.
void download(const std::string& address, std::optional<std::string> destination,
              std::string key, std::uint32_t connection_id, EventSender sender);

// POSTs body with the content type and the extra header lines ("Name: value") and waits
// on the caller's thread for the whole answer. A transfer that fails, runs out of time,
// breaks off or is stopped (stop, or the agent's end) is an error, whatever part of the
// answer had come.
[[nodiscard]] std::expected<Reply, RequestError> post_and_wait(
    const std::string& address, std::string body, std::string content_type,
    std::vector<std::string> extra_headers, WaitLimits limits, std::stop_token stop = {});

// Cancels the requests in progress and joins their threads; each still posts its answer,
// "cancelled" when no response had come. For the end of the agent's run.
void stop_requests();

// The multipart/form-data body for parts; send it with the content type
// "multipart/form-data; boundary={boundary}".
std::string multipart(const std::vector<MultiPart>& parts, std::string_view boundary);

// "connect" when no connection could be made, "cancelled" when the request was
// abandoned, otherwise libcurl's own description.
std::string error_text(const RequestError& error);

// The Forward event carrying {"response": key, "error": error, "status_code": status}.
Event error_message(std::string error, const std::string& key, std::uint32_t connection_id,
                    std::uint16_t status_code);

}  // namespace WebClient
}  // namespace bk
