// An HTTP request as the agent's web server reads it: the header within its size limit,
// the Origin rule for posts, then the answer from a small web root (paths, byte ranges,
// the test page, the "/compiled" upload).
#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>

#include <boost/beast/http.hpp>

#include "fuzz_support.h"
#include "server/http_route.h"
#include "server/origin_policy.h"
#include "server/page_cache.h"
#include "server/request_origin.h"

namespace {

namespace http = boost::beast::http;
namespace fs = std::filesystem;

constexpr std::size_t kHeaderLimit = 16 * 1024;
constexpr std::uint64_t kBodyLimit = 1ull << 20;

// Opening for output truncates, so a folder left by an earlier run gets the same contents again.
// The temporary stream closes at the end of the statement, so the text has been handed to the file
// before the next step.
void write_file(const fs::path& path, std::string_view text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

struct Site {
  std::string root = (bk::fuzz::scratch() / "www").string();
  bk::OriginPolicy origins{11711, {"fuzzhost"}, {"192.0.2.1"}, {"http://allowed.example:8080"}};
  bk::webserver::PageCache pages;
  Site() {
    write_file(fs::path(root) / "main.html",
               "<html><head><title>t</title></head><body><!--TEST--></body></html>");
    write_file(fs::path(root) / "test/testbody.html", "<script>run()</script>");
    write_file(fs::path(root) / "firmware/vorn/vorn.bin", std::string(3000, '\x5a'));
    write_file(fs::path(root) / "app.js", "let x = 1;\n");
    // No partial answer for this file could pass check_range, because last < total cannot hold
    // when total is 0.
    write_file(fs::path(root) / "empty.css", "");
    fs::create_directories(fs::path(root) / "folder");
  }
};

// The bytes an answer's body holds: in memory, or a part of a file that lies inside it.
std::uint64_t body_size(const bk::webserver::Answer& answer) {
  // Without a file the answer is held in memory. With one, the in-memory body must be empty, so
  // the size has a single source.
  if (!answer.file) return answer.response.body().size();
  FUZZ_CHECK(answer.response.body().empty());
  struct stat status {};
  FUZZ_CHECK(::fstat(answer.file->file.get(), &status) == 0);
  FUZZ_CHECK(answer.file->offset + answer.file->length <= static_cast<std::uint64_t>(status.st_size));
  return answer.file->length;
}

// Content-Range "bytes a-b/total" of a partial answer.
void check_range(const bk::webserver::Answer& answer, bool head) {
  const auto& response = answer.response;
  const auto range = response[http::field::content_range];
  unsigned long long first = 0, last = 0, total = 0;
  // sscanf needs a terminated string, which the header's view does not promise, hence the copy.
  const std::string text(range.data(), range.size());
  FUZZ_CHECK(std::sscanf(text.c_str(), "bytes %llu-%llu/%llu", &first, &last, &total) == 3);
  FUZZ_CHECK(first <= last && last < total);
  // Both ends are inclusive: "bytes 0-99/3000" stands for 99 - 0 + 1 = 100 bytes.
  if (!head) FUZZ_CHECK(body_size(answer) == last - first + 1);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  bk::fuzz::setup();
  // Built on the first input, after setup, and kept for the whole process, so the page cache
  // carries over from one input to the next.
  static Site* const site = new Site;

  http::request_parser<http::string_body> parser;
  parser.header_limit(kHeaderLimit);
  parser.body_limit(kBodyLimit);
  // Lets one put go on into the body instead of stopping once the header is parsed.
  parser.eager(true);
  boost::beast::error_code error;
  std::size_t used = 0;
  while (used < size && !parser.is_done()) {
    const std::size_t n = parser.put(boost::asio::buffer(data + used, size - used), error);
    // The parser wants more than the input has left, so this is the end of the data, not a bad
    // request.
    if (error == http::error::need_more) break;
    if (error) return 0;
    used += n;
    // A put that consumes nothing would otherwise repeat forever.
    if (n == 0) break;
  }
  if (!parser.is_header_done()) return 0;
  if (!parser.is_done()) {
    // The body ends with the connection.
    parser.put_eof(error);
    // A body shorter than its Content-Length ends here: with 10 announced and 4 present, put_eof
    // reports an error.
    if (error || !parser.is_done()) return 0;
  }
  const auto& request = parser.get();
  if (request.method() == http::verb::post && bk::refused_origin(request, site->origins)) return 0;

  int progress_calls = 0;
  const auto answer = bk::webserver::route(request, site->root,
                                           [&](nlohmann::json) { ++progress_calls; }, site->pages);
  const auto& response = answer.response;
  const bool head = request.method() == http::verb::head;
  if (head) FUZZ_CHECK(!answer.file);
  if (response.result() == http::status::partial_content) check_range(answer, head);
  FUZZ_CHECK(progress_calls <= 1);
  // A HEAD answer may announce a length while carrying no body, so only other methods are
  // compared.
  if (!head && response.has_content_length()) {
    FUZZ_CHECK(response[http::field::content_length] == std::to_string(body_size(answer)));
  }
  return 0;
}
