// Driver downloads and opening a program for the page.
#include "process/commands/driver_commands.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <expected>
#include <span>

#include "client/webclient.h"
#include "common/base64.h"
#include "common/os_error.h"
#include "common/utf8.h"
#include "platform/atomic_write.h"
#include "platform/files.h"
#include "platform/log.h"
#include "platform/program_run.h"

namespace bk {
namespace {

constexpr std::string_view kModule = "process::commands::drivers";
constexpr std::string_view kDefaultProgramName = "bkprog.exe";
constexpr std::string_view kOpener = "xdg-open";
// The opener runs on the event-loop thread; past this it is stopped so the loop goes on.
constexpr auto kOpenerLimit = std::chrono::seconds(30);

// The client's name for a driver file, which lies directly in the data folder beside the
// agent's own files; the reason (logged) when it is not plain or names one of those.
std::expected<std::string, std::string> checked_name(const DataFolder& data, const std::string& name,
                                                     std::string_view parameter) {
  std::optional<std::string> reason;
  if (!files::is_plain_name(name)) reason = "a driver's file name is one plain name, without folders";
  else reason = data.own_file_reason(name);
  if (!reason) return name;
  log::warn(kModule, "simdriver: refused {} {}", parameter,
            json(name).dump(-1, ' ', false, json::error_handler_t::replace));
  return std::unexpected(*reason);
}

// Why writing a file failed: at creation (opened false) or while writing.
struct WriteFailure {
  bool opened = false;
  std::string error;
};

// Creates or truncates the file as a plain data file (rw-r--r--, whatever mode an
// earlier file of that name had) and writes the bytes. A symbolic link is not followed.
std::expected<void, WriteFailure> write_data_file(const std::string& path,
                                                  std::span<const std::uint8_t> bytes) {
  // O_CLOEXEC keeps the descriptor from being inherited by programs the agent starts. An earlier
  // file of that name is emptied here, before the first byte is written.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return std::unexpected(WriteFailure{false, os_error_text()});
  // The mode passed to open counts only for a new file and is reduced by the umask: with umask 077
  // the file would start as 0600. fchmod gives 0644 in both cases.
  if (::fchmod(fd, 0644) != 0) {
    // Saved first because close may overwrite errno.
    const int error = errno;
    ::close(fd);
    return std::unexpected(WriteFailure{false, os_error_text(error)});
  }
  const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  if (!files::write_all(fd, text)) {
    const int error = errno;
    ::close(fd);
    return std::unexpected(WriteFailure{true, os_error_text(error)});
  }
  // Some file systems report a failed write only at close, so an error here counts as a write
  // failure too.
  if (::close(fd) != 0) return std::unexpected(WriteFailure{true, os_error_text()});
  return {};
}

// "execute": a data address whose Base64 content is stored in the data folder. The
// file is only stored, never started: the page tells the user where it is.
void store_program(const DataFolder& data, const std::string& data_text, const std::string& name) {
  const auto bytes = decode_data_url(data_text);
  if (!bytes) {
    switch (bytes.error().kind) {
      case DataUrlError::Kind::MissingPrefix:
        log::debug(kModule, "Binary: missing prefix?");
        break;
      case DataUrlError::Kind::MissingComma:
        log::debug(kModule, "Binary: error no ',' before the data");
        break;
      case DataUrlError::Kind::BadBase64:
        log::debug(kModule, "Binary: error {}", bytes.error().detail);
        break;
    }
    return;
  }
  log::debug(kModule, "Binary: {} bytes", bytes->size());
  const std::string path = data.file(name).string();
  if (const auto written = write_data_file(path, *bytes); !written) {
    if (written.error().opened) {
      log::debug(kModule, "Binary: error writing {} - {}", path, written.error().error);
    } else {
      log::debug(kModule, "Binary: can't create {} - {}", path, written.error().error);
    }
    return;
  }
  log::debug(kModule, "Run {}", path);
}

}  // namespace

// An empty address counts as none, so download_driver only has to test whether a value is present.
std::optional<std::string> driver_base_url_from(const std::optional<json>& config) {
  if (!config || !config->is_object()) return std::nullopt;
  auto url = json_helper::get_str_opt(*config, "driver_base_url");
  if (!url || url->empty()) return std::nullopt;
  return url;
}

CommandResult DriverCommands::driver(CommandContext& context) {
  const json& params = context.params();
  const std::string key = json_helper::get_str(params, "key", "driver");
  if (json_helper::get_bool(params, "installed", false)) {
    context.reply({{"response", key}, {"installed", {"brask", "brask_mk2", "tolva"}}});
    return CommandStatus::Done;
  }
  const auto program = json_helper::get_str_opt(params, "execute");
  if (!program) {
    const auto file = json_helper::get_str_opt(params, "file");
    if (!file) return CommandStatus::MissingParameters;
    const auto name = checked_name(data_, *file, "file");
    if (!name) return CommandResult(CommandStatus::InvalidParameter, name.error());
    return download_driver(context, *name, key);
  }
  const auto name = checked_name(
      data_, json_helper::get_str(params, "filename", kDefaultProgramName), "filename");
  if (!name) return CommandResult(CommandStatus::InvalidParameter, name.error());
  store_program(data_, *program, *name);
  return CommandStatus::Done;
}

CommandResult DriverCommands::download_driver(CommandContext& context, const std::string& file,
                                             const std::string& key) {
  if (!driver_base_url_) {
    log::debug(kModule, "No driver download address configured");
    return CommandStatus::Done;
  }
  const std::string address = *driver_base_url_ + file;
  const std::string local_name = address.substr(address.rfind('/') + 1);
  if (local_name.empty()) {
    log::debug(kModule, "Cannot find file name in URL: {}", address);
    return CommandStatus::Done;
  }
  const std::string destination = data_.file(local_name).string();
  if (!is_valid_utf8(destination)) {
    log::debug(kModule, "Cannot obtain working file name for download");
    return CommandStatus::Done;
  }
  log::debug(kModule, "Download to {}", destination);
  WebClient::download(address, destination, key, context.sender(), context.events());
  return CommandStatus::Done;
}

// Only a missing "launch" is reported to the sender. A missing opener or a failed run is logged,
// and the command still ends as Done.
CommandResult DriverCommands::projection(CommandContext& context) {
  const auto launch = json_helper::get_str_opt(context.params(), "launch");
  if (!launch) return CommandStatus::MissingParameters;
  const auto opener = platform::find_on_path(kOpener);
  if (!opener) {
    log::debug(kModule, "Command which failed: {} not found on PATH", kOpener);
    return CommandStatus::Done;
  }
  const std::string path = opener->string();
  log::debug(kModule, "Open command path: {}", path);
  // The text is passed as a single argument, spaces included. The call blocks the loop until the
  // opener ends or the limit is reached.
  if (const auto ran = platform::run_and_wait(*opener, {*launch}, kOpenerLimit); ran) {
    log::debug(kModule, "Running: {} {}", path, *launch);
  } else {
    log::debug(kModule, "Failed to run {} {}: {}", path, *launch, ran.error());
  }
  return CommandStatus::Done;
}

void DriverCommands::register_into(CommandTable& table) {
  using Self = DriverCommands;
  table.add("simdriver", CommandTable::member(this, &Self::driver));
  table.add("projection", CommandTable::member(this, &Self::projection));
}

}  // namespace bk
