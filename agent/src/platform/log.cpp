#include "platform/log.h"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>

#include "platform/log_escape.h"

namespace bk::log {
namespace {

constexpr std::string_view level_name(Level level) {
  switch (level) {
    case Level::Error: return "ERROR";
    case Level::Warn: return "WARN";
    case Level::Info: return "INFO";
    case Level::Debug: return "DEBUG";
  }
  return "DEBUG";
}

// The open log file; closed when the last writer lets go of it.
struct LogFile {
  LogFile(int descriptor, std::filesystem::path where, std::size_t bound)
      : fd(descriptor), path(std::move(where)), size_bound(bound) {}
  ~LogFile() { ::close(fd); }
  LogFile(const LogFile&) = delete;
  LogFile& operator=(const LogFile&) = delete;
  const int fd;
  const std::filesystem::path path;
  const std::size_t size_bound;
  std::atomic<std::size_t> written{0};
};

std::mutex logger_mutex;
std::shared_ptr<LogFile> log_file;  // guarded by logger_mutex
std::atomic<bool> installed{false};

std::filesystem::path previous_file(const std::filesystem::path& path) {
  return std::filesystem::path(path.string() + ".1");
}

[[nodiscard]] int open_fresh(const std::filesystem::path& path) {
  return ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0644);
}

// The full file becomes the previous one and a fresh file takes the records. Only the
// writer that still finds the full file installed moves it; the others write on.
void rotate(const std::shared_ptr<LogFile>& full) {
  std::lock_guard lock(logger_mutex);
  if (log_file != full) return;
  const auto previous = previous_file(full->path);
  if (::rename(full->path.c_str(), previous.c_str()) != 0) return;
  const int fd = open_fresh(full->path);
  // Without a new file the records go on into the moved one rather than nowhere.
  if (fd < 0) return;
  log_file = std::make_shared<LogFile>(fd, full->path, full->size_bound);
}

using Line = fmt::memory_buffer;

void append_prefix(Line& line, std::chrono::system_clock::time_point when, Level level,
                   std::string_view module) {
  using namespace std::chrono;
  const auto since_midnight = when.time_since_epoch() % days(1);
  const auto ms = duration_cast<milliseconds>(since_midnight).count();
  fmt::format_to(std::back_inserter(line), "{:02}:{:02}:{:02}.{:03} [{}] ", ms / 3'600'000,
                 ms / 60'000 % 60, ms / 1000 % 60, ms % 1000, level_name(level));
  if (level == Level::Debug && !module.empty()) {
    line.append(module);
    line.append(std::string_view(": "));
  }
}

// A record longer than this (a multi-megabyte command, say) is cut, with a note of its
// full size: one line must stay readable and cheap to write.
constexpr std::size_t kTextLimit = 4096;

// Cuts the text after the prefix to the limit, at a UTF-8 character boundary, and
// escapes what is kept, so that a text from outside stays one line of text. Escaping
// comes after the cut: a huge text costs no more than a short one.
void finish_text(Line& line, std::size_t prefix_size) {
  const std::size_t text_size = line.size() - prefix_size;
  std::optional<std::size_t> cut_from;
  if (text_size > kTextLimit) {
    std::size_t keep = prefix_size + kTextLimit;
    // Continuation bytes are 10xxxxxx: back off to the start of the character.
    while (keep > prefix_size && (static_cast<unsigned char>(line[keep]) & 0xC0) == 0x80) --keep;
    line.resize(keep);
    cut_from = text_size;
  }
  const std::string_view text(line.data() + prefix_size, line.size() - prefix_size);
  if (!is_plain_log_text(text)) {
    Line escaped_line;
    escaped_line.append(std::string_view(line.data(), prefix_size));
    append_escaped(escaped_line, text);
    line = std::move(escaped_line);
  }
  if (cut_from) fmt::format_to(std::back_inserter(line), " ... (cut, {} bytes in all)", *cut_from);
}

// Every record is on disk (in the page cache) when the call returns, so a reader of the
// file, or a crash, never misses a line. One write(2) per line on an O_APPEND descriptor:
// lines from several threads never interleave, without a lock held across the write.
void emit(Line& line) {
  line.push_back('\n');
  std::shared_ptr<LogFile> target;
  {
    std::lock_guard lock(logger_mutex);
    target = log_file;
  }
  if (!target) return;
  const char* data = line.data();
  std::size_t left = line.size();
  while (left > 0) {
    const ssize_t written = ::write(target->fd, data, left);
    if (written < 0 && errno == EINTR) continue;
    // A full disk must not take the caller down with it: the rest of the line is dropped.
    if (written <= 0) return;
    data += written;
    left -= static_cast<std::size_t>(written);
  }
  if (target->written.fetch_add(line.size()) + line.size() >= target->size_bound) rotate(target);
}

}  // namespace

std::string format_line(std::chrono::system_clock::time_point when, Level level,
                        std::string_view module, std::string_view text) {
  Line line;
  append_prefix(line, when, level, module);
  const std::size_t prefix_size = line.size();
  line.append(text);
  finish_text(line, prefix_size);
  return fmt::to_string(line);
}

std::string install_file_logger(const std::filesystem::path& path, std::size_t size_bound) {
  std::error_code ignored;
  if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path(), ignored);
  const int fd = open_fresh(path);
  if (fd < 0) {
    return fmt::format("Failed opening file {} for writing: {}", path.string(),
                       std::strerror(errno));
  }
  // The log holds one run: an earlier run's previous file would read as this run's start.
  std::filesystem::remove(previous_file(path), ignored);
  auto fresh = std::make_shared<LogFile>(fd, path, size_bound);
  std::lock_guard lock(logger_mutex);
  log_file = std::move(fresh);
  installed = true;
  return {};
}

void uninstall() {
  std::lock_guard lock(logger_mutex);
  installed = false;
  log_file.reset();
}

bool enabled() { return installed.load(std::memory_order_relaxed); }

void write(Level level, std::string_view module, std::string_view text) {
  Line line;
  append_prefix(line, std::chrono::system_clock::now(), level, module);
  const std::size_t prefix_size = line.size();
  line.append(text);
  finish_text(line, prefix_size);
  emit(line);
}

void vwrite(Level level, std::string_view module, fmt::string_view format, fmt::format_args args) {
  Line line;
  append_prefix(line, std::chrono::system_clock::now(), level, module);
  const std::size_t prefix_size = line.size();
  try {
    fmt::vformat_to(std::back_inserter(line), format, args);
  } catch (...) {
    // A record that cannot be formatted is not worth failing the caller for.
    return;
  }
  finish_text(line, prefix_size);
  emit(line);
}

}  // namespace bk::log
