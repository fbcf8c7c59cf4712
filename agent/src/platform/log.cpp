#include "platform/log.h"

#include <atomic>
#include <ctime>
#include <memory>
#include <mutex>

#include <spdlog/formatter.h>
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/spdlog.h>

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

Level from_spdlog(spdlog::level::level_enum level) {
  switch (level) {
    case spdlog::level::err:
    case spdlog::level::critical: return Level::Error;
    case spdlog::level::warn: return Level::Warn;
    case spdlog::level::info: return Level::Info;
    default: return Level::Debug;
  }
}

spdlog::level::level_enum to_spdlog(Level level) {
  switch (level) {
    case Level::Error: return spdlog::level::err;
    case Level::Warn: return spdlog::level::warn;
    case Level::Info: return spdlog::level::info;
    case Level::Debug: return spdlog::level::debug;
  }
  return spdlog::level::debug;
}

// Debug records arrive with their "{module}: " prefix already in the payload (see
// write()); this formatter adds the UTC time and the level name.
class LineFormatter final : public spdlog::formatter {
 public:
  void format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest) override {
    const std::string line =
        format_line(msg.time, from_spdlog(msg.level), {},
                    std::string_view(msg.payload.data(), msg.payload.size()));
    dest.append(line.data(), line.data() + line.size());
    dest.push_back('\n');
  }
  std::unique_ptr<spdlog::formatter> clone() const override {
    return std::make_unique<LineFormatter>();
  }
};

std::mutex logger_mutex;
std::shared_ptr<spdlog::logger> logger;  // guarded by logger_mutex
std::atomic<bool> installed{false};

}  // namespace

std::string format_line(std::chrono::system_clock::time_point when, Level level,
                        std::string_view module, std::string_view text) {
  using namespace std::chrono;
  const auto since_midnight = when.time_since_epoch() % days(1);
  const auto ms = duration_cast<milliseconds>(since_midnight).count();
  std::string line = fmt::format("{:02}:{:02}:{:02}.{:03} [{}] ", ms / 3'600'000,
                                 ms / 60'000 % 60, ms / 1000 % 60, ms % 1000, level_name(level));
  if (level == Level::Debug && !module.empty()) {
    line.append(module);
    line.append(": ");
  }
  line.append(text);
  return line;
}

std::string install_file_logger(const std::filesystem::path& path) {
  try {
    auto sink = std::make_shared<spdlog::sinks::basic_file_sink_mt>(path.string(), true);
    auto fresh = std::make_shared<spdlog::logger>("bkagent", std::move(sink));
    fresh->set_formatter(std::make_unique<LineFormatter>());
    fresh->set_level(spdlog::level::debug);
    fresh->flush_on(spdlog::level::debug);
    std::lock_guard lock(logger_mutex);
    logger = std::move(fresh);
    installed = true;
    return {};
  } catch (const std::exception& e) {
    return e.what();
  }
}

void uninstall() {
  std::lock_guard lock(logger_mutex);
  installed = false;
  if (logger) logger->flush();
  logger.reset();
}

bool enabled() { return installed.load(std::memory_order_relaxed); }

void write(Level level, std::string_view module, std::string_view text) {
  std::shared_ptr<spdlog::logger> target;
  {
    std::lock_guard lock(logger_mutex);
    target = logger;
  }
  if (!target) return;
  try {
    if (level == Level::Debug && !module.empty()) {
      target->log(to_spdlog(level), "{}: {}", module, text);
    } else {
      target->log(to_spdlog(level), "{}", text);
    }
  } catch (...) {
    // A full disk must not take the caller down with it.
  }
}

}  // namespace bk::log
