// What every fuzz target shares: the agent's logger writing into /dev/null (so that the
// log lines built from outside bytes are formatted as in the running agent), a private
// data folder, a reader that takes the input apart, and a check that stops the run.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string_view>

#include "platform/data_folder.h"

namespace bk::fuzz {

// Once per process: the logger on /dev/null and a private scratch folder, removed again
// at exit, with the data folder in it.
void setup();

// The private scratch folder (setup() first).
const std::filesystem::path& scratch();
// The data folder inside it.
DataFolder data_folder();

// Prints what failed and aborts, so that the fuzzer keeps the input as a crash.
[[noreturn]] void fail(const char* what, const char* file, int line);

// Takes an input apart from the front: single bytes for the choices a target makes,
// then pieces.
class Input {
 public:
  Input(const std::uint8_t* data, std::size_t size) : rest_(data, size) {}

  bool empty() const { return rest_.empty(); }
  std::size_t size() const { return rest_.size(); }
  // The next byte; 0 once the input is used up.
  std::uint8_t byte();
  // Up to n bytes.
  std::span<const std::uint8_t> take(std::size_t n);
  // Everything up to the next separator byte (which is consumed), or all the rest.
  std::string_view piece(char separator);
  std::span<const std::uint8_t> rest() const { return rest_; }
  std::string_view rest_text() const {
    return {reinterpret_cast<const char*>(rest_.data()), rest_.size()};
  }

 private:
  std::span<const std::uint8_t> rest_;
};

inline std::string_view as_text(std::span<const std::uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

}  // namespace bk::fuzz

#define FUZZ_CHECK(condition) \
  ((condition) ? (void)0 : ::bk::fuzz::fail(#condition, __FILE__, __LINE__))
