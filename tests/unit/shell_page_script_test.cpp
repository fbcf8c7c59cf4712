// The texts evaluated in pages: the escaping of agent messages, checked by reading the
// evaluated text back the way a JavaScript engine reads a single-quoted string literal
// and then decoding it as JSON, as the page's receive function does.
#include <optional>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "js_string_literal.h"
#include "page_script.h"

namespace {

using bk::shell::escape_for_page;
using bk::shell::receive_script;

std::optional<std::string> string_argument(const std::string& script) {
  return bk::test::js_string_argument(script, "bk.local.agent.receive");
}

struct EscapeCase {
  const char* name;
  std::string message;    // as the agent sends it
  std::string escaped;    // what goes between the quotes
};

class EscapeTable : public ::testing::TestWithParam<EscapeCase> {};

TEST_P(EscapeTable, EscapesForASingleQuotedLiteral) {
  EXPECT_EQ(escape_for_page(GetParam().message), GetParam().escaped);
}

INSTANTIATE_TEST_SUITE_P(
    Messages, EscapeTable,
    ::testing::Values(
        EscapeCase{"Plain", "{\"response\":\"info!!\"}\n", "{\"response\":\"info!!\"}"},
        EscapeCase{"Apostrophe", "{\"a\":\"it's\"}", "{\"a\":\"it\\\\u0027s\"}"},
        EscapeCase{"Backslash", "{\"a\":\"x\\\\y\"}", "{\"a\":\"x\\\\\\\\y\"}"},
        EscapeCase{"LineFeedInside", "{\"a\":1,\n\"b\":2}", "{\"a\":1,\\\n\"b\":2}"},
        EscapeCase{"TrimsBothEnds", " \t\r\n{}\r\n \n", "{}"},
        EscapeCase{"OnlySpace", " \n\t ", ""},
        EscapeCase{"EscapedQuoteKept", "{\"a\":\"say \\\"hi\\\"\"}",
                   "{\"a\":\"say \\\\\"hi\\\\\"\"}"}),
    [](const auto& info) { return info.param.name; });

// Each text is an agent JSON message (with the line feed the agent appends); the page
// must decode exactly the value the agent sent.
class PageRoundTrip : public ::testing::TestWithParam<nlohmann::json> {};

TEST_P(PageRoundTrip, ReceiveFunctionDecodesTheSameValue) {
  const std::string wire = GetParam().dump() + "\n";
  const auto literal = string_argument(receive_script(escape_for_page(wire)));
  ASSERT_TRUE(literal.has_value()) << receive_script(escape_for_page(wire));
  EXPECT_EQ(nlohmann::json::parse(*literal), GetParam()) << *literal;
}

INSTANTIATE_TEST_SUITE_P(
    Values, PageRoundTrip,
    ::testing::Values(nlohmann::json{{"response", "msg"}, {"text", "it's"}},
                      nlohmann::json{{"response", "msg"}, {"text", "a\\b"}},
                      nlohmann::json{{"response", "msg"}, {"text", "one\ntwo"}},
                      nlohmann::json{{"response", "msg"}, {"text", "'\\'\n'\\\\n"}},
                      nlohmann::json{{"response", "msg"}, {"text", "\"quoted\" and \\\""}},
                      nlohmann::json::array({"it's", 1, nullptr})));

// A multi-line JSON text keeps its meaning: the line continuations disappear.
TEST(PageRoundTrip, MultiLineTextDecodes) {
  const std::string wire = "{\n  \"response\": \"it's\",\n  \"n\": 1\n}\n";
  const auto literal = string_argument(receive_script(escape_for_page(wire)));
  ASSERT_TRUE(literal.has_value());
  EXPECT_EQ(nlohmann::json::parse(*literal), nlohmann::json::parse(wire));
}

TEST(PageScripts, GeometryTextsUseShortestNumbers) {
  const bk::shell::PageRect frame{1920, -30, 800.5, 600};
  EXPECT_EQ(bk::shell::frame_script(frame),
            "window.frame.wkwebview_promise.resolve({x:1920,y:-30,width:800.5,height:600})");
  EXPECT_EQ(bk::shell::client_window_script(frame), "window._screenX=1920; window._screenY=-30;");
  EXPECT_EQ(bk::shell::projection_screen_script(frame), "bk.projection.setScreen(1920,-30,800.5,600)");
}

}  // namespace
