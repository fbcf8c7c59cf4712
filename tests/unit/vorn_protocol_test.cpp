// The Vorn's line protocol without a device: framing of received lines, what a line
// means, the command texts, calibration chunks both ways and firmware frames.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vorn/calibration_transfer.h"
#include "vorn/device_commands.h"
#include "vorn/device_line.h"
#include "vorn/firmware_frames.h"
#include "vorn/line_split.h"
#include "vorn/vorn_settings.h"

namespace bk::vorn {
namespace {

using nlohmann::json;

// Every way of cutting the stream into two reads gives the same lines, each once.
TEST(VornLines, EverySplitPointGivesEachLineOnce) {
  // Two complete lines and the start of a third. The unfinished tail must come back as the rest
  // and not as a line.
  const std::string stream = "{\"ack\": 2}\n{\"cal\":\"1\",\"data\":\"ab\"}\n{\"hw";
  const std::vector<std::string> expected = {"{\"ack\": 2}\n", "{\"cal\":\"1\",\"data\":\"ab\"}\n"};
  // The range includes 0 and the full length, so an empty first read and an empty second read are
  // tried as well.
  for (std::size_t cut = 0; cut <= stream.size(); ++cut) {
    std::vector<std::string> lines;
    std::size_t dropped = 0;
    // The returned rest has to be passed into the next call, while lines and dropped are added to
    // across calls. A line handed out by both reads would therefore appear twice and fail the
    // comparison.
    std::string rest = split_rx({}, std::string_view(stream).substr(0, cut), lines, dropped);
    rest = split_rx(std::move(rest), std::string_view(stream).substr(cut), lines, dropped);
    EXPECT_EQ(lines, expected) << "cut at " << cut;
    EXPECT_EQ(rest, "{\"hw") << "cut at " << cut;
    EXPECT_EQ(dropped, 0u);
  }
}

TEST(VornLines, AnEndlessLineIsDroppedNotKept) {
  std::vector<std::string> lines;
  std::size_t dropped = 0;
  std::string rest = split_rx({}, std::string(kMaxLineLength, 'x'), lines, dropped);
  // The limit is inclusive: an unfinished line of exactly kMaxLineLength characters is still kept.
  // Two more push it over, and the whole of it is thrown away, the new bytes included, which is
  // why dropped becomes kMaxLineLength + 2.
  EXPECT_EQ(rest.size(), kMaxLineLength);
  rest = split_rx(std::move(rest), "yy", lines, dropped);
  EXPECT_TRUE(rest.empty());
  EXPECT_EQ(dropped, kMaxLineLength + 2);
  // The stream goes on with the next line.
  rest = split_rx(std::move(rest), "{}\n", lines, dropped);
  EXPECT_EQ(lines, std::vector<std::string>{"{}\n"});
}

TEST(VornLines, MeaningOfEachKindOfLine) {
  const auto ack = parse_device_line("{\"ack\": 2}\n");
  ASSERT_TRUE(ack && std::holds_alternative<AckLine>(*ack));
  EXPECT_EQ(std::get<AckLine>(*ack).value, 2);
  // Acks are signed bytes: the device's -1 and its 255 are the same value.
  EXPECT_EQ(std::get<AckLine>(*parse_device_line("{\"ack\":-1}")).value, -1);
  EXPECT_EQ(std::get<AckLine>(*parse_device_line("{\"ack\":255}")).value, -1);

  // The chunk number arrives as a string and is trimmed before it is read, so " 3 " is 3. The data
  // has lost one level of escaping by the time it is in the chunk, and a CR before the line feed
  // does no harm.
  const auto chunk = parse_device_line("{\"cal\":\" 3 \",\"data\":\"{\\\"a\\\":1}\"}\r\n");
  ASSERT_TRUE(chunk && std::holds_alternative<CalibrationChunk>(*chunk));
  EXPECT_EQ(std::get<CalibrationChunk>(*chunk).chunk, 3u);
  EXPECT_EQ(std::get<CalibrationChunk>(*chunk).data, "{\"a\":1}");
  // Text that is not a number still makes a CalibrationChunk, with number 0. CalibrationRead
  // starts asking at 1, so 0 does not match its first request.
  EXPECT_EQ(std::get<CalibrationChunk>(*parse_device_line("{\"cal\":\"x\",\"data\":\"d\"}")).chunk, 0u);

  // A non-integer ack and a numeric "cal" are just events for the pages.
  for (const char* line : {"{\"ack\":\"2\"}", "{\"cal\":3,\"data\":\"\"}", "{\"hwstat\":{\"temp\":41}}", "[1,2]"}) {
    const auto event = parse_device_line(line);
    ASSERT_TRUE(event && std::holds_alternative<DeviceEvent>(*event)) << line;
    EXPECT_EQ(std::get<DeviceEvent>(*event).value, json::parse(line));
  }
  // Two kinds of bad input end differently: text that is not JSON becomes an UnreadableLine
  // carrying a reason, while bytes that are not UTF-8 give no value at all.
  const auto garbage = parse_device_line("{garbage\n");
  ASSERT_TRUE(garbage && std::holds_alternative<UnreadableLine>(*garbage));
  EXPECT_FALSE(std::get<UnreadableLine>(*garbage).error.empty());
  EXPECT_FALSE(parse_device_line("{\"a\":\"\xff\"}\n").has_value());
}

TEST(VornCommandTexts, AsTheDeviceReadsThem) {
  // command_line adds the CR LF; the builders tested below return the bare text without a line
  // end.
  EXPECT_EQ(command_line("hwstat"), "hwstat\r\n");
  EXPECT_EQ(acoustic_command(true), "ar on");
  EXPECT_EQ(acoustic_command(false), "ar off");
  EXPECT_EQ(acoustic_threshold_command(300), "ar set 300");
  // Exposure comes before gain, and each member present gives its own command. A negative exposure
  // gives none.
  EXPECT_EQ(camera_commands(json{{"exposure", 40}, {"gain", 3}}), (std::vector<std::string>{"exp 40", "gain 3"}));
  EXPECT_EQ(camera_commands(json{{"gain", 3}}), (std::vector<std::string>{"gain 3"}));
  EXPECT_TRUE(camera_commands(json{{"exposure", -4}}).empty());
  // The numbers stand in the order green, red, pulse. A member that is absent or not a number
  // becomes 0, so the line still has the three numbers the device needs to recognise the command.
  EXPECT_EQ(led_command(json{{"green", 5}}), "led 5 0 0");
  EXPECT_EQ(led_command(json{{"green", 1}, {"red", 2}, {"pulse", 3}}), "led 1 2 3");
  EXPECT_EQ(led_command(json{{"red", "bright"}}), "led 0 0 0");
  EXPECT_EQ(dot_command(true, "t7"), "dot on t7");
  EXPECT_EQ(dot_command(false, "t7"), "dot off");
  EXPECT_EQ(read_setting_command("ssid"), ":ssid");
  EXPECT_EQ(write_setting_command("ssid", "Range 1"), ":ssid=Range 1");
  EXPECT_EQ(quil_command(json{{"gm", 1}}), "gm on");
  EXPECT_EQ(quil_command(json{{"gm", 0}}), "gm off");
  // No value means there is nothing to send: "gm" has to be present and a number, so the string
  // "1" does not count.
  EXPECT_EQ(quil_command(json{{"mts", 4}}), std::nullopt);
  EXPECT_EQ(quil_command(json{{"gm", "1"}}), std::nullopt);
}

struct UploadCase {
  // Becomes part of the test's name through the generator at the end of the table, so it may hold
  // only letters, digits and underscores and has to be unique.
  const char* name;
  std::string text;                   // the calibration's JSON text inside the quotes
  std::vector<std::size_t> lengths;   // of the chunks before the empty one
};

class CalibrationUpload : public testing::TestWithParam<UploadCase> {};

TEST_P(CalibrationUpload, ChunksNumberedFromOneEndingEmpty) {
  const auto& c = GetParam();
  const auto commands = calibration_upload_commands(json(c.text));
  ASSERT_EQ(commands.size(), c.lengths.size() + 1);
  const std::string rendered = json(c.text).dump();
  // The chunks carry the rendered JSON string without its outer quotes, so lengths count escaped
  // characters: one backslash in the text takes up two.
  const std::string inner = rendered.substr(1, rendered.size() - 2);
  std::string joined;
  for (std::size_t i = 0; i < c.lengths.size(); ++i) {
    const std::string prefix = "cal " + std::to_string(i + 1) + " ";
    ASSERT_TRUE(commands[i].starts_with(prefix)) << commands[i];
    const std::string chunk = commands[i].substr(prefix.size());
    EXPECT_EQ(chunk.size(), c.lengths[i]) << "chunk " << i + 1;
    // No chunk ends in the middle of an escape.
    std::size_t run = 0;
    while (run < chunk.size() && chunk[chunk.size() - 1 - run] == '\\') ++run;
    // An even run of backslashes at the end is made of complete pairs. An odd run means the last
    // one escapes a character that would fall into the next chunk.
    EXPECT_EQ(run % 2, 0u) << "chunk " << i + 1 << " ends in an open escape";
    joined += chunk;
  }
  // The closing command carries the next number and nothing after the space. For the empty text it
  // is the only command, "cal 1 ".
  EXPECT_EQ(commands.back(), "cal " + std::to_string(c.lengths.size() + 1) + " ");
  EXPECT_EQ(joined, inner);
}

// position must be below length. The result renders one character longer than length: 200
// characters become 201, which the table splits as 122 + 79.
std::string with_backslash_at(std::size_t position, std::size_t length) {
  std::string text(length, 'a');
  text[position] = '\\';
  // A real escape: the backslash is doubled in the rendered text, so the raw text holds
  // one; positions count in the rendered (escaped) text.
  return text;
}

INSTANTIATE_TEST_SUITE_P(
    Texts, CalibrationUpload,
    testing::Values(
        UploadCase{"two_hundred_fifty", std::string(250, 'x'), {120, 120, 10}},
        UploadCase{"exactly_one_chunk", std::string(120, 'x'), {120}},
        UploadCase{"empty", "", {}},
        // The escaped backslash at 120..121 of the rendered text moves into chunk 1.
        UploadCase{"backslash_at_120", with_backslash_at(120, 200), {122, 79}},
        // An escaped quote straddling 119/120 is kept whole.
        UploadCase{"escape_straddles_the_cut", std::string(119, 'x') + "\"" + std::string(10, 'y'), {121, 10}},
        // Control characters render as \u00XX: the six characters stay together.
        UploadCase{"unicode_escape_at_the_cut", std::string(118, 'x') + "\x01" + std::string(4, 'y'), {124, 4}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(CalibrationUploadValue, AnObjectIsSentAsItsJsonText) {
  // An object is cut from its plain JSON text, without the extra level of escaping that a string
  // value gets in the cases above.
  const auto commands = calibration_upload_commands(json{{"a", 1}});
  EXPECT_EQ(commands, (std::vector<std::string>{"cal 1 {\"a\":1}", "cal 2 "}));
}

TEST(CalibrationReadSteps, AsksForEachChunkInTurnAndEndsOnTheEmptyOne) {
  CalibrationRead read;
  EXPECT_EQ(read.start(), 1u);
  // The opening quote of the outer JSON string is in chunk 1 and the closing one in chunk 2, so
  // neither piece can be parsed alone. Decoding has to wait until the empty chunk has ended the
  // read.
  auto step = read.on_chunk(1, "\"{\\\"points\\\":");
  EXPECT_EQ(step.request, 2u);
  EXPECT_FALSE(step.result);
  // A chunk that was not asked for is not kept; the missing one is asked for again.
  step = read.on_chunk(7, "junk");
  EXPECT_EQ(step.request, 2u);
  step = read.on_chunk(2, "[1,2]}\"");
  EXPECT_EQ(step.request, 3u);
  step = read.on_chunk(3, "");
  EXPECT_FALSE(step.request);
  ASSERT_TRUE(step.result);
  // Double-encoded: the text is a JSON string holding the calibration's JSON.
  EXPECT_EQ(*step.result, (json{{"points", {1, 2}}}));
  EXPECT_FALSE(read.active());
  // Once finished, the read ignores further chunks; a request here would start the exchange again
  // after its result had been handed over.
  EXPECT_FALSE(read.on_chunk(4, "late").request);
}

TEST(CalibrationReadSteps, GivesUpWithNullWhenTheChunkNeverComes) {
  CalibrationRead read;
  read.start();
  CalibrationRead::Step step;
  std::uint32_t requests = 0;
  // The bound of 100 makes a read that never gives up fail the test instead of hanging it. The
  // counter rises once per stray chunk, so it ends at kStaleLimit when the chunk that reaches the
  // limit is the one that delivers the null.
  for (; requests < 100 && !step.result; ++requests) step = read.on_chunk(9, "x");
  ASSERT_TRUE(step.result);
  EXPECT_TRUE(step.result->is_null());
  EXPECT_EQ(requests, CalibrationRead::kStaleLimit);
}

TEST(CalibrationReadSteps, TextThatIsNotJsonEndsAsNull) {
  EXPECT_TRUE(calibration_value("{\"a\":").is_null());
  // This one is valid JSON on the outside, a string, but its content is not, so the second
  // decoding fails. The object in the next check is not wrapped in a string and is taken after a
  // single decoding.
  EXPECT_TRUE(calibration_value("\"{not json\"").is_null());
  EXPECT_EQ(calibration_value("{\"a\":1}"), (json{{"a", 1}}));
}

TEST(FirmwareFrames, BlocksOf1024WithSequenceAndLittleEndianLength) {
  std::vector<std::uint8_t> file(2500);
  for (std::size_t i = 0; i < file.size(); ++i) file[i] = static_cast<std::uint8_t>(i * 7);
  std::vector<std::vector<std::uint8_t>> frames;
  std::uint8_t sequence = 0;
  for (std::size_t offset = 0; offset < file.size(); offset += kFirmwareBlock) {
    // min() shortens the last block, since a subspan must not reach past the end of the file: 2500
    // bytes give 1024, 1024 and 452.
    const auto block = std::span(file).subspan(offset, std::min(kFirmwareBlock, file.size() - offset));
    frames.push_back(firmware_frame(sequence++, block));
  }
  ASSERT_EQ(frames.size(), 3u);
  const std::size_t lengths[] = {1024, 1024, 452};
  std::vector<std::uint8_t> payload;
  for (std::size_t i = 0; i < 3; ++i) {
    ASSERT_EQ(frames[i].size(), 4 + lengths[i]);
    EXPECT_EQ(frames[i][0], '<');
    EXPECT_EQ(frames[i][1], i);
    // The shift binds tighter than the |, so byte 3 is the high half of the length: 452 is 0x01C4
    // and travels as C4, 01.
    EXPECT_EQ(frames[i][2] | frames[i][3] << 8, lengths[i]);
    payload.insert(payload.end(), frames[i].begin() + 4, frames[i].end());
  }
  EXPECT_EQ(payload, file);
  EXPECT_EQ(firmware_announcement(3, 2500), "fw 3 2500");
}

TEST(FirmwareFrames, DigestIsSha1) {
  const std::string abc = "abc";
  EXPECT_EQ(hex(sha1(std::span(reinterpret_cast<const std::uint8_t*>(abc.data()), abc.size()))),
            "a9993e364706816aba3e25717850c26c9cd0d89d");
  // Feeding one byte and then two must give the same digest as one call with all three, so the
  // result cannot depend on how the data was cut up.
  Sha1 streamed;
  streamed.update(std::span(reinterpret_cast<const std::uint8_t*>(abc.data()), 1));
  streamed.update(std::span(reinterpret_cast<const std::uint8_t*>(abc.data()) + 1, 2));
  EXPECT_EQ(hex(streamed.finish()), "a9993e364706816aba3e25717850c26c9cd0d89d");
}

TEST(VornSettingsFromConfig, SecretsAndTheEraseDigest) {
  EXPECT_EQ(vorn_settings_from(std::nullopt).ap_password, VornSettings::kFactoryApPassword);
  EXPECT_FALSE(vorn_settings_from(std::nullopt).erase_digest);
  // The digest is the one from the test above in capital letters: hex case must not matter when a
  // typed code is hashed and compared.
  const auto settings = vorn_settings_from(
      json{{"vorn_ap_password", "own-secret"}, {"vorn_erase_digest", "A98DD75BD4EA27CA8DCDFD604F907E06161E6CFE"}});
  EXPECT_EQ(settings.ap_password, "own-secret");
  ASSERT_TRUE(settings.erase_digest);
  EXPECT_TRUE(erase_code_matches("abc", *settings.erase_digest));
  EXPECT_FALSE(erase_code_matches("abd", *settings.erase_digest));
  // Eight hex digits are not a whole SHA-1, so the setting is treated as absent. In the same way a
  // password that is not a string falls back to the factory one.
  EXPECT_FALSE(vorn_settings_from(json{{"vorn_erase_digest", "a9993e36"}}).erase_digest);
  EXPECT_EQ(vorn_settings_from(json{{"vorn_ap_password", 5}}).ap_password, VornSettings::kFactoryApPassword);
}

}  // namespace
}  // namespace bk::vorn
