// The status line a request the HTTP parser refuses is answered with, so that the client
// learns why the connection closes: 431 for a header over the limit, 414 for a request
// line (its URL) over it, 505 for a version other than 1.0 and 1.1, 400 for anything else
// that does not parse.
#pragma once

#include <optional>

#include <boost/beast/core/error.hpp>
#include <boost/beast/http/status.hpp>

namespace bk::webserver {

// The answer to a request whose header failed to parse with ec, knowing whether its
// request line had been read whole; none when the connection simply ended or timed out
// (nobody to tell).
[[nodiscard]] std::optional<boost::beast::http::status> refusal_status(boost::beast::error_code ec,
                                                                       bool request_line_read);

// True for the HTTP versions the server speaks (Beast's 10 and 11).
[[nodiscard]] constexpr bool speaks_version(unsigned version) { return version == 10 || version == 11; }

}  // namespace bk::webserver
