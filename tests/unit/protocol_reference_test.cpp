// docs/protocol.md against the command table: every listed command has an entry under
// "## Commands" (a "### `name`" heading), and every entry there names a listed command.
#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include "process/command_table.h"

namespace bk {
namespace {

// The names of the "### `name`" headings between "## Commands" and the next "## " heading.
std::set<std::string> command_entries(const std::string& document) {
  std::set<std::string> names;
  std::istringstream lines(document);
  bool in_commands = false;
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("## ")) in_commands = line == "## Commands";
    if (!in_commands || !line.starts_with("### `")) continue;
    const auto end = line.find('`', 5);
    if (end != std::string::npos && end + 1 == line.size()) names.insert(line.substr(5, end - 5));
  }
  return names;
}

TEST(ProtocolReference, EntriesAreReadOnlyFromTheCommandsSection) {
  const std::string document =
      "# Title\n### `hello`\n## Commands\n### `info`\n#### `not an entry`\n"
      "### `simread` and more\n### `simwrite`\n## Broadcasts\n### `simulators`\n";
  EXPECT_EQ(command_entries(document), (std::set<std::string>{"info", "simwrite"}));
}

TEST(ProtocolReference, EveryListedCommandHasAnEntryAndEveryEntryIsListed) {
  std::ifstream file(std::string(BK_DOCS_DIR) + "/protocol.md");
  ASSERT_TRUE(file) << BK_DOCS_DIR "/protocol.md cannot be read";
  std::stringstream text;
  text << file.rdbuf();
  const std::set<std::string> documented = command_entries(text.str());

  std::set<std::string> listed;
  for (const std::string_view name : CommandTable::listed_names()) listed.emplace(name);
  ASSERT_FALSE(listed.empty());
  for (const auto& name : listed) EXPECT_TRUE(documented.contains(name)) << "no entry for " << name;
  const CommandTable table;
  for (const auto& name : documented) {
    EXPECT_TRUE(listed.contains(name) && table.contains(name)) << "an entry for " << name << ", which the table lacks";
  }
}

}  // namespace
}  // namespace bk
