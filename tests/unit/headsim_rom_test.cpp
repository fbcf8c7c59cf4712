// The v5 head's ESP32 ROM bootloader over byte strings: SLIP framing, the requests a
// flash programmer sends, and the faults the control interface sets.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "line_input.h"
#include "rom_bootloader.h"
#include "simulator/frames.h"
#include "slip.h"

namespace bk::headsim {
namespace {

// Skips spaces and reads the rest two digits at a time, so "C0 01" gives the bytes C0 and 01. Text
// that is not hex makes std::stoul throw, which fails the test that passed it.
Bytes hex(const std::string& text) {
  Bytes bytes;
  for (std::size_t i = 0; i < text.size();) {
    if (text[i] == ' ') {
      ++i;
      continue;
    }
    bytes.push_back(static_cast<std::uint8_t>(std::stoul(text.substr(i, 2), nullptr, 16)));
    i += 2;
  }
  return bytes;
}

// Appends the low byte first, the order of every multi-byte field in these packets: 0x00001000
// becomes 00 10 00 00.
void put_u32(Bytes& bytes, std::uint32_t value) {
  for (int shift = 0; shift < 32; shift += 8) bytes.push_back(static_cast<std::uint8_t>(value >> shift));
}

Bytes words(std::initializer_list<std::uint32_t> values) {
  Bytes bytes;
  for (const auto value : values) put_u32(bytes, value);
  return bytes;
}

// The inverse of put_u32. Each byte is widened to 32 unsigned bits before the shift, since a plain
// byte would become a signed int and a shift by 24 could reach its sign bit. at() throws when
// fewer than four bytes are left.
std::uint32_t u32_at(const Bytes& bytes, std::size_t at) {
  std::uint32_t value = 0;
  for (std::size_t i = 0; i < 4; ++i) value |= std::uint32_t{bytes.at(at + i)} << (8 * i);
  return value;
}

// A request packet, unframed: [00 code len checksum data].
Bytes request_packet(std::uint8_t code, const Bytes& data, std::uint8_t checksum = 0) {
  // The length field is 16 bits, low byte first: a 1024-byte block behind its 16-byte head is
  // 0x0410, sent as 10 04. The one-byte checksum is then widened to four bytes, which makes the
  // header eight bytes long and puts the checksum at index 4.
  Bytes packet{0x00, code, static_cast<std::uint8_t>(data.size()), static_cast<std::uint8_t>(data.size() >> 8)};
  put_u32(packet, checksum);
  packet.insert(packet.end(), data.begin(), data.end());
  return packet;
}

// An XOR over the bytes seeded with 0xEF, so an empty block gives 0xEF, and so does an even run of
// one value, such as 1024 bytes of 0x11.
std::uint8_t block_checksum(const Bytes& block) {
  std::uint8_t sum = 0xEF;
  for (const auto byte : block) sum ^= byte;
  return sum;
}

// The data starts with four words, the block's size, its sequence number and two zeros, and the
// block follows. The checksum covers the block alone, so a wrong sequence number still arrives
// with a valid checksum and the two errors can be tested apart.
Bytes data_request(std::uint8_t code, std::uint32_t sequence, const Bytes& block) {
  Bytes data = words({static_cast<std::uint32_t>(block.size()), sequence, 0, 0});
  data.insert(data.end(), block.begin(), block.end());
  return request_packet(code, data, block_checksum(block));
}

// How many bytes the first `prefix` bytes of a zlib stream inflate to.
std::size_t inflated_size(const Bytes& compressed, std::size_t prefix) {
  // Zeroed fields select zlib's default allocators; inflateInit reads them, so they must be set
  // before it.
  z_stream stream{};
  EXPECT_EQ(inflateInit(&stream), Z_OK);
  Bytes input(compressed.begin(), compressed.begin() + static_cast<std::ptrdiff_t>(prefix));
  // Room for 1 MiB of output. The count would stop there for a larger image; the tests inflate
  // 40000 bytes at most.
  Bytes output(1 << 20);
  stream.next_in = input.data();
  stream.avail_in = static_cast<uInt>(input.size());
  stream.next_out = output.data();
  stream.avail_out = static_cast<uInt>(output.size());
  // The result is not checked because a prefix normally stops in mid-stream, before zlib can
  // report the end. Z_SYNC_FLUSH asks for as much output as the input so far allows, and total_out
  // then holds the count.
  inflate(&stream, Z_SYNC_FLUSH);
  const std::size_t size = stream.total_out;
  inflateEnd(&stream);
  return size;
}

// Gives the digest as 32 lower-case hex characters, the form in which the ROM's MD5 answer carries
// it, so the two strings compare directly.
std::string md5_of(const std::uint8_t* data, std::size_t size) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(data, size, digest, &length, EVP_md5(), nullptr);
  std::string text;
  char two[3];
  for (unsigned int i = 0; i < length; ++i) {
    std::snprintf(two, sizeof two, "%02x", digest[i]);
    text += two;
  }
  return text;
}
std::string md5_of(const Bytes& bytes) { return md5_of(bytes.data(), bytes.size()); }

// A firmware-like image: a header, code-like words that repeat with variations, a
// string table and a tail of zero padding, so that it compresses as a real one does.
Bytes realistic_image(std::size_t size) {
  // The contents depend on the size alone: the generator starts from a fixed state, so two calls
  // with one size give equal images, and a failing test fails the same way again.
  Bytes image{0xE9, 0x03, 0x02, 0x20, 0x10, 0x00, 0x02, 0x40};
  std::uint32_t state = 0x12345678;
  while (image.size() < size * 3 / 4) {
    state = state * 1664525 + 1013904223;
    // The mask lets few bits of each word vary, which is what leaves the words compressible
    // although the state behind them looks random.
    const std::uint32_t instruction = (state >> 8) & 0x00FF0F36;
    put_u32(image, instruction | 0x00000006);
  }
  // The table holds embedded zero bytes, so it is copied by sizeof (60 bytes, with the final zero)
  // and not as a C string, which would end after the first entry.
  static constexpr char kStrings[] = "bkhead v5 firmware\0wifi init\0servo calibration\0imager ready";
  while (image.size() < size * 7 / 8) image.insert(image.end(), kStrings, kStrings + sizeof kStrings);
  // The loops above overshoot their marks. For 1500 bytes the words end at 1128 and the strings at
  // 1368, and this fills the last 132 bytes with zeros to reach the exact size.
  image.resize(size, 0x00);
  return image;
}

// Drives one bootloader through its byte interface: requests are framed, handed to receive(), and
// the returned bytes are unframed again. GoogleTest builds a new fixture for each test, so flash,
// registers, faults and an open transfer carry over between requests of one test but not between
// tests.
class Rom : public ::testing::Test {
 protected:
  // The response packets the ROM sends for one request.
  std::vector<Bytes> send(const Bytes& packet) { return responses(rom.receive(slip_frame(packet))); }

  // The one response to a request; fails the test when there is not exactly one.
  Bytes ask(const Bytes& packet) {
    // A missing answer is recorded as a failure and returned as an empty packet, so callers that
    // index into the answer check its size first.
    auto answers = send(packet);
    EXPECT_EQ(answers.size(), 1u) << hex_bytes(packet);
    return answers.empty() ? Bytes{} : answers.front();
  }

  // A new reader for each call, so the bytes given must hold complete frames; a frame begun in one
  // call is not continued in the next.
  std::vector<Bytes> responses(const Bytes& sent) {
    SlipReader reader;
    return reader.feed(sent.data(), sent.size());
  }

  std::string status_of(std::uint8_t code, const Bytes& data) { return hex_bytes(ask(request_packet(code, data))); }

  // The answers to a SYNC: the ROM sends eight; fails the test on anything else.
  void expect_synced() {
    // ASSERT_EQ here leaves this helper only; the calling test records the failure and goes on.
    const auto answers = send(request_packet(rom_code::kSync, kSyncBody));
    ASSERT_EQ(answers.size(), 8u);
    for (const auto& answer : answers) EXPECT_EQ(hex_bytes(answer), kSyncAnswer);
  }

  // A good answer is 12 bytes: an eight-byte header whose last four bytes are the register's
  // value, then four status bytes. The length field counts the status bytes alone, hence 04 00.
  std::uint32_t read(std::uint32_t address) {
    const Bytes answer = ask(request_packet(rom_code::kReadRegister, words({address})));
    if (answer.size() != 12) {
      ADD_FAILURE() << "register read answered " << hex_bytes(answer);
      // Lets the test go on after the failure is recorded, with a value that matches none of the
      // expected ones.
      return 0xDEADBEEF;
    }
    EXPECT_EQ(hex_bytes(Bytes(answer.begin(), answer.begin() + 4)), "01 0A 04 00");
    EXPECT_EQ(hex_bytes(Bytes(answer.begin() + 8, answer.end())), "00 00 00 00");
    return u32_at(answer, 4);
  }

  // Sends one 16-byte entry of address, value, mask and a zero fourth word, and expects success. A
  // write the chip ignores passes here too, so the effect has to be read back.
  void write(std::uint32_t address, std::uint32_t value, std::uint32_t mask = 0xFFFFFFFF) {
    EXPECT_EQ(hex_bytes(ask(request_packet(rom_code::kWriteRegister, words({address, value, mask, 0})))),
              "01 09 04 00 00 00 00 00 00 00 00 00");
  }

  // A whole plain transfer of image at offset in blocks of block_size; the statuses.
  std::vector<std::string> write_plain(const Bytes& image, std::uint32_t offset, std::uint32_t block_size) {
    // The begin's status comes first, then one for each block, so back() is the status of the last
    // block. No end request is sent: the transfer stays open and the ROM is not left.
    std::vector<std::string> statuses;
    // Rounds up: 1500 bytes in blocks of 1024 make two.
    const std::uint32_t blocks = static_cast<std::uint32_t>((image.size() + block_size - 1) / block_size);
    statuses.push_back(status_of(rom_code::kFlashBegin,
                                 words({static_cast<std::uint32_t>(image.size()), blocks, block_size, offset, 0})));
    for (std::uint32_t sequence = 0; sequence < blocks; ++sequence) {
      // Plain blocks are sent at full size. The last one is padded with 0xFF, the value of erased
      // flash: the second block of a 1500-byte image carries 476 image bytes and 548 of padding.
      Bytes block(block_size, 0xFF);
      const std::size_t from = std::size_t{sequence} * block_size;
      std::copy(image.begin() + static_cast<std::ptrdiff_t>(from),
                image.begin() + static_cast<std::ptrdiff_t>(std::min(image.size(), from + block_size)), block.begin());
      statuses.push_back(hex_bytes(ask(data_request(rom_code::kFlashData, sequence, block))));
    }
    return statuses;
  }

  // A whole compressed transfer; the statuses.
  std::vector<std::string> write_compressed(const Bytes& image, std::uint32_t offset, std::size_t block_size) {
    // The begin names two different measures: the size is that of the inflated image, while the
    // block count comes from the compressed stream.
    const Bytes compressed = compress(image);
    std::vector<std::string> statuses;
    const auto blocks = static_cast<std::uint32_t>((compressed.size() + block_size - 1) / block_size);
    statuses.push_back(status_of(
        rom_code::kFlashDeflateBegin,
        words({static_cast<std::uint32_t>(image.size()), blocks, static_cast<std::uint32_t>(block_size), offset, 0})));
    for (std::uint32_t sequence = 0; sequence < blocks; ++sequence) {
      const std::size_t from = std::size_t{sequence} * block_size;
      // Unlike a plain block, the last compressed one is sent short, so no padding enters the zlib
      // stream.
      const Bytes block(compressed.begin() + static_cast<std::ptrdiff_t>(from),
                        compressed.begin() + static_cast<std::ptrdiff_t>(std::min(compressed.size(), from + block_size)));
      statuses.push_back(hex_bytes(ask(data_request(rom_code::kFlashDeflateData, sequence, block))));
    }
    // Ends the transfer, which also makes the ROM report an exit through take_exit(). The
    // bootloader object still accepts a new begin afterwards.
    statuses.push_back(status_of(rom_code::kFlashDeflateEnd, words({0})));
    return statuses;
  }

  // zlib takes the buffer's capacity in size and returns the length written there, so the buffer
  // starts at the worst case and is cut afterwards. The same image gives the same stream each
  // time, which lets a test work out where a block of an earlier transfer began.
  static Bytes compress(const Bytes& image) {
    uLongf size = compressBound(image.size());
    Bytes compressed(size);
    EXPECT_EQ(compress2(compressed.data(), &size, image.data(), image.size(), 9), Z_OK);
    compressed.resize(size);
    return compressed;
  }

  // The answer is eight header bytes, 32 hex characters and four status bytes; 0x24 in its length
  // field is the 36 after the header. A refusal has 12 bytes, so it is reported as a failure and
  // gives an empty string.
  std::string device_md5(std::uint32_t address, std::uint32_t size) {
    const Bytes answer = ask(request_packet(rom_code::kFlashMd5, words({address, size, 0, 0})));
    if (answer.size() != 8 + 36) {
      ADD_FAILURE() << "MD5 answered " << hex_bytes(answer);
      return {};
    }
    EXPECT_EQ(hex_bytes(Bytes(answer.begin(), answer.begin() + 8)), "01 13 24 00 00 00 00 00");
    EXPECT_EQ(hex_bytes(Bytes(answer.end() - 4, answer.end())), "00 00 00 00");
    return std::string(answer.begin() + 8, answer.end() - 4);
  }

  // Looks into the simulated flash without a request, so stored bytes can be checked independently
  // of the MD5 command. The range must lie inside the flash, as the iterators are not checked.
  Bytes flash(std::size_t address, std::size_t size) const {
    const Bytes& all = rom.flash().bytes();
    return Bytes(all.begin() + static_cast<std::ptrdiff_t>(address),
                 all.begin() + static_cast<std::ptrdiff_t>(address + size));
  }

  // 36 bytes in all: four fixed ones and 32 of 0x55. The ROM compares the whole body, so tests
  // that want silence change or shorten a copy.
  const Bytes kSyncBody = [] {
    Bytes body{0x07, 0x07, 0x12, 0x20};
    body.resize(36, 0x55);
    return body;
  }();
  // Success for a flash data block. The last four bytes are the status: the first is 0 for success
  // or 1 for failure, the second the error code, so a refusal for a bad checksum ends in 01 07 00
  // 00.
  static constexpr const char* kSuccess03 = "01 03 04 00 00 00 00 00 00 00 00 00";
  // The value 0x20120707 (non-zero: the ROM, not esptool's stub), four status bytes.
  static constexpr const char* kSyncAnswer = "01 08 04 00 07 07 12 20 00 00 00 00";
  RomBootloader rom;
};

// ---------------------------------------------------------------------------- framing

TEST(Slip, FramesEscapeEndAndEscapeBytes) {
  // C0 inside a packet becomes DB DC and DB becomes DB DD, so a bare C0 on the line can only be a
  // frame's end byte.
  EXPECT_EQ(hex_bytes(slip_frame(hex("01 C0 02 DB 03"))), "C0 01 DB DC 02 DB DD 03 C0");
  EXPECT_EQ(hex_bytes(slip_frame(hex("01 02"))), "C0 01 02 C0");
}

// One reader takes all chunks of a case, so the cases split over several chunks show that an open
// frame, and even half an escape, survives between feed() calls.
TEST(Slip, ReaderTakesPacketsFromAStreamCutAnywhere) {
  struct Case {
    const char* name;
    std::vector<std::string> chunks;
    std::vector<std::string> packets;
  };
  // An end byte closes one frame and opens the next at once. This is why the frame after a bad
  // escape is still read: in C0 01 DB 05 02 C0 03 C0 the middle C0 ends the dropped frame and
  // starts the one with 03.
  const std::vector<Case> cases = {
      {"one frame", {"C0 01 02 C0"}, {"01 02"}},
      {"noise before the first end byte", {"11 22 33 C0 01 C0"}, {"01"}},
      {"escapes", {"C0 DB DC 05 DB DD C0"}, {"C0 05 DB"}},
      {"empty frames", {"C0 C0 C0 07 C0 C0"}, {"07"}},
      {"the closing end byte opens the next", {"C0 01 C0 02 C0"}, {"01", "02"}},
      {"split inside the data", {"C0 01", "02 03", " C0"}, {"01 02 03"}},
      {"split inside an escape", {"C0 01 DB", "DC 02 C0"}, {"01 C0 02"}},
      {"split at the end bytes", {"C0", "04", "C0"}, {"04"}},
      {"bad escape drops the frame only", {"C0 01 DB 05 02 C0 03 C0"}, {"03"}},
      {"escape ending a frame", {"C0 01 DB C0 09 C0"}, {"09"}},
      {"unfinished frame waits", {"C0 01 02"}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SlipReader reader;
    std::vector<std::string> packets;
    for (const auto& chunk : c.chunks) {
      const Bytes bytes = hex(chunk);
      for (const auto& packet : reader.feed(bytes.data(), bytes.size())) packets.push_back(hex_bytes(packet));
    }
    EXPECT_EQ(packets, c.packets);
  }
}

// Without the reset the 03 would complete the packet 01 02 03. After it the reader waits for an
// end byte again, so 03 is noise and the C0 behind it opens the frame with 04.
TEST(Slip, ResetForgetsAFrameBegun) {
  SlipReader reader;
  const Bytes begun = hex("C0 01 02");
  EXPECT_TRUE(reader.feed(begun.data(), begun.size()).empty());
  reader.reset();
  const Bytes rest = hex("03 C0 04 C0");
  const auto packets = reader.feed(rest.data(), rest.size());
  ASSERT_EQ(packets.size(), 1u);
  EXPECT_EQ(hex_bytes(packets[0]), "04");
}

// ------------------------------------------------------------------ entering the ROM

TEST(LineInput, SlipRequestAtAFrameBoundaryHandsTheRestToTheRom) {
  // An application frame starts with its own length, so 02 84 is two bytes long. C0 followed by 00
  // means a ROM request only where a new frame could start; in 03 C0 01 the C0 is the frame's
  // second byte and stays data.
  struct Case {
    const char* name;
    std::vector<std::string> chunks;
    bool rom_entry_allowed;
    std::vector<std::string> frames;
    std::string rom_bytes;
  };
  const std::vector<Case> cases = {
      {"request after a frame in one read", {"02 84 C0 00 08 24"}, true, {"02 84"}, "C0 00 08 24"},
      {"lone C0 waits for the next byte", {"03 A2 01 C0", "00 08"}, true, {"03 A2 01"}, "C0 00 08"},
      {"C0 with another code is a frame", {"03 C0 01 02 84"}, true, {"03 C0 01", "02 84"}, ""},
      {"not a v5 application", {"C0 00 08"}, false, {}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LineInput input;
    std::vector<std::string> frames;
    Bytes rom_bytes;
    for (const auto& chunk : c.chunks) {
      const Bytes bytes = hex(chunk);
      // A lone C0 cannot be judged yet, so take() holds it back and hands it over with the bytes
      // of the next read: the ROM needs that C0 to see its frame begin.
      auto routed = input.take(bytes.data(), bytes.size(), c.rom_entry_allowed);
      for (const auto& frame : routed.frames) frames.push_back(hex_bytes(frame));
      rom_bytes.insert(rom_bytes.end(), routed.rom_bytes.begin(), routed.rom_bytes.end());
    }
    EXPECT_EQ(frames, c.frames);
    EXPECT_EQ(hex_bytes(rom_bytes), c.rom_bytes);
    EXPECT_EQ(input.in_rom(), !c.rom_bytes.empty());
  }
}

TEST(LineInput, ClosingTheLineReturnsToTheApplication) {
  LineInput input;
  const Bytes request = hex("C0 00 08");
  ASSERT_TRUE(input.take(request.data(), request.size(), true).entered_rom);
  const Bytes identify = hex("02 84");
  // The same two bytes are a frame for the application a few lines below; here they must not be
  // split into one, because the line belongs to the ROM until it is closed.
  EXPECT_TRUE(input.take(identify.data(), identify.size(), true).frames.empty()) << "the ROM has the line";
  input.line_closed();
  EXPECT_FALSE(input.in_rom());
  const auto routed = input.take(identify.data(), identify.size(), true);
  ASSERT_EQ(routed.frames.size(), 1u);
  EXPECT_EQ(hex_bytes(routed.frames[0]), "02 84");
  EXPECT_TRUE(routed.rom_bytes.empty());
}

// ------------------------------------------------------------------------- requests

TEST_F(Rom, SyncIsAnsweredEightTimesAndOnlyForTheExactBody) {
  expect_synced();
  Bytes wrong = kSyncBody;
  // One filler byte is changed and the length kept, while the other body is one byte short with a
  // matching length field. Both get silence, unlike other requests of a wrong length, which are
  // refused with error 05.
  wrong[20] = 0x54;
  Bytes short_body(kSyncBody.begin(), kSyncBody.end() - 1);
  for (const Bytes& body : {wrong, short_body}) {
    EXPECT_TRUE(send(request_packet(rom_code::kSync, body)).empty()) << hex_bytes(body);
  }
}

TEST_F(Rom, RegistersReadTheChipAndKeepWrites) {
  const std::vector<std::pair<std::uint32_t, std::uint32_t>> chip = {
      {0x40001000, 0x000007C6}, {0x3FFFFD14, 0}, {0x3F41A044, 0xA1123456},
      {0x3F41A048, 0x00007CDF}, {0x3F41A050, 0}, {0x3F41A06C, 1},
      {0x60000000, 0},  // never written
  };
  for (const auto& [address, value] : chip) EXPECT_EQ(read(address), value) << std::hex << address;

  write(0x60000000, 0x12345678);
  EXPECT_EQ(read(0x60000000), 0x12345678u);
  // From 0x12345678 the unmasked bits 0x00340078 stay and 0xAB00CD00 is put in, giving 0xAB34CD78.
  write(0x60000000, 0xAB00CD00, 0xFF00FF00);  // only the masked bits change
  EXPECT_EQ(read(0x60000000), 0xAB34CD78u);
  // The write is acknowledged like any other, as write() checks; only the read back shows that it
  // had no effect.
  write(0x40001000, 0);  // the chip's identity does not change
  EXPECT_EQ(read(0x40001000), 0x7C6u);
}

TEST_F(Rom, SpiUserCommandReadsTheJedecId) {
  using namespace esp32s2;
  // The order matters: length, flags and command word are set up first, and the write to the
  // command register comes last because it runs the command. The data register is zeroed before
  // it, so the ID read afterwards must come from the command.
  write(kSpiMisoLength, 23);
  write(kSpiUser, 0x90000000);
  write(kSpiUser2, 0x7000009F);
  write(kSpiData0, 0);
  write(kSpiCommand, 0x40000);
  // The bit that started the command reads back clear at once, so a programmer that polls it until
  // the command is done does not wait.
  EXPECT_EQ(read(kSpiCommand) & 0x40000, 0u) << "done at once";
  // The ID bytes 20 40 16 fill the register from its low end.
  EXPECT_EQ(read(kSpiData0), 0x00164020u);
  EXPECT_EQ(read(kSpiUser2), 0x7000009Fu);

  // Another command leaves the data register alone.
  write(kSpiData0, 0);
  // The low byte now holds 05 in place of 9F. The register was zeroed again just before, as the ID
  // from the first command would otherwise still be in it.
  write(kSpiUser2, 0x70000005);
  write(kSpiCommand, 0x40000);
  EXPECT_EQ(read(kSpiData0), 0u);
}

TEST_F(Rom, SpiFlashAndBaudRateAreAcknowledgedAndTheRateKept) {
  EXPECT_EQ(rom.baud_rate(), 115200u);
  EXPECT_EQ(status_of(rom_code::kEnableSpiFlash, words({0, 0})), "01 0D 04 00 00 00 00 00 00 00 00 00");
  EXPECT_EQ(status_of(rom_code::kSetBaudRate, words({460800, 0})), "01 0F 04 00 00 00 00 00 00 00 00 00");
  EXPECT_EQ(rom.baud_rate(), 460800u);
}

TEST_F(Rom, RefusesUnknownCodesAndWrongLengths) {
  // The status 01 05 means failure with error 05, which the ROM gives both for a code it does not
  // know and for a body of the wrong length.
  EXPECT_EQ(status_of(0xD0, {}), "01 D0 04 00 00 00 00 00 01 05 00 00") << "erase flash: the stub's only";
  EXPECT_EQ(status_of(0x66, {}), "01 66 04 00 00 00 00 00 01 05 00 00");
  Bytes lying = request_packet(rom_code::kReadRegister, words({0x40001000}));
  // The header now says eight bytes while four follow. The length field is checked against the
  // data received, so the request is refused although its address is valid.
  lying[2] = 8;  // claims more data than it carries
  EXPECT_EQ(hex_bytes(ask(lying)), "01 0A 04 00 00 00 00 00 01 05 00 00");
  EXPECT_EQ(status_of(rom_code::kReadRegister, {0x00, 0x10}), "01 0A 04 00 00 00 00 00 01 05 00 00");
  // A response or a header cut short has nobody to answer.
  EXPECT_TRUE(send(hex("01 08 04 00 00 00 00 00 00 00 00 00")).empty());
  EXPECT_TRUE(send(hex("00 08 00 00")).empty());
}

// What esptool and esptool-js send a ESP32-S2 ROM besides the flash writes, byte for
// byte, and what the chip answers: four status bytes, the security information of an
// ESP32-S2 (12 bytes, no chip id), the documented error 05 for a wrong length.
TEST_F(Rom, AnswersTheStandardToolsRequestsAsTheChipDoes) {
  struct Case {
    const char* name;
    std::string request;  // unframed
    std::string answer;
  };
  // The cases share one bootloader and their order matters: the two-entry write leaves 0x12345678
  // at 0x60000000, and the 20-byte write after it, which is no multiple of the 16-byte entry, must
  // be refused without storing its 1. The read after the loop checks both.
  const std::vector<Case> cases = {
      {"security info", "00 14 00 00 00 00 00 00", "01 14 10 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00"},
      {"security info with data", "00 14 04 00 00 00 00 00 00 00 00 00", "01 14 04 00 00 00 00 00 01 05 00 00"},
      {"spi attach, the ROM's eight bytes", "00 0D 08 00 00 00 00 00 00 00 00 00 00 00 00 00", "01 0D 04 00 00 00 00 00 00 00 00 00"},
      {"spi set parameters: 4 MiB", "00 0B 18 00 00 00 00 00 00 00 00 00 00 00 40 00 00 00 01 00 00 10 00 00 00 01 00 00 FF FF 00 00",
       "01 0B 04 00 00 00 00 00 00 00 00 00"},
      {"spi set parameters cut short", "00 0B 04 00 00 00 00 00 00 00 00 00", "01 0B 04 00 00 00 00 00 01 05 00 00"},
      {"change baud rate", "00 0F 08 00 00 00 00 00 00 08 07 00 00 00 00 00", "01 0F 04 00 00 00 00 00 00 00 00 00"},
      {"flash end without its flag", "00 04 00 00 00 00 00 00", "01 04 04 00 00 00 00 00 01 05 00 00"},
      {"read register: chip magic", "00 0A 04 00 00 00 00 00 00 10 00 40", "01 0A 04 00 C6 07 00 00 00 00 00 00"},
      {"write register with a delay entry after it",
       "00 09 20 00 00 00 00 00 00 00 00 60 78 56 34 12 FF FF FF FF 00 00 00 00 78 00 00 60 00 00 00 00 00 00 00 00 0A 00 00 00",
       "01 09 04 00 00 00 00 00 00 00 00 00"},
      {"write register of 20 bytes", "00 09 14 00 00 00 00 00 00 00 00 60 01 00 00 00 FF FF FF FF 00 00 00 00 00 00 00 00",
       "01 09 04 00 00 00 00 00 01 05 00 00"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(hex_bytes(ask(hex(c.request))), c.answer);
  }
  EXPECT_EQ(read(0x60000000), 0x12345678u) << "the first entry of the two-entry write";
  // This covers the flash end without its flag: a refused end request must not count as an exit.
  EXPECT_FALSE(rom.take_exit()) << "nothing above leaves the ROM";
}

TEST_F(Rom, FlashEndAnswersThenLeavesForTheApplication) {
  // Either end code closes a transfer opened by the plain begin. The same bootloader goes through
  // all four combinations, so each round also shows that a new begin works after an exit.
  for (const std::uint8_t code : {rom_code::kFlashEnd, rom_code::kFlashDeflateEnd}) {
    for (const std::uint32_t flag : {0u, 1u}) {  // reboot, run the application
      SCOPED_TRACE(testing::Message() << "code " << int{code} << " flag " << flag);
      ASSERT_EQ(status_of(rom_code::kFlashBegin, words({1024, 1, 1024, 0, 0})), "01 02 04 00 00 00 00 00 00 00 00 00");
      EXPECT_FALSE(rom.take_exit());
      EXPECT_EQ(hex_bytes(ask(request_packet(code, words({flag})))),
                hex_bytes(Bytes{0x01, code, 0x04, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
      EXPECT_TRUE(rom.take_exit());
      EXPECT_FALSE(rom.take_exit()) << "told once";
      // The begin above was accepted, so error 06 here can only mean that the end request closed
      // the transfer.
      EXPECT_EQ(hex_bytes(ask(data_request(rom_code::kFlashData, 0, Bytes(1024, 0)))),
                "01 03 04 00 00 00 00 00 01 06 00 00")
          << "the transfer ended with the ROM";
    }
  }
}

TEST_F(Rom, SlowEraseMakesTheFlashBeginsBusyForTheirSectors) {
  // The setting is the time for 1 MiB: 256 sectors of 4 KiB share 256000 ms, which is 1000 ms for
  // each. The ROM answers at once and reports the time through take_busy_time(), so the test
  // itself does not wait.
  rom.faults().erase_time = std::chrono::milliseconds(256000);  // a second a 4 KiB sector
  expect_synced();
  EXPECT_EQ(rom.take_busy_time().count(), 0);
  ASSERT_EQ(status_of(rom_code::kFlashBegin, words({4096, 4, 1024, 0, 0})), "01 02 04 00 00 00 00 00 00 00 00 00");
  EXPECT_EQ(rom.take_busy_time().count(), 1000);
  EXPECT_EQ(rom.take_busy_time().count(), 0) << "taken once";
  // The erase is counted from the image size in the first word, for a compressed transfer too:
  // 4097 bytes touch two sectors.
  ASSERT_EQ(status_of(rom_code::kFlashDeflateBegin, words({4097, 1, 1024, 0, 0})),
            "01 10 04 00 00 00 00 00 00 00 00 00");
  EXPECT_EQ(rom.take_busy_time().count(), 2000) << "a byte into the second sector erases it whole";
  rom.faults().clear();
  ASSERT_EQ(status_of(rom_code::kFlashBegin, words({4096, 4, 1024, 0, 0})), "01 02 04 00 00 00 00 00 00 00 00 00");
  EXPECT_EQ(rom.take_busy_time().count(), 0) << "faults clear ends the slow erase";
}

TEST_F(Rom, ResponsesAreEscaped) {
  // The value 0xC0DB0000 holds both bytes that need escaping.
  write(0x60000010, 0xC0DB0000);
  // Calls receive() directly because send() would undo the escapes. The value goes out low byte
  // first as 00 00 DB C0, which becomes 00 00 DB DD DB DC, while the length field still counts
  // unescaped bytes.
  const Bytes sent = rom.receive(slip_frame(request_packet(rom_code::kReadRegister, words({0x60000010}))));
  EXPECT_EQ(hex_bytes(sent), "C0 01 0A 04 00 00 00 DB DD DB DC 00 00 00 00 C0");
}

// --------------------------------------------------------------------- flash writes

TEST_F(Rom, PlainBlocksLandAtTheirSequenceAndMd5Matches) {
  const Bytes image = realistic_image(1500);
  const std::uint32_t offset = 0x10000;
  // Something in the second sector, which the begin must erase, and in the third, which it
  // must not touch.
  ASSERT_EQ(write_plain(Bytes(8192, 0x00), offset, 1024).back(), kSuccess03);

  // The first transfer was left open, so this also shows that a new begin replaces it. The zeros
  // it stored make the erase visible: without one, the bytes after the image's last block would
  // still be 0x00.
  const auto statuses = write_plain(image, offset, 1024);
  EXPECT_EQ(statuses, (std::vector<std::string>{"01 02 04 00 00 00 00 00 00 00 00 00", kSuccess03, kSuccess03}));
  EXPECT_EQ(flash(offset, image.size()), image);
  EXPECT_EQ(flash(offset + 1500, 2596), Bytes(2596, 0xFF)) << "the padding and the rest of the sector";
  EXPECT_EQ(flash(offset + 4096, 4096), Bytes(4096, 0x00)) << "one sector is all 1500 bytes need";
  EXPECT_EQ(device_md5(offset, 1500), md5_of(image));
  // 2048 bytes take in the 548 bytes of padding as well, so this digest differs from the image's
  // own and is compared with the stored bytes instead.
  EXPECT_EQ(device_md5(offset, 2048), md5_of(flash(offset, 2048)));
  EXPECT_EQ(device_md5(0x300000, 4096), md5_of(Bytes(4096, 0xFF))) << "erased flash";
}

TEST_F(Rom, BadChecksumOrSequenceStoresNothing) {
  const std::uint32_t offset = 0x8000;
  ASSERT_EQ(status_of(rom_code::kFlashBegin, words({2048, 2, 1024, offset, 0})), "01 02 04 00 00 00 00 00 00 00 00 00");
  const Bytes block0(1024, 0x11);
  const Bytes block1(1024, 0x22);

  Bytes bad_sum = data_request(rom_code::kFlashData, 0, block0);
  // Index 4 is the low byte of the checksum field, so the block itself arrives intact and only the
  // comparison can fail.
  bad_sum[4] ^= 0x01;
  EXPECT_EQ(hex_bytes(ask(bad_sum)), "01 03 04 00 00 00 00 00 01 07 00 00");
  // The refused block did not move the sequence on: 0 is still expected, so block 1 gets error 08.
  // That is what lets a programmer send block 0 again.
  EXPECT_EQ(hex_bytes(ask(data_request(rom_code::kFlashData, 1, block1))), "01 03 04 00 00 00 00 00 01 08 00 00");
  EXPECT_EQ(flash(offset, 2048), Bytes(2048, 0xFF));

  EXPECT_EQ(hex_bytes(ask(data_request(rom_code::kFlashData, 0, block0))), kSuccess03);
  EXPECT_EQ(hex_bytes(ask(data_request(rom_code::kFlashData, 0, block0))), "01 03 04 00 00 00 00 00 01 08 00 00")
      << "a repeated block";
  // The refused repeat left the expected number at 1, so the transfer continues where it was.
  EXPECT_EQ(hex_bytes(ask(data_request(rom_code::kFlashData, 1, block1))), kSuccess03);
  Bytes expected = block0;
  expected.insert(expected.end(), block1.begin(), block1.end());
  EXPECT_EQ(flash(offset, 2048), expected);
}

TEST_F(Rom, RegionsPastTheFlashEndAndDataWithoutBeginFail) {
  // The flash is 4 MiB, so 0x400000 is the first address past it. The next request starts inside
  // but ends at 0x401000. Both are refused whole, so no transfer is open when the data block after
  // them arrives.
  EXPECT_EQ(status_of(rom_code::kFlashBegin, words({4096, 4, 1024, 0x400000, 0})), "01 02 04 00 00 00 00 00 01 06 00 00");
  EXPECT_EQ(status_of(rom_code::kFlashBegin, words({8192, 8, 1024, 0x3FF000, 0})), "01 02 04 00 00 00 00 00 01 06 00 00");
  EXPECT_EQ(hex_bytes(ask(data_request(rom_code::kFlashData, 0, Bytes(1024, 0)))), "01 03 04 00 00 00 00 00 01 06 00 00");
  // The range ends at 0x400010, 16 bytes too far. The refusal carries the usual four status bytes
  // and no digest.
  EXPECT_EQ(status_of(rom_code::kFlashMd5, words({0x3FFFF0, 32, 0, 0})), "01 13 04 00 00 00 00 00 01 06 00 00");
  // The last sector is still within reach.
  EXPECT_EQ(status_of(rom_code::kFlashBegin, words({4096, 4, 1024, 0x3FF000, 0})), "01 02 04 00 00 00 00 00 00 00 00 00");
}

TEST_F(Rom, CompressedImageInflatesToTheSameBytes) {
  const Bytes image = realistic_image(40000);
  // A stream that fits one block would pass even if the inflater lost its state between blocks, so
  // the length is checked before the transfer.
  ASSERT_GT(compress(image).size(), 3u * 1024) << "the stream must span several blocks";
  const std::uint32_t offset = 0x20000;
  // The begin, data and end answers carry different codes, so the comparison starts after the code
  // byte.
  for (const auto& status : write_compressed(image, offset, 1024)) {
    EXPECT_TRUE(status.ends_with(" 04 00 00 00 00 00 00 00 00 00")) << status;
  }
  EXPECT_EQ(flash(offset, image.size()), image);
  EXPECT_EQ(device_md5(offset, static_cast<std::uint32_t>(image.size())), md5_of(image));
}

TEST_F(Rom, DamagedStreamFailsToInflate) {
  Bytes compressed = compress(realistic_image(4000));
  // data_request computes the checksum after this change, so the block passes that check and the
  // failure, error 0B, comes from inflating it.
  compressed[0] = 0x00;  // not a zlib header
  ASSERT_EQ(status_of(rom_code::kFlashDeflateBegin, words({4000, 1, 1024, 0, 0})), "01 10 04 00 00 00 00 00 00 00 00 00");
  EXPECT_EQ(hex_bytes(ask(data_request(rom_code::kFlashDeflateData, 0, compressed))),
            "01 11 04 00 00 00 00 00 01 0B 00 00");
}

// --------------------------------------------------------------------------- faults

TEST_F(Rom, CorruptBlockDamagesItsFirstStoredByte) {
  const Bytes image = realistic_image(3000);
  // Blocks are counted from 0, so block 1 of 1024 bytes begins at offset 1024. The fault flips
  // every bit of that byte, so it differs whatever the image holds there.
  rom.faults().corrupt_blocks.insert(1);
  write_plain(image, 0, 1024);
  Bytes expected = image;
  expected[1024] ^= 0xFF;
  EXPECT_EQ(flash(0, image.size()), expected);
  EXPECT_NE(device_md5(0, 3000), md5_of(image));
}

TEST_F(Rom, CorruptCompressedBlockDamagesWhatItInflatesTo) {
  const Bytes image = realistic_image(40000);
  rom.faults().corrupt_blocks.insert(2);
  write_compressed(image, 0x1000, 1024);
  const Bytes stored = flash(0x1000, image.size());
  // The place of the damage is not a multiple of the block size here, so the positions are
  // collected by comparing every byte.
  std::vector<std::size_t> differing;
  for (std::size_t i = 0; i < image.size(); ++i) {
    if (stored[i] != image[i]) differing.push_back(i);
  }
  ASSERT_EQ(differing.size(), 1u);
  EXPECT_EQ(stored[differing[0]], image[differing[0]] ^ 0xFF);
  // Blocks 0 and 1 are the first 2048 bytes of the stream. The number of bytes they inflate to is
  // also the index of the first byte that block 2 adds.
  EXPECT_EQ(differing[0], inflated_size(compress(image), 2 * 1024)) << "the first byte block 2 inflates to";
  EXPECT_NE(device_md5(0x1000, static_cast<std::uint32_t>(image.size())), md5_of(image));

  rom.faults().clear();
  write_compressed(image, 0x1000, 1024);
  EXPECT_EQ(device_md5(0x1000, static_cast<std::uint32_t>(image.size())), md5_of(image));
}

TEST_F(Rom, DropLeavesOneRequestOfItsCodeUnansweredButDone) {
  // Drops one answer for this code, so the begin with its different code is still answered.
  rom.faults().drops[rom_code::kFlashData] = 1;
  ASSERT_EQ(status_of(rom_code::kFlashBegin, words({2048, 2, 1024, 0, 0})), "01 02 04 00 00 00 00 00 00 00 00 00");
  EXPECT_TRUE(send(data_request(rom_code::kFlashData, 0, Bytes(1024, 0x5A))).empty());
  EXPECT_EQ(flash(0, 1024), Bytes(1024, 0x5A)) << "the block was stored";
  // Block 1 is accepted, so the unanswered block also moved the sequence on. A programmer that
  // sends block 0 again after such a loss would get error 08.
  EXPECT_EQ(hex_bytes(ask(data_request(rom_code::kFlashData, 1, Bytes(1024, 0x5B)))), kSuccess03);
  expect_synced();
}

TEST_F(Rom, SilentRomTakesNothing) {
  rom.faults().silent = true;
  EXPECT_TRUE(send(request_packet(rom_code::kSync, kSyncBody)).empty());
  // A silent ROM does not carry the request out either, unlike a dropped answer: the rate read
  // below is still the initial one.
  EXPECT_TRUE(send(request_packet(rom_code::kSetBaudRate, words({460800, 0}))).empty());
  rom.faults().silent = false;
  EXPECT_EQ(rom.baud_rate(), 115200u);
  expect_synced();
}

TEST_F(Rom, WithoutCompressionTheDeflateCommandsAreUnknown) {
  rom.faults().compressed = false;
  for (const std::uint8_t code : {rom_code::kFlashDeflateBegin, rom_code::kFlashDeflateData, rom_code::kFlashDeflateEnd}) {
    // One body serves all three codes, and it is a valid begin, so the refusal of the deflate
    // begin comes from its code and not from its length.
    const Bytes answer = ask(request_packet(code, words({4096, 4, 1024, 0, 0})));
    EXPECT_EQ(hex_bytes(answer), hex_bytes(Bytes{0x01, code, 0x04, 0, 0, 0, 0, 0, 0x01, 0x05, 0, 0}));
  }
  EXPECT_EQ(status_of(rom_code::kFlashBegin, words({4096, 4, 1024, 0, 0})), "01 02 04 00 00 00 00 00 00 00 00 00");
}

TEST_F(Rom, RestartForgetsTheTransferButKeepsTheFlash) {
  ASSERT_EQ(status_of(rom_code::kFlashBegin, words({2048, 2, 1024, 0, 0})), "01 02 04 00 00 00 00 00 00 00 00 00");
  ASSERT_EQ(hex_bytes(ask(data_request(rom_code::kFlashData, 0, Bytes(1024, 0x42)))), kSuccess03);
  // A sync header whose data never came: joined to the next frame it would be answered.
  const Bytes begun = hex("C0 00 08 24 00 00 00 00 00");
  // The frame has no closing end byte, so nothing is answered and its bytes stay in the reader
  // until the restart clears them.
  EXPECT_TRUE(rom.receive(begun).empty());
  rom.restart();
  // Block 1 would be the next in sequence. It is refused with 06, the answer to data without a
  // begin, and not with 08, so the whole transfer is gone.
  EXPECT_EQ(hex_bytes(ask(data_request(rom_code::kFlashData, 1, Bytes(1024, 0x43)))), "01 03 04 00 00 00 00 00 01 06 00 00");
  EXPECT_EQ(flash(0, 1024), Bytes(1024, 0x42));
  SCOPED_TRACE("the half frame before the restart is gone");
  expect_synced();
}

}  // namespace
}  // namespace bk::headsim
