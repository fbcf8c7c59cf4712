// The JavaScript texts the shell evaluates in its pages, and the escaping that carries an
// agent message into a single-quoted string literal.
#pragma once

#include <string>
#include <string_view>

namespace bk::shell {

inline constexpr std::string_view kFireScript = "fire('acoustic');''";
inline constexpr std::string_view kPermissionScript =
    "bk.acoustic.permission={permission:true,from:'wkhost'}";
inline constexpr std::string_view kInternalErrorScript =
    "bk.agent.internalError('Internal error 1: Error connecting to internal agent - please report')";

// Trims white space and line breaks at both ends, then makes the text safe inside '…':
// a backslash doubles, a line feed becomes a line continuation, and an apostrophe becomes
// a \u0027 escape that JSON decoding turns back into the apostrophe.
std::string escape_for_page(std::string_view message);

// "bk.local.agent.receive('…')" around an already prepared message.
std::string receive_script(std::string_view message);

struct PageRect {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
};

// The answer to the page's window-frame request.
std::string frame_script(const PageRect& frame);
// Tells the main page where its window is.
std::string client_window_script(const PageRect& frame);
// Tells the projection page where its window is.
std::string projection_screen_script(const PageRect& frame);

}  // namespace bk::shell
