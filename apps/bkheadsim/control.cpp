#include "control.h"

#include <cctype>
#include <charconv>

#include "rom_flash.h"

namespace bk::headsim {

namespace {

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool is_space(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

std::string_view trim(std::string_view text) {
  while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
  return text;
}

// Splits off the first word of text.
std::string_view next_word(std::string_view& text) {
  text = trim(text);
  std::size_t end = 0;
  while (end < text.size() && !is_space(text[end])) ++end;
  const std::string_view word = text.substr(0, end);
  text = trim(text.substr(end));
  return word;
}

// A command code: one hex byte, with or without 0x, one digit allowed.
std::optional<std::uint8_t> parse_code(std::string_view text) {
  if (text.starts_with("0x") || text.starts_with("0X")) text.remove_prefix(2);
  const auto code = parse_hex(text.size() == 1 ? "0" + std::string(text) : text);
  if (!code || code->size() != 1) return std::nullopt;
  return code->front();
}

// A decimal or 0x-hex number within [low, high].
std::optional<long> parse_number(std::string_view text, long low, long high) {
  const bool negative = text.starts_with('-');
  if (negative) text.remove_prefix(1);
  int base = 10;
  if (text.starts_with("0x") || text.starts_with("0X")) {
    text.remove_prefix(2);
    base = 16;
  }
  if (text.starts_with('-')) return std::nullopt;  // from_chars would take a second sign
  long value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  if (text.empty() || error != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  if (negative) value = -value;
  if (value < low || value > high) return std::nullopt;
  return value;
}

// The frames a head sends by itself; none when verb names none of them.
std::optional<std::expected<ControlCommand, std::string>> parse_event(std::string_view verb,
                                                                       std::string_view rest) {
  using Kind = HeadEvent::Kind;
  using Result = std::expected<ControlCommand, std::string>;
  const auto plain = [&](Kind kind, std::uint8_t value = 0) -> Result {
    return EventCommand{HeadEvent{kind, value, std::nullopt, {}}};
  };
  if (verb == "shot") {
    const auto imager = parse_number(next_word(rest), 1, 2);
    const std::string_view frame_text = next_word(rest);
    const auto frame = parse_number(frame_text, 0, 0xFFFF);
    if (!imager || (!frame_text.empty() && !frame) || !rest.empty()) {
      return std::unexpected("shot wants an imager (1 or 2) and an optional frame number (0-65535)");
    }
    HeadEvent event{Kind::Shot, static_cast<std::uint8_t>(*imager), std::nullopt, {}};
    if (frame) event.frame = static_cast<std::uint16_t>(*frame);
    return Result(EventCommand{event});
  }
  if (verb == "buttons") {
    const auto state = parse_number(next_word(rest), 0, 15);
    if (!state || !rest.empty()) return std::unexpected("buttons wants a state of 0 to 15");
    return plain(Kind::Buttons, static_cast<std::uint8_t>(*state));
  }
  if (verb == "power") {
    if (rest == "on") return plain(Kind::Power, 1);
    if (rest == "off") return plain(Kind::Power, 0);
    return std::unexpected("power wants on or off");
  }
  if (verb == "empty") {
    const auto mask = parse_number(next_word(rest), 1, 3);
    const std::string_view count_text = next_word(rest);
    const auto count = parse_number(count_text, 1, 9);
    if (!mask || (!count_text.empty() && !count) || !rest.empty()) {
      return std::unexpected("empty wants a slot mask of 1 to 3 and an optional count of 1 to 9");
    }
    HeadEvent event{Kind::Empty, static_cast<std::uint8_t>(*mask), std::nullopt, {}};
    if (count) event.count = static_cast<std::uint8_t>(*count);
    return Result(EventCommand{event});
  }
  if (verb == "motion") {
    HeadEvent event{Kind::Motion, 0, std::nullopt, kMotionSample};
    if (!rest.empty()) {
      for (auto& value : event.motion) {
        const auto number = parse_number(next_word(rest), -32768, 32767);
        if (!number) return std::unexpected("motion wants none or six signed 16-bit values");
        value = static_cast<std::int16_t>(*number);
      }
      if (!rest.empty()) return std::unexpected("motion wants none or six signed 16-bit values");
    }
    return Result(EventCommand{event});
  }
  if (verb == "acoustic" && rest.empty()) return plain(Kind::Acoustic);
  if (verb == "status" && rest.empty()) return plain(Kind::Status);
  return std::nullopt;
}

// The commands for trying a programmer: page faults, the bootloader and memory dumps;
// none when verb names none of them.
std::optional<std::expected<ControlCommand, std::string>> parse_maintenance(std::string_view verb,
                                                                             std::string_view rest) {
  using Result = std::expected<ControlCommand, std::string>;
  if (verb == "fail-page" || verb == "mute-page" || verb == "corrupt-page") {
    const auto code = parse_code(next_word(rest));
    const auto address = parse_number(next_word(rest), 0, 0xFFFF);
    if (verb != "corrupt-page") {
      if (!code || !PageFaults::can_refuse_writes(*code) || !address || !rest.empty()) {
        return std::unexpected(std::string(verb) + " wants a code (8F, 80 or 8E) and an address (0-65535)");
      }
      const auto page = static_cast<std::uint16_t>(*address);
      if (verb == "mute-page") return Result(MutePageCommand{*code, page});
      return Result(FailPageCommand{*code, page});
    }
    if (!code || !address || !rest.empty()) {
      return std::unexpected("corrupt-page wants a command code of one hex byte and an address (0-65535)");
    }
    return Result(CorruptPageCommand{*code, static_cast<std::uint16_t>(*address)});
  }
  if (verb == "faults") {
    if (rest == "clear") return Result(ClearFaultsCommand{});
    return std::unexpected("faults wants clear");
  }
  if (verb == "bootloader") {
    if (rest == "on") return Result(BootloaderCommand{true});
    if (rest == "off") return Result(BootloaderCommand{false});
    return std::unexpected("bootloader wants on or off");
  }
  if (verb == "dump") {
    const auto memory = parse_memory(next_word(rest));
    const auto address = parse_number(next_word(rest), 0, 0xFFFF);
    const auto count = parse_number(next_word(rest), 1, static_cast<long>(kMaxDumpCount));
    if (!memory || !address || !count || !rest.empty()) {
      std::string names;
      for (const auto& name : memory_names()) names += (names.empty() ? "" : ", ") + name;
      return std::unexpected("dump wants a memory (" + names + "), an address (0-65535) and a count (1-" +
                             std::to_string(kMaxDumpCount) + ")");
    }
    return Result(DumpCommand{*memory, static_cast<std::uint16_t>(*address), static_cast<std::size_t>(*count)});
  }
  return std::nullopt;
}

// "on" or "off"; none for anything else.
std::optional<bool> parse_switch(std::string_view text) {
  if (text == "on") return true;
  if (text == "off") return false;
  return std::nullopt;
}

// The ROM bootloader's switch, faults and questions, after the word "rom".
std::expected<ControlCommand, std::string> parse_rom(std::string_view rest) {
  using Result = std::expected<ControlCommand, std::string>;
  const std::string_view what = next_word(rest);
  if (what == "on" || what == "off") {
    if (!rest.empty()) return std::unexpected("rom wants on or off");
    return Result(RomModeCommand{what == "on"});
  }
  if (what == "silent" || what == "compressed") {
    const auto on = parse_switch(rest);
    if (!on) return std::unexpected("rom " + std::string(what) + " wants on or off");
    if (what == "silent") return Result(RomSilentCommand{*on});
    return Result(RomCompressedCommand{*on});
  }
  if (what == "corrupt-block") {
    const auto sequence = parse_number(next_word(rest), 0, 0xFFFFFFFF);
    if (!sequence || !rest.empty()) return std::unexpected("rom corrupt-block wants a block sequence number");
    return Result(RomCorruptBlockCommand{static_cast<std::uint32_t>(*sequence)});
  }
  if (what == "drop") {
    const auto code = parse_code(next_word(rest));
    if (!code || !rest.empty()) return std::unexpected("rom drop wants a command code of one hex byte");
    return Result(RomDropCommand{*code});
  }
  if (what == "erase-time") {
    const auto time = parse_number(next_word(rest), 0, 600000);
    if (!time || !rest.empty()) return std::unexpected("rom erase-time wants milliseconds (0-600000)");
    return Result(RomEraseTimeCommand{std::chrono::milliseconds(*time)});
  }
  if (what == "md5") {
    constexpr long kFlashSize = static_cast<long>(RomFlash::kSize);
    const auto address = parse_number(next_word(rest), 0, kFlashSize);
    const auto size = parse_number(next_word(rest), 0, kFlashSize);
    if (!address || !size || !rest.empty() || *address + *size > kFlashSize) {
      return std::unexpected("rom md5 wants an address and a size within the 4 MiB flash");
    }
    return Result(RomMd5Command{static_cast<std::uint32_t>(*address), static_cast<std::uint32_t>(*size)});
  }
  if (what == "state" && rest.empty()) return Result(RomStateCommand{});
  return std::unexpected("rom wants on, off, corrupt-block, drop, silent, compressed, erase-time, md5 or state");
}

}  // namespace

std::optional<Bytes> parse_hex(std::string_view text) {
  Bytes bytes;
  for (std::string_view word; !(word = next_word(text)).empty();) {
    if (word.size() % 2 != 0) return std::nullopt;
    for (std::size_t i = 0; i < word.size(); i += 2) {
      const int high = hex_digit(word[i]);
      const int low = hex_digit(word[i + 1]);
      if (high < 0 || low < 0) return std::nullopt;
      bytes.push_back(static_cast<std::uint8_t>(high * 16 + low));
    }
  }
  if (bytes.empty()) return std::nullopt;
  return bytes;
}

std::expected<ControlCommand, std::string> parse_control_line(std::string_view line) {
  std::string_view rest = line;
  const std::string_view verb = next_word(rest);
  if (verb == "send") {
    auto bytes = parse_hex(rest);
    if (!bytes) return std::unexpected("send wants hex bytes");
    return SendCommand{std::move(*bytes)};
  }
  if (verb == "error" && rest.empty()) return SendCommand{Bytes{2, head_code::kError}};
  if (verb == "reply") {
    const auto code = parse_code(next_word(rest));
    if (!code) return std::unexpected("reply wants a command code of one hex byte");
    if (rest == "default") return DefaultReplyCommand{*code};
    if (rest == "none") return ReplyCommand{*code, std::nullopt};
    auto bytes = parse_hex(rest);
    if (!bytes) return std::unexpected("reply wants hex bytes, none or default after the code");
    return ReplyCommand{*code, std::move(*bytes)};
  }
  if (verb == "fail") {
    const auto code = parse_code(next_word(rest));
    if (!code || !rest.empty()) return std::unexpected("fail wants a command code of one hex byte");
    return FailCommand{*code};
  }
  if (auto event = parse_event(verb, rest)) return std::move(*event);
  if (auto maintenance = parse_maintenance(verb, rest)) return std::move(*maintenance);
  if (verb == "rom") return parse_rom(rest);
  if (verb == "vanish" && rest.empty()) return VanishCommand{};
  if (verb == "quit" && rest.empty()) return QuitCommand{};
  return std::unexpected("unknown command: " + std::string(trim(line)));
}

std::optional<std::string> LineBuffer::next_line() {
  const std::size_t end = text_.find('\n');
  if (end == std::string::npos) return std::nullopt;
  std::string line = text_.substr(0, end);
  text_.erase(0, end + 1);
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

}  // namespace bk::headsim
