// Where the console page's files are when --ui does not say: beside the installed program
// (share/bkagent/ui), else in its build tree (the ui link CMake puts beside it).
#pragma once

#include <optional>
#include <string>

// The first of the usual places that holds main.html; none when no place does.
std::optional<std::string> find_ui_folder();

// True when folder holds the page the browser asks for first.
bool has_main_page(const std::string& folder);
