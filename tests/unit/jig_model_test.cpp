// The emulated test jig: the probe, state words in any split, repeated probes, silence,
// a new line, and its control lines.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "jig_model.h"

namespace bk::headsim {
namespace {

// Handed to each jig as its answer: one copy goes back for one answered probe, so two probes in a
// row give these three bytes twice.
const Bytes kVersion{'J', '1', '\n'};

Bytes bytes_of(const std::string& text) { return Bytes(text.begin(), text.end()); }

struct StreamCase {
  const char* name;
  Bytes stream;
  Bytes answer;                       // everything the jig sends back
  std::vector<std::uint32_t> states;  // what it keeps
};

class JigModelStream : public testing::TestWithParam<StreamCase> {};

// The same stream, cut at every offset, gives the same answers and states.
TEST_P(JigModelStream, AnySplitGivesTheSameResult) {
  const auto& c = GetParam();
  // The bound is inclusive, so the first and last passes hand one of the two calls zero bytes. An
  // empty receive must therefore add nothing and lose nothing.
  for (std::size_t cut = 0; cut <= c.stream.size(); ++cut) {
    // A new jig for each cut, because a half-read probe or word is carried over between receive
    // calls and would leak into the next pass.
    JigModel jig(kVersion);
    Bytes answer = jig.receive(c.stream.data(), cut);
    const Bytes rest = jig.receive(c.stream.data() + cut, c.stream.size() - cut);
    answer.insert(answer.end(), rest.begin(), rest.end());
    EXPECT_EQ(answer, c.answer) << "cut at " << cut;
    EXPECT_EQ(jig.states(), c.states) << "cut at " << cut;
  }
}

Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const auto& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

// A probe is four '@' in a row: the lone '@' before 0x00 in the noise case does not count towards
// one, and three at the end of a stream get no answer. After a probe the bytes are grouped in
// fours, so 0, 0, 0, 0xFF is kept as 0xFF, while a further "@@@@" group is answered instead of
// kept.
INSTANTIATE_TEST_SUITE_P(
    Streams, JigModelStream,
    testing::Values(
        StreamCase{"probe_then_states", concat({bytes_of("@@@@"), {1, 2, 3, 4, 0, 0, 0, 0xFF}}),
                   kVersion, {0x01020304, 0xFF}},
        StreamCase{"noise_before_the_probe_is_dropped", concat({{0x02, 0x84, '@', 0x00}, bytes_of("@@@@"), {9, 8, 7, 6}}),
                   kVersion, {0x09080706}},
        StreamCase{"no_probe_no_answer", {1, 2, 3, 4, '@', '@', '@'}, {}, {}},
        StreamCase{"repeated_probe_is_answered_not_kept",
                   concat({bytes_of("@@@@@@@@"), {0, 0, 0, 1}}), concat({kVersion, kVersion}), {1}},
        StreamCase{"partial_word_is_not_kept", concat({bytes_of("@@@@"), {1, 2, 3}}), kVersion, {}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(JigModel, SilentCountsProbesAndNeverAnswers) {
  JigModel jig(kVersion);
  jig.set_silent(true);
  const Bytes probes = bytes_of("@@@@@@@@@@@@");
  EXPECT_TRUE(jig.receive(probes.data(), probes.size()).empty());
  // Twelve '@' make three probes, and they are counted although nothing is sent back.
  EXPECT_EQ(jig.probes(), 3u);
  EXPECT_TRUE(jig.states().empty());
  // Leaving silence keeps the count, so the next four '@' bring it from 3 to 4.
  EXPECT_EQ(jig.control("silent off"), "ok");
  EXPECT_EQ(jig.receive(probes.data(), 4), kVersion);
  EXPECT_EQ(jig.probes(), 4u);
}

TEST(JigModel, ANewLineProbesFirstAgain) {
  JigModel jig(kVersion);
  const Bytes first = concat({bytes_of("@@@@"), {1, 2}});
  jig.receive(first.data(), first.size());
  jig.line_closed();
  // The closed line left 1, 2 pending. Had they survived, 3, 4 would complete the word 0x01020304;
  // instead 3, 4 are noise before a fresh probe, and only 5 is kept.
  const Bytes second = concat({{3, 4}, bytes_of("@@@@"), {0, 0, 0, 5}});
  EXPECT_EQ(jig.receive(second.data(), second.size()), kVersion);
  EXPECT_EQ(jig.states(), std::vector<std::uint32_t>{5});
}

TEST(JigModel, ControlLinesReportStatesAndProbes) {
  JigModel jig(kVersion);
  EXPECT_EQ(jig.control("jig-state"), "none");
  EXPECT_EQ(jig.control("jig-states"), "none");
  EXPECT_EQ(jig.control("jig-probes"), "0");
  const Bytes stream = concat({bytes_of("@@@@"), {1, 2, 3, 4, 0xA0, 0, 0, 0x0B}});
  jig.receive(stream.data(), stream.size());
  // "jig-state" gives the latest word and "jig-states" gives them oldest first, separated by a
  // space, each as eight lowercase hex digits.
  EXPECT_EQ(jig.control("jig-state"), "a000000b");
  EXPECT_EQ(jig.control("jig-states"), "01020304 a000000b");
  EXPECT_EQ(jig.control("jig-probes"), "1");
  // rfind with position 0 can match only at the start, so a result of 0 means the reply begins
  // with "error: "; the rest of the message is left open.
  EXPECT_EQ(jig.control("silent maybe").rfind("error: ", 0), 0u);
  EXPECT_EQ(jig.control("jig").rfind("error: ", 0), 0u);
}

}  // namespace
}  // namespace bk::headsim
