// Takes a firmware image the agent sends over the command link after "fw VALUE SIZE":
// frames of 0x3C, a sequence byte (0, 1, 2, ... wrapping after 255), a 16-bit
// little-endian length (1..1024) and that many bytes; once SIZE bytes have come, the 20
// raw bytes of the image's SHA-1. Each frame is acked 1; a bad frame -2 (the transfer
// is abandoned, and the payload its header announces is skipped when that length is
// believable); the digest 1 when it matches what arrived, else -1.
#pragma once

#include <openssl/evp.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace bk::vornsim {

inline constexpr std::uint8_t kFrameStart = 0x3C;
inline constexpr std::size_t kFrameHeaderLength = 4;
inline constexpr std::size_t kMaxFramePayload = 1024;
inline constexpr std::size_t kDigestLength = 20;

inline constexpr int kAckOk = 1;
inline constexpr int kAckDigestMismatch = -1;
inline constexpr int kAckBadFrame = -2;

// What is known of the last image, for the control interface.
struct FirmwareRecord {
  enum class Verdict { None, Ok, Bad };  // None: no digest was checked (yet)
  std::uint64_t size = 0;                // payload bytes received
  std::string sha1_hex;                  // of those bytes
  Verdict verdict = Verdict::None;
};

class FirmwareReceiver {
 public:
  enum class State { Frames, Digest, Verified, Mismatch, Skipping, Abandoned };

  explicit FirmwareReceiver(std::uint64_t size);
  FirmwareReceiver(FirmwareReceiver&&) = default;
  FirmwareReceiver& operator=(FirmwareReceiver&&) = default;

  // Consumes bytes until the transfer ends, or until frame_limit frames have come in
  // all; returns how many it used (the rest belongs to the command lines again) and
  // appends each ack to acks.
  std::size_t take(std::string_view bytes, std::vector<int>& acks, std::uint64_t frame_limit = UINT64_MAX);
  // The link went away mid-transfer.
  void abandon() {
    if (!finished()) state_ = State::Abandoned;
  }

  bool finished() const {
    return state_ != State::Frames && state_ != State::Digest && state_ != State::Skipping;
  }
  State state() const { return state_; }
  std::uint64_t frames() const { return frames_; }
  // The size its announcement gave.
  std::uint64_t announced() const { return size_; }
  FirmwareRecord record() const;

  // The next frame's payload is hashed with one bit flipped, as a bad radio would.
  void corrupt_next_frame() { corrupt_next_ = true; }

 private:
  // Handles the frame or digest collected in pending_, once it is complete.
  void complete_pending(std::vector<int>& acks);
  // How many bytes pending_ needs before it can be judged.
  std::size_t wanted() const;
  std::array<unsigned char, kDigestLength> digest() const;

  struct ContextFree {
    void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
  };

  std::uint64_t size_;
  std::uint64_t received_ = 0;
  std::uint64_t frames_ = 0;
  std::size_t skip_ = 0;  // payload bytes of a refused frame still to come
  std::uint8_t sequence_ = 0;
  bool corrupt_next_ = false;
  State state_;
  std::string pending_;
  std::unique_ptr<EVP_MD_CTX, ContextFree> sha1_;
};

std::string hex_text(const unsigned char* bytes, std::size_t size);

}  // namespace bk::vornsim
