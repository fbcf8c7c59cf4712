// The sentences an "agenterror" about a head gives as its "reason".
#pragma once

#include <string>
#include <string_view>

#include "simulator/simulator_error.h"

namespace bk {

[[nodiscard]] std::string head_not_listed(std::string_view serial);
[[nodiscard]] std::string head_not_ready(std::string_view serial, unsigned state);
[[nodiscard]] std::string head_being_programmed(std::string_view serial);
// What a head operation's error means for the head named `serial`.
[[nodiscard]] std::string head_failure(std::string_view serial, const SimulatorError& error);

}  // namespace bk
