// The copies of a head's memories that bring-up keeps in the data folder ("BK{n}.bkf",
// ".dh1", ".dh2", ".bke"): the head's own first good image, kept to be put back. A copy
// that is no backup (empty, a calibration file without its signature, a part of an
// EEPROM) is never written, and one already there may be replaced by a good one; a good
// copy is never replaced.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <cstdint>

#include "simulator/frames.h"

namespace bk {

enum class BackupKind : std::uint8_t {
  FlashFile,    // ".bkf": the main calibration file, "BKC" first
  ImagerFile,   // ".dh1"/".dh2": an imager's calibration file, "BKI" first
  EepromImage,  // ".bke": the whole main EEPROM (512 bytes, 256 on v5)
};

// Why content is no backup of its kind, or none when it is one.
[[nodiscard]] std::optional<std::string> backup_problem(BackupKind kind, const Bytes& content);

// Writes the file unless a good backup is there already; `what` names it in the log.
void save_once(const std::filesystem::path& path, const Bytes& content, BackupKind kind,
               std::string_view what);

}  // namespace bk
