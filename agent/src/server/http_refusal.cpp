/*
 * Sorts the error code of a failed header parse into the status to refuse it with, or into none,
 * by comparing it with the parser's own codes.
 */
#include "server/http_refusal.h"

#include <boost/beast/http/error.hpp>

namespace bk::webserver {

namespace http = boost::beast::http;

std::optional<http::status> refusal_status(boost::beast::error_code ec, bool request_line_read) {
  // A full read buffer counts as a header over the limit.
  if (ec == http::error::header_limit || ec == http::error::buffer_overflow) {
    // The limit counts the request line too: one that never ended is a URL too long.
    return request_line_read ? http::status::request_header_fields_too_large : http::status::uri_too_long;
  }
  if (ec == http::error::bad_version) return http::status::http_version_not_supported;
  constexpr http::error unparsable[] = {
      http::error::bad_line_ending,     http::error::bad_method,
      http::error::bad_target,          http::error::bad_field,
      http::error::bad_value,           http::error::bad_content_length,
      http::error::bad_transfer_encoding, http::error::bad_chunk,
      http::error::bad_chunk_extension, http::error::bad_obs_fold,
  };
  for (const auto error : unparsable) {
    if (ec == error) return http::status::bad_request;
  }
  // Codes not named above end here, for example end_of_stream when the client closes between
  // requests.
  return std::nullopt;
}

}  // namespace bk::webserver
