// Replacing a file so that a crash or a full disk never leaves it half written: the
// bytes go to a temporary file in the same folder, are flushed to disk and then renamed
// over the target in one step.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace bk::files {

// Writes bytes as the whole content of path. On failure the previous file (if any) is
// untouched, no temporary file is left behind, and the error text says why.
[[nodiscard]] std::expected<void, std::string> write_file_atomically(
    const std::filesystem::path& path, std::string_view bytes);

// Writes all of bytes to fd, riding out short writes and signals; false with errno set
// on failure.
bool write_all(int fd, std::string_view bytes);

// True for the names write_file_atomically gives its temporary files (".{name}.tmp-XXXXXX"),
// so listings can hide the ones a crash left behind.
bool is_temporary_name(std::string_view name);

}  // namespace bk::files
