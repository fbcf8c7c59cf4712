// One programming run of the v5 head's ROM bootloader: synchronise, read the chip's
// registers and flash id, switch to 460800 baud, then write each partition (compressed
// when the ROM takes it, else in plain 1024-byte blocks) and check it by MD5. Whatever
// happens, the head is restarted at the end and the port let go.
//
// Where the real ROM differs from a plain reading of the request table, the run does
// what esptool (loader.py, write_flash) does: it takes all eight answers to a SYNC, its
// waits for an erase, a block and a digest grow with the size (never below the fixed
// ones), a compressed write announces its erase rounded up to whole blocks, and no
// FLASH_DEFL_END is sent, since the ROM leaves for the application on it.
#include <zlib.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "platform/log.h"
#include "simulator/programmer.h"
#include "simulator/rom_protocol.h"

namespace bk {

namespace {

using namespace std::chrono_literals;

constexpr std::string_view kModule = "simulator::programmer";
constexpr std::uint32_t kBlockSize = 1024;
constexpr std::uint32_t kFastBaud = 460800;
constexpr int kSyncAttempts = 20;
constexpr int kSyncAnswers = 8;  // a ROM answers each SYNC eight times
constexpr auto kSyncWait = 100ms;
constexpr std::size_t kHeaderSize = 8;
constexpr std::size_t kDigestText = 32;

// The flash chip's id is read through the SPI controller's user command.
constexpr std::uint32_t kSpiBase = 0x3F402000;
constexpr std::uint32_t kSpiCmd = kSpiBase + 0x00;
constexpr std::uint32_t kSpiUsr = kSpiBase + 0x18;
constexpr std::uint32_t kSpiUsr2 = kSpiBase + 0x20;
constexpr std::uint32_t kSpiMisoDlen = kSpiBase + 0x28;
constexpr std::uint32_t kSpiW0 = kSpiBase + 0x58;
constexpr std::uint32_t kSpiCmdUsr = 1u << 18;

struct Register {
  std::uint32_t address;
  const char* label;
};
// The order matters: program_firmware builds the MAC from entries 4 and 5, counted from 0.
constexpr Register kChipRegisters[] = {
    {0x40001000, "CHIP_DETECT_MAGIC_REG_ADDR"}, {0x3FFFFD14, "UARTDEV_BUF_NO"},
    {0x3F41A050, "MAC_EFUSE_REG + 0x0c"},       {0x3F41A06C, "block2_version"},
    {0x3F41A044, "MAC_EFUSE_REG"},              {0x3F41A048, "MAC_EFUSE_REG + 0x04"},
};

// Prints the label and the answer; the answer's value field.
std::uint32_t register_value(const char* label, const std::optional<Bytes>& response) {
  // A missing or short answer gives 0, the same as a register that holds 0, so a caller that must
  // tell them apart has to look at the response itself.
  if (!response) return 0;
  std::printf("%s: %s\n", label, rom::bracketed_hex(*response).c_str());
  if (response->size() < kHeaderSize) return 0;
  const Bytes& r = *response;
  // Bytes 4 to 7 hold the value low byte first: 78 56 34 12 gives 0x12345678. The top byte is
  // widened before its shift so that it does not run into an int's sign bit.
  return r[4] | r[5] << 8 | r[6] << 16 | static_cast<std::uint32_t>(r[7]) << 24;
}

// The waits of the run: the fixed ones, or esptool's per-megabyte allowance (10^6 bytes)
// for the bytes at hand when that is longer.
constexpr auto kEraseWait = 10s;
constexpr auto kBlockWait = 5s;
constexpr auto kMd5Wait = 5s;
constexpr auto kErasePerMegabyte = 30s;  // ERASE_REGION_TIMEOUT_PER_MB
constexpr auto kWritePerMegabyte = 40s;  // ERASE_WRITE_TIMEOUT_PER_MB: the ROM writes before it answers
constexpr auto kMd5PerMegabyte = 8s;     // MD5_TIMEOUT_PER_MB

std::chrono::milliseconds scaled_wait(std::chrono::milliseconds fixed, std::chrono::milliseconds per_megabyte,
                                      std::uint64_t bytes) {
  const auto scaled = std::chrono::milliseconds(
      static_cast<std::int64_t>(static_cast<double>(per_megabyte.count()) * static_cast<double>(bytes) / 1e6));
  return std::max(fixed, scaled);
}

// How many bytes each block of a zlib stream inflates to, as the ROM writes them.
std::vector<std::uint32_t> inflated_block_sizes(const Bytes& packed, std::uint32_t block_size) {
  std::vector<std::uint32_t> sizes;
  z_stream stream{};
  if (inflateInit(&stream) != Z_OK) return sizes;
  std::vector<std::uint8_t> sink(64 * 1024);
  for (std::size_t from = 0; from < packed.size(); from += block_size) {
    const std::size_t length = std::min<std::size_t>(block_size, packed.size() - from);
    stream.next_in = const_cast<std::uint8_t*>(packed.data() + from);
    stream.avail_in = static_cast<uInt>(length);
    const uLong before = stream.total_out;
    int status = Z_OK;
    do {
      stream.next_out = sink.data();
      stream.avail_out = static_cast<uInt>(sink.size());
      status = inflate(&stream, Z_NO_FLUSH);
    } while (status == Z_OK && stream.avail_in > 0);
    while (status == Z_OK && stream.avail_out == 0) {  // output still pending for this block
      stream.next_out = sink.data();
      stream.avail_out = static_cast<uInt>(sink.size());
      status = inflate(&stream, Z_NO_FLUSH);
    }
    sizes.push_back(static_cast<std::uint32_t>(stream.total_out - before));
  }
  inflateEnd(&stream);
  return sizes;
}

// zlib's default level: on firmware images within 0.1 % of the best level's size at a
// seventh of its time (1 MiB: 13 ms against 87 ms).
std::optional<Bytes> deflated(const Bytes& data) {
  uLongf size = compressBound(static_cast<uLong>(data.size()));
  Bytes out(size);
  if (compress2(out.data(), &size, data.data(), static_cast<uLong>(data.size()), Z_DEFAULT_COMPRESSION) != Z_OK) {
    return std::nullopt;
  }
  out.resize(size);
  return out;
}

}  // namespace

std::expected<std::uint32_t, ProgramFailure> Programmer::parse_offset(const nlohmann::json& partition) {
  const auto refused = [](const char* detail) {
    return std::unexpected(ProgramFailure{ProgramFailure::Kind::BadOffset, 0, detail});
  };
  const auto offset = partition.find("offset");
  if (offset == partition.end()) return refused("Missing offset in JSON");
  if (offset->is_number_unsigned()) return static_cast<std::uint32_t>(offset->get<std::uint64_t>());
  if (offset->is_number_integer() && offset->get<std::int64_t>() >= 0) {
    return static_cast<std::uint32_t>(offset->get<std::int64_t>());
  }
  if (offset->is_number()) return 0u;  // negative or not whole
  if (!offset->is_string()) return refused("Missing offset in JSON");
  std::string_view text = offset->get_ref<const std::string&>();
  int base = 10;
  if (text.starts_with("0x")) {
    while (text.starts_with("0x")) text.remove_prefix(2);
    base = 16;
  }
  std::uint32_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  if (text.empty() || error != std::errc() || end != text.data() + text.size()) {
    return refused("Error parsing offset value");
  }
  return value;
}

std::optional<std::uint32_t> Programmer::read_flash_id() {
  const std::uint32_t usr = register_value("SPI_REG_BASE + SPI_USR_OFFS", read_register(kSpiUsr));
  const std::uint32_t usr2 = register_value("SPI_REG_BASE + SPI_USR2_OFFS", read_register(kSpiUsr2));
  const std::pair<std::uint32_t, std::uint32_t> writes[] = {
      {kSpiMisoDlen, 23}, {kSpiUsr, 0x90000000}, {kSpiUsr2, 0x7000009F}, {kSpiW0, 0}, {kSpiCmd, kSpiCmdUsr}};
  const char* errors[] = {"Error writing SPI_MISO_DLEN_REG", "Error writing SPI_USR_REG", "Error writing SPI_USR2_REG",
                          "Error writing SPI_W0_REG", "Error writing SPI_CMD_REG"};
  for (std::size_t i = 0; i < std::size(writes); ++i) {
    if (!write_register(writes[i].first, writes[i].second)) {
      std::printf("%s\n", errors[i]);
      log::warn(kModule, "{}", errors[i]);
      return std::nullopt;
    }
  }
  std::printf("Read status...\n");
  std::optional<std::uint32_t> id;
  for (int attempt = 0; attempt < 10 && !id; ++attempt) {
    const auto command = read_register(kSpiCmd);
    if (command && (register_value("SPI_CMD_REG", command) & kSpiCmdUsr) == 0) {
      if (const auto w0 = read_register(kSpiW0)) id = register_value("SPI_W0_REG", w0);
    }
    if (!id) std::this_thread::sleep_for(1ms);  // fixed wait: the id's reads are 1 ms apart
  }
  (void)write_register(kSpiUsr, usr);
  (void)write_register(kSpiUsr2, usr2);
  if (id) std::printf("flash_id=0x%x\n", *id);
  else std::printf("flash_id=(none)\n");
  return id ? id : std::optional<std::uint32_t>(0);
}

ProgramOutcome Programmer::program_firmware(const nlohmann::json& config, const ProgressReporter& progress) {
  const auto partitions = config.is_object() ? config.find("partitions") : config.end();
  send(ProgrammerControl::of(ProgrammerControl::Kind::EnterBootloader));
  for (int attempt = 0; attempt < kSyncAttempts; ++attempt) {
    send(ProgrammerControl::write(rom::sync_command()));
    if (const auto answer = wait_response(rom::kSync, kSyncWait)) {
      std::printf("SYNC %s\n", rom::bracketed_hex(*answer).c_str());
      // The other seven answers, as esptool takes them, so that none is left in flight.
      for (int copy = 1; copy < kSyncAnswers && wait_response(rom::kSync, kSyncWait); ++copy) {
      }
      break;
    }
    std::this_thread::sleep_for(kSyncWait);  // fixed wait between sync attempts
  }
  std::this_thread::sleep_for(100ms);  // fixed wait after the sync, before the register reads
  std::uint32_t values[std::size(kChipRegisters)] = {};
  for (std::size_t i = 0; i < std::size(kChipRegisters); ++i) {
    values[i] = register_value(kChipRegisters[i].label, read_register(kChipRegisters[i].address));
  }
  const std::uint64_t mac = (std::uint64_t{values[5] & 0xFFFF} << 32) | values[4];
  std::printf("MAC=%llx\n", static_cast<unsigned long long>(mac));
  send(ProgrammerControl::set_baud_rate(kFastBaud));
  std::printf("Enable SPI flash interface 0\n");
  send(ProgrammerControl::write(rom::enable_spi_flash_command(0)));
  (void)wait_response(rom::kSpiAttach, 2s);

  ProgramOutcome outcome;
  if (!read_flash_id()) {
    outcome = std::unexpected(ProgramFailure{ProgramFailure::Kind::NoFlashId, 0, "the flash id could not be read"});
  } else if (partitions != config.end() && partitions->is_array()) {
    std::uint32_t number = 0;
    for (const auto& partition : *partitions) {
      ++number;
      auto result = write_partition(partition, number, progress);
      if (!result && outcome) outcome = result;
      if (!result && result.error().kind == ProgramFailure::Kind::NoMd5Answer) break;
    }
  }
  std::fflush(stdout);
  std::this_thread::sleep_for(1s);  // fixed wait before the restart
  send(ProgrammerControl::of(ProgrammerControl::Kind::AssertRts));
  send(ProgrammerControl::of(ProgrammerControl::Kind::Restart));
  std::this_thread::sleep_for(1s);  // fixed wait after the restart
  return outcome;
}

ProgramOutcome Programmer::write_partition(const nlohmann::json& partition, std::uint32_t number,
                                           const ProgressReporter& progress) {
  const std::string name = partition.is_object() && partition.contains("name") && partition["name"].is_string()
                               ? partition["name"].get<std::string>()
                               : "<Unknown>";
  std::printf("Write partition: %s\n", name.c_str());
  const auto failed = [&](ProgramFailure::Kind kind, std::string detail) -> ProgramOutcome {
    log::warn(kModule, "Partition {}: {}", name, detail);
    return std::unexpected(ProgramFailure{kind, number, std::move(detail)});
  };
  if (!partition.is_object()) return failed(ProgramFailure::Kind::NotAPartition, "not a partition");
  const auto offset = parse_offset(partition);
  if (!offset) {
    std::printf("Error writing partition: %s\n", offset.error().detail.c_str());
    return failed(offset.error().kind, offset.error().detail);
  }
  if (!partition.contains("file") || !partition["file"].is_string()) return {};
  const std::string file = partition["file"].get<std::string>();
  std::ifstream in(file, std::ios::binary);
  if (!in) {
    std::printf("Error opening %s: %s\n", file.c_str(), "cannot be read");
    return failed(ProgramFailure::Kind::FileUnreadable, "Error opening " + file);
  }
  const Bytes data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto size = static_cast<std::uint32_t>(data.size());
  const std::uint32_t blocks = (size + kBlockSize - 1) / kBlockSize;
  std::printf("File: %u bytes, %u blocks, offset: %s\n", size, blocks, fmt::format("{:#08x}", *offset).c_str());

  // Compressed when the ROM takes the compressed commands; the MD5 covers the
  // uncompressed range either way.
  const auto packed = deflated(data);
  const std::uint32_t packed_blocks = packed ? static_cast<std::uint32_t>((packed->size() + kBlockSize - 1) / kBlockSize) : 0;
  std::printf("Erasing block...\n");
  bool compressed = false;
  if (packed) {
    // The ROM erases up front what the begin announces: whole blocks, the last one too.
    const std::uint32_t erase_size = blocks * kBlockSize;
    send(ProgrammerControl::write(rom::flash_defl_begin(erase_size, packed_blocks, kBlockSize, *offset)));
    const auto answer = wait_response(rom::kFlashDeflBegin, scaled_wait(kEraseWait, kErasePerMegabyte, erase_size));
    compressed = answer && rom::succeeded(*answer);
  }
  if (!compressed) {
    send(ProgrammerControl::write(rom::flash_begin(size, blocks, kBlockSize, *offset, 0)));
    (void)wait_response(rom::kFlashBegin, scaled_wait(kEraseWait, kErasePerMegabyte, size));
  }
  const auto inflated_sizes = compressed ? inflated_block_sizes(*packed, kBlockSize) : std::vector<std::uint32_t>{};
  const Bytes& source = compressed ? *packed : data;
  const std::uint32_t count = compressed ? packed_blocks : blocks;
  for (std::uint32_t sequence = 0; sequence < count; ++sequence) {
    const std::size_t from = std::size_t{sequence} * kBlockSize;
    const std::size_t length = std::min<std::size_t>(kBlockSize, source.size() - from);
    Bytes block(source.begin() + static_cast<std::ptrdiff_t>(from),
                source.begin() + static_cast<std::ptrdiff_t>(from + length));
    if (!compressed) block.resize(kBlockSize, 0xFF);
    std::printf("Write flash data (%zu bytes), block %u\n", block.size(), sequence);
    progress.send({{"response", "progress"}, {"progress", sequence + 1}, {"total", count},
                   {"phase", "program"}, {"partition", name}});
    const std::uint8_t code = compressed ? rom::kFlashDeflData : rom::kFlashData;
    send(ProgrammerControl::write(compressed ? rom::flash_defl_data(block, sequence)
                                              : rom::flash_write_data(block, sequence)));
    const std::uint32_t written = compressed && sequence < inflated_sizes.size() ? inflated_sizes[sequence] : kBlockSize;
    if (!wait_response(code, scaled_wait(kBlockWait, kWritePerMegabyte, written))) {
      return failed(ProgramFailure::Kind::NoBlockAnswer, fmt::format("No answer to flash data block {}", sequence));
    }
  }
  std::printf("Get MD5...\n");
  progress.send({{"response", "progress"}, {"progress", number}, {"phase", "verify"}, {"partition", name}});
  send(ProgrammerControl::write(rom::flash_get_md5(*offset, size)));
  const auto answer = wait_response(rom::kFlashMd5, scaled_wait(kMd5Wait, kMd5PerMegabyte, size));
  if (!answer || answer->size() < kHeaderSize + kDigestText) {
    std::printf("Failed to get MD5\n");
    return failed(ProgramFailure::Kind::NoMd5Answer, "Failed to get MD5");
  }
  const std::string device(answer->begin() + kHeaderSize, answer->begin() + kHeaderSize + kDigestText);
  const std::string expected = rom::md5_hex(data);
  if (device != expected) {
    std::printf("MD5 MISMATCH: device_md5=%s, expected=%s\n", device.c_str(), expected.c_str());
    return failed(ProgramFailure::Kind::Md5Mismatch, "MD5 MISMATCH: device_md5=" + device + ", expected=" + expected);
  }
  std::printf("Success: MD5 Match OK\n");
  log::info(kModule, "Partition {}: {} bytes at {:#010x} written{}, MD5 match", name, size, *offset,
            compressed ? " compressed" : "");
  return {};
}

}  // namespace bk
