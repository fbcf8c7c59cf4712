// The scenarios of the responsiveness benchmark, each a long operation on one device or
// job that a client starts while another client keeps asking "info".
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "stage.h"

namespace bench {

struct Case {
  std::string name;  // as selected on the command line
  std::string what;
  // Sets up the devices and the agent and readies the command; or why it cannot.
  std::function<Staged()> stage;
};

std::vector<Case> head_cases();
std::vector<Case> service_cases();

}  // namespace bench
