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

// Every case, in the order they run.
std::vector<Case> all_cases();

// The stagings (head_cases.cpp, service_cases.cpp).
Staged v4_burn();
Staged v5_update();
Staged calibration_clone();
Staged eeprom_write();
Staged silent_status();
Staged silent_provisioning();
Staged jig_absent();
Staged jig_silent();
Staged long_report();

}  // namespace bench
