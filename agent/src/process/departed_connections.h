// DepartedConnections: the connections that said goodbye (or closed) lately. A command a
// client sent behind its goodbye, in the same read, reaches the loop after the goodbye
// and is dropped instead of run. Ids are never reused and such commands follow at once,
// so remembering the last few departures is enough and costs nothing that grows.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>

namespace bk {

class DepartedConnections {
 public:
  void add(std::uint32_t id) { ids_[next_++ % ids_.size()] = id; }
  bool contains(std::uint32_t id) const {
    return id != 0 && std::find(ids_.begin(), ids_.end(), id) != ids_.end();
  }

 private:
  std::array<std::uint32_t, 64> ids_{};
  std::size_t next_ = 0;
};

}  // namespace bk
