// The web client's pure parts: the multipart body, error texts and error answers.
#include "client/webclient.h"

#include <gtest/gtest.h>

namespace {

using bk::MultiPart;
using bk::RequestError;
namespace WebClient = bk::WebClient;
using nlohmann::json;

// Feeds literal values to the WebClient functions and compares what comes back, so no server is
// needed and the tests share no state. The multipart tests pass in the boundary, which makes the
// output predictable enough to compare exactly. The error tests cover turning a curl code and
// message into a short text, and wrapping a text in an event.
TEST(WebClientMultipart, BodyAndTwoFilesByteForByte) {
  const std::vector<MultiPart> parts{
      MultiPart::body("Hello\nthere"),
      MultiPart::file("bkagent.log", "line 1\r\nline 2"),
      MultiPart::file("config.bk5", "{\"a\":1}"),
  };
  // The lone \n in the body and the \r\n in the log must both pass through unchanged; only the
  // framing adds CRLFs.
  const std::string expected =
      "--b-1\r\n"
      "Content-Disposition: form-data; name=\"body\"\r\n"
      "\r\n"
      "Hello\nthere\r\n"
      "--b-1\r\n"
      "Content-Disposition: form-data; name=\"file1\"; filename=\"bkagent.log\"\r\n"
      "Content-Type: text/plain\r\n"
      "\r\n"
      "line 1\r\nline 2\r\n"
      "--b-1\r\n"
      "Content-Disposition: form-data; name=\"file2\"; filename=\"config.bk5\"\r\n"
      "Content-Type: text/plain\r\n"
      "\r\n"
      "{\"a\":1}\r\n"
      "--b-1--\r\n";
  EXPECT_EQ(WebClient::multipart(parts, "b-1"), expected);
}

// The counter advances on file parts only, so "b", third in the list, becomes file2.
TEST(WebClientMultipart, FileNumbersSkipBodyPartsAndEmptyListIsJustTheEnd) {
  const std::vector<MultiPart> parts{MultiPart::file("a", "x"), MultiPart::body(""),
                                     MultiPart::file("b", "")};
  const std::string body = WebClient::multipart(parts, "B");
  EXPECT_NE(body.find("name=\"file1\"; filename=\"a\""), std::string::npos);
  EXPECT_NE(body.find("name=\"file2\"; filename=\"b\""), std::string::npos);
  EXPECT_EQ(body.find("file3"), std::string::npos);
  // Three CRLFs in a row: header end, blank line, and the end of zero bytes of content.
  EXPECT_NE(body.find("name=\"body\"\r\n\r\n\r\n--B\r\n"), std::string::npos)
      << "an empty body part still has its blank line and terminator";
  EXPECT_EQ(WebClient::multipart({}, "B"), "--B--\r\n");
}

// Codes other than connect, resolve and abort keep curl's message, or the curl_easy_strerror text
// when that message is empty.
TEST(WebClientErrors, TextsForConnectCancelAndOthers) {
  struct Case {
    RequestError error;
    std::string expected;
  } cases[] = {
      {{CURLE_COULDNT_CONNECT, "Failed to connect to 127.0.0.1 port 9: Connection refused"},
       "connect"},
      {{CURLE_COULDNT_RESOLVE_HOST, "Could not resolve host: nowhere.invalid"}, "connect"},
      {{CURLE_ABORTED_BY_CALLBACK, "Callback aborted"}, "cancelled"},
      {{CURLE_OPERATION_TIMEDOUT, "Operation timed out after 120000 milliseconds"},
       "Operation timed out after 120000 milliseconds"},
      {{CURLE_OPERATION_TIMEDOUT, ""}, curl_easy_strerror(CURLE_OPERATION_TIMEDOUT)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error.code);
    EXPECT_EQ(WebClient::error_text(c.error), c.expected);
  }
}

TEST(WebClientErrors, ErrorMessageIsAForwardToTheConnection) {
  const bk::Event event = WebClient::error_message("Server error", "k1", 105, 404);
  const auto* forward = std::get_if<bk::ForwardMessage>(&event.message);
  // get_if yields null for another alternative, so stop before the dereferences below.
  ASSERT_NE(forward, nullptr);
  EXPECT_EQ(forward->id, 105u);
  // Comparing parsed JSON ignores key order, but 404 must be a number, not a string.
  EXPECT_EQ(forward->value, json::parse(R"({"error":"Server error","response":"k1","status_code":404})"));
}

}  // namespace
