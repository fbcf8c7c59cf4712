// The copies of a head's memories that bring-up keeps in the data folder ("BK{n}.bkf",
// ".dh1", ".dh2", ".bke"): written once, never replaced by a later bring-up, so the
// head's own first image stays there to be put back.
#pragma once

#include <filesystem>
#include <string_view>

#include "simulator/frames.h"

namespace bk {

// Writes the file unless it exists; `what` names it in the log.
void save_once(const std::filesystem::path& path, const Bytes& content, std::string_view what);

}  // namespace bk
