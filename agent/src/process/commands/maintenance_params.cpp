#include "process/commands/maintenance_params.h"

#include <cmath>

namespace bk {

Bytes bytes_of(const nlohmann::json& list) {
  Bytes bytes;
  if (!list.is_array()) return bytes;
  for (const auto& element : list) {
    if (element.is_number_unsigned()) bytes.push_back(static_cast<std::uint8_t>(element.get<std::uint64_t>()));
    else if (element.is_number_integer()) bytes.push_back(static_cast<std::uint8_t>(element.get<std::int64_t>()));
    else if (element.is_number_float()) {
      // Only a value an integer can hold converts; anything else is not a byte.
      const double value = element.get<double>();
      if (std::isfinite(value) && std::fabs(value) < 9.0e18) {
        bytes.push_back(static_cast<std::uint8_t>(static_cast<std::int64_t>(value)));
      }
    }
  }
  return bytes;
}

}  // namespace bk
