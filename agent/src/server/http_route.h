// How the HTTP server answers a request, without sockets: files from the web root
// (with byte ranges and the "/test" page), and the page uploaded to "/compiled".
#pragma once

#include <cstdint>
#include <expected>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/beast/http.hpp>
#include <nlohmann/json.hpp>

#include "platform/sockets.h"
#include "server/page_cache.h"

namespace bk::webserver {

namespace http = boost::beast::http;
using Request = http::request<http::string_body>;
using Response = http::response<http::string_body>;

// Receives the progress of a Vorn firmware download:
// {"response":"vorn","action":"firmware","start":..,"end":..,"total":..}.
using ProgressSink = std::function<void(nlohmann::json)>;
// Receives that progress of several requests at once, in their order.
using ProgressBatchSink = std::function<void(std::vector<nlohmann::json>)>;

// Bytes of an open file that follow a response's header as they are on disk: the server
// hands them to the kernel (sendfile) instead of reading them. The header's
// Content-Length counts them.
struct FilePart {
  net::UniqueFd file;
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
};

// A response whose body is in memory, or (with file) that part of a file.
struct Answer {
  Answer(Response in_memory) : response(std::move(in_memory)) {}  // NOLINT: implicit on purpose
  Answer(Response header, std::optional<FilePart> part)
      : response(std::move(header)), file(std::move(part)) {}

  Response response;
  std::optional<FilePart> file;
};

// The answer to one request. Pages the cache keeps come from memory; byte ranges and
// every other file are file parts. A POST to "/compiled" takes the whole body as one
// chunk here; the server streams large uploads through CompiledUpload instead.
Answer route(const Request& request, const std::string& web_root, const ProgressSink& progress,
             PageCache& pages);

// The page with the test stylesheet linked before every "</head>" and the contents of
// test_body_file in place of every "<!--TEST-->"; an error when the file cannot be read.
std::expected<std::string, std::string> insert_test_code(const std::string& test_body_file,
                                                         std::string page);

// True for the upload target: POST "/compiled" (a query is ignored).
bool is_upload(const http::request_header<>& request);

// The page the user interface uploads, written to "compiled.html" in the web root as it
// arrives. The answer lists the decimal byte count of every chunk, in order; when the
// file cannot be created nothing is written and the answer is empty.
class CompiledUpload {
 public:
  explicit CompiledUpload(const std::string& web_root);

  // Writes one piece of the body; the piece with chunk_ends set closes the current chunk.
  void write(std::string_view piece, bool chunk_ends);

  // Closes the file (so its bytes are on disk before the client hears back) and answers
  // 200 with the chunk counts.
  Response finish(unsigned version, bool keep_alive);

 private:
  std::ofstream file_;
  std::uint64_t chunk_bytes_ = 0;
  std::string counts_;
};

}  // namespace bk::webserver
