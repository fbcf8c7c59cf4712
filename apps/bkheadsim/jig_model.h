// The emulated Vorn test jig: answers the probe "@@@@" with its version bytes, then
// takes every 4 bytes it receives as a state word, most significant byte first. A word
// of four at-signs after the answer is a repeated probe (an agent whose read timed out
// just before the answer came writes the probe again) and is answered, not kept. A
// silent jig counts the probes and never answers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "simulator/frames.h"

namespace bk::headsim {

class JigModel {
 public:
  explicit JigModel(Bytes version) : version_(std::move(version)) {}

  // What goes back to the agent for these bytes.
  Bytes receive(const std::uint8_t* data, std::size_t size);
  // The agent closed the line: the next one that opens it probes first.
  void line_closed();

  void set_silent(bool silent) { silent_ = silent; }
  const std::vector<std::uint32_t>& states() const { return states_; }
  std::size_t probes() const { return probes_; }

  // The control lines "jig-state" (the last state word as 8 lower-case hex digits,
  // "none" before the first), "jig-states" (every one, space-separated, or "none"), "jig-probes"
  // (the probes seen, answered or not) and "silent on|off"; "error: ..." for others.
  std::string control(const std::string& line);

 private:
  Bytes take_probe_byte(std::uint8_t byte);
  Bytes take_state_byte(std::uint8_t byte);

  Bytes version_;
  bool silent_ = false;
  bool answered_ = false;
  std::size_t at_signs_ = 0;  // consecutive '@' while waiting for the probe
  Bytes word_;                 // the state word so far
  std::vector<std::uint32_t> states_;
  std::size_t probes_ = 0;
};

}  // namespace bk::headsim
