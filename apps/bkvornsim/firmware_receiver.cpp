/*
 * Takes a firmware transfer of known size, framed payloads followed by a SHA-1 digest, and records
 * what arrived. Bytes may come in pieces of any length: take fills pending_ up to what wanted()
 * names, and complete_pending then handles the whole frame or digest. Good frames extend the
 * running hash until size_ bytes are in, when the state moves from Frames to Digest and the
 * comparison ends in Verified or Mismatch. A bad header ends in Abandoned, by way of Skipping when
 * a payload has to be passed over first.
 */
#include "firmware_receiver.h"

#include <algorithm>
#include <cstring>

namespace bk::vornsim {

namespace {

std::uint8_t byte_at(const std::string& bytes, std::size_t at) { return static_cast<std::uint8_t>(bytes[at]); }

// Little-endian: header bytes 2 and 3 of 0x34 and 0x02 give 0x0234, a payload of 564 bytes.
std::size_t frame_payload_length(const std::string& header) {
  return byte_at(header, 2) | static_cast<std::size_t>(byte_at(header, 3)) << 8;
}

}  // namespace

std::string hex_text(const unsigned char* bytes, std::size_t size) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  for (std::size_t i = 0; i < size; ++i) {
    text += kDigits[bytes[i] >> 4];
    text += kDigits[bytes[i] & 0x0F];
  }
  return text;
}

FirmwareReceiver::FirmwareReceiver(std::uint64_t size)
    : size_(size), state_(size == 0 ? State::Digest : State::Frames), sha1_(EVP_MD_CTX_new()) {
  EVP_DigestInit_ex(sha1_.get(), EVP_sha1(), nullptr);
}

// The target grows once the header is in, since the header holds the payload's length; pending_
// counts both.
std::size_t FirmwareReceiver::wanted() const {
  if (state_ == State::Digest) return kDigestLength;
  if (pending_.size() < kFrameHeaderLength) return kFrameHeaderLength;
  return kFrameHeaderLength + frame_payload_length(pending_);
}

// Returns how many bytes were used; the rest, past the end of the transfer or past frame_limit
// accepted frames, is left to the caller.
std::size_t FirmwareReceiver::take(std::string_view bytes, std::vector<int>& acks, std::uint64_t frame_limit) {
  std::size_t used = 0;
  while (!finished() && frames_ < frame_limit && used < bytes.size()) {
    if (state_ == State::Skipping) {
      const std::size_t count = std::min(skip_, bytes.size() - used);
      used += count;
      skip_ -= count;
      if (skip_ == 0) state_ = State::Abandoned;
      continue;
    }
    const std::size_t count = std::min(wanted() - pending_.size(), bytes.size() - used);
    pending_.append(bytes.substr(used, count));
    used += count;
    if (state_ == State::Frames && pending_.size() == kFrameHeaderLength) {
      const std::size_t length = frame_payload_length(pending_);
      // received_ does not exceed size_, so the subtraction cannot wrap: with 1000 bytes announced
      // and 900 received, a length of 101 is refused.
      if (byte_at(pending_, 0) != kFrameStart || byte_at(pending_, 1) != sequence_ || length == 0 ||
          length > kMaxFramePayload || length > size_ - received_) {
        acks.push_back(kAckBadFrame);
        // A frame out of turn still carries its payload, which is no command.
        const bool believable = byte_at(pending_, 0) == kFrameStart && length <= kMaxFramePayload;
        skip_ = believable ? length : 0;
        state_ = skip_ > 0 ? State::Skipping : State::Abandoned;
        pending_.clear();
        continue;
      }
    }
    if (pending_.size() == wanted()) complete_pending(acks);
  }
  return used;
}

void FirmwareReceiver::complete_pending(std::vector<int>& acks) {
  if (state_ == State::Digest) {
    const auto expected = digest();
    const bool match = std::memcmp(expected.data(), pending_.data(), kDigestLength) == 0;
    state_ = match ? State::Verified : State::Mismatch;
    acks.push_back(match ? kAckOk : kAckDigestMismatch);
    pending_.clear();
    return;
  }
  std::string payload = pending_.substr(kFrameHeaderLength);
  pending_.clear();
  if (corrupt_next_) {
    // The header check ruled out an empty payload, so byte 0 exists. The flip comes before
    // hashing, so the frame is still acknowledged and the damage shows at the digest.
    payload[0] = static_cast<char>(payload[0] ^ 0x01);
    corrupt_next_ = false;
  }
  EVP_DigestUpdate(sha1_.get(), payload.data(), payload.size());
  received_ += payload.size();
  ++frames_;
  ++sequence_;  // wraps after 255 as the sender's does
  acks.push_back(kAckOk);
  if (received_ == size_) state_ = State::Digest;
}

std::array<unsigned char, kDigestLength> FirmwareReceiver::digest() const {
  std::array<unsigned char, kDigestLength> result{};
  // Finalising ends a context, so a copy is finalised and the running hash can still take frames
  // after record() has asked for an interim value.
  std::unique_ptr<EVP_MD_CTX, ContextFree> copy(EVP_MD_CTX_new());
  EVP_MD_CTX_copy_ex(copy.get(), sha1_.get());
  unsigned int length = 0;
  EVP_DigestFinal_ex(copy.get(), result.data(), &length);
  return result;
}

FirmwareRecord FirmwareReceiver::record() const {
  const auto sha1 = digest();
  FirmwareRecord record;
  record.size = received_;
  record.sha1_hex = hex_text(sha1.data(), sha1.size());
  if (state_ == State::Verified) record.verdict = FirmwareRecord::Verdict::Ok;
  if (state_ == State::Mismatch) record.verdict = FirmwareRecord::Verdict::Bad;
  return record;
}

}  // namespace bk::vornsim
