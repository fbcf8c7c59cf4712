// Service commands for the user interface: peer requests, translations, web requests
// and local file reads on its behalf, the support report and the client's log lines.
#include "process/commands/service_commands.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <expected>
#include <filesystem>
#include <system_error>

#include <openssl/rand.h>

#include "client/webclient.h"
#include "common/json_helper.h"
#include "common/json_parse.h"
#include "common/os_error.h"
#include "common/secrets.h"
#include "common/utf8.h"
#include "platform/files.h"
#include "platform/log.h"
#include "platform/open.h"

namespace bk {
namespace {

constexpr std::string_view kModule = "process::commands::services";
// Stands between report and log where both share one text. The multipart form does without it, as
// the log is a part of its own there.
constexpr std::string_view kLogSeparator = "\n\n--- AGENT LOG --\n";

namespace fs = std::filesystem;


// The whole file as text; the error's description when it cannot be read or is not
// UTF-8 (the user interface only handles text).
std::expected<std::string, std::string> read_text_file(const std::string& path) {
  // O_CLOEXEC keeps the descriptor from being inherited by programs the agent starts.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(os_error_text(errno));
  std::string text;
  // The file is read in pieces until read gives 0: a file of 100000 bytes can come as 65536, then
  // 34464, then 0. Smaller pieces do no harm, since only the count actually read is appended.
  std::array<char, 65536> buffer;
  for (;;) {
    const ssize_t count = ::read(fd, buffer.data(), buffer.size());
    // A read interrupted by a signal has delivered nothing, so it is simply tried again.
    if (count < 0 && errno == EINTR) continue;
    if (count < 0) {
      // Kept before the file is closed, because close may change errno.
      const int error = errno;
      ::close(fd);
      return std::unexpected(os_error_text(error));
    }
    if (count == 0) break;
    text.append(buffer.data(), static_cast<std::size_t>(count));
  }
  ::close(fd);
  // The check needs the whole text: a character of several bytes can be split between two reads.
  if (!is_valid_utf8(text)) return std::unexpected("stream did not contain valid UTF-8");
  return text;
}

// Why writing a file failed: at creation (opened false) or while writing.
struct WriteFailure {
  // When true, the file exists and may hold only a part of the text.
  bool opened = false;
  std::string error;
};

// Creates or truncates the file and writes the text.
std::expected<void, WriteFailure> write_text_file(const std::string& path, std::string_view text) {
  std::FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) return std::unexpected(WriteFailure{false, os_error_text(errno)});
  const bool written = std::fwrite(text.data(), 1, text.size(), file) == text.size();
  // Taken before fclose, which can overwrite errno. The value means something only when the write
  // fell short.
  const int write_error = errno;
  // fclose writes out what is still buffered, so a full disk may show only here. Without this test
  // such a loss would pass for success.
  const bool closed = std::fclose(file) == 0;
  if (!written) return std::unexpected(WriteFailure{true, os_error_text(write_error)});
  if (!closed) return std::unexpected(WriteFailure{true, os_error_text(errno)});
  return {};
}

// A random (version 4) UUID, lower-case and hyphenated; empty if no randomness.
std::string random_uuid() {
  std::array<unsigned char, 16> bytes{};
  // RAND_bytes gives 1 on success; with any other result the bytes must not be used.
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) return {};
  // The upper half of byte 6 holds the version: 0xab becomes 0x4b, with the lower half still
  // random.
  bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0f) | 0x40);
  // The top two bits of byte 8 hold the variant: 0xff becomes 0xbf, and the lower six bits stay
  // random.
  bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3f) | 0x80);
  std::string text;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    // Hyphens before bytes 4, 6, 8 and 10 split the 32 digits into groups of 8, 4, 4, 4 and 12, 36
    // characters in all.
    if (i == 4 || i == 6 || i == 8 || i == 10) text.push_back('-');
    text += fmt::format("{:02x}", bytes[i]);
  }
  return text;
}

// The report part of the support text: who wrote it, what they say, and the state.
std::string support_report(const json& params) {
  std::string report;
  if (auto from = json_helper::get_str_opt(params, "from")) report += "FROM: " + *from + "\n";
  if (auto message = json_helper::get_str_opt(params, "message")) report += *message + "\n\n";
  if (auto summary = json_helper::get_str_opt(params, "summary")) report += *summary + "\n\n";
  // The extra gap is added only when something stands above it, so a report with nothing but a
  // state does not begin with it.
  if (!report.empty()) report += "\n\n";
  if (const auto state = params.find("state"); state != params.end() && state->is_object()) {
    // nlohmann keeps object members sorted by name.
    for (const auto& [name, value] : state->items()) {
      // A value that is not text leaves its heading in the report with an empty line below it.
      report += "\n* " + name + " *\n" + (value.is_string() ? value.get<std::string>() : "") + "\n";
    }
  }
  return report;
}

}  // namespace

CommandResult ServiceCommands::remote(CommandContext& context) {
  const json& params = context.params();
  // The presence of the key decides, and the complete parameters are passed on, not just its
  // value. A broadcast that respond does not take goes on to the "register" test.
  if (const auto broadcast = params.find("broadcast"); broadcast != params.end()) {
    log::debug(kModule, "P2P Broadcast: {}", *broadcast);
    if (context.respond(Message::p2p(context.sender(), params))) return CommandStatus::Done;
  }
  if (const auto registration = params.find("register"); registration != params.end()) {
    log::debug(kModule, "P2P Register: {}", *registration);
    const bool handed_over = context.respond(Message::p2p(context.sender(), params));
    log::debug(kModule, "P2P Register complete");
    if (handed_over) return CommandStatus::Done;
  }
  return CommandStatus::MissingParameters;
}

CommandResult ServiceCommands::app_stop(CommandContext&) {
  log::debug(kModule, "APP STOP!");
  return std::nullopt;
}

CommandResult ServiceCommands::read_locale_data(CommandContext& context) {
  const json& params = context.params();
  if (const auto lang = json_helper::get_str_opt(params, "lang")) {
    const auto candidate = files::contained_path(data_.path(), *lang + ".json");
    if (!candidate) return CommandStatus::InvalidParameter;
    if (!is_valid_utf8(candidate->string())) return CommandStatus::Failed;
    fs::path file = *candidate;
    std::error_code ec;
    if (!fs::exists(file, ec)) {
      const auto fallback =
          files::contained_path(page_folder_ / "translations", *lang + ".json");
      if (!fallback) return CommandStatus::InvalidParameter;
      file = *fallback;
    }
    const std::string path = file.string();
    log::debug(kModule, "read_locale_data full_path={}", path);
    json messages = nullptr;
    json error = nullptr;
    if (auto text = read_text_file(path); !text) {
      error = text.error();
    } else if (auto parsed = parse_json(*text)) {
      messages = std::move(*parsed);
    }
    context.reply({{"response", "locale"}, {"messages", messages}, {"error", error}, {"path", path}});
    return CommandStatus::Done;
  }

  const auto install = json_helper::get_str_opt(params, "install");
  if (!install) return CommandStatus::MissingParameters;
  const auto target = files::contained_path(data_.path(), *install + ".json");
  if (!target) return CommandStatus::InvalidParameter;
  const std::string path = target->string();
  const auto translation = params.find("translation");
  if (!is_valid_utf8(path) || translation == params.end()) return CommandStatus::MissingParameters;
  log::debug(kModule, "Install language pack to {}", path);
  const auto written = write_text_file(
      path, translation->dump(-1, ' ', false, json::error_handler_t::replace));
  if (!written) log::debug(kModule, "Install language pack failed: {}", written.error().error);
  context.reply({{"response", "locale"}, {"install", written ? "ok" : "error"}, {"path", path}});
  return written ? CommandStatus::Done : CommandStatus::Failed;
}

// "url", "file" and "dir" are tried in this order and only the first one present is served. In
// each case "key" can replace the default response name.
CommandResult ServiceCommands::ajax_request(CommandContext& context) {
  const json& params = context.params();
  if (const auto url = json_helper::get_str_opt(params, "url")) {
    const auto content = json_helper::get_str_opt(params, "content");
    log::debug(kModule, "AJAX url={}, content={}", *url, content ? json(*content) : json());
    // No reply is sent here. The sender's id and the event channel go along with the request, and
    // Done means only that it was handed to the web client.
    WebClient::ajax(*url, json_helper::get_str(params, "method", "GET"), content, std::nullopt,
                    json_helper::get_str(params, "key", "ajax"), context.sender(), context.events());
    return CommandStatus::Done;
  }
  if (const auto file = json_helper::get_str_opt(params, "file")) {
    const auto text = read_text_file(*file);
    // One of "content" and "error" is null: the text when the read succeeded, the reason when it
    // did not.
    context.reply({{"response", json_helper::get_str(params, "key", "file")},
                   {"file", *file},
                   {"content", text ? json(*text) : json()},
                   {"error", text ? json() : json(text.error())}});
    return CommandStatus::Done;
  }
  if (const auto dir = json_helper::get_str_opt(params, "dir")) {
    json names = json::array();
    std::error_code ec;
    // The forms with an error code are used throughout, because the plain constructor and ++
    // throw. A folder that cannot be opened gives an empty list, and an error on the way ends the
    // loop with the names found so far.
    for (fs::directory_iterator it(*dir, ec), end; !ec && it != end; it.increment(ec)) {
      std::string name = it->path().filename().string();
      // A file name on disk may hold any bytes. One that is not UTF-8 is left out, as it could not
      // be written into the JSON reply.
      if (is_valid_utf8(name)) names.push_back(std::move(name));
    }
    context.reply({{"response", json_helper::get_str(params, "key", "dir")},
                   {"dir", *dir},
                   {"files", std::move(names)}});
    return CommandStatus::Done;
  }
  return CommandStatus::MissingParameters;
}

CommandResult ServiceCommands::fetch_request(CommandContext& context) {
  const json& params = context.params();
  const auto path = json_helper::get_str_opt(params, "path");
  if (!path) return CommandStatus::MissingParameters;
  const auto file = files::contained_path(data_.path() / "add", *path);
  if (!file) return CommandStatus::InvalidParameter;
  const std::string text_path = file->string();
  if (!is_valid_utf8(text_path)) {
    log::debug(kModule, "File error {}", *path);
    return CommandStatus::Failed;
  }
  log::debug(kModule, "Fetch from {}", text_path);
  const auto content = read_text_file(text_path);
  if (!content) {
    log::debug(kModule, "Error reading file {}", text_path);
    return CommandStatus::Failed;
  }
  context.reply({{"response", "fetch"}, {"content", *content}});
  return CommandStatus::Done;
}

CommandResult ServiceCommands::support_data(CommandContext& context) {
  const json& params = context.params();
  std::string report = support_report(params);
  const std::string log_path = data_.log_file();
  std::string agent_log;
  if (auto text = read_text_file(log_path)) {
    agent_log = std::move(*text);
  } else {
    report += "--- Agent log not available (" + text.error() + ") ---\n(" + log_path + ")\n";
  }

  if (const auto send = json_helper::get_str_opt(params, "send")) {
    log::debug(kModule, ">>> SEND SUPPORT TO {}", *send);
    const std::string key = json_helper::get_str(params, "response", "send_support");
    if (json_helper::get_bool(params, "multipart", false)) {
      const std::string boundary = random_uuid();
      if (boundary.empty()) {
        log::error(kModule, "No random bytes for the multipart boundary");
        return CommandStatus::Failed;
      }
      std::vector<MultiPart> parts{MultiPart::body(std::move(report)),
                                   MultiPart::file("bkagent.log", std::move(agent_log))};
      if (const auto bk5 = params.find("bk5"); bk5 != params.end() && bk5->is_object()) {
        parts.push_back(MultiPart::file(
            "config.bk5", bk5->dump(-1, ' ', false, json::error_handler_t::replace)));
      }
      WebClient::ajax(*send, "POST", WebClient::multipart(parts, boundary),
                      "multipart/form-data; boundary=" + boundary, key, context.sender(), context.events());
    } else {
      WebClient::ajax(*send, "POST", report + std::string(kLogSeparator) + agent_log, std::nullopt,
                      key, context.sender(), context.events());
    }
    return CommandStatus::Done;
  }

  const auto file = files::support_file();
  if (!file) {
    log::debug(kModule, "Cannot obtain support file name");
    return CommandStatus::Failed;
  }
  const auto written = write_text_file(*file, report + std::string(kLogSeparator) + agent_log);
  if (written) {
    log::debug(kModule, "Support data written to {}", *file);
  } else if (!written.error().opened) {
    log::debug(kModule, "Error creating support file {}: {}", *file, written.error().error);
    return CommandStatus::Failed;
  } else {
    log::debug(kModule, "Error writing support data {} - {}", *file, written.error().error);
  }
  if (json_helper::get_bool(params, "show", false)) {
    if (const auto folder = files::support_folder()) platform::open_folder(*folder);
  }
  return CommandStatus::Done;
}

CommandResult ServiceCommands::log_error(CommandContext& context) {
  const json& params = context.params();
  log::debug(kModule, "CLIENT: {}", Redacted{params});
  return std::nullopt;
}

void ServiceCommands::register_into(CommandTable& table) {
  using Self = ServiceCommands;
  table.add("remote", CommandTable::member(this, &Self::remote));
  table.add("appstop", CommandTable::member(this, &Self::app_stop));
  table.add("locale", CommandTable::member(this, &Self::read_locale_data));
  table.add("ajax", CommandTable::member(this, &Self::ajax_request));
  table.add("fetch", CommandTable::member(this, &Self::fetch_request));
  table.add("support", CommandTable::member(this, &Self::support_data));
  table.add("log", CommandTable::member(this, &Self::log_error));
}

}  // namespace bk
