// DEVICE_LIST: the host's latest description of attached devices, kept for the head
// manager. Process-wide, mutex-guarded, empty at start.
#pragma once

#include <string>

namespace bk {

void set_devices(std::string text);
std::string device_list();

}  // namespace bk
