// The emulated head's maintenance side, driven frame by frame in memory: restarts between
// the application and the bootloader, firmware pages, the Tolva's addressed writes, pages
// made to fail or read back damaged, and memory dumps.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "head_model.h"

namespace bk::headsim {
namespace {

// Each test builds its own head, sends it frames such as these through ask() and compares the
// replies as hex text, then looks at the memories directly through dump() or eeprom(). In a frame
// the first byte counts the whole frame, itself included, and the second is the code. 02 84 goes
// unchanged to application and bootloader alike, and the reply tells which of them is running.
const Bytes kIdentify{0x02, 0x84};
// The length decides what code 8F asks for: these two bytes fetch the information, four bytes with
// an address read a page, and 132 bytes write one.
const Bytes kBootloaderInfo{0x02, 0x8F};
// Bit 0 of the third byte picks the side to restart into. The table below also sends 03, which
// enters the bootloader, and FE, which does not.
const Bytes kEnterBootloader{0x03, 0x99, 0x01};
const Bytes kLeaveBootloader{0x03, 0x99, 0x00};

// The defaults 7 and 0x2A turn up again as the third and last byte of the information reply
// spelled out in the restart test, so change them together.
HeadModel head_of(Model model, std::uint8_t bootloader_version = 7, std::uint8_t arch = 0x2A) {
  HeadConfig config;
  config.model = model;
  config.bootloader_version = bootloader_version;
  config.arch = arch;
  return HeadModel(config);
}

// The reply as hex, "(none)" when the head stays quiet.
std::string ask(HeadModel& head, const Bytes& frame) {
  // An empty optional becomes text that no hex string can equal, so a silent head fails the
  // comparison instead of being dereferenced.
  const auto reply = head.answer(frame);
  return reply ? hex_bytes(*reply) : "(none)";
}

// The cast keeps the lower eight bits: 0x1080 gives 80 here and 10 from high(), and frames carry
// them in that order.
std::uint8_t low(std::uint16_t value) { return static_cast<std::uint8_t>(value); }
std::uint8_t high(std::uint16_t value) { return static_cast<std::uint8_t>(value >> 8); }

// [len code lo hi data...]
Bytes write_frame(std::uint8_t code, std::uint16_t address, const Bytes& data) {
  // Four bytes go before the data, so a 128-byte page makes a frame of 132 bytes.
  Bytes frame(data.size() + 4);
  frame[0] = frame_length_byte(frame.size());
  frame[1] = code;
  frame[2] = low(address);
  frame[3] = high(address);
  std::copy(data.begin(), data.end(), frame.begin() + 4);
  return frame;
}

// It has the same code and address bytes as a write but no data, so the length 04 is what marks it
// as a read.
Bytes read_frame(std::uint8_t code, std::uint16_t address) { return {0x04, code, low(address), high(address)}; }

// Bytes no memory starts with, different for each seed.
Bytes pattern(std::size_t size, std::uint8_t seed) {
  // The step of 7 is odd, so the values repeat only after 256 bytes. Within a 128-byte page no two
  // bytes are equal, and a page stored or read at a shifted address cannot pass for the right one.
  Bytes bytes(size);
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(seed + 7 * i);
  return bytes;
}

std::string erased(std::size_t size) { return hex_bytes(Bytes(size, 0xFF)); }

TEST(HeadsimBootloader, RestartsAndControlLinesChooseBootloaderOrApplication) {
  struct Case {
    const char* name;
    Model model;
    // Sent in order to one head before the control lines are touched.
    std::vector<std::pair<Bytes, std::string>> exchanges;  // request, reply
    // Three states: empty leaves the lines alone, true and false call set_bootloader with that
    // value. An empty entry is therefore not the same as false.
    std::optional<bool> control_lines;                      // set_bootloader after them
    bool in_bootloader;
    std::string identification_start;  // length and code of the reply to [02 84]
  };
  // The length byte tells the applications apart: 0E for V5M6, 0D for the one behind the
  // bootloader model and 46 for the Tolva. 02 FF is the refusal a running bootloader gives to
  // identification.
  const std::vector<Case> cases = {
      {"an application model starts in its application", Model::V5M6, {}, {}, false, "0E 44"},
      {"the bootloader model starts in its bootloader", Model::Bootloader, {}, {}, true, "02 FF"},
      {"flags bit 0 restarts into the bootloader", Model::V5M6, {{kEnterBootloader, "02 55"}}, {}, true,
       "02 FF"},
      {"other flag bits with bit 0", Model::V5M6, {{{0x03, 0x99, 0x03}, "02 55"}}, {}, true, "02 FF"},
      {"other flag bits without bit 0", Model::V5M6, {{{0x03, 0x99, 0xFE}, "02 55"}}, {}, false, "0E 44"},
      {"a restart without bit 0 stays in the application", Model::V5M6, {{kLeaveBootloader, "02 55"}}, {},
       false, "0E 44"},
      {"into the bootloader and back out", Model::V5M6,
       {{kEnterBootloader, "02 55"}, {kLeaveBootloader, "02 55"}}, {}, false, "0E 44"},
      {"the bootloader model leaves it as a v4", Model::Bootloader, {{kLeaveBootloader, "02 55"}}, {}, false,
       "0D 44"},
      {"a bootloader restarting into itself stays", Model::Bootloader, {{kEnterBootloader, "02 55"}}, {}, true,
       "02 FF"},
      {"the tolva restarts into its bootloader", Model::Tolva, {{kEnterBootloader, "02 55"}}, {}, true,
       "02 FF"},
      {"and back into the tolva application", Model::Tolva,
       {{kEnterBootloader, "02 55"}, {kLeaveBootloader, "02 55"}}, {}, false, "46 44"},
      {"a restart without flags is refused", Model::V5M6, {{{0x02, 0x99}, "02 FF"}}, {}, false, "0E 44"},
      {"also in the bootloader", Model::Bootloader, {{{0x02, 0x99}, "02 FF"}}, {}, true, "02 FF"},
      {"the control lines reset into the bootloader", Model::V5M6, {}, true, true, "02 FF"},
      {"and into the application", Model::Bootloader, {}, false, false, "0D 44"},
      {"the control lines after a restart", Model::V5M6, {{kEnterBootloader, "02 55"}}, false, false, "0E 44"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new head for each row, so no restart carries over into the next one.
    HeadModel head = head_of(c.model);
    for (const auto& [request, reply] : c.exchanges) EXPECT_EQ(ask(head, request), reply) << hex_bytes(request);
    // This comes after the exchanges, so the last row shows the lines overriding a restart into
    // the bootloader that was already done.
    if (c.control_lines) head.set_bootloader(*c.control_lines);
    EXPECT_EQ(head.in_bootloader(), c.in_bootloader);
    // Five characters are two hex bytes and the space between them. The rest of the identification
    // is left out of the comparison.
    EXPECT_EQ(ask(head, kIdentify).substr(0, 5), c.identification_start);
    // The same state seen a third way: the bootloader answers this request, while the application
    // refuses it.
    EXPECT_EQ(ask(head, kBootloaderInfo), c.in_bootloader ? "08 F0 07 80 00 10 F0 2A" : "02 FF");
  }
}

// The programmer reads the page size at byte 3, the long form's 0 at 4 and the start and
// end blocks at 5 and 6; the head search reads the version at 2 and the arch at 7.
TEST(HeadsimBootloader, InformationCarriesVersionPagesAddressesAndArch) {
  // The first pair names its type because the list takes its element type from it; the bare braces
  // of the second could not supply one. Two unlike pairs show that version and arch follow the
  // configuration while the other six bytes stay put.
  for (const auto& [version, arch] : {std::pair<std::uint8_t, std::uint8_t>{3, 0x1E}, {0xA5, 0x5A}}) {
    HeadModel head = head_of(Model::Bootloader, version, arch);
    const auto reply = head.answer(kBootloaderInfo);
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(*reply, (Bytes{0x08, 0xF0, version, 0x80, 0x00, 0x10, 0xF0, arch}));
  }
}

TEST(HeadsimBootloader, PagesReadBackAsWrittenAndOutliveRestarts) {
  HeadModel head = head_of(Model::Bootloader);
  const Bytes page = pattern(128, 0x31);
  const Bytes other = pattern(128, 0x52);
  // Pins the frame layout that the bootloader takes as a page write: 4 bytes of header and 128 of
  // data.
  ASSERT_EQ(write_frame(0x8F, 0x1080, page).size(), 132u);
  EXPECT_EQ(ask(head, write_frame(0x8F, 0x1080, page)), "02 55");
  // 0x1080 + 0x80 is 0x1100, so the two pages touch and the read from 0x10C0 below can run from
  // one into the other.
  EXPECT_EQ(ask(head, write_frame(0x8F, 0x1100, other)), "02 55");

  // 0x82 is 130: the 128 bytes of the page plus the length and code bytes.
  EXPECT_EQ(ask(head, read_frame(0x8F, 0x1080)), "82 EE " + hex_bytes(page));
  EXPECT_EQ(ask(head, read_frame(0x8F, 0x1100)), "82 EE " + hex_bytes(other));
  EXPECT_EQ(ask(head, read_frame(0x8F, 0x1000)), "82 EE " + erased(128)) << "the page below stays erased";
  // An address inside a page reads from there.
  EXPECT_EQ(ask(head, read_frame(0x8F, 0x10C0)),
            "82 EE " + hex_bytes(Bytes(page.begin() + 64, page.end())) + " " +
                hex_bytes(Bytes(other.begin(), other.begin() + 64)));
  EXPECT_EQ(head.dump(Memory::Firmware, 0x1080, 128), page);

  ASSERT_EQ(ask(head, kLeaveBootloader), "02 55");
  // It sends the other pattern to the page already stored, so a write that went through in spite
  // of the refusal would show in the read after the restart.
  EXPECT_EQ(ask(head, write_frame(0x8F, 0x1080, other)), "02 FF") << "the application takes no pages";
  ASSERT_EQ(ask(head, kEnterBootloader), "02 55");
  EXPECT_EQ(ask(head, read_frame(0x8F, 0x1080)), "82 EE " + hex_bytes(page));

  // At the top of the memory what does not fit is dropped and reads as erased.
  EXPECT_EQ(ask(head, write_frame(0x8F, 0xFFC0, page)), "02 55");
  // From 0xFFC0 there are 64 bytes left before 0x10000. Those hold the first half of the page, and
  // the dump fills the rest of the 128 bytes asked for with FF.
  EXPECT_EQ(head.dump(Memory::Firmware, 0xFFC0, 128),
            [&] {
              Bytes expected(page.begin(), page.begin() + 64);
              expected.resize(128, 0xFF);
              return expected;
            }());
}

TEST(HeadsimBootloader, RefusesWrongLengthsAndApplicationRequests) {
  HeadModel head = head_of(Model::Bootloader);
  // All these go to one head in turn, so a request that changed its state would also upset the
  // ones after it. The first two are one byte either side of the accepted length, 131 and 133
  // instead of 132.
  const std::vector<std::pair<const char*, Bytes>> cases = {
      {"page one byte short", write_frame(0x8F, 0x1000, pattern(127, 1))},
      {"page one byte long", write_frame(0x8F, 0x1000, pattern(129, 1))},
      {"half a page", write_frame(0x8F, 0x1000, pattern(64, 1))},
      {"an imager-sized page", write_frame(0x8F, 0x1000, pattern(16, 1))},
      {"no address", {0x03, 0x8F, 0x00}},
      {"identification", kIdentify},
      {"flash page read", read_frame(0x80, 0xD000)},
      {"flash write", write_frame(0x80, 0x1000, pattern(128, 1))},
      {"EEPROM read", read_frame(0x88, 0x0000)},
      {"imager flash start", {0x03, 0x8E, 0x00}},
      {"launch", {0x03, 0xA2, 0x01}},
      {"hardware status", {0x02, 0x96}},
  };
  for (const auto& [name, request] : cases) {
    SCOPED_TRACE(name);
    EXPECT_EQ(ask(head, request), "02 FF");
  }
  // The refused writes were aimed at 0x1000 and their data starts with 01, so a stored part of any
  // of them would break the run of FF.
  EXPECT_EQ(head.dump(Memory::Firmware, 0x1000, 256), Bytes(256, 0xFF)) << "nothing was stored";
}

TEST(HeadsimTolva, AddressedWritesLandInTheEepromImage) {
  HeadModel head = head_of(Model::Tolva);
  // A copy kept in step by hand: after an accepted write the test makes the same change here, and
  // the last line compares the whole image.
  Bytes expected = head.eeprom();
  // Fatal on failure, because the code below indexes up to 0x1FF.
  ASSERT_EQ(expected.size(), 512u);

  // Six bytes come before the data: length, code, the address low byte first and two zeros. With
  // four data bytes that makes 0x0A.
  EXPECT_EQ(ask(head, {0x0A, 0x98, 0x10, 0x00, 0x00, 0x00, 0xDE, 0xAD, 0xBE, 0xEF}), "02 55");
  std::copy_n(Bytes{0xDE, 0xAD, 0xBE, 0xEF}.begin(), 4, expected.begin() + 0x10);
  // Reads six bytes from 0x0F, one before and one after the four written, so a write that spilled
  // over on either side would show.
  EXPECT_EQ(ask(head, {0x08, 0x88, 0x0F, 0x00, 0x00, 0x00, 0x06, 0x00}),
            hex_bytes(Bytes{0x08, 0x88, expected[0x0F], 0xDE, 0xAD, 0xBE, 0xEF, expected[0x14]}));

  // The high address byte counts; past the image the rest is dropped.
  EXPECT_EQ(ask(head, {0x0A, 0x98, 0xFE, 0x01, 0x00, 0x00, 0x11, 0x22, 0x33, 0x44}), "02 55");
  expected[0x1FE] = 0x11;
  expected[0x1FF] = 0x22;
  // Eight bytes are asked for at 0x1FC but four remain before 0x200, so the reply shrinks to 2 + 4
  // = 6 bytes.
  EXPECT_EQ(ask(head, {0x08, 0x88, 0xFC, 0x01, 0x00, 0x00, 0x08, 0x00}),
            hex_bytes(Bytes{0x06, 0x88, expected[0x1FC], expected[0x1FD], 0x11, 0x22}));

  EXPECT_EQ(ask(head, {0x06, 0x98, 0x00, 0x00, 0x00, 0x00}), "02 55") << "no data, nothing written";
  // Six bytes, the header with no data, is the shortest length accepted here; five is refused.
  EXPECT_EQ(ask(head, {0x05, 0x98, 0x00, 0x00, 0x00}), "02 FF");
  EXPECT_EQ(ask(head, {0x03, 0x98, 0x00}), "02 FF");
  // Compares all 512 bytes, so it also catches the dropped 33 44 landing elsewhere in the image.
  EXPECT_EQ(head.eeprom(), expected);
}

TEST(HeadsimTolva, OtherModelsTakeTheFrameWithoutWriting) {
  HeadModel head = head_of(Model::V5M6);
  const Bytes before = head.eeprom();
  // The reply is the same as the Tolva's, so the comparison of the EEPROM is what tells the two
  // apart.
  EXPECT_EQ(ask(head, {0x0A, 0x98, 0x10, 0x00, 0x00, 0x00, 0xDE, 0xAD, 0xBE, 0xEF}), "02 55");
  EXPECT_EQ(head.eeprom(), before);
}

// Each memory a programmer writes page by page, with the frames that reach it.
struct PagedMemory {
  const char* name;
  Model model;
  Bytes select;  // a frame sent first to reach the memory, empty for none
  // Used for writing and reading the page, and together with the address it is the key under which
  // a fault is set.
  std::uint8_t code;
  std::size_t page_size;
  Memory memory;
  // The page after this one is written too, as the neighbour that a fault must leave alone.
  std::uint16_t address;
  // Not the request's code: a read with 0x80 is answered with 0x66.
  std::uint8_t reply_code;
};

// The imager entry needs its select frame first; its last byte 01 goes with Imager2Flash, as the
// dump test also shows.
const std::vector<PagedMemory> kPagedMemories = {
    {"firmware", Model::Bootloader, {}, 0x8F, 128, Memory::Firmware, 0x1200, 0xEE},
    {"flash", Model::V5M6, {}, 0x80, 128, Memory::Flash, 0x8000, 0x66},
    {"imager flash", Model::V5M6, {0x03, 0x8E, 0x01}, 0x8E, 16, Memory::Imager2Flash, 0x0100, 0xEE},
};

// Builds a new head on each call, so faults and pages from one memory do not reach the next.
HeadModel reach(const PagedMemory& m) {
  HeadModel head = head_of(m.model);
  if (!m.select.empty()) {
    EXPECT_EQ(ask(head, m.select), "02 55");
  }
  return head;
}

// The length covers the data and two more bytes: 16 bytes of imager data make a frame of 18.
std::string read_reply(const PagedMemory& m, const Bytes& data) {
  return hex_bytes(Bytes{frame_length_byte(data.size() + 2), m.reply_code}) + " " + hex_bytes(data);
}

TEST(HeadsimPageFaults, FailingPageRefusesWritesUntilCleared) {
  for (const auto& m : kPagedMemories) {
    SCOPED_TRACE(m.name);
    HeadModel head = reach(m);
    const Bytes data = pattern(m.page_size, 0x11);
    // The sum is wider than an address, hence the cast: 0x1200 + 128 gives 0x1280.
    const auto next = static_cast<std::uint16_t>(m.address + m.page_size);
    const Bytes before = head.dump(m.memory, m.address, m.page_size);
    head.faults().fail_writes(m.code, m.address);
    // The same address under another code fails nothing here.
    head.faults().fail_writes(m.code == 0x80 ? 0x8E : 0x80, next);

    EXPECT_EQ(ask(head, write_frame(m.code, m.address, data)), "02 FF");
    EXPECT_EQ(head.dump(m.memory, m.address, m.page_size), before) << "a refused page is not stored";
    EXPECT_EQ(ask(head, write_frame(m.code, m.address, data)), "02 FF") << "refused every time";
    // Accepted although a fault is set at this very address, because that one was set under a
    // different code.
    EXPECT_EQ(ask(head, write_frame(m.code, next, data)), "02 55");
    EXPECT_EQ(head.dump(m.memory, next, m.page_size), data);
    EXPECT_EQ(ask(head, read_frame(m.code, m.address)), read_reply(m, before)) << "reading still works";

    head.faults().clear();
    // The same frame as the refused one now passes, so the refusals came from the fault and left
    // nothing behind.
    EXPECT_EQ(ask(head, write_frame(m.code, m.address, data)), "02 55");
    EXPECT_EQ(head.dump(m.memory, m.address, m.page_size), data);
  }
}

TEST(HeadsimPageFaults, CorruptedPageReadsBackWithItsFirstByteInverted) {
  for (const auto& m : kPagedMemories) {
    SCOPED_TRACE(m.name);
    HeadModel head = reach(m);
    const Bytes data = pattern(m.page_size, 0x23);
    const auto next = static_cast<std::uint16_t>(m.address + m.page_size);
    // Both pages are written before the fault is set, so what differs later can come from reading
    // alone.
    ASSERT_EQ(ask(head, write_frame(m.code, m.address, data)), "02 55");
    ASSERT_EQ(ask(head, write_frame(m.code, next, data)), "02 55");
    head.faults().corrupt_reads(m.code, m.address);

    Bytes damaged = data;
    // Flips all eight bits: the pattern starts with 23, which reads back as DC.
    damaged[0] ^= 0xFF;
    EXPECT_EQ(ask(head, read_frame(m.code, m.address)), read_reply(m, damaged));
    // Had the damage been written into the page, this second read would invert the byte back to
    // its right value.
    EXPECT_EQ(ask(head, read_frame(m.code, m.address)), read_reply(m, damaged)) << "every time";
    EXPECT_EQ(ask(head, read_frame(m.code, next)), read_reply(m, data));
    EXPECT_EQ(head.dump(m.memory, m.address, m.page_size), data) << "the stored page is intact";

    head.faults().clear();
    EXPECT_EQ(ask(head, read_frame(m.code, m.address)), read_reply(m, data));
  }
}

TEST(HeadsimPageFaults, ErrorRepliesAreNotDamaged) {
  HeadModel head = head_of(Model::V5M6);
  // The fault matches the request below exactly, but a V5M6 starts in its application and refuses
  // it; the refusal must come back unchanged.
  head.faults().corrupt_reads(0x8F, 0x1000);
  EXPECT_EQ(ask(head, read_frame(0x8F, 0x1000)), "02 FF") << "no bootloader, no page";
}

TEST(HeadsimDump, FlashesReadErasedPastTheirEndWhileEepromsEnd) {
  HeadModel head = head_of(Model::V5M6);
  // Four bytes written two below the end: 01 02 fill 0xFFFE and 0xFFFF, and the first row below
  // finds FF where 03 04 would have gone.
  ASSERT_EQ(ask(head, {0x08, 0x80, 0xFE, 0xFF, 0x01, 0x02, 0x03, 0x04}), "02 55");
  ASSERT_EQ(ask(head, {0x03, 0x8E, 0x01}), "02 55");
  const Bytes imager_data = pattern(16, 0x40);
  ASSERT_EQ(ask(head, write_frame(0x8E, 0x0F00, imager_data)), "02 55");
  // Puts AB at byte 0x0E of the second imager's EEPROM; the last two rows find it there and not in
  // the first imager's.
  ASSERT_EQ(ask(head, {0x05, 0x91, 0x02, 0x0E, 0xAB}), "02 55");
  const Bytes& eeprom = head.eeprom();
  ASSERT_EQ(eeprom.size(), 256u);

  struct Case {
    Memory memory;
    std::size_t address;
    std::size_t count;
    Bytes expected;
  };
  // The flash rows get the full count back, padded with FF. The EEPROM rows get what is left: 10
  // bytes asked for at 250 of 256 give 6, and a start at or past the end gives none.
  const std::vector<Case> cases = {
      {Memory::Flash, 0xFFFE, 4, {0x01, 0x02, 0xFF, 0xFF}},
      {Memory::Firmware, 0x0000, 3, {0xFF, 0xFF, 0xFF}},
      {Memory::Imager2Flash, 0x0F00, 16, imager_data},
      {Memory::Imager1Flash, 0x0F00, 16, Bytes(16, 0xFF)},
      {Memory::Imager2Flash, 0x0FF8, 12, Bytes(12, 0xFF)},
      {Memory::Eeprom, 0, 8, Bytes(eeprom.begin(), eeprom.begin() + 8)},
      {Memory::Eeprom, 250, 10, Bytes(eeprom.end() - 6, eeprom.end())},
      {Memory::Eeprom, 256, 4, {}},
      {Memory::Eeprom, 0x1000, 4, {}},
      {Memory::Imager2Eeprom, 13, 8, {0x00, 0xAB, 0x6E}},  // 6E: the factory checksum
      {Memory::Imager1Eeprom, 14, 1, {0x00}},
  };
  for (const auto& c : cases) {
    // The rows have no names, so the memory's number and the address identify a failing one.
    SCOPED_TRACE(static_cast<int>(c.memory));
    SCOPED_TRACE(c.address);
    EXPECT_EQ(head.dump(c.memory, c.address, c.count), c.expected);
  }
}

}  // namespace
}  // namespace bk::headsim
