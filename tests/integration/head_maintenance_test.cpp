// Head maintenance end to end: the agent burns, writes and reads an emulated head's
// memories, and the test reads back what the emulator really holds.
#include <fstream>
#include <functional>
#include <numeric>
#include <sstream>

#include "base64_text.h"
#include "byte_files.h"
#include "head_dump.h"
#include "heads_fixture.h"
#include "intel_hex.h"

namespace bk::test {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Drives the agent's maintenance commands against an emulated head and compares the head's
// memories, read directly with dump(), with what the client asked for. Firmware burns and clones
// run as a flow of "progress" messages that progress_until_complete() gathers, while a plain write
// or servo patch that works sends its client no answer. The frames recorded by the head show what
// the memories cannot, such as the order of accesses and whether the bootloader was left. Files
// pass through the agent's data directory, where bring-up saves calibrations and clones are read
// from. EEPROM images of v4 and v5 heads are valid when their bytes sum to 0xAA modulo 256.
class Maintenance : public Heads {
 protected:
  // The progress messages of one flow, up to and including its completion.
  std::vector<json> progress_until_complete(WsClient& client) {
    std::vector<json> seen;
    // The predicate also does the collecting: it stores each progress message and returns true
    // only on the one with "complete" set. Other broadcasts that arrive in between are skipped, so
    // they neither end the wait nor count as progress.
    const auto done = client.wait_for([&](const json& v) {
      if (v.value("response", "") != "progress") return false;
      seen.push_back(v);
      return v.value("complete", false);
    }, 60s);
    EXPECT_TRUE(done.has_value()) << "no completion after " << seen.size() << " progress messages";
    if (seen.empty()) seen.emplace_back();  // callers look at back(): a failure, not a crash
    return seen;
  }

  // Client writes that keep the head's sum (one byte up, the checksum byte down), then the
  // servo-offset patch: its checksum must come from what the head holds, or the next
  // bring-up finds the EEPROM damaged (a v5 head then loses it to the default image).
  void patch_after_client_writes(const std::string& model, std::size_t size) {
    auto& head = add_head(model);
    ASSERT_NO_FATAL_FAILURE(start_agent());
    const std::string serial = only_head();
    bring_up(serial);
    const Bytes before = dump(head, "eeprom", 0, static_cast<unsigned>(size));
    // The test rests on a valid starting image; the two writes below keep the sum only if it was
    // right to begin with.
    ASSERT_EQ(sum8(before), 0xAA);
    // The checksum is the last byte of the image, which is why the caller passes the model's
    // EEPROM size.
    const std::size_t checksum_at = size - 1;
    // Adding 1 at byte 20 and taking 1 from the checksum leaves the sum unchanged. Both values
    // wrap as 8-bit numbers, so this holds even for a byte of 255 or a checksum of 0.
    for (const auto& [address, value] : {std::pair<std::size_t, std::uint8_t>{20, before[20] + 1},
                                         {checksum_at, before[checksum_at] - 1}}) {
      // A write that succeeds is silent, so an answer here would be an error message.
      EXPECT_FALSE(answer_of(client(), {{"cmd", "simwrite"}, {"sim", serial}, {"addr", address},
                                                  {"data", {value}}}).has_value());
    }
    ASSERT_EQ(sum8(dump(head, "eeprom", 0, static_cast<unsigned>(size))), 0xAA);
    // The null leaves the first offset alone. The second, 300, is 0x012C and is stored low byte
    // first, as 0x2C at byte 2 and 0x01 at byte 3.
    EXPECT_FALSE(answer_of(client(), {{"cmd", "simcalibrate"}, {"sim", serial},
                                                {"eeprom", {{"servos", {nullptr, 300}}}}}).has_value());
    const Bytes after = dump(head, "eeprom", 0, static_cast<unsigned>(size));
    EXPECT_EQ(after[2], 0x2C);
    EXPECT_EQ(after[3], 0x01);
    EXPECT_EQ(after[20], static_cast<std::uint8_t>(before[20] + 1)) << "the client's write was undone";
    EXPECT_EQ(sum8(after), 0xAA) << "the patch's checksum came from a stale image";

    // Brought up again, the head keeps what was written.
    EXPECT_FALSE(answer_of(client(), {{"cmd", "simdisconnect"}, {"sim", serial}}).has_value());
    // Bring-up reads the EEPROM afresh and checks its sum. A wrong checksum would show in the log,
    // and on a v5 head the image would also be replaced, which the last comparison would catch.
    bring_up(serial);
    EXPECT_EQ(agent().log().find("Checksum is wrong"), std::string::npos);
    EXPECT_EQ(dump(head, "eeprom", 0, static_cast<unsigned>(size)), after);
  }

  static std::vector<json> of_phase(const std::vector<json>& all, const std::string& phase) {
    std::vector<json> picked;
    for (const auto& v : all) {
      // Messages with an "error" member are left out whatever its value, so the result counts only
      // the steps that went well; a failed page has to be looked for separately.
      if (v.value("phase", "") == phase && !v.contains("error")) picked.push_back(v);
    }
    return picked;
  }

  // Puts a file where the agent looks for clones, so a test can offer it an image that no head
  // ever saved.
  void write_data_file(const std::string& name, const Bytes& bytes) { write_bytes(agent().data().path() / name, bytes); }
  Bytes read_data_file(const std::string& name) { return read_bytes(agent().data().path() / name); }

  // Looks once at the frames recorded so far and compares whole frames. It suits frames that must
  // already be there or must be absent; for one that may still be under way the tests use
  // wait_for_received().
  bool received(HeadEmulator& head, const std::string& frame) {
    const auto frames = head.received();
    return std::find(frames.begin(), frames.end(), frame) != frames.end();
  }
};

// A head in its bootloader with the 'g' architecture, which restarts on [03 99 ..].
// Three pages: one below the bootloader's start (0x1000, not read back) and two above.
const Bytes kLowPage = pattern(20, 1);
// A full page of 128 bytes, filling 0x1000 to 0x107F, so that the next image starts exactly on the
// following page.
const Bytes kPage1 = pattern(128, 2);
const Bytes kPage2 = pattern(40, 3);
std::string three_page_firmware() {
  // All three addresses are multiples of 128, so each image lies in a page of its own and the flow
  // has exactly three pages to program.
  return hex_image(0x0F80, kLowPage) + hex_image(0x1000, kPage1) + hex_image(0x1080, kPage2);
}

TEST_F(Maintenance, FirmwareBurnWritesVerifiesAndLeavesTheBootloader) {
  auto& head = add_head("bootloader", {"--arch", "0x67"});
  ASSERT_NO_FATAL_FAILURE(start_agent());
  const std::string serial = only_head();
  ASSERT_TRUE(client().send(json({{"cmd", "simfirmware"}, {"sim", serial}, {"hex", three_page_firmware()}}).dump()));
  const auto progress = progress_until_complete(client());

  const auto program = of_phase(progress, "program");
  ASSERT_EQ(program.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    // Programming reports a page once it is counted, 1 to 3, whereas verification below counts
    // from 0 to 2.
    EXPECT_EQ(program[i]["progress"], i + 1);
    EXPECT_EQ(program[i]["total"], 3);
  }
  const auto verify = of_phase(progress, "verify");
  // The page below the start address still has its verify message although it is not read back, so
  // the count stays at three.
  ASSERT_EQ(verify.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(verify[i]["progress"], i);
  EXPECT_EQ(progress.back(), json({{"response", "progress"}, {"complete", true}, {"error", 0}}));

  EXPECT_EQ(dump(head, "firmware", 0x0F80, 20), kLowPage);
  EXPECT_EQ(dump(head, "firmware", 0x1000, 128), kPage1);
  EXPECT_EQ(dump(head, "firmware", 0x1080, 40), kPage2);
  // 03 99 01 takes the head into programming and 03 99 00 lets it out. The second is waited for,
  // as it may reach the head after the client has heard of completion.
  EXPECT_TRUE(received(head, "03 99 01"));
  EXPECT_TRUE(head.wait_for_received("03 99 00", 5s)) << "the head was left in its bootloader";
  // The address goes low byte first: 80 0F is 0x0F80, the low page, and 80 10 is 0x1080, the last
  // page.
  EXPECT_FALSE(received(head, "04 8F 80 0F")) << "a page below the start address was read back";
  EXPECT_TRUE(received(head, "04 8F 80 10"));
}

TEST_F(Maintenance, FailedPageEndsTheFlowNamesItAndLeavesTheBootloader) {
  struct Case {
    std::string fault;
    bool verified;  // a refused write never reaches verification
  };
  // Both faults hit the middle page at 0x1000. A corrupted page is accepted and shows only when
  // compared, a refused one fails while it is being written; the final error is 2 in both cases.
  for (const Case& c : {Case{"corrupt-page 8F 0x1000", true}, Case{"fail-page 8F 0x1000", false}}) {
    SCOPED_TRACE(c.fault);
    // Each round gets a new session and a new head, so the second fault meets neither the first
    // one's pages nor its recorded frames.
    session_.reset();
    heads_.clear();
    auto& head = add_head("bootloader", {"--arch", "0x67"});
    ASSERT_TRUE(head.control(c.fault));
    ASSERT_NO_FATAL_FAILURE(start_agent());
    const std::string serial = only_head();
    ASSERT_TRUE(client().send(json({{"cmd", "simfirmware"}, {"sim", serial}, {"hex", three_page_firmware()}}).dump()));
    const auto progress = progress_until_complete(client());
    EXPECT_EQ(progress.back(), json({{"response", "progress"}, {"complete", true}, {"error", 2}}));
    // The phase has to be tested first: the completion message has no "phase" but carries a
    // numeric "error", and reading that as a bool would throw.
    const bool mismatch_reported = std::any_of(progress.begin(), progress.end(), [](const json& v) {
      return v.value("phase", "") == "verify" && v.value("error", false);
    });
    EXPECT_EQ(mismatch_reported, c.verified);
    if (!c.verified) {
      EXPECT_TRUE(of_phase(progress, "verify").empty());
    }
    EXPECT_TRUE(head.wait_for_received("03 99 00", 5s)) << "the head was left in its bootloader";
    // 0x1080 is the page after the failed one, so an access to it would mean that the flow had
    // carried on.
    EXPECT_FALSE(received(head, "04 8F 80 10")) << "the flow went past the failed page";
  }
}

// Every image is checked whole before a page is written: a refused one answers its reason
// and leaves the head's firmware as it was; only a fault that just the bootloader can show
// (its end address) lets the head into its bootloader at all, and out again.
TEST_F(Maintenance, ImagesThatCannotBeBurntNeverReachTheFlash) {
  struct Case {
    std::string name;
    json firmware;  // the command's "hex" or "firmware" member
    std::string reason;
    bool enters_bootloader;
  };
  std::string damaged = three_page_firmware();
  // In a HEX record the colon, length, address and type take offsets 0 to 8, so offset 12 is the
  // second digit of the second data byte. The swap always yields a different digit.
  damaged[12] = damaged[12] == '0' ? '1' : '0';  // a data digit: the checksum no longer fits
  // A type 4 record sets the upper half of the address; with 00 01 the pages after it would lie
  // from 0x10000 up. The record itself is well formed, so it is refused for its type and not for
  // damage.
  const std::string extended = hex_record(0, {0x00, 0x01}, 4) + "\n" + three_page_firmware();
  // 32 bytes from 0xEFF0 run up to 0xF010, so the last 16 lie beyond the end address that the
  // bootloader reports.
  const std::string past_end = three_page_firmware() + hex_image(0xEFF0, pattern(32, 9));
  // The case that enters the bootloader has to stay last: the check below searches all frames
  // since the start, so any case after it would find 03 99 01 too.
  const std::vector<Case> cases = {
      {"damaged record", {{"hex", damaged}}, "not valid HEX", false},
      {"address record", {{"firmware", "data:;base64," + test::base64(extended)}}, "not valid HEX", false},
      {"no records", {{"hex", "hello"}}, "holds no data records", false},
      {"empty data URL", {{"firmware", "data:;base64,"}}, "holds no data records", false},
      {"only an end record", {{"hex", ":00000001FF"}}, "holds no data records", false},
      {"past the bootloader's end", {{"hex", past_end}}, "reaches past 0xF000", true},
  };
  auto& head = add_head("bootloader", {"--arch", "0x67"});
  ASSERT_NO_FATAL_FAILURE(start_agent());
  const std::string serial = only_head();
  const Bytes untouched = dump(head, "firmware", 0x1000, 128);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    json command = {{"cmd", "simfirmware"}, {"sim", serial}};
    // Merges the case's "hex" or "firmware" member into the command, so that both ways of passing
    // an image share one loop.
    command.update(c.firmware);
    const auto refused = answer_of(client(), command);
    ASSERT_TRUE(refused.has_value());
    EXPECT_EQ((*refused)["msg"], "unknown error");
    EXPECT_NE((*refused).value("reason", "").find(c.reason), std::string::npos) << *refused;
    EXPECT_EQ(dump(head, "firmware", 0x1000, 128), untouched) << "a page was written";
    EXPECT_EQ(received(head, "03 99 01"), c.enters_bootloader);
  }
  EXPECT_TRUE(head.wait_for_received("03 99 00", 5s)) << "the head was left in its bootloader";
}

TEST_F(Maintenance, FirmwareAsDataUrlAndRefusedForms) {
  auto& head = add_head("bootloader", {"--arch", "0x67"});
  ASSERT_NO_FATAL_FAILURE(start_agent());
  const std::string serial = only_head();
  // The first text is no data URL, the second is one whose content is not base64. Both are faults
  // of the parameter, unlike an image that decodes but cannot be burnt, which gives "unknown
  // error".
  for (const std::string& bad : {std::string("not base64 at all"), std::string("data:;base64,@@@@")}) {
    const auto answer = answer_of(client(), {{"cmd", "simfirmware"}, {"sim", serial}, {"firmware", bad}});
    ASSERT_TRUE(answer.has_value()) << bad;
    EXPECT_EQ((*answer)["msg"], "invalid parameter") << bad;
  }
  // The media type may be named in the URL; the burn must work with it just as the earlier cases
  // were decoded without one.
  ASSERT_TRUE(client().send(json({{"cmd", "simfirmware"}, {"sim", serial},
                                  {"firmware", "data:text/plain;base64," + test::base64(three_page_firmware())}})
                                .dump()));
  EXPECT_EQ(progress_until_complete(client()).back()["error"], 0);
  EXPECT_EQ(dump(head, "firmware", 0x1000, 128), kPage1);
}

TEST_F(Maintenance, Brask5FirmwareReopensTheLinkAndIsNotBurnt) {
  auto& head = add_head("v5m6");
  ASSERT_NO_FATAL_FAILURE(start_agent());
  const std::string serial = only_head();
  connect_head(client(), serial);
  const auto refused = answer_of(client(), {{"cmd", "simfirmware"}, {"sim", serial}, {"hex", three_page_firmware()}});
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ((*refused)["msg"], "unknown error");
  EXPECT_NE((*refused).value("reason", "").find(serial + " cannot do this"), std::string::npos) << *refused;
  EXPECT_NE(agent().log().find("Burning firmware on Brask 5 simulator is not yet supported"), std::string::npos);
  // The refusal comes before any bootloader frame, so the head keeps running its own program.
  EXPECT_FALSE(received(head, "03 99 01"));
  // The link was closed and opened again: the head still answers.
  ASSERT_TRUE(client().send(json({{"cmd", "simstatus"}, {"sim", serial}}).dump()));
  EXPECT_TRUE(client().wait_for_response("simstatus", 10s).has_value());
}

TEST_F(Maintenance, EepromReadAndWriteInBlocks) {
  auto& head = add_head("v4");
  ASSERT_NO_FATAL_FAILURE(start_agent());
  const std::string serial = only_head();
  connect_head(client(), serial);

  // 300 bytes are read as 128 + 128 + 44. The requests start at 0x0000, 0x0080 and 0x0100, and the
  // last asks for 0x2C, which is 44 bytes.
  ASSERT_TRUE(client().send(json({{"cmd", "simread"}, {"sim", serial}, {"addr", 0}, {"count", 300}, {"tag", 7}}).dump()));
  const auto read = client().wait_for_response("eeprom", 10s);
  ASSERT_TRUE(read.has_value());
  // The tag comes back unchanged, which lets a client match a reply to its request.
  EXPECT_EQ((*read)["tag"], 7);
  EXPECT_EQ((*read)["data"].get<Bytes>(), dump(head, "eeprom", 0, 300));
  for (const char* request : {"08 88 00 00 00 00 80 00", "08 88 80 00 00 00 80 00", "08 88 00 01 00 00 2C 00"}) {
    EXPECT_TRUE(received(head, request)) << request;
  }

  const Bytes written = pattern(300, 9);
  EXPECT_FALSE(answer_of(client(), {{"cmd", "simwrite"}, {"sim", serial}, {"addr", 100}, {"data", written}}).has_value());
  EXPECT_EQ(dump(head, "eeprom", 100, 300), Bytes(written.begin(), written.begin() + 300));
  std::vector<std::string> writes;
  for (const auto& frame : head.received()) {
    // Eleven characters are the first four bytes: length, code and the 16-bit address. The data
    // after them was already checked through the dump.
    if (frame.substr(3, 2) == "89") writes.push_back(frame.substr(0, 11));
  }
  // Blocks are counted from the start address and not aligned to 128: they begin at 100 (0x64),
  // 228 (0xE4) and 356 (0x0164). A length is 4 bytes of header plus the data, so 132 (0x84) twice
  // and then 48 (0x30) for the remaining 44.
  EXPECT_EQ(writes, (std::vector<std::string>{"84 89 64 00", "84 89 E4 00", "30 89 64 01"}));
}

TEST_F(Maintenance, TolvaWriteBecomesItsWholeCalibrationBlock) {
  auto& head = add_head("tolva");
  ASSERT_NO_FATAL_FAILURE(start_agent());
  const std::string serial = only_head();
  bring_up(serial);
  EXPECT_FALSE(answer_of(client(), {{"cmd", "simwrite"}, {"sim", serial}, {"addr", 28}, {"data", {5, 6}}}).has_value());
  const auto frames = head.received();
  const auto write = std::find_if(frames.begin(), frames.end(), [](const std::string& f) { return f.substr(3, 2) == "98"; });
  ASSERT_NE(write, frames.end());
  // 17 characters are six bytes. The length 0x46 is 70, those six bytes of header and the whole
  // 64-byte block, even though the client changed only two bytes.
  EXPECT_EQ(write->substr(0, 17), "46 98 00 00 00 00") << "not the whole block at address 0";
  const Bytes block = dump(head, "eeprom", 0, 64);
  EXPECT_EQ(block[28], 5);
  EXPECT_EQ(block[29], 6);
  // This block sums to 0, not to the 0xAA that the other models' EEPROMs use.
  EXPECT_EQ(sum8(block), 0) << "the block's checksum byte does not fit";

  // The acoustic threshold lives at 28 of the same block.
  // The head's peak reply comes back as a broadcast; nothing else may answer.
  const auto answer = answer_of(client(), {{"cmd", "simconfig"}, {"sim", serial}, {"acoustic", 9}});
  EXPECT_TRUE(!answer || (*answer)["response"] == "acoustic_info") << *answer;
  const Bytes after = dump(head, "eeprom", 0, 64);
  EXPECT_EQ(after[28], 9);
  // Byte 29 still holds the 6 from the first write, so the second block was built on what the head
  // holds now and not on the image from bring-up.
  EXPECT_EQ(after[29], 6);
  EXPECT_EQ(sum8(after), 0);
}

TEST_F(Maintenance, CompleteEepromFromAFileGetsItsChecksum) {
  auto& head = add_head("v4");
  ASSERT_NO_FATAL_FAILURE(start_agent());
  const std::string serial = only_head();
  connect_head(client(), serial);
  Bytes image = pattern(512, 4);
  // A deliberately chosen last byte: the agent has to compute the checksum itself and must not
  // trust the one in the file.
  image[511] = 0x77;
  write_data_file("BK12345.bke", image);
  // The clone is named without the "BK" of its file name; the calibration test below uses both
  // forms.
  ASSERT_TRUE(client().send(json({{"cmd", "simcalibrate"}, {"sim", serial}, {"clone", "12345"}, {"cal", "eeprom"}}).dump()));
  const auto progress = progress_until_complete(client());
  // One message for each 128-byte block, at 0, 128, 256 and 384 of 512, and then the completion.
  ASSERT_EQ(progress.size(), 5u);
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(progress[i], json({{"response", "progress"}, {"progress", 128 * i}, {"total", 512}}));
  }
  const Bytes on_head = dump(head, "eeprom", 0, 512);
  // Everything but the last byte must be the file's; that byte is replaced so that the sum comes
  // to 0xAA.
  EXPECT_EQ(Bytes(on_head.begin(), on_head.begin() + 511), Bytes(image.begin(), image.begin() + 511));
  EXPECT_EQ(sum8(on_head), 0xAA);
}

TEST_F(Maintenance, ServoOffsetPatchReachesEepromAndImager) {
  auto& head = add_head("v4");
  ASSERT_NO_FATAL_FAILURE(start_agent());
  const std::string serial = only_head();
  bring_up(serial);
  EXPECT_FALSE(answer_of(client(), {{"cmd", "simcalibrate"}, {"sim", serial},
                                    {"eeprom", {{"servos", {nullptr, 300}}}}}).has_value());
  const Bytes eeprom = dump(head, "eeprom", 0, 512);
  EXPECT_EQ(eeprom[2], 0x2C);
  EXPECT_EQ(eeprom[3], 0x01);
  EXPECT_EQ(sum8(eeprom), 0xAA);
  // The same offset is kept a second time, in the imager's own small EEPROM at bytes 11 and 12,
  // and that image needs its own valid sum.
  const Bytes imager = dump(head, "imager-eeprom1", 0, 16);
  EXPECT_EQ(imager[11], 0x2C);
  EXPECT_EQ(imager[12], 0x01);
  EXPECT_EQ(sum8(imager), 0xAA);
  // The patch writes byte by byte: a length of 5 is 4 bytes of header and one of data, here 0x2C
  // to address 2 and then 0x01 to address 3.
  EXPECT_TRUE(received(head, "05 89 02 00 2C"));
  EXPECT_TRUE(received(head, "05 89 03 00 01"));
  EXPECT_FALSE(received(head, "05 89 00 00 28")) << "an absent value was written";
}

TEST_F(Maintenance, ServoOffsetPatchAfterClientWritesKeepsAV4HeadsChecksum) {
  // The v4 image is 512 bytes long, so its checksum sits at byte 511.
  patch_after_client_writes("v4", 512);
}

TEST_F(Maintenance, ServoOffsetPatchAfterClientWritesKeepsAV5HeadsChecksum) {
  // The v5 image is half as long, with its checksum at byte 255.
  patch_after_client_writes("v5m6", 256);
}

// After a refused write the agent cannot know what the head holds: the patch reads the
// EEPROM back before it computes the checksum.
TEST_F(Maintenance, PatchAfterARefusedWriteReadsTheEepromBackFirst) {
  auto& head = add_head("v5m6");
  ASSERT_NO_FATAL_FAILURE(start_agent());
  const std::string serial = only_head();
  bring_up(serial);
  // The refusal is used up by the client's write: the patch below writes with the same code and
  // must succeed.
  ASSERT_TRUE(head.control("fail 89"));
  EXPECT_FALSE(answer_of(client(), {{"cmd", "simwrite"}, {"sim", serial}, {"addr", 20}, {"data", {7}}}).has_value());
  // Marks where the patch's own frames begin; bring-up also read the EEPROM, and those reads must
  // not be taken for the read-back.
  const std::size_t frames_before_patch = head.received().size();
  EXPECT_FALSE(answer_of(client(), {{"cmd", "simcalibrate"}, {"sim", serial},
                                    {"eeprom", {{"servos", {nullptr, 300}}}}}).has_value());
  const auto frames = head.received();
  const std::vector<std::string> patch(frames.begin() + static_cast<std::ptrdiff_t>(frames_before_patch), frames.end());
  const auto first_of = [&](const std::string& prefix) {
    return std::find_if(patch.begin(), patch.end(), [&](const std::string& f) { return f.starts_with(prefix); });
  };
  const auto read_back = first_of("08 88 00 00 00 00 80 00");
  ASSERT_NE(read_back, patch.end()) << "the EEPROM was not read back";
  // Order matters here: a checksum computed before the read would rest on bytes that the refused
  // write left in doubt.
  EXPECT_LT(read_back - patch.begin(), first_of("05 89") - patch.begin()) << "read back only after the patch wrote";
  const Bytes eeprom = dump(head, "eeprom", 0, 256);
  EXPECT_EQ(eeprom[2], 0x2C);
  EXPECT_EQ(sum8(eeprom), 0xAA);
}

TEST_F(Maintenance, ImagerFirmwareAndEepromAccess) {
  auto& head = add_head("v4");
  ASSERT_NO_FATAL_FAILURE(start_agent());
  const std::string serial = only_head();
  connect_head(client(), serial);

  const Bytes firmware = pattern(40, 5);
  ASSERT_TRUE(client().send(json({{"cmd", "imager"}, {"sim", serial}, {"imager", 2}, {"hex", hex_image(0x20, firmware)}}).dump()));
  const auto progress = progress_until_complete(client());
  EXPECT_EQ(progress.back()["error"], 0);
  // 40 bytes take three steps here, while the same amount fits a single 128-byte page of the
  // head's own firmware: the imager is programmed in smaller pieces.
  EXPECT_EQ(of_phase(progress, "program").size(), 3u);
  EXPECT_EQ(dump(head, "imager2", 0x20, 40), firmware);
  EXPECT_TRUE(received(head, "03 8E 01"));
  EXPECT_TRUE(head.wait_for_received("02 8E", 5s));

  // The type of "eeprom" chooses the operation: true reads the 16 bytes, a list writes them from
  // address 0 and is echoed back in the reply.
  const auto read = answer_of(client(), {{"cmd", "imager"}, {"sim", serial}, {"imager", 1}, {"eeprom", true}});
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ((*read)["op"], "read");
  EXPECT_EQ((*read)["eeprom"].get<Bytes>(), dump(head, "imager-eeprom1", 0, 16));
  const auto write = answer_of(client(), {{"cmd", "imager"}, {"sim", serial}, {"imager", 1}, {"eeprom", {1, 2, 3}}});
  ASSERT_TRUE(write.has_value());
  EXPECT_EQ(*write, json({{"response", "imager"}, {"imager", 1}, {"op", "write"}, {"eeprom", {1, 2, 3}}}));
  EXPECT_EQ(dump(head, "imager-eeprom1", 0, 3), (Bytes{1, 2, 3}));
  // The data must be numbers; a list of texts is refused as a parameter.
  const auto texts = answer_of(client(), {{"cmd", "imager"}, {"sim", serial}, {"imager", 1}, {"write", 0}, {"data", {"a", "b"}}});
  ASSERT_TRUE(texts.has_value());
  EXPECT_EQ((*texts)["msg"], "invalid parameter");
}

TEST_F(Maintenance, CalibrationClonedFromSavedFiles) {
  auto& head = add_head("v4");
  ASSERT_NO_FATAL_FAILURE(start_agent());
  const std::string serial = only_head();
  bring_up(serial);
  // Bring-up saved the head's own files; a changed copy under another number is cloned.
  const auto saved = [&](const std::string& extension) {
    for (const auto& entry : std::filesystem::directory_iterator(agent().data().path())) {
      const auto name = entry.path().filename().string();
      if (name.starts_with("BK") && name.ends_with(extension)) return read_data_file(name);
    }
    return Bytes{};
  };
  Bytes main = saved(".bkf");
  Bytes imager = saved(".dh1");
  ASSERT_GT(main.size(), 74u);
  ASSERT_GT(imager.size(), 90u);
  // XOR with a nonzero value always changes the byte, so finding the copy on the head proves that
  // the clone was written and not that the old data was still there.
  main[6] ^= 0x5A;
  imager[66] ^= 0x33;
  write_data_file("BK555.bkf", main);
  write_data_file("BK555.dh1", imager);

  ASSERT_TRUE(client().send(json({{"cmd", "simcalibrate"}, {"sim", serial}, {"clone", "BK555"}}).dump()));
  EXPECT_EQ(progress_until_complete(client()).back()["error"], 0);
  // The index record at 0xD000 makes length, checksum and file sum to 0xAA.
  const Bytes index = dump(head, "flash", 0xD000, 3);
  // The first two bytes are the file's length, low byte first; the third is the checksum that
  // balances the record together with the file.
  EXPECT_EQ(index[0] | index[1] << 8, static_cast<int>(main.size()));
  EXPECT_EQ(static_cast<std::uint8_t>(sum8(index) + sum8(main)), 0xAA);
  // The data starts at 0xD080, 128 bytes after its index record.
  EXPECT_EQ(dump(head, "flash", 0xD080, static_cast<unsigned>(main.size())), main);

  // "head" selects the imager's file, .dh1, in place of the main .bkf, and it goes to that
  // imager's flash: a header with the length at 0x0800 and the data from 0x0810.
  ASSERT_TRUE(client().send(json({{"cmd", "simcalibrate"}, {"sim", serial}, {"clone", "555"}, {"head", 1}}).dump()));
  EXPECT_EQ(progress_until_complete(client()).back()["error"], 0);
  EXPECT_EQ(dump(head, "imager1", 0x0810, static_cast<unsigned>(imager.size())), imager);
  const Bytes header = dump(head, "imager1", 0x0800, 2);
  EXPECT_EQ(header[0] | header[1] << 8, static_cast<int>(imager.size()));

  // A reconnect reads the new calibration: byte 6 is the acoustic release.
  EXPECT_FALSE(answer_of(client(), {{"cmd", "simdisconnect"}, {"sim", serial}}).has_value());
  EXPECT_EQ(bring_up(serial)["acoustic_release"], main[6]);
}

TEST_F(Maintenance, DamagedV5EepromIsKeptBeforeTheDefaultReplacesIt) {
  auto& head = add_head("v5m6");
  ASSERT_NO_FATAL_FAILURE(start_agent());
  const std::string serial = only_head();
  connect_head(client(), serial);
  // One byte changed without its checksum: the next bring-up finds the image damaged.
  EXPECT_FALSE(answer_of(client(), {{"cmd", "simwrite"}, {"sim", serial}, {"addr", 0}, {"data", {0x42}}}).has_value());
  const Bytes damaged = dump(head, "eeprom", 0, 256);
  // Confirms that the image is really damaged: had byte 0 been 0x42 already, the write would have
  // changed nothing.
  ASSERT_NE(sum8(damaged), 0xAA);
  // The damage is noticed only when the EEPROM is read again, so the head is disconnected and
  // brought up anew.
  EXPECT_FALSE(answer_of(client(), {{"cmd", "simdisconnect"}, {"sim", serial}}).has_value());
  bring_up(serial);

  std::optional<std::string> saved;
  for (const auto& entry : std::filesystem::directory_iterator(agent().data().path())) {
    if (entry.path().extension() == ".bke") saved = entry.path().filename().string();
  }
  ASSERT_TRUE(saved.has_value()) << "the head's own image was not kept";
  // The file must hold the damaged bytes exactly as they were, since the default image then
  // overwrites the only other copy.
  EXPECT_EQ(read_data_file(*saved), damaged);
  EXPECT_EQ(sum8(dump(head, "eeprom", 0, 256)), 0xAA) << "the default image was not written";

  // Restored from the kept file, with its checksum put right; the file itself stays.
  ASSERT_TRUE(client().send(json({{"cmd", "simcalibrate"}, {"sim", serial},
                                  {"clone", saved->substr(0, saved->size() - 4)}, {"cal", "eeprom"}}).dump()));
  // An EEPROM restore completes without an "error" member, unlike the firmware and calibration
  // flows, which report "error" 0.
  EXPECT_EQ(progress_until_complete(client()).back(), json({{"response", "progress"}, {"complete", true}}));
  const Bytes restored = dump(head, "eeprom", 0, 256);
  // The first 255 bytes, the changed one included, come from the file; only the checksum at 255
  // differs.
  EXPECT_EQ(Bytes(restored.begin(), restored.begin() + 255), Bytes(damaged.begin(), damaged.begin() + 255));
  EXPECT_EQ(sum8(restored), 0xAA);
  EXPECT_EQ(read_data_file(*saved), damaged);
}

TEST_F(Maintenance, CloneNamesAndMissingFiles) {
  add_head("v4");
  ASSERT_NO_FATAL_FAILURE(start_agent());
  const std::string serial = only_head();
  connect_head(client(), serial);
  // An empty main file an earlier version left is no backup: "auto" finds nothing to clone.
  write_data_file("BK3.bkf", {});
  // The message depends on how far the command gets: a missing or wrongly typed member gives
  // "missing parameters", a name with a path separator "invalid parameter", and a well-formed name
  // without a file "unknown error".
  const std::pair<json, std::string> cases[] = {
      {{{"clone", "auto"}}, "missing parameters"},
      {{{"clone", "../BK1"}}, "invalid parameter"},
      {{{"clone", "BK1/x"}}, "invalid parameter"},
      {{{"clone", 5}}, "missing parameters"},
      {{{"clone", "BK404"}}, "unknown error"},
      {{{"eeprom", {{"servos", 3}}}}, "missing parameters"},
      {json::object(), "missing parameters"},
  };
  for (const auto& [params, msg] : cases) {
    json command = params;
    command["cmd"] = "simcalibrate";
    command["sim"] = serial;
    const auto answer = answer_of(client(), command);
    ASSERT_TRUE(answer.has_value()) << command;
    EXPECT_EQ((*answer)["msg"], msg) << command;
  }
}

// A write that changes the head is read back from the head and shown to every client: a
// head flashed out of its bootloader, a calibration cloned, an EEPROM byte written.
TEST_F(Maintenance, EveryClientSeesTheHeadAsTheWriteLeftIt) {
  add_head("bootloader", {"--arch", "0x67"});
  ASSERT_NO_FATAL_FAILURE(start_agent());
  const std::string serial = only_head();
  auto other = connect_client();
  // Waits for a list in which this head meets the condition and passes over earlier lists that
  // show it in a state in between.
  const auto other_sees = [&](const std::function<bool(const json&)>& wanted) {
    return other->wait_for([&](const json& v) {
      if (v.value("response", "") != "simulators") return false;
      for (const auto& head : v["simulators"]) {
        if (head["serial"] == serial && wanted(head)) return true;
      }
      return false;
    }, 30s);
  };

  ASSERT_TRUE(client().send(json({{"cmd", "simfirmware"}, {"sim", serial}, {"hex", three_page_firmware()}}).dump()));
  EXPECT_EQ(progress_until_complete(client()).back()["error"], 0);
  // State 4 is a head that is fully brought up, so the agent went through bring-up by itself after
  // the burn; no client asked for it.
  const auto flashed = other_sees([](const json& head) { return head["state"] == 4; });
  ASSERT_TRUE(flashed.has_value()) << "the flashed head was not brought up again";
  const json described = (*flashed)["simulators"][0];
  // Identified: in its bootloader it was unit type 255; a v4 head on a serial link says 'B'.
  EXPECT_EQ(described["unit_type"], 'B') << described;

  // Bring-up after the flash has saved the calibration, so the file exists by now.
  const auto saved = [&]() {
    for (const auto& entry : std::filesystem::directory_iterator(agent().data().path())) {
      const auto name = entry.path().filename().string();
      if (name.starts_with("BK") && name.ends_with(".bkf")) return read_data_file(name);
    }
    return Bytes{};
  }();
  ASSERT_GT(saved.size(), 74u);
  Bytes changed = saved;
  // Adding 17 modulo 256 always gives another value than the one shown so far: 250, for example,
  // becomes 11. The list awaited below can therefore not be an old one.
  changed[6] = static_cast<std::uint8_t>(described.value("acoustic_release", 0) + 17);
  write_data_file("BK555.bkf", changed);
  ASSERT_TRUE(client().send(json({{"cmd", "simcalibrate"}, {"sim", serial}, {"clone", "BK555"}}).dump()));
  EXPECT_EQ(progress_until_complete(client()).back()["error"], 0);
  EXPECT_TRUE(other_sees([&](const json& head) {
    return head["state"] == 4 && head["acoustic_release"] == changed[6];
  }).has_value()) << "the cloned calibration was not read again";

  // 0x34 and 0x12 at address 0 are the first servo offset, low byte first, and read back as
  // 0x1234.
  EXPECT_FALSE(answer_of(client(), {{"cmd", "simwrite"}, {"sim", serial}, {"addr", 0}, {"data", {0x34, 0x12}}}).has_value());
  EXPECT_TRUE(other_sees([](const json& head) { return head["servo_offsets"][0][0] == 0x1234; }).has_value())
      << "the written servo offset was not shown";
}

// Calibration files and servo values are checked whole before the head is touched: a
// length field of 0 would erase the head's calibration, 90000 reached it as 24464.
TEST_F(Maintenance, CalibrationsAndServoValuesThatCannotBeWrittenNeverReachTheHead) {
  auto& head = add_head("v4");
  ASSERT_NO_FATAL_FAILURE(start_agent());
  const std::string serial = only_head();
  bring_up(serial);
  // Builds a file that is right except for what the case sets: the signature in bytes 0 to 3 and
  // the length, low byte first, in bytes 4 and 5.
  const auto calibration = [](std::uint16_t length, std::size_t size, const char* signature = "BKC") {
    Bytes file = pattern(size, 4);
    // Copies four characters, the three letters and the terminating zero of the literal, so a
    // signature must have exactly three letters.
    std::copy(signature, signature + 4, file.begin());
    file[4] = static_cast<std::uint8_t>(length);
    file[5] = static_cast<std::uint8_t>(length >> 8);
    return file;
  };
  struct Case {
    std::string name;
    Bytes file;  // written as BK77 with the extension and cloned; empty: the command alone
    std::string extension;
    json command;
    std::string msg;
    std::string reason;
  };
  const json clone = {{"cmd", "simcalibrate"}, {"sim", serial}, {"clone", "BK77"}};
  json imager_clone = clone;
  imager_clone["head"] = 1;
  json eeprom_clone = clone;
  eeprom_clone["cal"] = "eeprom";
  const auto patch = [&](json servos) {
    return json{{"cmd", "simcalibrate"}, {"sim", serial}, {"eeprom", {{"servos", std::move(servos)}}}};
  };
  // The lengths probe each limit: 0 and 5 end before the length field itself does, 300 exceeds the
  // 200 bytes present, and 1100 fits its file of 1200 but not the space in flash. The reason texts
  // tell the cases apart where the message is the same.
  const std::vector<Case> cases = {
      {"length 0", calibration(0, 200), ".bkf", clone, "unknown error", "length field says 0 bytes"},
      {"length inside its own header", calibration(5, 200), ".bkf", clone, "unknown error", "says 5 bytes"},
      {"length past the file", calibration(300, 200), ".bkf", clone, "unknown error", "fit the file of 200 bytes"},
      {"length past the flash file", calibration(1100, 1200), ".bkf", clone, "unknown error", "says 1100 bytes"},
      {"no calibration", calibration(100, 200, "PDF"), ".bkf", clone, "unknown error", "no calibration"},
      {"imager length 0", calibration(0, 200, "BKI"), ".dh1", imager_clone, "unknown error",
       "imager calibration's length field says 0 bytes"},
      {"EEPROM image of another size", pattern(300, 1), ".bke", eeprom_clone, "unknown error",
       "the EEPROM image has 300 bytes, the head's has 512"},
      {"servo value too large", {}, "", patch({nullptr, 90000}), "invalid parameter", "90000 does not fit 16 bits"},
      {"servo value too small", {}, "", patch({-40000}), "invalid parameter", "-40000 does not fit 16 bits"},
  };
  // The ranges start at the index record and at the imager's header, so they cover the length
  // fields as well as the beginning of the data behind them.
  const Bytes flash = dump(head, "flash", 0xD000, 512);
  const Bytes eeprom = dump(head, "eeprom", 0, 512);
  const Bytes imager = dump(head, "imager1", 0x0800, 512);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.file.empty()) write_data_file("BK77" + c.extension, c.file);
    const auto answer = answer_of(client(), c.command);
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ((*answer)["msg"], c.msg) << *answer;
    EXPECT_NE((*answer).value("reason", "").find(c.reason), std::string::npos) << *answer;
    // All three memories are compared after every case, so a stray write is reported under the
    // name of the case that caused it.
    EXPECT_EQ(dump(head, "flash", 0xD000, 512), flash) << "the head's calibration was written";
    EXPECT_EQ(dump(head, "eeprom", 0, 512), eeprom) << "the head's EEPROM was written";
    EXPECT_EQ(dump(head, "imager1", 0x0800, 512), imager) << "the imager's calibration was written";
  }
  // A negative offset is the signed form of the same 16 bits, as the head reads it.
  EXPECT_FALSE(answer_of(client(), patch({nullptr, -300})).has_value());
  const Bytes patched = dump(head, "eeprom", 0, 4);
  EXPECT_EQ(patched[2] | patched[3] << 8, 0x10000 - 300);
}

}  // namespace
}  // namespace bk::test
