// The command line of bkshell and the folders it implies.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

namespace bk::shell {

struct ShellOptions {
  std::string ui_dir;                   // served by the agent; the shot sounds live here
  std::optional<std::string> data_dir;  // the agent's data folder, when not its default
  std::optional<std::string> url;       // loaded in the main window instead of full.html
  // How long the agent and then the page get to come up before the shell says what went wrong.
  std::chrono::seconds load_limit{60};
};

// The page files beside the program: share/bkagent/ui when installed, else the build
// tree's ui link; empty when neither holds full.html.
std::string default_ui_folder();

// The agent's data folder: the one given, else its default under the user's data folder.
std::filesystem::path data_folder(const ShellOptions& options);

// The user's downloads folder, when the desktop names one.
std::optional<std::filesystem::path> downloads_folder();

}  // namespace bk::shell
