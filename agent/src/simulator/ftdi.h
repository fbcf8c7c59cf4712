// The older head behind an FTDI bridge (0403:d8b2), driven directly through libftdi
// rather than as a serial device.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "simulator/frames.h"
#include "simulator/link_types.h"

struct ftdi_context;

namespace bk {

inline constexpr std::uint16_t kFtdiVendor = 0x0403;
inline constexpr std::uint16_t kFtdiProduct = 0xD8B2;

struct FtdiDiscovery {
  // One candidate per attached FTDI head; empty when USB cannot be listed.
  static std::vector<SimulatorCandidate> find_ftdi();
};

// What the FTDI link's worker needs from the bridge.
class FtdiConnection {
 public:
  virtual ~FtdiConnection() = default;
  [[nodiscard]] virtual std::expected<void, std::string> open() = 0;
  [[nodiscard]] virtual std::expected<void, int> setup() = 0;
  [[nodiscard]] virtual std::expected<void, int> reset_simulator() = 0;
  // The bytes read (possibly none) or the library's negative error code.
  [[nodiscard]] virtual std::expected<Bytes, int> read() = 0;
  [[nodiscard]] virtual std::expected<void, int> write(const Bytes& bytes) = 0;
  virtual void close() = 0;
};

// FtdiConnection on libftdi1 and libusb.
class LinuxFtdiConnection final : public FtdiConnection {
 public:
  LinuxFtdiConnection() = default;
  ~LinuxFtdiConnection() override;
  LinuxFtdiConnection(const LinuxFtdiConnection&) = delete;
  LinuxFtdiConnection& operator=(const LinuxFtdiConnection&) = delete;

  std::expected<void, std::string> open() override;
  std::expected<void, int> setup() override;
  std::expected<void, int> reset_simulator() override;
  std::expected<Bytes, int> read() override;
  std::expected<void, int> write(const Bytes& bytes) override;
  void close() override {}

 private:
  ftdi_context* context_ = nullptr;
};

}  // namespace bk
