// What the maintenance commands take from their parameters: byte lists.
#pragma once

#include <nlohmann/json.hpp>

#include "simulator/frames.h"

namespace bk {

// The numeric elements of a list, each as its low 8 bits; other elements are skipped.
Bytes bytes_of(const nlohmann::json& list);

}  // namespace bk
