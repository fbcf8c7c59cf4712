/*
 * Checks how the locale is picked from the environment and reduced to a language code.
 * system_locale() reads process-wide variables, so the fixture saves and clears them before each
 * of its tests and restores them afterwards. The table test sets the variables for one case, then
 * feeds the locale it gets into language_code(). The last test gives language_code() plain strings
 * and needs no fixture.
 */
#include "platform/locale.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace {

// The fixture clears and restores exactly these names. A variable that affects the result but is
// missing here would let the caller's shell decide whether a test passes.
const std::vector<std::string> kLocaleVariables = {"LC_ALL", "LC_MESSAGES", "LANG"};

// Starts every test with no locale variables and restores the caller's afterwards.
class LocaleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const auto& name : kLocaleVariables) {
      // The value is copied into a std::string before the variable is removed, because the pointer
      // from getenv() need not survive unsetenv().
      if (const char* value = std::getenv(name.c_str())) saved_[name] = value;
      ::unsetenv(name.c_str());
    }
  }

  void TearDown() override {
    for (const auto& name : kLocaleVariables) {
      // An entry in saved_ means the variable existed, even if it was empty. No entry means it was
      // unset, so whatever a test put there is removed.
      if (auto it = saved_.find(name); it != saved_.end()) {
        ::setenv(name.c_str(), it->second.c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }

  // No value unsets the variable, while "" sets it to empty. The case "empty LC_ALL is skipped"
  // depends on that difference.
  static void set_env(const char* name, const std::optional<std::string>& value) {
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }

  std::map<std::string, std::string> saved_;
};

// An empty LC_ALL falls through to LANG, but "C" does not: with LC_ALL "C" and LANG "de_DE.UTF-8"
// the locale is "" and the language "en_gb".
TEST_F(LocaleTest, SystemLocaleFollowsPrecedenceAndDropsCodeset) {
  struct Case {
    const char* what;
    std::optional<std::string> lc_all;
    std::optional<std::string> lc_messages;
    std::optional<std::string> lang;
    std::string locale;
    std::string language;
  };
  const std::vector<Case> cases = {
      {"codeset cut", std::nullopt, std::nullopt, "en_GB.UTF-8", "en_GB", "en_gb"},
      {"modifier cut", std::nullopt, std::nullopt, "de_DE@euro", "de_DE", "de_de"},
      {"codeset then modifier", std::nullopt, std::nullopt, "sr_RS.UTF-8@latin", "sr_RS", "sr_rs"},
      {"LC_ALL over LANG", "fr_FR.UTF-8", std::nullopt, "de_DE.UTF-8", "fr_FR", "fr_fr"},
      {"LC_MESSAGES over LANG", std::nullopt, "it_IT.UTF-8", "de_DE.UTF-8", "it_IT", "it_it"},
      {"LC_ALL over LC_MESSAGES", "fr_FR", "it_IT", "de_DE", "fr_FR", "fr_fr"},
      {"empty LC_ALL is skipped", "", std::nullopt, "de_DE.UTF-8", "de_DE", "de_de"},
      {"C", std::nullopt, std::nullopt, "C", "", "en_gb"},
      {"POSIX", std::nullopt, std::nullopt, "POSIX", "", "en_gb"},
      {"C with codeset", std::nullopt, std::nullopt, "C.UTF-8", "", "en_gb"},
      {"C in LC_ALL hides LANG", "C", std::nullopt, "de_DE.UTF-8", "", "en_gb"},
      {"nothing set", std::nullopt, std::nullopt, std::nullopt, "", "en_gb"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // All three are written in every round, so a nullopt also clears what the case before it left
    // behind.
    set_env("LC_ALL", c.lc_all);
    set_env("LC_MESSAGES", c.lc_messages);
    set_env("LANG", c.lang);
    const std::string locale = bk::platform::system_locale();
    EXPECT_EQ(locale, c.locale);
    EXPECT_EQ(bk::platform::language_code(locale), c.language);
  }
}

// Just the part before the first comma counts: "pt-BR,en-US" gives "pt_br", and ",de" has nothing
// there, so it gives the default "en_gb" and not "de".
TEST(LocaleLanguageCode, NormalisesSeparatorsAndCase) {
  struct Case {
    std::string locale;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"en_GB", "en_gb"},
      {"en-GB", "en_gb"},
      {"", "en_gb"},
      {"de_DE", "de_de"},
      {"zh-Hant-TW", "zh_hant_tw"},
      {"pt-BR,en-US", "pt_br"},
      {",de", "en_gb"},
      {"\xc3\x89S-x", "\xc3\x89s_x"},  // bytes outside ASCII pass through unchanged
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("locale \"" + c.locale + "\"");
    EXPECT_EQ(bk::platform::language_code(c.locale), c.expected);
  }
}

}  // namespace
