// Asking the desktop to show a folder or open a document (xdg-open). Both wait a
// bounded time for the opener and ignore its result: the user sees the outcome.
#pragma once

#include <string>

namespace bk::platform {

void open_folder(const std::string& path);
void document_open(const std::string& path);

}  // namespace bk::platform
