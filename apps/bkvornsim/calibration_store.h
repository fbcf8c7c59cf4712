// The calibration a Vorn keeps: raw escaped text (the inner text of a JSON string, its
// backslash escapes included), read back in numbered chunks and replaced by an upload
// of numbered chunks that an empty chunk ends.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

namespace bk::vornsim {

// Characters per chunk read back; a chunk may run longer to keep an escape whole.
inline constexpr std::size_t kCalibrationChunkLength = 100;
// Bounds on an upload, so that a runaway sender cannot fill the memory.
inline constexpr std::uint32_t kMaxUploadChunks = 4096;
inline constexpr std::size_t kMaxUploadLength = 1024 * 1024;

// The escaped inner text of the JSON string that holds text (no surrounding quotes).
// Bytes that are not UTF-8 become U+FFFD.
std::string escaped_json_text(std::string_view text);

// The calibration a device holds when it is given none.
std::string sample_calibration();

class CalibrationStore {
 public:
  explicit CalibrationStore(std::string text) : text_(std::move(text)) {}

  const std::string& text() const { return text_; }

  // Chunk n (from 1) of the stored text; empty past its end. A chunk never ends inside
  // an escape, a run of backslashes or a UTF-8 sequence, so that pasted between quotes
  // it is a JSON string of its own.
  std::string chunk(std::uint32_t n) const;

  enum class Stored { Ok, TooLarge };
  // Keeps chunk n of an upload; a later chunk with the same number replaces it.
  [[nodiscard]] Stored store_chunk(std::uint32_t n, std::string_view text);
  // Ends the upload with the empty chunk n: the stored text becomes chunks 1 to n - 1
  // in order (a missing one adds nothing). Returns the new length.
  std::size_t finish_upload(std::uint32_t n);

  void erase() { text_.clear(); }

 private:
  std::string text_;
  std::map<std::uint32_t, std::string> upload_;
  std::size_t upload_length_ = 0;
};

}  // namespace bk::vornsim
