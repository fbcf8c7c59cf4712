// The agent's one log file. Lines read "{HH:MM:SS.mmm} [{LEVEL}] {message}" in UTC;
// debug lines carry "{module}: " before the message. Until a file logger is installed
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

// Creates (truncates) the log file and makes it the destination of every record.
// Returns an error text when the file cannot be created.
[[nodiscard]] std::string install_file_logger(const std::filesystem::path& path);

// Stops logging to the file (flushing it); later records are dropped.
void uninstall();

// True when a logger is installed, so callers can skip building costly records.
bool enabled();

void write(Level level, std::string_view module, std::string_view text);

// One formatted line, as written to the file (without the line break).
std::string format_line(std::chrono::system_clock::time_point when, Level level,
                        std::string_view module, std::string_view text);

template <class... Args>
void debug(std::string_view module, fmt::format_string<Args...> format, Args&&... args) {
  if (enabled()) write(Level::Debug, module, fmt::format(format, std::forward<Args>(args)...));
}
template <class... Args>
void info(std::string_view module, fmt::format_string<Args...> format, Args&&... args) {
  if (enabled()) write(Level::Info, module, fmt::format(format, std::forward<Args>(args)...));
}
template <class... Args>
void warn(std::string_view module, fmt::format_string<Args...> format, Args&&... args) {
  if (enabled()) write(Level::Warn, module, fmt::format(format, std::forward<Args>(args)...));
}
template <class... Args>
void error(std::string_view module, fmt::format_string<Args...> format, Args&&... args) {
  if (enabled()) write(Level::Error, module, fmt::format(format, std::forward<Args>(args)...));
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
