/*
 * Writes a link's frames as text lines to a file of its own. create() opens the file and writes
 * the header, line() adds frames to the stdio buffer, and flush() pushes them out when the worker
 * is about to wait. The destructor writes what is left and deletes a file that holds only its
 * header. There is no lock, so one thread at a time may use a trace.
 */
#include "simulator/head_trace.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>

#include <fmt/format.h>

#include "platform/log.h"

namespace bk {
namespace {

constexpr std::string_view kModule = "simulator::trace";
// Enough for a few hundred frames between two waits of the link's worker.
constexpr std::size_t kBufferSize = 64 * 1024;

// "/dev/pts/5" -> "dev_pts_5": the port as a file-name part.
std::string file_name_part(const std::string& name) {
  std::string part;
  for (const char c : name) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       c == '.' || c == '-';
    if (plain) {
      part.push_back(c);
    } else if (!part.empty() && part.back() != '_') {
      // A run of other characters gives one underscore and a leading one gives none, so "a//b"
      // becomes "a_b". A name with no plain character ends up as "link".
      part.push_back('_');
    }
  }
  while (!part.empty() && part.back() == '_') part.pop_back();
  return part.empty() ? std::string("link") : part;
}

std::string utc_now(const char* format) {
  const std::time_t now = std::time(nullptr);
  std::tm utc{};
  ::gmtime_r(&now, &utc);
  char text[32];
  // strftime returns 0 when the text does not fit, which gives an empty string here. The longer
  // format used below needs 20 characters and the terminator.
  return std::strftime(text, sizeof text, format, &utc) ? std::string(text) : std::string();
}

}  // namespace

std::string head_trace_line(std::chrono::microseconds at, std::string_view direction,
                            const Bytes& frame) {
  return fmt::format("{} {} {}", at.count(), direction, hex_bytes(frame));
}

std::expected<std::unique_ptr<HeadTrace>, std::string> HeadTrace::create(
    const std::filesystem::path& folder, const std::string& link_name) {
  std::error_code error;
  std::filesystem::create_directories(folder, error);
  if (error) return std::unexpected(folder.string() + ": " + error.message());
  // Links opened in the same second (a search probing several ports) get their own file.
  static std::atomic<unsigned> sequence{0};
  const auto path = folder / fmt::format("{}-{}-{}.trace", utc_now("%Y%m%dT%H%M%SZ"), ++sequence,
                                         file_name_part(link_name));
  // The x makes the open fail when the file exists, so an earlier trace is never overwritten.
  std::FILE* file = std::fopen(path.c_str(), "wx");
  if (file == nullptr) return std::unexpected(path.string() + ": " + std::strerror(errno));
  // Must come before the first write to the stream. A full buffer is written out by stdio itself,
  // without waiting for flush().
  std::setvbuf(file, nullptr, _IOFBF, kBufferSize);
  std::fprintf(file, "# bkagent head trace: microseconds, tx (to the head) or rx (from it), frame\n");
  std::fprintf(file, "# link %s\n# opened %s\n", link_name.c_str(),
               utc_now("%Y-%m-%dT%H:%M:%SZ").c_str());
  // The constructor is private, so std::make_unique cannot reach it.
  return std::unique_ptr<HeadTrace>(new HeadTrace(file, path));
}

HeadTrace::HeadTrace(std::FILE* file, std::filesystem::path path)
    : file_(file), path_(std::move(path)) {}

HeadTrace::~HeadTrace() {
  if (std::fclose(file_) != 0) log::warn(kModule, "Head trace {}: {}", path_.string(), std::strerror(errno));
  // A port that never carried a frame leaves no file behind.
  if (!any_frame_) {
    std::error_code ignored;
    std::filesystem::remove(path_, ignored);
  }
}

void HeadTrace::line(std::string_view direction, const Bytes& frame) {
  // Steady clock: setting the system time does not disturb the intervals between lines.
  const auto at = std::chrono::duration_cast<std::chrono::microseconds>(
      std::chrono::steady_clock::now() - start_);
  line_ = head_trace_line(at, direction, frame);
  line_.push_back('\n');
  std::fwrite(line_.data(), 1, line_.size(), file_);
  pending_ = true;
  any_frame_ = true;
}

void HeadTrace::flush() {
  if (!pending_) return;
  // Cleared before the attempt, so a failed flush is tried again only after another frame. The
  // header does not set it and waits for the first frame.
  pending_ = false;
  if (std::fflush(file_) != 0 && !write_failed_) {
    write_failed_ = true;
    log::warn(kModule, "Head trace {}: {}", path_.string(), std::strerror(errno));
  }
}

}  // namespace bk
