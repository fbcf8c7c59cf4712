/*
 * Plays the test jig's side of the line as a byte-by-byte state machine. Bytes first pass through
 * the search for the probe; once it is answered they are gathered into 4-byte words, until the
 * line closes and the search starts over.
 */
#include "jig_model.h"

#include <cstdio>

namespace bk::headsim {

namespace {

constexpr std::uint8_t kAtSign = '@';
constexpr std::uint32_t kProbeWord = 0x40404040;

std::string hex_word(std::uint32_t word) {
  char text[9];
  std::snprintf(text, sizeof text, "%08x", word);
  return text;
}

}  // namespace

Bytes JigModel::receive(const std::uint8_t* data, std::size_t size) {
  Bytes answer;
  for (std::size_t i = 0; i < size; ++i) {
    // The choice is made anew for each byte, so state bytes that follow the probe in the same
    // buffer already count towards a word.
    const Bytes part = answered_ ? take_state_byte(data[i]) : take_probe_byte(data[i]);
    answer.insert(answer.end(), part.begin(), part.end());
  }
  return answer;
}

Bytes JigModel::take_probe_byte(std::uint8_t byte) {
  // Any other byte breaks the run: "@@x@@@@" is one probe, completed by its last byte.
  at_signs_ = byte == kAtSign ? at_signs_ + 1 : 0;
  if (at_signs_ < 4) return {};
  at_signs_ = 0;
  ++probes_;
  if (silent_) return {};
  answered_ = true;
  return version_;
}

Bytes JigModel::take_state_byte(std::uint8_t byte) {
  word_.push_back(byte);
  if (word_.size() < 4) return {};
  const std::uint32_t word = (std::uint32_t{word_[0]} << 24) | (std::uint32_t{word_[1]} << 16) |
                             (std::uint32_t{word_[2]} << 8) | word_[3];
  word_.clear();
  if (word == kProbeWord) {
    ++probes_;
    return silent_ ? Bytes{} : version_;
  }
  states_.push_back(word);
  return {};
}

// Half a word or half a probe is dropped, while the recorded states and the probe count outlive
// the connection.
void JigModel::line_closed() {
  answered_ = false;
  at_signs_ = 0;
  word_.clear();
}

std::string JigModel::control(const std::string& line) {
  if (line == "jig-state") return states_.empty() ? "none" : hex_word(states_.back());
  if (line == "jig-states") {
    if (states_.empty()) return "none";
    std::string all;
    for (const auto word : states_) all += (all.empty() ? "" : " ") + hex_word(word);
    return all;
  }
  if (line == "jig-probes") return std::to_string(probes_);
  if (line == "silent on" || line == "silent off") {
    silent_ = line == "silent on";
    return "ok";
  }
  return "error: unknown command: " + line;
}

}  // namespace bk::headsim
