// What a report cell shows: its text (literal or looked up) and its direction marker.
#include <gtest/gtest.h>

#include "document/report_cell.h"
#include "document/report_markers.h"

namespace bk::document {
namespace {

TEST(ReportMarkers, OnlyCodesAtTheStartMakeAMarkerAndTheLastFoundWins) {
  struct Case {
    const char* text;
    Marker marker;
    const char* shown;
  } cases[] = {
      {"_U_12", Marker::Up, "12"},
      {"_L__R_x", Marker::Right, "x"},
      {"x_L_", Marker::None, "x_L_"},
      {"_L_a_L_b", Marker::Left, "ab"},      // every later code of the same kind goes too
      {"_R__L_x", Marker::Right, "_L_x"},    // L is tested before R, so it stays
      {"_D_", Marker::Down, ""},
      {"_U_up_D_", Marker::Up, "up_D_"},
      {"_L", Marker::None, "_L"},
      {"", Marker::None, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const MarkedText marked = split_marker(c.text);
    EXPECT_EQ(marked.marker, c.marker);
    EXPECT_EQ(marked.text, c.shown);
  }
}

TEST(ReportMarkers, ArrowsPointTheirWay) {
  // The tip is the point the path returns to most often; the tail is the one farthest away.
  struct Case {
    Marker marker;
    PointMm tip;
    PointMm tail;
  } cases[] = {
      {Marker::Up, {10, 23}, {10, 20}},
      {Marker::Down, {10, 20}, {10, 23}},
      {Marker::Left, {9, 21.5}, {12, 21.5}},
      {Marker::Right, {12, 21.5}, {9, 21.5}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.marker));
    const auto path = arrow_path(c.marker, {10, 20});
    int at_tip = 0;
    bool has_tail = false;
    for (const PointMm& p : path) {
      if (p.x == c.tip.x && p.y == c.tip.y) ++at_tip;
      if (p.x == c.tail.x && p.y == c.tail.y) has_tail = true;
    }
    EXPECT_EQ(at_tip, 3);
    EXPECT_TRUE(has_tail);
  }
}

TEST(ReportCellText, ValuesShowTextsAndU32NumbersOnly) {
  const json data = json::parse(
      R"({"count":7,"ratio":7.5,"whole_float":7.0,"name":"Zoë","minus":-1,"big":4294967296,
          "max":4294967295,"flag":true,"list":[1]})");
  struct Case {
    json block;
    std::optional<std::string> shown;
  } cases[] = {
      {{{"value", "count"}}, "7"},
      {{{"value", "ratio"}}, std::nullopt},
      {{{"value", "whole_float"}}, std::nullopt},
      {{{"value", "name"}}, "Zoë"},
      {{{"value", "minus"}}, std::nullopt},
      {{{"value", "big"}}, std::nullopt},
      {{{"value", "max"}}, "4294967295"},
      {{{"value", "flag"}}, std::nullopt},
      {{{"value", "list"}}, std::nullopt},
      {{{"value", "absent"}, {"text", "fallback"}}, std::nullopt},
      {{{"text", "literal"}}, "literal"},
      {{{"x", 10}}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.block.dump());
    EXPECT_EQ(cell_text(c.block, data), c.shown);
  }
  // A signed 7 (as a program builds it, not as parsed) shows the same.
  EXPECT_EQ(cell_text({{"value", "n"}}, json{{"n", static_cast<std::int64_t>(7)}}), "7");
}

}  // namespace
}  // namespace bk::document
