/*
 * Turns a parsed request into an Answer. An upload is taken first; otherwise the target is decoded
 * and checked, joined to the web root and looked up as a regular file. A Range header leads to a
 * part of the opened file, while other requests are served from the page cache or as a whole file
 * part. Failures become complete 404, 416 or 500 responses, so the caller gets an Answer either
 * way. CompiledUpload keeps its state between calls: pieces are written in order, then finish is
 * called once.
 */
#include "server/http_route.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <optional>
#include <utility>

#include "common/utf8.h"
#include "platform/log.h"

namespace bk::webserver {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kModule = "server::webserver";
constexpr std::string_view kTestStylesheet =
    "\n<link rel=\"stylesheet\" href=\"/test/mocha/mocha.css\" />\n</head>\n";
// Ties the length to the text: an edit to the markup has to change this number too.
static_assert(kTestStylesheet.size() == 64);

// The view borrows the request's bytes, so the request must outlive it.
std::string_view to_std(boost::beast::string_view text) { return {text.data(), text.size()}; }

// Gives -1 for a character that is no hex digit, which percent_decode turns into a refusal.
int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The text with every %XX escape decoded; absent when an escape is malformed.
std::optional<std::string> percent_decode(std::string_view text) {
  std::string decoded;
  decoded.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      decoded += text[i];
      continue;
    }
    // Both digits must be there: for "%4" at the end, i + 2 equals the size and the text is
    // refused.
    if (i + 2 >= text.size()) return std::nullopt;
    const int high = hex_digit(text[i + 1]);
    const int low = hex_digit(text[i + 2]);
    if (high < 0 || low < 0) return std::nullopt;
    // "%2F" gives 2 * 16 + 15 = 47, a slash.
    decoded += static_cast<char>(high * 16 + low);
    i += 2;
  }
  return decoded;
}

// Without a query or fragment the search gives npos, and substr then keeps the whole target.
std::string_view path_of(std::string_view target) {
  return target.substr(0, target.find_first_of("?#"));
}

// The decoded file path a request target names below the web root; absent when it could
// name anything outside it (a ".." segment, also when escaped) or cannot be a file name.
std::optional<std::string> request_path(std::string_view target) {
  auto path = percent_decode(path_of(target));
  if (!path || !path->starts_with('/')) return std::nullopt;
  // Checked after decoding, so "%00" and "%5C" are caught too. A NUL would end the name early once
  // it is passed on as a C string.
  if (path->find('\0') != std::string::npos || path->find('\\') != std::string::npos) {
    return std::nullopt;
  }
  std::string_view rest = *path;
  // Compares whole segments: "/a/../b" is refused at its third segment, after "" and "a", while
  // "/a..b" passes.
  while (!rest.empty()) {
    const auto slash = rest.find('/');
    if (rest.substr(0, slash) == "..") return std::nullopt;
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  return path;
}

// The comparison is case-sensitive and takes what follows the last dot of the whole path, so
// "/x.JS" and a path without a dot are text/plain.
std::string_view content_type(std::string_view path) {
  const auto dot = path.rfind('.');
  const std::string_view extension = dot == std::string_view::npos ? "" : path.substr(dot + 1);
  if (extension == "html") return "text/html";
  if (extension == "css") return "text/css";
  if (extension == "js") return "application/javascript";
  if (extension == "jpg") return "image/jpeg";
  if (extension == "wav") return "audio/wave";
  return "text/plain";
}

// A response to request with its length set; a HEAD request gets the length only.
Response answer(const Request& request, http::status status, std::string body,
                std::string_view type = {}) {
  Response response{status, request.version()};
  response.keep_alive(request.keep_alive());
  if (!type.empty()) {
    response.set(http::field::content_type, boost::beast::string_view(type.data(), type.size()));
  }
  response.body() = std::move(body);
  response.prepare_payload();
  // Cleared only after prepare_payload has taken Content-Length from the body; the other way round
  // a HEAD request would be told 0.
  if (request.method() == http::verb::head) response.body().clear();
  return response;
}

Response not_found(const Request& request) {
  return answer(request, http::status::not_found, "Not Found");
}

Response server_error(const Request& request) {
  return answer(request, http::status::internal_server_error, "Internal Server Error");
}

// The whole text must be one decimal number: empty text, a sign, trailing characters or a value
// beyond 64 bits give nothing.
std::optional<std::uint64_t> parse_number(std::string_view text) {
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  // The search goes on behind the inserted text. kTestStylesheet itself contains "</head>", so
  // searching from the same place again would never end.
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

// length bytes from offset, or absent when the file holds fewer.
std::optional<std::string> read_slice(const std::string& file, std::uint64_t offset,
                                      std::uint64_t length) {
  std::ifstream in(file, std::ios::binary);
  // A file that could not be opened shows up here as well, since seeking on a failed stream fails.
  if (!in.seekg(static_cast<std::streamoff>(offset))) return std::nullopt;
  std::string bytes(length, '\0');
  in.read(bytes.data(), static_cast<std::streamsize>(length));
  if (static_cast<std::uint64_t>(in.gcount()) != length) return std::nullopt;
  return bytes;
}

std::expected<std::string, std::string> read_whole(const std::string& file) {
  std::error_code error;
  const auto size = fs::file_size(file, error);
  if (error) return std::unexpected(file + ": " + error.message());
  auto bytes = read_slice(file, 0, size);
  if (!bytes) return std::unexpected(file + ": short read");
  return std::move(*bytes);
}

// The file opened for sending, with its stat() as opened; none when it cannot be. Not
// blocking: a FIFO put in place since the caller's stat() must not hold the server.
std::optional<std::pair<net::UniqueFd, struct stat>> open_regular(const std::string& file) {
  net::UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  struct stat status {};
  // fstat asks about the descriptor, not the name, so the type and size belong to the very file
  // that will be sent even if the name is replaced meanwhile.
  if (!fd.valid() || ::fstat(fd.get(), &status) != 0 || !S_ISREG(status.st_mode)) {
    return std::nullopt;
  }
  return std::pair{std::move(fd), status};
}

// A response whose body is length bytes of an open file from offset; a HEAD request gets
// the length only.
Answer file_answer(const Request& request, http::status status, std::string_view type,
                   net::UniqueFd file, std::uint64_t offset, std::uint64_t length) {
  Response response{status, request.version()};
  response.keep_alive(request.keep_alive());
  response.set(http::field::content_type, boost::beast::string_view(type.data(), type.size()));
  // Set by hand, because the response's own body stays empty and prepare_payload would count 0.
  response.content_length(length);
  if (request.method() == http::verb::head) return response;
  return Answer(std::move(response), FilePart{std::move(file), offset, length});
}

// Takes the range apart as text: "bytes=0-99" becomes "0" and "99". The size comes from the stat
// made at opening, so the limits fit the descriptor that is sent.
Answer serve_range(const Request& request, std::pair<net::UniqueFd, struct stat> opened,
                   const std::string& path, std::string_view header, const ProgressSink& progress) {
  std::string text(header);
  replace_all(text, "bytes=", "");
  std::erase(text, '\r');
  const auto dash = text.find('-');
  if (dash == std::string::npos) return server_error(request);
  const std::string_view first = std::string_view(text).substr(0, dash);
  std::string_view second = std::string_view(text).substr(dash + 1);
  second = second.substr(0, second.find('-'));

  const auto total = static_cast<std::uint64_t>(opened.second.st_size);
  // An empty file has no last byte: total - 1 below would wrap round to the largest 64-bit number.
  if (total == 0) {
    Response refused = answer(request, http::status::range_not_satisfiable, "");
    refused.set(http::field::content_range, "bytes */0");
    return refused;
  }
  const std::uint64_t start = std::min(parse_number(first).value_or(0), total - 1);
  // An absent end means the last byte: "bytes=500-" of a 1000-byte file gives 500 to 999. An end
  // beyond the file is cut to 999 as well.
  const std::uint64_t end = std::min(parse_number(second).value_or(total - 1), total - 1);
  // "bytes=5-2" arrives here; the answer names only the total size.
  if (end < start) {
    Response refused = answer(request, http::status::range_not_satisfiable, "");
    refused.set(http::field::content_range, fmt::format("bytes */{}", total));
    return refused;
  }
  log::debug(kModule, "Range {}-{} ({})", start, end, header);

  // Reported as the answer is built, before any of the range is sent. An empty sink is skipped.
  if (path.starts_with("/firmware/vorn") && progress) {
    progress({{"response", "vorn"},
              {"action", "firmware"},
              {"start", start},
              {"end", end},
              {"total", total}});
  }
  // Both ends are inclusive, hence the + 1: 0 to 99 is 100 bytes.
  Answer ranged = file_answer(request, http::status::partial_content, content_type(path),
                              std::move(opened.first), start, end - start + 1);
  ranged.response.set(http::field::content_range,
                      fmt::format("bytes {}-{}/{}", start, end, total));
  return ranged;
}

// Chooses between memory and disk. The test page has to be in memory to be edited; any other page
// is read through the cache only if the cache has it or would keep it, so large or just changed
// files go out as file parts.
Answer serve_whole(const Request& request, const std::string& web_root, const std::string& file,
                   const struct stat& status, const std::string& path, bool insert_test,
                   PageCache& pages) {
  if (!insert_test && !pages.serves(file, status)) {
    auto opened = open_regular(file);
    if (!opened) {
      log::warn(kModule, "Error reading {}", file);
      return server_error(request);
    }
    const auto size = static_cast<std::uint64_t>(opened->second.st_size);
    return file_answer(request, http::status::ok, content_type(path), std::move(opened->first), 0,
                       size);
  }
  const auto bytes = pages.read(file, status);
  if (!bytes) {
    log::warn(kModule, "Error reading {}", file);
    return server_error(request);
  }
  // A page that is not valid UTF-8, or whose test body cannot be read, is still served, just
  // without the test code.
  if (insert_test && is_valid_utf8(**bytes)) {
    auto page = insert_test_code(web_root + "/test/testbody.html", **bytes);
    if (page) return answer(request, http::status::ok, std::move(*page), content_type(path));
    log::warn(kModule, "Test page served without test code: {}", page.error());
  }
  // Copies the page: the response owns its body, while the cached bytes are shared and const.
  return answer(request, http::status::ok, **bytes, content_type(path));
}

}  // namespace

// Compares the target before percent-decoding, so an escaped spelling of the path is not an
// upload.
bool is_upload(const http::request_header<>& request) {
  return request.method() == http::verb::post && path_of(to_std(request.target())) == "/compiled";
}

Answer route(const Request& request, const std::string& web_root, const ProgressSink& progress,
             PageCache& pages) {
  const std::string_view target = to_std(request.target());
  log::debug(kModule, "Route {} {}...", to_std(request.method_string()), target);

  // Comes before the file lookup, so an upload never depends on compiled.html existing. An empty
  // body skips write, which leaves an empty file and an empty answer.
  if (is_upload(request)) {
    CompiledUpload upload(web_root);
    if (!request.body().empty()) upload.write(request.body(), true);
    return upload.finish(request.version(), request.keep_alive());
  }

  auto path = request_path(target);
  if (!path) {
    log::warn(kModule, "Can't find {}{} (outside the web root)", web_root, target);
    return not_found(request);
  }
  bool insert_test = false;
  if (request.method() == http::verb::get) {
    if (*path == "/") {
      *path = "/main.html";
    } else if (*path == "/test") {
      *path = "/main.html";
      // From here on the path is that of the main page, which also gives the content type; only
      // this flag tells the two pages apart.
      insert_test = true;
    }
  }
  // The path starts with a slash, as request_path requires, so plain joining is enough.
  const std::string file = web_root + *path;
  // Only regular files: a directory cannot be read and a FIFO would block the server.
  if (const auto range = request.find(http::field::range); range != request.end()) {
    // Opened at once: a range is always sent from the file.
    auto opened = open_regular(file);
    if (!opened) {
      log::warn(kModule, "Can't find {}", file);
      return not_found(request);
    }
    return serve_range(request, std::move(*opened), *path, to_std(range->value()), progress);
  }
  struct stat status {};
  // This stat also serves as the cache's key to whether its copy is still current.
  if (::stat(file.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) {
    log::warn(kModule, "Can't find {}", file);
    return not_found(request);
  }
  return serve_whole(request, web_root, file, status, *path, insert_test, pages);
}

std::expected<std::string, std::string> insert_test_code(const std::string& test_body_file,
                                                         std::string page) {
  auto body = read_whole(test_body_file);
  if (!body) return std::unexpected(body.error());
  // The stylesheet goes in first, so a "</head>" inside the test body is left alone.
  replace_all(page, "</head>", kTestStylesheet);
  replace_all(page, "<!--TEST-->", *body);
  log::debug(kModule, "test.html: {}", page);
  return page;
}

CompiledUpload::CompiledUpload(const std::string& web_root) {
  const fs::path target = fs::path(web_root) / "compiled.html";
  log::info(kModule, "COMPILE: Write {}...", target.string());
  // Opening truncates: the previous page is gone as soon as the object is built, even if no piece
  // follows.
  file_.open(target, std::ios::binary | std::ios::trunc);
  if (!file_.is_open()) log::warn(kModule, "Can't create {}", target.string());
}

// A chunk may come in several pieces: 60 bytes, then 40 with chunk_ends set, count as one chunk of
// 100. Counts are joined without a separator, so a further chunk of 50 makes the text "10050".
void CompiledUpload::write(std::string_view piece, bool chunk_ends) {
  if (!file_.is_open()) return;
  // A failed write is not reported to the uploader; the count still is.
  file_.write(piece.data(), static_cast<std::streamsize>(piece.size()));
  chunk_bytes_ += piece.size();
  if (!chunk_ends) return;
  log::info(kModule, "COMPILE {} bytes", chunk_bytes_);
  counts_ += std::to_string(chunk_bytes_);
  chunk_bytes_ = 0;
}

Response CompiledUpload::finish(unsigned version, bool keep_alive) {
  if (file_.is_open()) file_.close();
  Response response{http::status::ok, version};
  response.keep_alive(keep_alive);
  response.set(http::field::content_type, "text/plain");
  response.body() = counts_;
  response.prepare_payload();
  return response;
}

}  // namespace bk::webserver
