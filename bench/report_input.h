// The shooting report the report benchmarks lay out: a title, a rule and a table of
// result rows with a head row every 50, in the font the agent embeds.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace bench {

// Copied into the data folder's cache under the agent's font name.
inline constexpr const char* kReportFont = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";

inline nlohmann::json report_template() {
  using nlohmann::json;
  const json head = {{"columns", {{{"text", "Shooter"}, {"offset", 0}},
                                  {{"text", "Stand"}, {"offset", 400}},
                                  {{"text", "Result"}, {"offset", 700}}}}};
  const json row = {{"columns", {{{"value", "name"}, {"offset", 0}},
                                 {{"value", "stand"}, {"offset", 400}},
                                 {{"value", "result"}, {"offset", 700}}}}};
  return {{"blocks",
           {{{"x", 0}, {"y", 0}, {"size", 16}, {"text", "Brask shooting report"}},
            {{"x", 0}, {"y", 40}, {"lineto", {{"x", 1000}, {"y", 40}}}},
            {{"x", 0}, {"y", 60}, {"table", {{"head", head}, {"row", row}}}}}}};
}

inline nlohmann::json report_data(int rows) {
  nlohmann::json list = nlohmann::json::array();
  for (int i = 0; i < rows; ++i) {
    if (i % 50 == 0) {
      list.push_back({{"head", true}});
      continue;
    }
    list.push_back({{"name", "Zoë Łukasiewicz " + std::to_string(i)},
                    {"stand", static_cast<unsigned>(i % 12 + 1)},
                    {"result", i % 3 == 0 ? "_U_hit" : "_D_miss"}});
  }
  return {{"rows", list}};
}

}  // namespace bench
