// Shooting reports: a template of positioned blocks filled from a data object and laid
// out on A4 pages as a PDF file.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/data_folder.h"

namespace bk::report {

inline constexpr const char* kTitle = "Brask shooting report";
// Embedded when the data folder's cache holds it; otherwise the standard Helvetica.
inline constexpr const char* kFontFile = "ptsans_reg.ttf";

// Lays the template out with the data and writes the PDF to output. The file appears
// whole or not at all: it is written beside its place and renamed into it. A template
// whose passes stop drawing table rows before the rows run out ends with the pages so
// far (logged). The font comes from the cache of the data folder. The error text says why
// nothing was written.
[[nodiscard]] std::expected<void, std::string> generate(const std::filesystem::path& output,
                                                        const nlohmann::json& report_template,
                                                        const nlohmann::json& data,
                                                        const DataFolder& folder);

}  // namespace bk::report
