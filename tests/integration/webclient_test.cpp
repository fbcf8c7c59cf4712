// The web client against a real HTTP server on 127.0.0.1: the answer objects it posts
// for ajax requests and downloads, and what the server receives.
#include "client/webclient.h"

#include <gtest/gtest.h>

#include "child_process.h"
#include "http_test_server.h"
#include "isolated_network.h"
#include "temp_dir.h"

namespace {

using bk::test::HttpTestServer;
using bk::test::SilentListener;
using nlohmann::json;
using namespace std::chrono_literals;
namespace WebClient = bk::WebClient;

// An id for the tests to pass with each request; next_answer checks that the same id comes back on
// the answer.
constexpr std::uint32_t kConnection = 107;

// GoogleTest builds a new fixture object for each test, so events and recorded requests do not
// carry over to the next one.
class WebClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    BK_REQUIRE_ISOLATED_NETWORK();
    // The body of /object already has a "response" member, which shows that the client overwrites
    // it with the request's key. The /image body needs its explicit length of 4, because a string
    // built from the literal alone would end at the zero byte and hold two bytes.
    server_ = std::make_unique<HttpTestServer>(std::map<std::string, HttpTestServer::Reply>{
        {"/object", {200, "application/json", R"({"a":1,"response":"replaced"})"}},
        {"/array", {200, "application/json", "[1,2]"}},
        {"/broken", {200, "application/json", "{\"a\":"}},
        {"/echo", {200, "application/json", R"({"ok":true})"}},
        {"/image", {200, "image/jpeg", std::string("\xff\xd8\x00\x01", 4)}},
    });
  }

  // The next event the client posts; fails the test when none comes in time.
  std::optional<bk::Event> next_event() {
    auto event = events_->recv_for(30s);
    EXPECT_TRUE(event.has_value()) << "no answer from the web client";
    return event;
  }
  // The next answer object for kConnection.
  json next_answer() {
    const auto event = next_event();
    // A null JSON value stands for a failed wait, so the caller's comparison fails too instead of
    // reading an event that never came.
    if (!event) return nullptr;
    const auto* forward = std::get_if<bk::ForwardMessage>(&event->message);
    EXPECT_NE(forward, nullptr) << "not a Forward event";
    if (forward == nullptr) return nullptr;
    EXPECT_EQ(forward->id, kConnection);
    return forward->value;
  }
  void ajax(const std::string& url, const std::string& method = "GET",
            std::optional<std::string> content = std::nullopt,
            std::optional<std::string> content_type = std::nullopt, const std::string& key = "k") {
    WebClient::ajax(url, method, std::move(content), std::move(content_type), key, kConnection,
                    events_);
  }

  // Started in SetUp, once the network is known to be private.
  std::unique_ptr<HttpTestServer> server_;
  bk::EventSender events_ = bk::Channel<bk::Event>::make();
};

TEST_F(WebClientTest, AjaxAnswers) {
  struct Case {
    std::string target;
    // For /object the server's "replaced" has become "k" while "a" stays, and a success carries no
    // status_code. The body of /array is well-formed JSON but not an object, and it is reported as
    // an error with status 200.
    json expected;
    bool error_text_any;  // the parser's message varies: checked apart from the rest
  } cases[] = {
      {"/object", json::parse(R"({"a":1,"response":"k"})"), false},
      {"/missing", json::parse(R"({"error":"Server error","response":"k","status_code":404})"), false},
      {"/array", json::parse(R"({"response":"k","status_code":200})"), true},
      {"/broken", json::parse(R"({"response":"k","status_code":200})"), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    ajax(server_->url(c.target));
    // Waiting here before the next round keeps one request in flight at a time, so the answer
    // belongs to the case that asked for it.
    json answer = next_answer();
    if (c.error_text_any) {
      // The parser's own message: any non-empty text that is not the HTTP failure.
      ASSERT_TRUE(answer.contains("error") && answer["error"].is_string()) << answer;
      const std::string error = answer["error"];
      EXPECT_FALSE(error.empty());
      EXPECT_NE(error, "Server error");
      answer.erase("error");
    }
    EXPECT_EQ(answer, c.expected);
  }
}

// Status zero stands for no HTTP response at all, which sets a refused connection apart from the
// 404 above, whose status is the server's own.
TEST_F(WebClientTest, RefusedConnectionIsConnectWithStatusZero) {
  ajax("http://127.0.0.1:" + std::to_string(bk::test::refused_port()) + "/", "GET",
       std::nullopt, std::nullopt, "gone");
  EXPECT_EQ(next_answer(), json::parse(R"({"error":"connect","response":"gone","status_code":0})"));
}

TEST_F(WebClientTest, RequestsArriveAsSent) {
  struct Case {
    std::string method;
    std::optional<std::string> content;
    std::optional<std::string> content_type;
    std::string expected_type;
  } cases[] = {
      {"POST", R"({"x":"y"})", "application/json", "application/json"},
      {"POST", "plain \xc3\xa9 text", std::nullopt, "text/plain"},
      {"PUT", std::string(5000, 'z'), "text/csv", "text/csv"},
      {"GET", std::nullopt, std::nullopt, "text/plain"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.expected_type);
    ajax(server_->url("/echo"), c.method, c.content, c.content_type);
    EXPECT_EQ(next_answer(), json::parse(R"({"ok":true,"response":"k"})"));
    const auto received = server_->received();
    ASSERT_FALSE(received.empty());
    // The server's list grows over the cases, so the newest entry is the one to compare. The
    // answer has been awaited, so this request has already reached the server.
    const auto& last = received.back();
    EXPECT_EQ(last.method, c.method);
    EXPECT_EQ(last.content_type, c.expected_type);
    EXPECT_EQ(last.body, c.content.value_or(""));
    // The length counts bytes, not characters: the second case has 12 characters but 13 bytes, as
    // its é takes two in UTF-8. The GET without content is expected to send "0".
    EXPECT_EQ(last.content_length, std::to_string(c.content.value_or("").size()));
  }
}

TEST_F(WebClientTest, UnbuildableRequestsAnswerNothing) {
  ajax("not a url");
  ajax(server_->url("/echo"), "BAD METHOD");
  // A carriage return and line feed inside the value would end the header and begin another, so
  // this request must not be built.
  ajax(server_->url("/echo"), "POST", "x", std::string("text/plain\r\nX-Injected: 1"));
  ajax(server_->url("/object"), "GET", std::nullopt, std::nullopt, "after");
  // Nothing else was started, so the first answer is the valid request's.
  EXPECT_EQ(next_answer()["response"], "after");
  for (const auto& request : server_->received()) EXPECT_EQ(request.target, "/object");
}

TEST_F(WebClientTest, DownloadOfAnErrorPageIsStoredAndComplete) {
  bk::test::TempDir folder;
  const std::string path = (folder / "page.html").string();
  WebClient::download(server_->url("/nothing-here"), path, "drv", kConnection, events_);
  // The path is not in the server's table, yet the answer has neither an error nor a status: for a
  // download a received error page counts as content, unlike ajax, which turns it into "Server
  // error".
  EXPECT_EQ(next_answer(), (json{{"response", "drv"}, {"complete", true}, {"file", path}}));
  EXPECT_EQ(bk::test::read_file(path), "<html>no such page</html>");
}

TEST_F(WebClientTest, DownloadFailures) {
  bk::test::TempDir folder;
  // The folder does not exist: the server answered, so its status comes with the error.
  const std::string unwritable = (folder / "no" / "such" / "file").string();
  WebClient::download(server_->url("/image"), unwritable, "drv", kConnection, events_);
  json answer = next_answer();
  EXPECT_EQ(answer["status_code"], 200);
  EXPECT_EQ(answer["response"], "drv");
  EXPECT_TRUE(answer["error"].is_string() && !answer["error"].get<std::string>().empty()) << answer;
  EXPECT_FALSE(std::filesystem::exists(unwritable));

  const std::string refused =
      "http://127.0.0.1:" + std::to_string(bk::test::refused_port()) + "/x";
  WebClient::download(refused, (folder / "f").string(), "drv", kConnection, events_);
  EXPECT_EQ(next_answer(), json::parse(R"({"error":"connect","response":"drv","status_code":0})"));
  EXPECT_FALSE(std::filesystem::exists(folder / "f")) << "no response, no file";
}

TEST_F(WebClientTest, DownloadsIntoMemoryThatFailAnswerWithTheError) {
  // An error page is not an image; a request that cannot be made still answers once.
  const struct {
    std::string address;
    std::uint16_t status;
  } cases[] = {
      {server_->url("/nothing-here"), 404},
      {"http://127.0.0.1:" + std::to_string(bk::test::refused_port()) + "/x", 0},
      {"not a url", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    WebClient::download(c.address, std::nullopt, "cam-1", kConnection, events_);
    const json answer = next_answer();
    EXPECT_EQ(answer["response"], "cam-1");
    EXPECT_EQ(answer["status_code"], c.status);
    EXPECT_TRUE(answer["error"].is_string() && !answer["error"].get<std::string>().empty()) << answer;
  }
}

// Without a path the bytes come in an ImageDataMessage rather than a ForwardMessage, so this test
// reads the event itself; next_answer would fail on it.
TEST_F(WebClientTest, DownloadWithoutDestinationPostsTheBytes) {
  WebClient::download(server_->url("/image"), std::nullopt, "cam-1", kConnection, events_);
  const auto event = next_event();
  ASSERT_TRUE(event.has_value());
  const auto* image = std::get_if<bk::ImageDataMessage>(&event->message);
  ASSERT_NE(image, nullptr);
  EXPECT_EQ(std::string(image->key.begin(), image->key.end()), "cam-1");
  EXPECT_EQ(image->data, (std::vector<std::uint8_t>{0xff, 0xd8, 0x00, 0x01}));
}

TEST_F(WebClientTest, StopCancelsARequestWaitingForAnAnswerAndLaterRequestsRun) {
  // Listening but never accepting: the connection completes, no answer ever comes.
  const SilentListener silent;
  ajax("http://127.0.0.1:" + std::to_string(silent.port()) + "/", "GET",
       std::nullopt, std::nullopt, "waiting");
  WebClient::stop_requests();
  // The thread was joined, so its answer is already there.
  const auto answer = events_->try_recv();
  ASSERT_TRUE(answer.has_value()) << "stop_requests returned before the request ended";
  const auto* forward = std::get_if<bk::ForwardMessage>(&answer->message);
  ASSERT_NE(forward, nullptr);
  EXPECT_EQ(forward->value, json::parse(R"({"error":"cancelled","response":"waiting","status_code":0})"));

  ajax(server_->url("/object"), "GET", std::nullopt, std::nullopt, "after");
  EXPECT_EQ(next_answer(), json::parse(R"({"a":1,"response":"after"})"));
}

}  // namespace
