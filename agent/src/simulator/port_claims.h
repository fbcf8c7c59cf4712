// The serial device paths that parts of this process hold open, and who holds them, so
// that the head search and the Vorn test jig (both may sit behind the same kind of
// USB-serial bridge) never open each other's port.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace bk {

enum class PortHolder : std::uint8_t { Head, Jig };

// One hold on a path, released when it goes. Holds may overlap (a head link closing
// while the same port is opened again); the path stays held until the last one goes.
class PortClaim {
 public:
  PortClaim() = default;
  PortClaim(std::string path, PortHolder holder);
  PortClaim(PortClaim&& other) noexcept;
  PortClaim& operator=(PortClaim&& other) noexcept;
  PortClaim(const PortClaim&) = delete;
  PortClaim& operator=(const PortClaim&) = delete;
  ~PortClaim();

  void release();

 private:
  std::uint64_t token_ = 0;  // 0: holds nothing
};

// Who holds the path, the jig before a head when both do; none when it is free.
[[nodiscard]] std::optional<PortHolder> port_holder(const std::string& path);

}  // namespace bk
