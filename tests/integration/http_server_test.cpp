// The HTTP server over real connections: a Beast client against a WebServer on the
// agent's HTTP port, inside the test's private network namespace.
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <gtest/gtest.h>

#include "child_process.h"
#include "isolated_network.h"
#include "server/webserver.h"
#include "temp_dir.h"

namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace net = boost::asio;
namespace fs = std::filesystem;
using tcp = net::ip::tcp;
using bk::test::read_file;
using bk::test::TempDir;
using bk::test::write_file;
using bk::webserver::WebServer;
using Response = http::response<http::string_body>;
using namespace std::chrono_literals;

// Also written out in the Origin values of PostsFromForeignPagesAreRefused; change them together.
constexpr std::uint16_t kPort = 11711;
// Bounds each single client operation, not a whole case, and also the polling for a partly stored
// upload.
constexpr auto kWait = 10s;
// Ends with the closing head tag, so finding it shows that the link stands directly before the end
// of the head.
constexpr const char* kStylesheet =
    "\n<link rel=\"stylesheet\" href=\"/test/mocha/mocha.css\" />\n</head>\n";

// A field that is absent gives an empty string, so a comparison fails with a readable message.
std::string header(const Response& response, http::field field) {
  const auto value = response[field];
  return std::string(value.data(), value.size());
}

http::request<http::string_body> get_request(const std::string& target,
                                             const std::string& range = {}) {
  // 11 stands for HTTP/1.1, where a connection stays open unless a side asks otherwise; several
  // cases send many requests over one Client. An empty range leaves the Range header out.
  http::request<http::string_body> request{http::verb::get, target, 11};
  request.set(http::field::host, "127.0.0.1");
  if (!range.empty()) request.set(http::field::range, range);
  return request;
}

// One client connection. Every operation runs asynchronously and the stream's expiry
// bounds it, so a silent server fails the test instead of hanging it.
class Client {
 public:
  // receive_buffer: the socket's receive buffer in bytes (0: the system's), set before the
  // connection so that a small one holds the sender back from the start.
  beast::error_code connect(int receive_buffer = 0) {
    if (receive_buffer > 0) {
      beast::error_code ec;
      // The option needs an open socket, so it is opened here; without a requested size
      // async_connect opens it itself.
      stream_.socket().open(tcp::v4(), ec);
      if (!ec) stream_.socket().set_option(net::socket_base::receive_buffer_size(receive_buffer), ec);
      if (ec) return ec;
    }
    return run([&](auto done) {
      stream_.async_connect(tcp::endpoint(net::ip::make_address_v4("127.0.0.1"), kPort),
                            std::move(done));
    });
  }
  beast::error_code send(const http::request<http::string_body>& request) {
    // The write refers to request without copying it. That works because run() returns only once
    // the operation is over.
    return run([&](auto done) { http::async_write(stream_, request, std::move(done)); });
  }
  beast::error_code send_raw(const std::string& bytes) {
    return run([&](auto done) { net::async_write(stream_, net::buffer(bytes), std::move(done)); });
  }
  // A POST to "/compiled" in chunked encoding, one HTTP chunk per part.
  beast::error_code send_chunked_upload(const std::vector<std::string>& parts) {
    // empty_body lets the serializer write the header alone; the chunks are then framed by hand,
    // so the test decides where each one starts and ends.
    http::request<http::empty_body> request{http::verb::post, "/compiled", 11};
    request.set(http::field::host, "127.0.0.1");
    request.chunked(true);
    http::request_serializer<http::empty_body> serializer{request};
    if (auto ec = run([&](auto done) { http::async_write_header(stream_, serializer, std::move(done)); })) {
      return ec;
    }
    for (const auto& part : parts) {
      if (auto ec = run([&](auto done) {
            // make_chunk adds the size line and the closing line break. A part must not be empty:
            // in chunked encoding a chunk of size zero ends the body.
            net::async_write(stream_, http::make_chunk(net::buffer(part)), std::move(done));
          })) {
        return ec;
      }
    }
    return run([&](auto done) {
      net::async_write(stream_, http::make_chunk_last(), std::move(done));
    });
  }
  std::optional<Response> read(beast::error_code* error = nullptr) {
    Response response;
    // buffer_ outlives the call, since a read may take in the start of the next answer as well.
    // Two requests sent back to back are therefore answered by two read() calls.
    const auto ec = run([&](auto done) {
      http::async_read(stream_, buffer_, response, std::move(done));
    });
    if (error) *error = ec;
    if (ec) return std::nullopt;
    return response;
  }
  // Reads one answer into a parser of the caller's (for HEAD answers: skip the body).
  template <class Parser>
  bool read_with(Parser& parser) {
    // An error_code is true when it holds an error, so the negation gives true for success.
    return !run([&](auto done) { http::async_read(stream_, buffer_, parser, std::move(done)); });
  }
  std::optional<Response> fetch(const std::string& target, const std::string& range = {}) {
    // A true value here is a send error; no answer would follow, so nothing is read.
    if (send(get_request(target, range))) return std::nullopt;
    return read();
  }

 private:
  // Makes one asynchronous operation look synchronous: start launches it with the given handler,
  // and the context runs until that handler has been called. References captured by start stay
  // valid for that time.
  template <class Start>
  beast::error_code run(Start start) {
    // Holds if the handler is somehow not called, so a missing completion counts as an error and
    // not as success.
    beast::error_code result = net::error::timed_out;
    // Set anew for each operation, because the expiry is a point in time and the previous one may
    // have passed.
    stream_.expires_after(kWait);
    // The extra arguments, such as the byte count of a read or write, are dropped, so one handler
    // fits connects, reads and writes.
    start([&result](beast::error_code ec, auto&&...) { result = ec; });
    // A context that ran out of work is stopped, and run() would return at once without the
    // restart.
    io_.restart();
    io_.run();
    return result;
  }

  // Declared before stream_, which is built on it and has to be destroyed first.
  net::io_context io_;
  beast::tcp_stream stream_{io_};
  beast::flat_buffer buffer_;
};

// Runs a WebServer in the test process on a temporary copy of the web root. The copy matters:
// uploads write compiled.html into the root and one case adds a large file, so neither touches the
// fixtures.
class HttpServer : public ::testing::Test {
 protected:
  void SetUp() override {
    BK_REQUIRE_ISOLATED_NETWORK();
    fs::copy(BK_FIXTURES_DIR "/webroot", root_, fs::copy_options::recursive);
    // Lets "a/../.." resolve on disk, so a slip would really reach the secret.
    fs::create_directory(root_ / "a");
    // One level above the served root, which is where the targets with ".." aim.
    write_file(dir_ / "secret.txt", kSecret);
    auto server = WebServer::start(root_.string(), kPort, policy());
    ASSERT_TRUE(server.has_value()) << server.error();
    server_ = std::move(*server);
  }

  std::unique_ptr<Client> connected(int receive_buffer = 0) {
    auto client = std::make_unique<Client>();
    const auto ec = client->connect(receive_buffer);
    // An EXPECT, because ASSERT cannot be used in a function that returns a value; the client
    // comes back even if connecting failed.
    EXPECT_FALSE(ec) << ec.message();
    return client;
  }
  std::string file(const std::string& name) const { return read_file(root_ / name); }
  // Sends raw on a connection of its own: the answer has this status, then the server
  // closes the connection; afterwards a new client is still served.
  void expect_answered_then_closed(const std::string& raw, http::status status) {
    // ASSERTs in this helper leave only the helper, so callers wrap it in ASSERT_NO_FATAL_FAILURE
    // to stop as well.
    auto client = connected();
    ASSERT_FALSE(client->send_raw(raw));
    const auto response = client->read();
    ASSERT_TRUE(response);
    EXPECT_EQ(response->result(), status);
    beast::error_code error;
    EXPECT_FALSE(client->read(&error));
    // A second read must meet an orderly close. A connection reset would show up as a different
    // error and fail here.
    EXPECT_EQ(error, http::error::end_of_stream) << error.message();
  }
  void expect_still_serving() {
    auto client = connected();
    const auto response = client->fetch("/main.html");
    ASSERT_TRUE(response);
    EXPECT_EQ(response->result(), http::status::ok);
  }
  // Posts are accepted from pages on the server's own port and from this one listed origin.
  // Static, so the cases that start a further server use the same rules.
  static bk::OriginPolicy policy() {
    bk::OriginPolicy origins;
    origins.own_port = kPort;
    origins.allowed = {"http://example.test:8080"};
    return origins;
  }

  static constexpr const char* kSecret = "secret outside the web root";
  TempDir dir_;
  // Initialised from dir_, so it has to be declared after it. server_ comes last and is destroyed
  // first, before the directory it serves disappears.
  fs::path root_ = dir_ / "webroot";
  std::unique_ptr<WebServer> server_;
};

TEST_F(HttpServer, ServesPagesAndFiles) {
  const std::string main = file("main.html");
  auto client = connected();

  const auto root = client->fetch("/");
  ASSERT_TRUE(root);
  EXPECT_EQ(root->result(), http::status::ok);
  EXPECT_EQ(root->body(), main);
  EXPECT_EQ(header(*root, http::field::content_type), "text/html");

  const auto test = client->fetch("/test");
  ASSERT_TRUE(test);
  EXPECT_EQ(test->result(), http::status::ok);
  EXPECT_NE(test->body().find(std::string(kStylesheet)), std::string::npos) << test->body();
  // The test body takes the place of the "<!--TEST-->" marker: the body has to be there and the
  // marker gone.
  EXPECT_NE(test->body().find(file("test/testbody.html")), std::string::npos) << test->body();
  EXPECT_EQ(test->body().find("<!--TEST-->"), std::string::npos) << test->body();

  const auto png = client->fetch("/image.png");
  ASSERT_TRUE(png);
  EXPECT_EQ(png->result(), http::status::ok);
  EXPECT_EQ(header(*png, http::field::content_type), "text/plain");
  EXPECT_EQ(png->body(), file("image.png"));
}

TEST_F(HttpServer, ServesByteRanges) {
  const std::string bytes = file("data1000.bin");
  // start and end are what the server should answer for the 1000-byte file. An end past the file
  // is cut to 999; a start past it is moved to the last byte, so "bytes=5000-" yields the single
  // byte 999.
  const struct {
    const char* range;
    std::size_t start;
    std::size_t end;
  } cases[] = {{"bytes=0-99", 0, 99}, {"bytes=900-5000", 900, 999}, {"bytes=5000-", 999, 999}};
  auto client = connected();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.range);
    const auto response = client->fetch("/data1000.bin", c.range);
    ASSERT_TRUE(response);
    EXPECT_EQ(response->result(), http::status::partial_content);
    EXPECT_EQ(header(*response, http::field::content_range),
              "bytes " + std::to_string(c.start) + "-" + std::to_string(c.end) + "/1000");
    // Both ends are inclusive, hence the + 1: 0-99 is 100 bytes.
    EXPECT_EQ(response->body(), bytes.substr(c.start, c.end - c.start + 1));
  }
  // A range the file cannot satisfy leaves the connection usable.
  const auto refused = client->fetch("/empty.txt", "bytes=0-10");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->result(), http::status::range_not_satisfiable);
  const auto after = client->fetch("/data1000.bin", "bytes=0-0");
  ASSERT_TRUE(after);
  EXPECT_EQ(after->body(), bytes.substr(0, 1));
}

// Files larger than any socket buffer: the server sends what the socket takes, serves
// other clients while one reader lags, and goes on where it stopped.
TEST_F(HttpServer, LargeFilesArriveIntactWhileAReaderLagsAndOthersAreServed) {
  // 6 MiB, below the 8 MiB at which Beast's default limit for a response body would make read()
  // fail.
  std::string big(6 << 20, '\0');
  // i * 131 alone repeats every 256 bytes, so a block sent from the wrong place could look right.
  // Adding i / 4096 shifts each 4 KiB block: byte 0 is 0, byte 4096 is 1.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 131 + i / 4096) & 0xff);
  write_file(root_ / "big.bin", big);
  const std::string main = file("main.html");

  // Reads nothing until the end of the case; with so small a receive buffer the server cannot get
  // rid of the 6 MiB answer meanwhile.
  auto lagging = connected(4096);
  ASSERT_FALSE(lagging->send(get_request("/big.bin")));
  // Sent before the first answer is read, so the server has to finish the whole file and then turn
  // to this request on the same connection.
  ASSERT_FALSE(lagging->send(get_request("/big.bin", "bytes=3145000-3210535")));
  // Served while the lagging client's answer fills its socket.
  auto other = connected();
  const auto page = other->fetch("/main.html");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->body(), main);
  const struct {
    const char* range;
    std::size_t start;
    std::size_t end;
  } cases[] = {{"bytes=0-65535", 0, 65535},
               {"bytes=6291000-", 6291000, big.size() - 1},
               {"bytes=1048570-1048580", 1048570, 1048580}};
  // The second case has no end and runs to byte 6291455, 456 bytes. The third is 11 bytes long and
  // crosses the 1 MiB mark at 1048576.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.range);
    const auto part = other->fetch("/big.bin", c.range);
    ASSERT_TRUE(part);
    EXPECT_EQ(part->result(), http::status::partial_content);
    EXPECT_EQ(header(*part, http::field::content_length), std::to_string(c.end - c.start + 1));
    // EXPECT_TRUE on the comparison keeps a failure from printing the bodies, as EXPECT_EQ would.
    EXPECT_TRUE(part->body() == big.substr(c.start, c.end - c.start + 1));
  }

  // Answers arrive in the order of the requests: first the whole file, then the range.
  const auto whole = lagging->read();
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->result(), http::status::ok);
  EXPECT_EQ(whole->body().size(), big.size());
  EXPECT_TRUE(whole->body() == big);
  const auto range = lagging->read();
  ASSERT_TRUE(range);
  EXPECT_EQ(header(*range, http::field::content_range), "bytes 3145000-3210535/" + std::to_string(big.size()));
  // 3210535 - 3145000 + 1 = 65536 bytes.
  EXPECT_TRUE(range->body() == big.substr(3145000, 65536));

  // A client that goes while its file is on the way ends only its own connection.
  {
    // Destroyed at the end of this block with both answers unread, which closes the socket under
    // the server's write.
    auto leaving = connected(4096);
    ASSERT_FALSE(leaving->send(get_request("/big.bin")));
    ASSERT_FALSE(leaving->send(get_request("/big.bin", "bytes=0-3000000")));
  }
  for (int i = 0; i < 3; ++i) {
    auto next = connected();
    const auto page = next->fetch("/main.html");
    ASSERT_TRUE(page);
    EXPECT_EQ(page->body(), main);
  }

  // HEAD names the length and sends nothing after the header: the next answer follows.
  auto head = get_request("/big.bin");
  head.method(http::verb::head);
  ASSERT_FALSE(other->send(head));
  http::response_parser<http::empty_body> head_parser;
  // The header names a length but no body follows. Without skip the parser would wait for 6 MiB
  // that do not come.
  head_parser.skip(true);
  ASSERT_TRUE(other->read_with(head_parser));
  EXPECT_EQ(head_parser.get()[http::field::content_length], std::to_string(big.size()));
  // Had the server sent body bytes after the HEAD answer, they would be read here as the start of
  // this response and break it.
  const auto after = other->fetch("/main.html");
  ASSERT_TRUE(after);
  EXPECT_EQ(after->body(), main);
}

TEST_F(HttpServer, ChunkedUploadAnswersTheSizeOfEveryChunk) {
  const std::string a(4096, 'a');
  const std::string b(1024, 'b');
  auto client = connected();
  ASSERT_FALSE(client->send_chunked_upload({a, b}));
  const auto response = client->read();
  ASSERT_TRUE(response);
  EXPECT_EQ(response->result(), http::status::ok);
  // The sizes are written one after the other without a separator: "4096" and "1024" give
  // "40961024".
  EXPECT_EQ(response->body(), "40961024");
  EXPECT_EQ(file("compiled.html"), a + b);

  // The connection goes on serving after an upload.
  const auto compiled = client->fetch("/compiled.html");
  ASSERT_TRUE(compiled);
  EXPECT_EQ(compiled->body().size(), 5120u);
}

TEST_F(HttpServer, ChunkArrivingInPiecesIsCountedOnce) {
  const std::string first(50000, 'x');
  const std::string rest(50000, 'y');
  auto client = connected();
  ASSERT_FALSE(client->send_raw("POST /compiled HTTP/1.1\r\nHost: x\r\n"
                                "Transfer-Encoding: chunked\r\n\r\n186a0\r\n" + first));
  // Waits until the server has stored part of the chunk, so the rest is surely a new piece.
  const auto stored = [&] {
    std::error_code error;
    const auto size = fs::file_size(root_ / "compiled.html", error);
    // The file may not exist yet; that counts as size 0 instead of throwing.
    return error ? 0 : size;
  };
  const auto deadline = std::chrono::steady_clock::now() + kWait;
  // Less than the 50,000 bytes sent, so the wait does not depend on every received byte having
  // reached the file.
  while (stored() < 30000 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_GE(stored(), 30000u);
  // The line break ends the first chunk, "a" announces ten more bytes, and the chunk of size 0
  // ends the body.
  ASSERT_FALSE(client->send_raw(rest + "\r\na\r\n0123456789\r\n0\r\n\r\n"));
  const auto response = client->read();
  ASSERT_TRUE(response);
  // "100000" and "10" joined. Had the first chunk been counted per piece, its size would appear as
  // several smaller numbers.
  EXPECT_EQ(response->body(), "10000010");
  EXPECT_EQ(file("compiled.html"), first + rest + "0123456789");
}

TEST_F(HttpServer, UploadWithALengthIsWrittenWhole) {
  std::string page(200000, '\0');
  // 31 is odd, so each run of 256 bytes holds every byte value, NUL and line breaks included;
  // handling the body as text would show.
  for (std::size_t i = 0; i < page.size(); ++i) page[i] = static_cast<char>(i * 31);
  http::request<http::string_body> request{http::verb::post, "/compiled", 11};
  request.set(http::field::host, "127.0.0.1");
  request.body() = page;
  // Sets Content-Length from the body, which makes this the unchunked way of uploading.
  request.prepare_payload();
  auto client = connected();
  ASSERT_FALSE(client->send(request));
  const auto response = client->read();
  ASSERT_TRUE(response);
  EXPECT_EQ(response->result(), http::status::ok);
  // One count per piece read; how the body was split depends on the transport.
  EXPECT_FALSE(response->body().empty());
  EXPECT_EQ(response->body().find_first_not_of("0123456789"), std::string::npos)
      << response->body();
  EXPECT_EQ(file("compiled.html"), page);
}

TEST_F(HttpServer, UploaderWaitingForContinueIsToldToSend) {
  auto client = connected();
  // Only the header goes out. The five bytes are held back until the server has sent its interim
  // answer.
  ASSERT_FALSE(client->send_raw("POST /compiled HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n"
                                "Expect: 100-continue\r\n\r\n"));
  const auto interim = client->read();
  ASSERT_TRUE(interim);
  EXPECT_EQ(interim->result(), http::status::continue_);
  // Two answers belong to this one request: the interim one read above, and the final one that
  // follows the body.
  ASSERT_FALSE(client->send_raw("hello"));
  const auto response = client->read();
  ASSERT_TRUE(response);
  EXPECT_EQ(response->result(), http::status::ok);
  EXPECT_EQ(response->body(), "5");
  EXPECT_EQ(file("compiled.html"), "hello");
}

TEST_F(HttpServer, OversizedBodiesAreRefusedAndTheConnectionClosed) {
  // Past 64 MiB for the upload (by length, or by one chunk's size), past 1 MiB elsewhere.
  const char* heads[] = {
      "POST /compiled HTTP/1.1\r\nHost: x\r\nContent-Length: 67108865\r\n\r\n",
      "POST /compiled HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n4000001\r\n",
      "GET /main.html HTTP/1.1\r\nHost: x\r\nContent-Length: 1048577\r\n\r\n",
      "GET /main.html HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n100001\r\n",
  };
  // Each head announces one byte too many: 67108865 and hexadecimal 4000001 are 64 MiB + 1,
  // 1048577 and hexadecimal 100001 are 1 MiB + 1. No body is sent, so the server has to refuse on
  // the announced size alone.
  for (const char* head : heads) {
    SCOPED_TRACE(head);
    ASSERT_NO_FATAL_FAILURE(expect_answered_then_closed(head, http::status::payload_too_large));
  }
  expect_still_serving();
}

// A request the parser refuses gets its status line before the connection closes, and
// the server goes on serving others.
TEST_F(HttpServer, UnparsableRequestsGetTheirStatusLineThenTheClose) {
  std::string many_headers = "GET /main.html HTTP/1.1\r\nHost: x\r\n";
  // Each line is short, 14 to 17 bytes, but together they come to 168,890, so it is the sum that
  // is too large and not a single field.
  for (int i = 0; i < 10000; ++i) many_headers += "X-Field-" + std::to_string(i) + ": v\r\n";
  many_headers += "\r\n";
  const struct Case {
    const char* name;
    std::string request;
    http::status status;
  } cases[] = {
      {"1 MB header", "GET /main.html HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(1 << 20, 'a') + "\r\n\r\n",
       http::status::request_header_fields_too_large},
      {"10,000 headers", many_headers, http::status::request_header_fields_too_large},
      {"100 KB URL", "GET /" + std::string(100 * 1024, 'a') + " HTTP/1.1\r\nHost: x\r\n\r\n",
       http::status::uri_too_long},
      {"garbage request line", "\x01\x02 what is this\r\n\r\n", http::status::bad_request},
      {"bad header line", "GET /main.html HTTP/1.1\r\nHost x\r\n\r\n", http::status::bad_request},
      {"HTTP/9.9", "GET /main.html HTTP/9.9\r\nHost: x\r\n\r\n", http::status::http_version_not_supported},
      {"HTTP/2.0", "GET /main.html HTTP/2.0\r\nHost: x\r\n\r\n", http::status::http_version_not_supported},
  };
  // Every case gets a connection of its own, because the server closes it after the error.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NO_FATAL_FAILURE(expect_answered_then_closed(c.request, c.status));
  }
  expect_still_serving();
}

// Any page could post to the agent: only its own pages and the listed origins may.
TEST_F(HttpServer, PostsFromForeignPagesAreRefused) {
  const struct {
    const char* origin;  // none when null
    const char* target;
    bool allowed;
  } cases[] = {
      {nullptr, "/compiled", true},
      {"http://127.0.0.1:11711", "/compiled", true},
      {"http://localhost:11711", "/compiled", true},
      {"http://example.test:8080", "/compiled", true},
      {"http://127.0.0.1:8000", "/compiled", false},
      {"http://evil.example", "/compiled", false},
      {"null", "/compiled", false},
      {"http://evil.example", "/main.html", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.origin ? c.origin : "(no Origin)") + " " + c.target);
    // Removes the upload of an earlier accepted case; otherwise the check that a refused post
    // stores nothing would find the old file.
    fs::remove(root_ / "compiled.html");
    http::request<http::string_body> request{http::verb::post, c.target, 11};
    request.set(http::field::host, "127.0.0.1");
    if (c.origin) request.set(http::field::origin, c.origin);
    request.body() = "<p>uploaded</p>";
    request.prepare_payload();
    auto client = connected();
    ASSERT_FALSE(client->send(request));
    const auto response = client->read();
    ASSERT_TRUE(response);
    // The post to "/main.html" is refused as well, so the origin is checked for posts in general
    // and not just on the upload path.
    if (c.allowed) {
      EXPECT_EQ(response->result(), http::status::ok);
      EXPECT_EQ(file("compiled.html"), "<p>uploaded</p>");
    } else {
      EXPECT_EQ(response->result(), http::status::forbidden);
      // A refusal also ends the connection, so the answer must announce the close.
      EXPECT_FALSE(response->keep_alive());
      EXPECT_FALSE(fs::exists(root_ / "compiled.html"));
    }
  }
  // A page of any site may still read the agent's pages.
  auto request = get_request("/main.html");
  request.set(http::field::origin, "http://evil.example");
  auto client = connected();
  ASSERT_FALSE(client->send(request));
  const auto page = client->read();
  ASSERT_TRUE(page);
  EXPECT_EQ(page->result(), http::status::ok);
  EXPECT_EQ(page->body(), file("main.html"));
}

TEST_F(HttpServer, RawTargetsLeavingTheWebRootAreNotFound) {
  // Plain dots, dots behind an existing directory, an encoded dot and slash, an encoded NUL and a
  // backslash. The client sends each target as written here, without tidying the path first.
  const char* targets[] = {"/../secret.txt",  "/a/../../secret.txt", "/%2e%2e/secret.txt",
                           "/..%2fsecret.txt", "/secret.txt%00",     "/..\\secret.txt"};
  // Shared by all targets, so a 404 must also leave the connection usable for the next request.
  auto client = connected();
  for (const char* target : targets) {
    SCOPED_TRACE(target);
    const auto response = client->fetch(target);
    ASSERT_TRUE(response);
    EXPECT_EQ(response->result(), http::status::not_found);
    EXPECT_EQ(response->body(), "Not Found");
  }
}

TEST_F(HttpServer, SecondServerOnTheSamePortFailsWithTheReason) {
  // The fixture's server already holds the port. The failure comes back as an error value with the
  // system's text in it.
  const auto second = WebServer::start(root_.string(), kPort, policy());
  ASSERT_FALSE(second.has_value());
  EXPECT_NE(second.error().find("Address already in use"), std::string::npos) << second.error();
  // The first one still serves.
  auto client = connected();
  const auto response = client->fetch("/main.html");
  ASSERT_TRUE(response);
  EXPECT_EQ(response->result(), http::status::ok);
}

TEST_F(HttpServer, KeepAliveConnectionServesManyRequests) {
  const std::string main = file("main.html");
  const std::string data = file("data1000.bin");
  auto client = connected();
  for (int i = 0; i < 200; ++i) {
    SCOPED_TRACE(i);
    // Alternates whole pages with ranges, so something left over from one kind of answer would
    // show up in the next.
    const bool ranged = i % 2 == 1;
    const auto response = ranged ? client->fetch("/data1000.bin", "bytes=10-19")
                                 : client->fetch("/main.html");
    ASSERT_TRUE(response);
    EXPECT_TRUE(response->keep_alive());
    EXPECT_EQ(response->body(), ranged ? data.substr(10, 10) : main);
  }
  // A client that asks to close gets its answer, then the end of the stream.
  auto request = get_request("/main.html");
  // For HTTP/1.1 this adds "Connection: close"; the server should answer first and close
  // afterwards.
  request.keep_alive(false);
  ASSERT_FALSE(client->send(request));
  const auto last = client->read();
  ASSERT_TRUE(last);
  EXPECT_EQ(last->body(), main);
  beast::error_code error;
  EXPECT_FALSE(client->read(&error));
  EXPECT_EQ(error, http::error::end_of_stream) << error.message();
}

TEST_F(HttpServer, HalfRequestFromAVanishedClientDoesNotBlockOthers) {
  const std::string main = file("main.html");
  auto stalled = connected();
  // Stops inside a header line and stays connected for the rest of the case, so the server holds
  // an unfinished request while it serves the others.
  ASSERT_FALSE(stalled->send_raw("GET /main.html HTTP/1.1\r\nHost: x\r\nRange: by"));
  {
    auto vanishing = connected();
    // Announces a chunk of hexadecimal 1000, 4096 bytes, sends seven of them and disconnects at
    // the end of the block.
    ASSERT_FALSE(vanishing->send_raw("POST /compiled HTTP/1.1\r\nHost: x\r\n"
                                     "Transfer-Encoding: chunked\r\n\r\n1000\r\npartial"));
  }
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    auto next = connected();
    const auto response = next->fetch("/main.html");
    ASSERT_TRUE(response);
    EXPECT_EQ(response->body(), main);
  }
}

TEST_F(HttpServer, StoppingClosesConnectionsAndFreesThePort) {
  auto client = connected();
  ASSERT_TRUE(client->fetch("/main.html"));
  // Destroying the server has to close its open connections itself; this client is idle and still
  // connected.
  server_.reset();

  beast::error_code error;
  EXPECT_FALSE(client->read(&error));
  // Either ending is accepted here: an orderly close or a reset both show that the connection is
  // gone.
  EXPECT_TRUE(error == http::error::end_of_stream || error == net::error::connection_reset)
      << error.message();
  // Built directly, because connected() would record the expected refusal as a failure.
  Client late;
  EXPECT_EQ(late.connect(), net::error::connection_refused);

  // Starting again on the same port straight away shows that the first server left nothing behind
  // that still holds it.
  auto again = WebServer::start(root_.string(), kPort, policy());
  ASSERT_TRUE(again.has_value()) << again.error();
  auto fresh = connected();
  const auto response = fresh->fetch("/main.html");
  ASSERT_TRUE(response);
  EXPECT_EQ(response->result(), http::status::ok);
}

}  // namespace
