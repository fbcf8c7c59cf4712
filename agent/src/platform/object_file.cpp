#include "platform/object_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>

#include "common/json_parse.h"
#include "common/os_error.h"
#include "platform/atomic_write.h"
#include "platform/log.h"
#include "common/message.h"

namespace bk {
namespace {

constexpr std::string_view kModule = "platform::object_file";


// Appends the whole file to content; the OS error text when it cannot be opened or read.
std::expected<void, std::string> read_into(const std::filesystem::path& path,
                                           std::string& content) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(os_error_text());
  char buffer[65536];
  while (true) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got == 0) break;
    if (got < 0) {
      // A signal can interrupt the read before any byte arrives; that is no failure, so the same
      // read is tried again.
      if (errno == EINTR) continue;
      // The text is taken before close, which may overwrite errno.
      std::string error = os_error_text();
      ::close(fd);
      return std::unexpected(std::move(error));
    }
    content.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(fd);
  return {};
}

// Shifting puts the lowest byte first whatever the host's byte order: 300 (0x12C) becomes 2C 01 00
// 00.
void put_u32(std::string& out, std::uint32_t value) {
  for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<char>(value >> shift));
}

// Reads back what put_u32 wrote, starting from the highest byte. The caller must make sure of four
// bytes. The cast to an unsigned byte matters: where char is signed, B4 would widen to 0xFFFFFFB4
// and spoil the bits already gathered.
std::uint32_t get_u32(std::string_view bytes) {
  std::uint32_t value = 0;
  for (int i = 3; i >= 0; --i) value = (value << 8) | static_cast<std::uint8_t>(bytes[i]);
  return value;
}

bool starts_with_signature(std::string_view bytes) {
  return bytes.size() >= 4 && get_u32(bytes) == ObjectFile::kRecordSignature;
}

// The records of a log, in file order, up to the first broken one.
nlohmann::json read_records(std::string_view content) {
  auto records = nlohmann::json::array();
  std::size_t offset = 0;
  std::string_view reason;
  for (std::size_t count = 0;; ++count) {
    log::debug(kModule, "read_log_record #{} at offset {:x}", count, offset);
    const std::string_view rest = content.substr(offset);
    // The size test comes first so that the length field below is in bounds. An empty rest, which
    // is the normal end of the log, leaves through here as well.
    if (rest.size() < ObjectFile::kRecordHeaderSize || !starts_with_signature(rest)) {
      log::warn(kModule, "log header signature mismatch");
      reason = rest.empty() ? "end of log" : "header signature mismatch";
      break;
    }
    const std::size_t length = get_u32(rest.substr(4));
    // The header size is subtracted from rest, which holds at least 16 bytes here, so nothing can
    // wrap. With 40 bytes left and a length of 30, only 24 can be body and the record counts as
    // cut short.
    if (rest.size() - ObjectFile::kRecordHeaderSize < length) {
      reason = "record cut short";
      break;
    }
    const std::string_view body = rest.substr(ObjectFile::kRecordHeaderSize, length);
    log::debug(kModule, "Read log record of {} bytes ({})", length, length);
    auto value = parse_json(body);
    // A body that does not parse ends the walk, even though its length would allow a step to the
    // next record.
    if (!value) {
      log::warn(kModule, "Error: {} in JSON {}", value.error(), body);
      reason = "invalid JSON";
      break;
    }
    records.push_back(std::move(*value));
    // A 20-byte body at offset 0 puts the next header at 36.
    offset += ObjectFile::kRecordHeaderSize + length;
  }
  log::debug(kModule, "read_log_record returned {}", reason);
  return records;
}

}  // namespace

std::expected<void, std::string> ObjectFile::write(const nlohmann::json& value) const {
  return files::write_file_atomically(path_, Message::to_string(value));
}

// Header and body are joined in one buffer before the file is opened, so a value that is too large
// leaves the file untouched.
std::expected<std::uint64_t, std::string> ObjectFile::append(const nlohmann::json& value) const {
  const std::string body = Message::to_string(value);
  // The length field has 32 bits. A longer body would be stored with a shortened length, and
  // readers would look for the next header in the middle of it.
  if (body.size() > std::numeric_limits<std::uint32_t>::max()) {
    return std::unexpected("record too large");
  }
  std::string record;
  record.reserve(kRecordHeaderSize + body.size());
  put_u32(record, kRecordSignature);
  put_u32(record, static_cast<std::uint32_t>(body.size()));
  // These two words fill the header up to kRecordHeaderSize; read_records steps over them without
  // looking.
  put_u32(record, 0);
  put_u32(record, 0);
  record += body;

  // The parent folder must exist, since O_CREAT below makes only the file. When both opens fail,
  // the caller sees the error of the second.
  int fd = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  if (fd < 0) {
    log::debug(kModule, "Create new object file...");
    fd = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) return std::unexpected(os_error_text());
  }
  struct stat status {};
  if (::fstat(fd, &status) != 0) {
    std::string error = os_error_text();
    ::close(fd);
    return std::unexpected(std::move(error));
  }
  // With O_APPEND the record lands at the end of the file, so the length before the write is where
  // it starts. This offset is also the point the file is cut back to on failure, so two appends to
  // one file must not overlap.
  const auto offset = static_cast<std::uint64_t>(status.st_size);
  if (!files::write_all(fd, record)) {
    // Saved now because ftruncate and close may change errno.
    std::string error = os_error_text();
    // A partial record would hide every later one from readers: take it back.
    if (::ftruncate(fd, static_cast<off_t>(offset)) != 0) {
      log::warn(kModule, "Cannot drop partial record in {}: {}", path_.string(), os_error_text());
    }
    ::close(fd);
    return std::unexpected(std::move(error));
  }
  // Some file systems report a failed write only on close, so success is known only after it.
  if (::close(fd) != 0) return std::unexpected(os_error_text());
  return offset;
}

std::expected<nlohmann::json, std::string> ObjectFile::read_json() const {
  log::debug(kModule, "read_json: {}", path_.string());
  std::string content;
  if (auto read = read_into(path_, content); !read) return std::unexpected(read.error());
  // B4 is a continuation byte in UTF-8 and cannot begin JSON text, so a document is never taken
  // for a log.
  if (starts_with_signature(content)) return read_records(content);
  auto value = parse_json(content);
  // A stored null and text that does not parse give the same result here; only a failed read is an
  // error.
  return value ? std::move(*value) : nlohmann::json(nullptr);
}

// A file that does not exist is an error too, as unlink reports it.
std::expected<void, std::string> ObjectFile::remove() const {
  if (::unlink(path_.c_str()) != 0) return std::unexpected(os_error_text());
  return {};
}

std::expected<std::vector<std::uint8_t>, std::string> ObjectFile::read_bytes(
    std::string_view prefix) const {
  // read_into appends, so starting with the prefix joins both in one buffer: prefix "AB" and
  // content "cd" give "ABcd".
  std::string content(prefix);
  if (auto read = read_into(path_, content); !read) return std::unexpected(read.error());
  return std::vector<std::uint8_t>(content.begin(), content.end());
}

}  // namespace bk
