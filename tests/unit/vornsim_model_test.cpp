// The Vorn emulator's model: how it cuts the agent's bytes into commands, what it answers,
// how it reads out and takes in its calibration, and how it checks firmware sent over
// the link. The sockets around it are tried in integration/vornsim_test.
#include <openssl/evp.h>
#include <turbojpeg.h>

#include <cmath>
#include <cstdint>
#include <numbers>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "calibration_store.h"
#include "command_splitter.h"
#include "discovery_answer.h"
#include "firmware_receiver.h"
#include "http_reply.h"
#include "vorn_control.h"
#include "vorn_device.h"
#include "wall_image.h"

namespace bk::vornsim {
namespace {

using nlohmann::json;

// Every command the splitter hands out for these reads, in order; with grace, the wait
// for more "led" digits runs out after the last read.
std::vector<std::string> split(const std::vector<std::string>& reads, bool grace) {
  // One splitter serves all the reads, so text left incomplete by one read is completed by the
  // next. It is drained after each append, which is how a command that is settled early gets
  // handed out before later bytes arrive.
  CommandSplitter splitter;
  std::vector<std::string> commands;
  for (const auto& read : reads) {
    splitter.append(read);
    while (auto command = splitter.next()) commands.push_back(*command);
  }
  // The grace pass runs once, after the last read. It releases a "led" with three numbers but
  // neither a "led" with two nor an unended line, as the last cases of the table below show.
  if (grace) {
    while (auto command = splitter.next(true)) commands.push_back(*command);
  }
  return commands;
}

// A "led" command may come without a line end, so its third number is complete only when something
// other than a digit follows or the grace runs out. With "led 10 20 3" and then "0" the result
// must be 30, not 3 followed by a stray "0".
TEST(VornsimCommands, BytesSplitIntoCommands) {
  struct Case {
    const char* name;
    std::vector<std::string> reads;
    bool grace;
    std::vector<std::string> commands;
  };
  const std::vector<Case> cases = {
      {"terminated line", {"status\r\n"}, false, {"status"}},
      {"bare line feed", {"a\nb\r\n\r\n"}, false, {"a", "b"}},
      {"led followed at once by a command", {"led 1 2 3status\r\n"}, false, {"led 1 2 3", "status"}},
      {"two leds and a setting in one read", {"led 1 2 3led 4 5 6:x\r\n"}, false, {"led 1 2 3", "led 4 5 6", ":x"}},
      {"led split inside its numbers", {"led 1 2", " 3hw", "stat\r\n"}, false, {"led 1 2 3", "hwstat"}},
      {"led split inside its name", {"le", "d 7 8 9", "exp 5\r\n"}, false, {"led 7 8 9", "exp 5"}},
      {"third number grows over two reads", {"led 10 20 3", "0"}, true, {"led 10 20 30"}},
      {"led at the end waits for more digits", {"led 1 2 3"}, false, {}},
      {"led at the end is taken after the grace", {"led 1 2 3"}, true, {"led 1 2 3"}},
      {"led with a terminator", {"led 4 5 6\r\n", "sleep\r\n"}, false, {"led 4 5 6", "sleep"}},
      {"led with two numbers waits, even after the grace", {"led 4 5"}, true, {}},
      {"a word starting like led is a line", {"lemon\r\n"}, false, {"lemon"}},
      {"led that is not three numbers is a line", {"led x\r\n"}, false, {"led x"}},
      {"trailing space of an ending chunk is kept", {"cal 3 \r\n"}, false, {"cal 3 "}},
      {"line without its end waits", {"stat"}, true, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(split(c.reads, c.grace), c.commands);
  }
}

TEST(VornsimCommands, EverySplitPointGivesTheSameCommands) {
  const std::string stream = "led 1 2 3status\r\n:ssid=Range 1\r\nled 40 50 60cal 2\r\nled 7 8 9\r\n";
  const std::vector<std::string> expected = {"led 1 2 3", "status", ":ssid=Range 1", "led 40 50 60", "cal 2",
                                             "led 7 8 9"};
  // The cut runs from 1 to size - 1, so neither read is empty. A cut right after the 3 of "led 1 2
  // 3status" is the hard one: the splitter must hold the command back until the "s" arrives. No
  // grace is needed, since the stream ends with a line end.
  for (std::size_t cut = 1; cut < stream.size(); ++cut) {
    SCOPED_TRACE(cut);
    EXPECT_EQ(split({stream.substr(0, cut), stream.substr(cut)}, false), expected);
  }
  std::vector<std::string> bytes;
  for (const char c : stream) bytes.emplace_back(1, c);
  EXPECT_EQ(split(bytes, false), expected);
}

TEST(VornsimCommands, OverLongLineIsDroppedAndTheNextOneTaken) {
  const std::string long_line(kMaxLineLength + 10, 'x');
  // The second size is the long line plus its two end bytes, so the whole line and its end come in
  // a single read; the first brings the stream in blocks of 4096 bytes. Both ways must count one
  // dropped line, not one for each piece.
  for (const std::size_t piece : {std::size_t{4096}, long_line.size() + 2}) {
    SCOPED_TRACE(piece);
    CommandSplitter splitter;
    const std::string stream = long_line + "\r\nstatus\r\n";
    std::vector<std::string> commands;
    for (std::size_t at = 0; at < stream.size(); at += piece) {
      splitter.append(std::string_view(stream).substr(at, piece));
      while (auto command = splitter.next()) commands.push_back(*command);
    }
    EXPECT_EQ(commands, std::vector<std::string>{"status"});
    EXPECT_EQ(splitter.dropped_lines(), 1u);
  }
}

// The device runs no timer of its own: it reports that it is waiting, and its owner calls
// led_grace_over() when the time is up. The "4" joins the pending 3 to make 34 and the wait goes
// on, so nothing is answered until then.
TEST(VornsimCommands, DeviceWaitsForLedDigitsOnlyAtTheEndOfItsBytes) {
  VornDevice device(sample_calibration());
  auto output = device.receive("led 1 2 3");
  EXPECT_TRUE(output.lines.empty());
  EXPECT_TRUE(device.waiting_for_led_digits());
  output = device.receive("4");
  EXPECT_TRUE(output.lines.empty());
  output = device.led_grace_over();
  EXPECT_EQ(output.lines, std::vector<std::string>{R"({"led":[1,2,34]})"});
  EXPECT_FALSE(device.waiting_for_led_digits());

  // The "s" after the 7 settles the number at once, so both answers come from this one read and no
  // wait is left over.
  output = device.receive("led 5 6 7status\r\n");
  ASSERT_EQ(output.lines.size(), 2u);
  EXPECT_EQ(json::parse(output.lines[0]), json::parse(R"({"led":[5,6,7]})"));
  EXPECT_EQ(json::parse(output.lines[1]), json::parse(R"({"status":{"version":"1.4.0","serial":"VS-0001"}})"));
  EXPECT_FALSE(device.waiting_for_led_digits());
}

TEST(VornsimCommands, EachCommandAnswersItsLine) {
  // The bounds sit at 32 bits: 4294967295 is taken as a led value and 4294967296 is refused as a
  // gain. Numbers below zero, a missing argument and chunk 0 are answered as unknown commands,
  // with the command repeated. The 0xff byte is not valid UTF-8 and comes back as U+FFFD, so that
  // the answer stays valid JSON.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"hwstat", R"({"hwstat":{"camera":"ok","mic":"ok","temp":41}})"},
      {"status", R"({"status":{"version":"1.4.0","serial":"VS-0001"}})"},
      {"ar on", R"({"ar":"on"})"},
      {"ar off", R"({"ar":"off"})"},
      {"ar set 17", R"({"ar_threshold":17})"},
      {"exp 300", R"({"exposure":300})"},
      {"gain 0", R"({"gain":0})"},
      {"gm on", R"({"gm":"on"})"},
      {"gm off", R"({"gm":"off"})"},
      {"led 255 0 4294967295", R"({"led":[255,0,4294967295]})"},
      {"dot on wall-2", R"({"dot":"on","tag":"wall-2"})"},
      {"dot on", R"({"dot":"on","tag":""})"},
      {"dot off", R"({"dot":"off"})"},
      {":ssid", R"({"var":"ssid","value":null})"},
      {":ssid=Range 1", R"({"var":"ssid","value":"Range 1"})"},
      {":auth=", R"({"var":"auth","value":""})"},
      {"wifiscan", R"({"wifiscan":[{"ssid":"Range-1","rssi":-41},{"ssid":"Clubhouse","rssi":-67}]})"},
      {"sleep", R"({"sleep":true})"},
      {"erasecal", R"({"erasecal":true})"},
      {"fw 3 1000", R"({"ack":1})"},
      {"reboot", R"({"error":"unknown command","command":"reboot"})"},
      {"exp", R"({"error":"unknown command","command":"exp"})"},
      {"exp -1", R"({"error":"unknown command","command":"exp -1"})"},
      {"gain 4294967296", R"({"error":"unknown command","command":"gain 4294967296"})"},
      {"led 1 2", R"({"error":"unknown command","command":"led 1 2"})"},
      {"cal 0", R"({"error":"unknown command","command":"cal 0"})"},
      {"cal x", R"({"error":"unknown command","command":"cal x"})"},
      {"fw 3", R"({"error":"unknown command","command":"fw 3"})"},
      {":", R"({"error":"unknown command","command":":"})"},
      {"ar on\xff", R"({"error":"unknown command","command":"ar on\ufffd"})"},
  };
  for (const auto& [command, expected] : cases) {
    SCOPED_TRACE(command);
    // A new device for each command keeps a setting made by one case, such as the ssid, from
    // showing up in another.
    VornDevice device(sample_calibration());
    const std::string line = device.answer(command);
    // The answer carries no line end. Comparing parsed JSON afterwards leaves the order of the
    // keys open.
    EXPECT_EQ(line.find('\n'), std::string::npos);
    EXPECT_EQ(json::parse(line), json::parse(expected));
  }
}

// The first "=" ends the name and later ones belong to the value, so ":auth=a=b" stores "a=b".
// Setting a name again replaces its value and leaves the others alone, and a name never set reads
// as null.
TEST(VornsimCommands, SettingsAreKeptPerName) {
  VornDevice device(sample_calibration());
  (void)device.answer(":ssid=Range 1");
  (void)device.answer(":auth=a=b");
  (void)device.answer(":ssid=Clubhouse");
  EXPECT_EQ(json::parse(device.answer(":ssid")), json::parse(R"({"var":"ssid","value":"Clubhouse"})"));
  EXPECT_EQ(json::parse(device.answer(":auth")), json::parse(R"({"var":"auth","value":"a=b"})"));
  EXPECT_EQ(json::parse(device.answer(":other")), json::parse(R"({"var":"other","value":null})"));
}

// ---- calibration -------------------------------------------------------------------

std::vector<std::string> all_chunks(const CalibrationStore& store) {
  // Chunks are numbered from 1 and an empty one marks the end, the same rule by which a reader of
  // the device's "cal" answers knows when to stop. A store that never returned an empty chunk
  // would keep this loop running.
  std::vector<std::string> chunks;
  for (std::uint32_t n = 1;; ++n) {
    std::string chunk = store.chunk(n);
    if (chunk.empty()) return chunks;
    chunks.push_back(std::move(chunk));
  }
}

TEST(VornsimCalibration, ChunksAreHundredCharactersAndNeverCutAnEscape) {
  const std::string a98(98, 'a'), a99(99, 'a'), a100(100, 'a');
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::string> chunks;
  };
  const std::vector<Case> cases = {
      {"empty", "", {}},
      {"exactly one chunk", a100, {a100}},
      {"250 characters", std::string(250, 'b'), {std::string(100, 'b'), std::string(100, 'b'), std::string(50, 'b')}},
      {"backslash run across the end", a98 + R"(\\\\)" + "bbb", {a98 + R"(\\\\)", "bbb"}},
      {"escaped quote across the end", a99 + R"(\")" + "cc", {a99 + R"(\")", "cc"}},
      {"run ending right at 100 goes on", a98 + R"(\\\\\")" + "d", {a98 + R"(\\\\\")", "d"}},
      {"unicode escape across the end", std::string(97, 'a') + R"(\u00e9)" + "z",
       {std::string(97, 'a') + R"(\u00e9)", "z"}},
      {"UTF-8 character across the end", a99 + "\xc3\xa9" + "z", {a99 + "\xc3\xa9", "z"}},
      {"escape just inside stays", a98 + R"(\n)" + "e", {a98 + R"(\n)", "e"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const CalibrationStore store(c.text);
    EXPECT_EQ(all_chunks(store), c.chunks);
    EXPECT_EQ(store.chunk(static_cast<std::uint32_t>(c.chunks.size() + 1)), "");
    // At 100 characters a chunk, the start of this one does not fit in 32 bits; the answer must
    // still be empty.
    EXPECT_EQ(store.chunk(4000000000u), "");
  }
}

// The agent decodes each chunk's line and joins the decoded texts: wherever the chunk
// ends fall, that must give back the JSON text the device was given.
TEST(VornsimCalibration, ChunkLinesDecodeToTheOriginalText) {
  // The text mixes escaped quotes, runs of backslashes, characters of two to four UTF-8 bytes and
  // a raw control byte, so that chunk ends can meet each kind.
  const std::string awkward =
      R"({"name":"wall \"A\"","path":"C:\\cal\\","note":"line1\nline2\ttab","u":"é€😀","c":")" + std::string("\x01") +
      R"(\\\\"})";
  // Each added space shifts the text by one place against the chunk ends. As 110 shifts exceed the
  // chunk length of 100, the ends fall on many different places of the text, including inside its
  // escapes.
  for (std::size_t pad = 0; pad < 110; ++pad) {
    SCOPED_TRACE(pad);
    const std::string original = std::string(pad, ' ') + awkward + awkward;
    VornDevice device(escaped_json_text(original));
    std::string decoded;
    for (std::uint32_t n = 1;; ++n) {
      // Each line is parsed by itself, so an escape cut in two would fail here and not only in the
      // final comparison. The chunk number comes back as a string, not a number.
      const json line = json::parse(device.answer("cal " + std::to_string(n)));
      ASSERT_EQ(line.at("cal"), std::to_string(n));
      const std::string data = line.at("data");
      if (data.empty()) break;
      decoded += data;
    }
    EXPECT_EQ(decoded, original);
  }
}

TEST(VornsimCalibration, SampleReadsBackAsItsJsonObject) {
  VornDevice device(sample_calibration());
  const json first = json::parse(device.answer("cal 1"));
  // There are two layers to undo: parsing the line unescapes the data string, and parsing that
  // string gives the object. The sample fits in one chunk, so chunk 2 is already the empty end.
  EXPECT_EQ(json::parse(first.at("data").get<std::string>()),
            json::parse(R"({"version":2,"points":[[0.1,0.2],[0.9,0.8]],"name":"wall A"})"));
  EXPECT_EQ(json::parse(device.answer("cal 2")), json::parse(R"({"cal":"2","data":""})"));
}

// A "cal" command with a number, a space and no text ends the upload, while the same command
// without the space reads a chunk. The stored text is chunks 1 up to the ending number, joined by
// number and not by arrival, so "cal 3 " leaves out a chunk 3 sent earlier and "cal 1 " stores
// nothing.
TEST(VornsimCalibration, UploadReplacesTheStoredText) {
  struct Case {
    const char* name;
    std::vector<std::string> commands;  // the last one ends the upload
    std::string stored;
  };
  const std::vector<Case> cases = {
      {"in order", {"cal 1 abc", "cal 2 def", "cal 3 "}, "abcdef"},
      {"out of order", {"cal 2 def", "cal 1 abc", "cal 3 "}, "abcdef"},
      {"a chunk sent again replaces it", {"cal 1 xyz", "cal 2 def", "cal 1 abc", "cal 3 "}, "abcdef"},
      {"chunks from the ending number on are left out", {"cal 1 abc", "cal 2 def", "cal 3 ghi", "cal 3 "}, "abcdef"},
      {"text with spaces and escapes", {R"(cal 1 {\"name\":\"wall )", R"(cal 2 A\"})", "cal 3 "},
       R"({\"name\":\"wall A\"})"},
      {"nothing before the end empties it", {"cal 1 "}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    VornDevice device(sample_calibration());
    // The last command is held back, so that the old calibration can be checked while the upload
    // is complete but not yet ended.
    for (std::size_t i = 0; i + 1 < c.commands.size(); ++i) {
      const json answer = json::parse(device.answer(c.commands[i]));
      EXPECT_FALSE(answer.contains("cal")) << "the agent would take it for a chunk it reads";
      EXPECT_FALSE(answer.contains("error")) << answer;
    }
    EXPECT_EQ(device.calibration(), sample_calibration()) << "replaced before the upload ended";
    EXPECT_EQ(json::parse(device.answer(c.commands.back())),
              json(json{{"savecal", true}, {"length", c.stored.size()}}));
    // The text is stored as sent, with its escapes still in place; they are undone only when a
    // reader parses the answer lines.
    EXPECT_EQ(device.calibration(), c.stored);
  }
}

// An upload cut the way the agent cuts it (120 characters, a backslash run at a cut moved
// into the chunk before) reads back, chunked the device's way, as the same JSON value.
TEST(VornsimCalibration, AgentSizedUploadReadsBackAsTheSameValue) {
  json value = {{"version", 2}, {"name", "wall \"B\" \\ east"}, {"points", json::array()}};
  for (int i = 0; i < 40; ++i) value["points"].push_back({i * 0.025, 1 - i * 0.025});
  const std::string escaped = escaped_json_text(value.dump());
  VornDevice device(sample_calibration());
  std::uint32_t n = 1;
  // n steps once for each chunk and so ends one past the last, which is the number the ending
  // command needs. The start moves to wherever the cut really fell, so characters pulled into a
  // chunk are not sent twice.
  for (std::size_t start = 0; start < escaped.size(); ++n) {
    std::size_t end = std::min(start + 120, escaped.size());
    while (end < escaped.size() && escaped[end] == '\\') ++end;
    (void)device.answer("cal " + std::to_string(n) + " " + escaped.substr(start, end - start));
    start = end;
  }
  (void)device.answer("cal " + std::to_string(n) + " ");
  // The store holds the escaped text byte for byte, whatever the chunk length used to send it.
  // Reading back then cuts it anew at about 100 characters, so the two sets of chunk ends do not
  // match.
  ASSERT_EQ(device.calibration(), escaped);

  std::string decoded;
  // The bound keeps the test from running for ever if no empty chunk comes.
  for (std::uint32_t chunk = 1; chunk < 1000; ++chunk) {
    const std::string data = json::parse(device.answer("cal " + std::to_string(chunk))).at("data");
    if (data.empty()) break;
    decoded += data;
  }
  EXPECT_EQ(json::parse(decoded), value);
}

TEST(VornsimCalibration, EraseLeavesNothingToRead) {
  VornDevice device(sample_calibration());
  (void)device.answer("erasecal");
  EXPECT_EQ(device.calibration(), "");
  EXPECT_EQ(json::parse(device.answer("cal 1")), json::parse(R"({"cal":"1","data":""})"));
}

TEST(VornsimCalibration, OversizedUploadIsRefused) {
  CalibrationStore store("old");
  EXPECT_EQ(store.store_chunk(kMaxUploadChunks + 1, "x"), CalibrationStore::Stored::TooLarge);
  // One chunk of this size fits and two do not: each is a byte or so over half the limit. Sending
  // number 1 twice must therefore count it once, or the second call would be refused.
  const std::string big(kMaxUploadLength / 2 + 1, 'y');
  EXPECT_EQ(store.store_chunk(1, big), CalibrationStore::Stored::Ok);
  EXPECT_EQ(store.store_chunk(1, big), CalibrationStore::Stored::Ok) << "a resent chunk replaces, not adds";
  EXPECT_EQ(store.store_chunk(2, big), CalibrationStore::Stored::TooLarge);
  // The refused chunk left no trace: ending at 3 takes numbers 1 and 2, and the length is that of
  // chunk 1 alone.
  EXPECT_EQ(store.finish_upload(3), big.size());
}

// ---- firmware ----------------------------------------------------------------------

std::string sha1_of(const std::string& bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha1(), nullptr);
  return std::string(reinterpret_cast<const char*>(digest), length);
}

// The header is the start byte, the sequence number and the payload length with its low byte
// first: 1024 goes out as 00 04 and 452 as C4 01. Nothing is checked here, so tests can also build
// frames that must be refused.
std::string frame(std::uint8_t sequence, const std::string& payload, std::uint8_t start = kFrameStart) {
  std::string bytes;
  bytes += static_cast<char>(start);
  bytes += static_cast<char>(sequence);
  bytes += static_cast<char>(payload.size() & 0xFF);
  bytes += static_cast<char>(payload.size() >> 8);
  return bytes + payload;
}

std::string firmware_image(std::size_t size) {
  std::string image(size, '\0');
  // The i / 256 term shifts the pattern by one for each 256 bytes, so the blocks of an image of a
  // few thousand bytes differ and a block put in the wrong place would change the digest.
  for (std::size_t i = 0; i < size; ++i) image[i] = static_cast<char>((i * 7 + i / 256) & 0xFF);
  return image;
}

// The image in frames of block bytes, then its digest, as the agent sends it.
std::vector<std::string> transfer(const std::string& image, std::size_t block = kMaxFramePayload) {
  std::vector<std::string> writes;
  std::uint8_t sequence = 0;
  // substr clips the last block to what is left: 2500 bytes become 1024, 1024 and 452. The
  // sequence number is one byte wide and returns to 0 after 255.
  for (std::size_t at = 0; at < image.size(); at += block) writes.push_back(frame(sequence++, image.substr(at, block)));
  writes.push_back(sha1_of(image));
  return writes;
}

std::vector<int> acks_of(const DeviceOutput& output) {
  std::vector<int> acks;
  // at() throws when a line has no "ack", so an unexpected answer fails the test rather than being
  // skipped.
  for (const auto& line : output.lines) acks.push_back(json::parse(line).at("ack").get<int>());
  return acks;
}

struct FirmwareRun {
  std::vector<int> acks;  // after the one for "fw"
  FirmwareRecord record;
  std::string after;  // the answer to "status" sent once the transfer is over
};

// Announces size bytes, sends each write as its own read, then a "status" line.
FirmwareRun run_transfer(std::size_t size, const std::vector<std::string>& writes, bool corrupt = false) {
  VornDevice device(sample_calibration());
  if (corrupt) device.corrupt_next_frame();
  EXPECT_EQ(acks_of(device.receive("fw 7 " + std::to_string(size) + "\r\n")), std::vector<int>{1});
  FirmwareRun run;
  for (const auto& write : writes) {
    for (const int ack : acks_of(device.receive(write))) run.acks.push_back(ack);
  }
  const auto status = device.receive("status\r\n");
  if (!status.lines.empty()) run.after = status.lines.front();
  run.record = device.firmware();
  return run;
}

TEST(VornsimFirmware, TransfersAreAckedAndChecked) {
  const std::string image = firmware_image(2500);
  const std::string status = R"({"status":{"serial":"VS-0001","version":"1.4.0"}})";
  using Verdict = FirmwareRecord::Verdict;
  // Puts the replacement in place of one write and cuts off those after it. A refused frame ends
  // the transfer, so any further writes would be taken for command text and spoil the "status"
  // that follows.
  auto with_frame = [&](std::size_t index, std::string replacement) {
    auto writes = transfer(image);
    writes[index] = std::move(replacement);
    writes.resize(index + 1);
    return writes;
  };
  struct Case {
    const char* name;
    std::vector<std::string> writes;
    bool corrupt;
    std::vector<int> acks;
    Verdict verdict;
    std::uint64_t received;
  };
  // Ack 1 accepts a write, -2 refuses a frame and -1 reports a digest that does not match. A
  // refused frame adds nothing to the received size and leaves no verdict. The over-long case
  // sends only a header announcing 1025 bytes, so it must be refused before any payload arrives.
  // The frame past the size brings 453 bytes where 452 are due. Corrupted data passes frame by
  // frame and is caught by the digest alone.
  const std::vector<Case> cases = {
      {"good", transfer(image), false, {1, 1, 1, 1}, Verdict::Ok, 2500},
      {"wrong sequence", with_frame(1, frame(2, image.substr(1024, 1024))), false, {1, -2}, Verdict::None, 1024},
      {"repeated sequence", with_frame(1, frame(0, image.substr(1024, 1024))), false, {1, -2}, Verdict::None, 1024},
      {"bad start byte", with_frame(0, std::string("\x3d\x00\x00\x04", 4)), false, {-2}, Verdict::None, 0},
      {"empty frame", with_frame(1, frame(1, "")), false, {1, -2}, Verdict::None, 1024},
      {"frame over 1024", with_frame(0, std::string("\x3c\x00\x01\x04", 4)), false, {-2}, Verdict::None, 0},
      {"frame past the size", with_frame(2, frame(2, image.substr(2048, 452) + "x")), false, {1, 1, -2},
       Verdict::None, 2048},
      {"payload corrupted on the way", transfer(image), true, {1, 1, 1, -1}, Verdict::Bad, 2500},
      {"wrong digest", with_frame(3, sha1_of(image + "x")), false, {1, 1, 1, -1}, Verdict::Bad, 2500},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const FirmwareRun run = run_transfer(image.size(), c.writes, c.corrupt);
    EXPECT_EQ(run.acks, c.acks);
    EXPECT_EQ(run.record.verdict, c.verdict);
    EXPECT_EQ(run.record.size, c.received);
    EXPECT_EQ(json::parse(run.after), json::parse(status)) << "back to command lines after the transfer";
  }
}

TEST(VornsimFirmware, RecordNamesTheDigestOfWhatArrived) {
  const std::string image = firmware_image(3000);
  const std::string digest = sha1_of(image);
  const auto good = run_transfer(image.size(), transfer(image));
  // The recorded digest is computed from the bytes received, not copied from the digest sent. That
  // is why the corrupted run, whose sent digest is the same, must show a different one.
  EXPECT_EQ(good.record.sha1_hex, hex_text(reinterpret_cast<const unsigned char*>(digest.data()), digest.size()));
  const auto corrupted = run_transfer(image.size(), transfer(image), true);
  EXPECT_NE(corrupted.record.sha1_hex, good.record.sha1_hex);
  EXPECT_EQ(VornDevice(sample_calibration()).firmware().verdict, FirmwareRecord::Verdict::None);
}

// One byte per frame makes 300 frames, so the numbers run from 0 to 255 and then from 0 to 43.
// With the ack for the digest that makes 301.
TEST(VornsimFirmware, SequenceWrapsAfter255) {
  const std::string image = firmware_image(300);
  const auto run = run_transfer(image.size(), transfer(image, 1));
  EXPECT_EQ(run.acks, std::vector<int>(301, 1));
  EXPECT_EQ(run.record.verdict, FirmwareRecord::Verdict::Ok);
}

// Headers, payloads and digest all arrive in pieces here. An ack may come only once a unit is
// whole, so 2100 bytes still give three for the frames (1024, 1024 and 52) and one for the digest.
TEST(VornsimFirmware, ByteByByteGivesTheSameAcks) {
  const std::string image = firmware_image(2100);
  std::string stream;
  for (const auto& write : transfer(image)) stream += write;
  std::vector<std::string> bytes;
  for (const char c : stream) bytes.emplace_back(1, c);
  const auto run = run_transfer(image.size(), bytes);
  EXPECT_EQ(run.acks, std::vector<int>({1, 1, 1, 1}));
  EXPECT_EQ(run.record.verdict, FirmwareRecord::Verdict::Ok);
}

// One read crosses three changes of mode: from lines to frames after the announcement, from frames
// to the digest after the tenth byte, and back to lines after the digest. Each part must take just
// its own bytes and leave the rest for the next.
TEST(VornsimFirmware, LinesAfterTheDigestInTheSameReadAreCommands) {
  const std::string image = firmware_image(10);
  VornDevice device(sample_calibration());
  const auto output = device.receive("fw 1 10\r\n" + frame(0, image) + sha1_of(image) + "sleep\r\n");
  ASSERT_EQ(output.lines.size(), 4u);
  EXPECT_EQ(acks_of({{output.lines.begin(), output.lines.begin() + 3}}), std::vector<int>({1, 1, 1}));
  EXPECT_EQ(json::parse(output.lines[3]), json::parse(R"({"sleep":true})"));
}

TEST(VornsimFirmware, HangsUpAfterTheFramesAskedFor) {
  const std::string image = firmware_image(4000);
  VornDevice device(sample_calibration());
  // The count covers frames accepted since the announcement: the first is acked as usual, and the
  // second is received but answered by hanging up.
  device.drop_after_frames(2);
  (void)device.receive("fw 1 4000\r\n");
  const auto writes = transfer(image);
  const auto first = device.receive(writes[0]);
  EXPECT_EQ(acks_of(first), std::vector<int>{1});
  EXPECT_FALSE(first.hang_up);
  const auto second = device.receive(writes[1]);
  EXPECT_TRUE(second.lines.empty()) << "gone before acking the last frame";
  EXPECT_TRUE(second.hang_up);
  // The second frame counts as received, 2 x 1024 bytes, although its ack was not sent; without a
  // digest there is no verdict.
  EXPECT_EQ(device.firmware().size, 2048u);
  EXPECT_EQ(device.firmware().verdict, FirmwareRecord::Verdict::None);
  // A new connection starts with command lines again.
  EXPECT_EQ(device.receive("sleep\r\n").lines, std::vector<std::string>{R"({"sleep":true})"});
}

TEST(VornsimFirmware, TransferStateFollowsTheAnnouncementAndTheDigest) {
  const std::string image = firmware_image(1500);
  VornDevice device(sample_calibration());
  EXPECT_EQ(device.transfer_state(), "idle");
  const auto writes = transfer(image);
  (void)device.receive("fw 1 1500\r\n");
  EXPECT_EQ(device.transfer_state(), "running 1500");
  // This sends everything but the digest. The last frame completes the 1500 bytes, yet the
  // transfer goes on until the digest has been read.
  for (std::size_t i = 0; i + 1 < writes.size(); ++i) (void)device.receive(writes[i]);
  EXPECT_EQ(device.transfer_state(), "running 1500") << "the digest is still to come";
  (void)device.receive(writes.back());
  EXPECT_EQ(device.transfer_state(), "ended 1500");
}

TEST(VornsimFirmware, ClosedLinkAbandonsTheTransfer) {
  const std::string image = firmware_image(2000);
  VornDevice device(sample_calibration());
  (void)device.receive("fw 1 2000\r\n" + transfer(image)[0]);
  // The link closes after 1024 of 2000 bytes. Unless that resets the device, the "sleep" line of
  // the next connection would be read as a frame header.
  device.link_closed();
  EXPECT_EQ(device.receive("sleep\r\n").lines, std::vector<std::string>{R"({"sleep":true})"});
  EXPECT_EQ(device.firmware().verdict, FirmwareRecord::Verdict::None);
}

// ---- discovery, images, control ----------------------------------------------------

TEST(VornsimDiscovery, OnlyTheExactQueryIsAnswered) {
  // The address passed in is the one the answer reports. When a ready text is given instead, as
  // further down, it goes out unchanged even if it is not JSON.
  const auto answer = discovery_answer("?bk?", "127.0.0.1", std::nullopt);
  ASSERT_TRUE(answer.has_value());
  EXPECT_LE(answer->size(), kMaxDiscoveryAnswer);
  EXPECT_EQ(json::parse(*answer),
            json::parse(R"({"host":"vorn-sim","type":"vorn","version":"1.4.0","addr":"127.0.0.1"})"));
  EXPECT_EQ(discovery_answer("?bk?", "10.0.0.2", std::string("not json")), "not json");
  // The comparison takes in length and case. The last query is built with an explicit length so
  // that its trailing zero byte is really part of it.
  for (const std::string& other : std::vector<std::string>{"?bk", "?bk??", "?BK?", "", std::string("?bk?\0", 5)}) {
    SCOPED_TRACE(other);
    EXPECT_FALSE(discovery_answer(other, "127.0.0.1", std::nullopt).has_value());
  }
}

TEST(VornsimImages, OnlyGetOfAJpegNameServesTheImage) {
  const std::string jpeg = "\xff\xd8 fake \xff\xd9";
  struct Case {
    const char* request;
    const char* status;  // empty: the head is not complete yet
  };
  // A query after the name is ignored, while an empty name, a name in a folder, another extension
  // or another method gives 404. A first line that is no request at all is answered too, but a
  // head without its closing blank line gets no reply yet, so the caller can go on reading.
  const std::vector<Case> cases = {
      {"GET /centre.jpg HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 200 OK"},
      {"GET /left.jpg?t=1 HTTP/1.1\r\n\r\n", "HTTP/1.1 200 OK"},
      {"GET / HTTP/1.1\r\n\r\n", "HTTP/1.1 404 Not Found"},
      {"GET /.jpg HTTP/1.1\r\n\r\n", "HTTP/1.1 404 Not Found"},
      {"GET /a/b.jpg HTTP/1.1\r\n\r\n", "HTTP/1.1 404 Not Found"},
      {"GET /centre.png HTTP/1.1\r\n\r\n", "HTTP/1.1 404 Not Found"},
      {"POST /centre.jpg HTTP/1.1\r\n\r\n", "HTTP/1.1 404 Not Found"},
      {"garbage\r\n\r\n", "HTTP/1.1 404 Not Found"},
      {"GET /centre.jpg HTTP/1.1\r\nHost: x\r\n", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    const auto reply = http_reply(c.request, jpeg);
    if (*c.status == '\0') {
      EXPECT_FALSE(reply.has_value());
      continue;
    }
    ASSERT_TRUE(reply.has_value());
    EXPECT_TRUE(reply->starts_with(std::string(c.status) + "\r\n")) << *reply;
    if (std::string(c.status).ends_with("200 OK")) {
      EXPECT_NE(reply->find("\r\nContent-Type: image/jpeg\r\n"), std::string::npos);
      EXPECT_NE(reply->find("\r\nContent-Length: " + std::to_string(jpeg.size()) + "\r\n"), std::string::npos);
      // The body follows the blank line directly and nothing comes after it, in agreement with the
      // length stated in the header.
      EXPECT_TRUE(reply->ends_with("\r\n\r\n" + jpeg));
    }
  }
  // This request has no blank line either, but its head is past the limit, so it is refused at
  // once instead of waiting for more.
  const auto too_long = http_reply("GET /" + std::string(kMaxRequestHead, 'a'), jpeg);
  ASSERT_TRUE(too_long.has_value());
  EXPECT_TRUE(too_long->starts_with("HTTP/1.1 431 "));
}

TEST(VornsimImages, GeneratedWallIsABrightDiagonalQuadrilateral) {
  const auto corners = wall_corners();
  std::multiset<long> angles;
  for (std::size_t i = 0; i < corners.size(); ++i) {
    const auto& a = corners[i];
    const auto& b = corners[(i + 1) % corners.size()];
    EXPECT_GE(std::min(a.x, a.y), 60) << "well inside the picture";
    EXPECT_LE(a.x, kWallImageWidth - 60);
    EXPECT_LE(a.y, kWallImageHeight - 60);
    // The arguments are dx and then dy, so the angle is measured from the vertical. Adding 360
    // makes it positive and the remainder by 180 drops the direction: an edge at -35 becomes 325
    // and then 145, the same as if it were drawn the other way.
    double from_vertical = std::atan2(b.x - a.x, b.y - a.y) * 180 / std::numbers::pi;
    angles.insert(std::lround(std::fmod(from_vertical + 360, 180)));
  }
  EXPECT_EQ(angles, (std::multiset<long>{35, 55, 125, 145}));

  const auto jpeg = wall_image_jpeg();
  ASSERT_TRUE(jpeg.has_value()) << jpeg.error();
  tjhandle decoder = tjInitDecompress();
  int width = 0, height = 0, subsampling = 0, colourspace = 0;
  auto* bytes = reinterpret_cast<const unsigned char*>(jpeg->data());
  // The header is read first because the pixel buffer is sized from the width and height it gives.
  ASSERT_EQ(tjDecompressHeader3(decoder, bytes, jpeg->size(), &width, &height, &subsampling, &colourspace), 0);
  ASSERT_EQ(width, kWallImageWidth);
  ASSERT_EQ(height, kWallImageHeight);
  std::vector<unsigned char> grey(static_cast<std::size_t>(width) * height);
  ASSERT_EQ(tjDecompress2(decoder, bytes, jpeg->size(), grey.data(), width, 0, height, TJPF_GRAY, 0), 0);
  tjDestroy(decoder);
  // One byte per pixel and no padding between rows, so row y starts at y * width. Coordinates are
  // cut to whole pixels and must lie inside the picture, as the index is not checked.
  const auto at = [&](double x, double y) { return grey[static_cast<std::size_t>(y) * width + static_cast<std::size_t>(x)]; };
  double centre_x = 0, centre_y = 0;
  for (const auto& c : corners) centre_x += c.x / 4, centre_y += c.y / 4;
  // The tolerance of 8 grey levels allows for JPEG loss, which changes values slightly even in
  // flat areas.
  EXPECT_NEAR(at(centre_x, centre_y), kWallForeground, 8);
  for (const auto& [x, y] : {std::pair{5, 5}, {634, 5}, {5, 474}, {634, 474}}) EXPECT_NEAR(at(x, y), kWallBackground, 8);
  // Just outside each corner, away from the centre, is background again.
  for (const auto& c : corners) {
    // The sample lies a tenth of the centre-to-corner distance beyond the corner: for a corner 200
    // pixels out, 20 pixels further. A shape drawn larger than wall_corners() says would be found
    // here.
    EXPECT_NEAR(at(c.x + (c.x - centre_x) * 0.1, c.y + (c.y - centre_y) * 0.1), kWallBackground, 8);
  }
}

TEST(VornsimControl, LinesParseIntoTheirCommands) {
  const std::vector<std::pair<const char*, ControlCommand>> cases = {
      {"drop", DropCommand{}},
      {"  drop-after-frames 3 ", DropAfterFramesCommand{3}},
      {"silent on", SilentCommand{true}},
      {"silent off", SilentCommand{false}},
      {"corrupt-line", CorruptLineCommand{}},
      {"corrupt-firmware", CorruptFirmwareCommand{}},
      {R"(event {"shot":{"x":0.5}})", EventCommand{R"({"shot":{"x":0.5}})"}},
      {"ack -2", AckCommand{-2}},
      {"ack 1", AckCommand{1}},
      {"hold-images on", HoldImagesCommand{true}},
      {"hold-images off", HoldImagesCommand{false}},
      {"firmware", FirmwareQuery{}},
      {"transfer", TransferQuery{}},
      {"images", ImagesQuery{}},
      {"calibration", CalibrationQuery{}},
      {"quit", QuitCommand{}},
  };
  // Comparing the parsed commands checks both which command it is and its argument, so "silent on"
  // and "silent off" must differ. Blanks around the line are ignored.
  for (const auto& [line, expected] : cases) {
    SCOPED_TRACE(line);
    const auto parsed = parse_control_line(line);
    ASSERT_TRUE(parsed.has_value()) << parsed.error();
    EXPECT_EQ(*parsed, expected);
  }
  // Commands without an argument refuse one, and those that need one refuse a line without it.
  // Dropping after 0 frames, an ack that is not whole and an event that is not JSON are refused as
  // well.
  for (const char* refused : {"", "drop now", "drop-after-frames 0", "drop-after-frames x", "silent maybe",
                              "event {garbage", "event", "ack", "ack 1.5", "firmware x", "hold-images",
                              "hold-images yes", "images 2", "transfer now", "jump"}) {
    SCOPED_TRACE(refused);
    EXPECT_FALSE(parse_control_line(refused).has_value());
  }
}

TEST(VornsimControl, FaultsShapeWhatIsSent) {
  // The second argument decides whether silence applies: with true the line is held back and the
  // result is empty, with false it passes. A corrupted line is still sent, but no longer parses as
  // JSON, and the fault is used up by that one line.
  OutgoingFaults faults;
  EXPECT_EQ(faults.shape(R"({"ack":1})", true), R"({"ack":1})");
  faults.corrupt_next_line();
  const auto corrupted = faults.shape(R"({"ack":1})", true);
  ASSERT_TRUE(corrupted.has_value());
  EXPECT_FALSE(json::accept(*corrupted));
  EXPECT_EQ(faults.shape(R"({"ack":1})", true), R"({"ack":1})") << "only the next line";
  faults.set_silent(true);
  EXPECT_FALSE(faults.shape(R"({"ack":1})", true).has_value());
  EXPECT_EQ(faults.shape(R"({"ack":5})", false), R"({"ack":5})") << "asked-for lines still go";
}

}  // namespace
}  // namespace bk::vornsim
