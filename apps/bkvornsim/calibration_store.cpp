/*
 * Keeps calibration text in its escaped form, hands it out in numbered chunks and takes a
 * replacement the same way. Chunk lengths vary, so reading chunk n walks the boundaries from the
 * start of the text. Uploaded pieces gather in upload_ by number, and the stored text stays as it
 * was until finish_upload joins them.
 */
#include "calibration_store.h"

#include <algorithm>

#include <nlohmann/json.hpp>

namespace bk::vornsim {

namespace {

bool is_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// The length of the piece of text at `at` that must not be cut: an escape ("\n",
// "\u00e9") or one UTF-8 character.
std::size_t unit_length(std::string_view text, std::size_t at) {
  std::size_t length = 1;
  if (text[at] == '\\') {
    length = at + 1 < text.size() && text[at + 1] == 'u' ? 6 : 2;
  } else {
    while (at + length < text.size() && length < 4 && is_continuation(text[at + length])) ++length;
  }
  return std::min(length, text.size() - at);
}

std::size_t chunk_end(std::string_view text, std::size_t start) {
  std::size_t at = start;
  while (at < text.size() && at - start < kCalibrationChunkLength) at += unit_length(text, at);
  while (at < text.size() && text[at - 1] == '\\' && text[at] == '\\') at += unit_length(text, at);
  return at;
}

}  // namespace

std::string escaped_json_text(std::string_view text) {
  const std::string quoted =
      nlohmann::json(std::string(text)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  return quoted.substr(1, quoted.size() - 2);
}

std::string sample_calibration() {
  return escaped_json_text(R"({"version":2,"points":[[0.1,0.2],[0.9,0.8]],"name":"wall A"})");
}

std::string CalibrationStore::chunk(std::uint32_t n) const {
  std::size_t start = 0;
  for (std::uint32_t i = 1; i < n && start < text_.size(); ++i) start = chunk_end(text_, start);
  if (start >= text_.size()) return {};
  return text_.substr(start, chunk_end(text_, start) - start);
}

CalibrationStore::Stored CalibrationStore::store_chunk(std::uint32_t n, std::string_view text) {
  if (n > kMaxUploadChunks) return Stored::TooLarge;
  const auto existing = upload_.find(n);
  const std::size_t replaced = existing == upload_.end() ? 0 : existing->second.size();
  // The piece being replaced is taken off first, so resending a chunk of equal size fits even when
  // the upload is at its limit.
  if (upload_length_ - replaced + text.size() > kMaxUploadLength) return Stored::TooLarge;
  upload_length_ = upload_length_ - replaced + text.size();
  upload_[n] = std::string(text);
  return Stored::Ok;
}

std::size_t CalibrationStore::finish_upload(std::uint32_t n) {
  std::string text;
  for (const auto& [number, piece] : upload_) {
    // The map is ordered by number, so the first piece at n or beyond ends the join; clear then
    // discards it.
    if (number >= n) break;
    text += piece;
  }
  text_ = std::move(text);
  upload_.clear();
  upload_length_ = 0;
  return text_.size();
}

}  // namespace bk::vornsim
