// Firmware and flash data as Intel HEX text from a client, checked whole and cut into
// page frames for the three page flows: the head's bootloader (whose page size and
// address range come from the head's own information reply), the flash data area and
// an imager's firmware.
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "common/head_codes.h"
#include "fuzz_support.h"
#include "simulator/firmware_pages.h"

namespace {

std::uint32_t hex(const std::string& line, std::size_t at, std::size_t digits) {
  return static_cast<std::uint32_t>(std::stoul(line.substr(at, digits), nullptr, 16));
}

// The pages must carry every data byte of the records that falls into a page below
// end, the last record writing a byte winning, and nothing else.
void check_pages(const std::vector<std::string>& lines, const std::vector<bk::Bytes>& pages,
                 std::uint8_t code, std::uint32_t end, std::uint32_t page_size) {
  std::map<std::uint32_t, std::uint8_t> memory;
  for (const auto& line : lines) {
    if (!line.starts_with(':')) continue;
    const std::uint32_t count = hex(line, 1, 2);
    const std::uint32_t address = hex(line, 3, 4);
    for (std::uint32_t i = 0; i < count; ++i) {
      memory[address + i] = static_cast<std::uint8_t>(hex(line, 9 + 2 * i, 2));
    }
  }
  std::size_t covered = 0;
  for (const auto& page : pages) {
    FUZZ_CHECK(page.size() == page_size + 4 && page[1] == code);
    const std::uint32_t start = bk::page_address(page);
    FUZZ_CHECK(start % page_size == 0 && start < end);
    bool touched = false;
    for (std::uint32_t offset = 0; offset < page_size; ++offset) {
      const auto at = memory.find(start + offset);
      FUZZ_CHECK(page[4 + offset] == (at == memory.end() ? 0 : at->second));
      if (at != memory.end()) {
        touched = true;
        ++covered;
      }
    }
    FUZZ_CHECK(touched);
  }
  const std::uint32_t last_page_end = (end + page_size - 1) / page_size * page_size;
  std::size_t expected = 0;
  for (const auto& [address, byte] : memory) expected += address < last_page_end ? 1 : 0;
  FUZZ_CHECK(covered == expected);
}

void flow(const std::vector<std::string>& lines, std::uint8_t code, std::uint32_t end,
          std::uint32_t page_size) {
  const auto pages = bk::build_page_vector(lines, code, end, page_size);
  if (page_size == 0) {
    FUZZ_CHECK(pages.empty());
    return;
  }
  check_pages(lines, pages, code, end, page_size);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  bk::fuzz::setup();
  bk::fuzz::Input input(data, size);
  // The head's answer to the bootloader information request, [08 F0 …].
  const auto info_bytes = input.take(8);
  const bk::SimulatorData info_reply(info_bytes.begin(), info_bytes.end());
  const auto lines = bk::checked_hex_lines(input.rest_text());
  if (!lines) return 0;

  const auto info = bk::decode_bootloader_info(info_reply);
  flow(*lines, bk::head_code::kBootloaderStatus, info.end_address, info.page_size);
  flow(*lines, bk::head_code::kFlash, 0xFFFF, 128);
  flow(*lines, bk::head_code::kImagerFlash, 2048, 16);
  return 0;
}
