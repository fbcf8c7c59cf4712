/*
 * Builds the answer to one HTTP request from the bytes received so far; the caller passes the
 * growing buffer again after each read until a response comes back. No state is kept between
 * calls, so the head is searched afresh each time.
 */
#include "http_reply.h"

namespace bk::vornsim {

namespace {

std::string response(std::string_view status, std::string_view type, std::string_view body) {
  std::string text = "HTTP/1.1 ";
  text += status;
  text += "\r\nContent-Type: ";
  text += type;
  text += "\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n";
  text += body;
  return text;
}

// "/NAME.jpg" with a name that has no slash; a query string does not count.
bool is_image_path(std::string_view target) {
  target = target.substr(0, target.find('?'));
  constexpr std::string_view kSuffix = ".jpg";
  // More than five characters means at least one between the slash and the suffix: "/.jpg" is
  // refused, while "/a.jpg", six long, passes.
  return target.size() > kSuffix.size() + 1 && target.front() == '/' && target.ends_with(kSuffix) &&
         target.find('/', 1) == std::string_view::npos;
}

}  // namespace

std::optional<std::string> http_reply(std::string_view request, const std::string& jpeg) {
  const std::size_t head_end = request.find("\r\n\r\n");
  if (head_end == std::string_view::npos) {
    // Without this limit a client that never ends its head could make the caller's buffer grow
    // forever.
    if (request.size() <= kMaxRequestHead) return std::nullopt;
    return response("431 Request Header Fields Too Large", "text/plain", "request too large\n");
  }
  const std::string_view line = request.substr(0, request.find("\r\n"));
  const std::size_t method_end = line.find(' ');
  const std::size_t target_end = line.find(' ', method_end + 1);
  // In "GET /a.jpg HTTP/1.1" the blanks are at 3 and 10, so the target is the 6 characters from
  // position 4.
  if (method_end == std::string_view::npos || target_end == std::string_view::npos ||
      line.substr(0, method_end) != "GET" ||
      !is_image_path(line.substr(method_end + 1, target_end - method_end - 1))) {
    return response("404 Not Found", "text/plain", "not found\n");
  }
  return response("200 OK", "image/jpeg", jpeg);
}

}  // namespace bk::vornsim
