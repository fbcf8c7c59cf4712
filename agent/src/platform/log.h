// The agent's one log file. Lines read "{HH:MM:SS.mmm} [{LEVEL}] {message}" in UTC;
// debug lines carry "{module}: " before the message. Control characters and invalid
// UTF-8 in a message are escaped here, for every record: one record, one line of text. Until a file logger is installed
// every record is dropped, so logging is always safe to call.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace bk::log {

enum class Level { Error, Warn, Info, Debug };

// A file that reaches this size becomes "{name}.1" (replacing the one before) and a new
// file starts: at most twice this on disk, and the newest records are always kept.
inline constexpr std::size_t kLogSizeBound = 8u << 20;

// Creates (truncates) the log file and makes it the destination of every record; an
// earlier run's "{name}.1" is removed. Returns an error text when the file cannot be
// created.
[[nodiscard]] std::string install_file_logger(const std::filesystem::path& path,
                                              std::size_t size_bound = kLogSizeBound);

// Stops logging to the file and closes it; later records are dropped.
void uninstall();

// True when a logger is installed, so callers can skip building costly records.
bool enabled();

void write(Level level, std::string_view module, std::string_view text);

// Formats the record straight into the line that goes to the file: no string per record.
void vwrite(Level level, std::string_view module, fmt::string_view format, fmt::format_args args);

// One formatted line, as written to the file (without the line break). Texts are cut
// at 4096 bytes and escaped as log_escape.h says.
std::string format_line(std::chrono::system_clock::time_point when, Level level,
                        std::string_view module, std::string_view text);

template <class... Args>
void debug(std::string_view module, fmt::format_string<Args...> format, Args&&... args) {
  if (enabled()) vwrite(Level::Debug, module, format, fmt::make_format_args(args...));
}
template <class... Args>
void info(std::string_view module, fmt::format_string<Args...> format, Args&&... args) {
  if (enabled()) vwrite(Level::Info, module, format, fmt::make_format_args(args...));
}
template <class... Args>
void warn(std::string_view module, fmt::format_string<Args...> format, Args&&... args) {
  if (enabled()) vwrite(Level::Warn, module, format, fmt::make_format_args(args...));
}
template <class... Args>
void error(std::string_view module, fmt::format_string<Args...> format, Args&&... args) {
  if (enabled()) vwrite(Level::Error, module, format, fmt::make_format_args(args...));
}

}  // namespace bk::log

// JSON values in log lines are written compactly; invalid UTF-8 is replaced, never fatal.
template <>
struct fmt::formatter<nlohmann::json> : fmt::formatter<std::string_view> {
  template <class Context>
  auto format(const nlohmann::json& value, Context& ctx) const {
    return fmt::formatter<std::string_view>::format(
        value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace), ctx);
  }
};
