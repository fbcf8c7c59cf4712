/*
 * Builds the pieces of a firmware transfer: the announcement text, the framed blocks and the SHA-1
 * digest over the data. It does no sending itself; the caller cuts the file into blocks, numbers
 * them and feeds the hash.
 */
#include "vorn/firmware_frames.h"

#include <openssl/evp.h>

#include <algorithm>

#include <fmt/format.h>

namespace bk::vorn {

// Bytes past the first 1024 are dropped, so the caller must split the data. A block of 300 bytes
// (0x012C) gets the length bytes 2C 01 and makes a frame of 304 bytes.
std::vector<std::uint8_t> firmware_frame(std::uint8_t sequence, std::span<const std::uint8_t> block) {
  const auto length = static_cast<std::uint16_t>(std::min(block.size(), kFirmwareBlock));
  std::vector<std::uint8_t> frame(4 + length);
  frame[0] = kFrameStart;
  frame[1] = sequence;
  frame[2] = static_cast<std::uint8_t>(length & 0xFF);
  frame[3] = static_cast<std::uint8_t>(length >> 8);
  std::copy_n(block.begin(), length, frame.begin() + 4);
  return frame;
}

std::string firmware_announcement(std::int64_t value, std::size_t size) {
  return fmt::format("fw {} {}", value, size);
}

struct Sha1::Context {
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  ~Context() { EVP_MD_CTX_free(md); }
};

Sha1::Sha1() : context_(std::make_unique<Context>()) {
  EVP_DigestInit_ex(context_->md, EVP_sha1(), nullptr);
}

// Defined here because unique_ptr needs the complete Context to delete it.
Sha1::~Sha1() = default;

void Sha1::update(std::span<const std::uint8_t> bytes) {
  EVP_DigestUpdate(context_->md, bytes.data(), bytes.size());
}

// Ends the calculation: the context takes no more updates afterwards, so another digest needs a
// new Sha1.
Sha1Digest Sha1::finish() {
  Sha1Digest digest{};
  unsigned int length = 0;
  EVP_DigestFinal_ex(context_->md, digest.data(), &length);
  return digest;
}

Sha1Digest sha1(std::span<const std::uint8_t> bytes) {
  Sha1 digest;
  digest.update(bytes);
  return digest.finish();
}

std::string hex(std::span<const std::uint8_t> bytes) {
  std::string text;
  text.reserve(bytes.size() * 2);
  for (const auto byte : bytes) fmt::format_to(std::back_inserter(text), "{:02x}", byte);
  return text;
}

}  // namespace bk::vorn
