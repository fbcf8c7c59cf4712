// DataFolder: one agent's data folder (config, log, object store, cache, calibration
// backups) and the paths inside it. The agent is handed one at start and passes it down
// to whatever writes there; nothing looks the folder up on its own.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace bk {

class DataFolder {
 public:
  explicit DataFolder(std::filesystem::path root) : root_(std::move(root)) {}
  // $XDG_DATA_HOME/brask/bkv5, else ~/.local/share/brask/bkv5, else the temporary folder.
  [[nodiscard]] static DataFolder standard();

  const std::filesystem::path& path() const { return root_; }
  // The folder as text for the host interface and the hello; "" when it is not UTF-8.
  std::string text() const;

  // Creates the folder and its parents; an error text on failure, "" otherwise.
  [[nodiscard]] std::string create() const;

  // folder/name, for files the agent keeps directly in the folder.
  std::filesystem::path file(std::string_view name) const;
  // The object store, folder/obj.
  std::filesystem::path objects() const { return root_ / "obj"; }
  // folder/obj/name, creating "obj" first; "/tmp/{name}" when not valid UTF-8.
  std::string object_file(std::string_view name) const;
  std::filesystem::path cache_file(std::string_view name) const;
  // folder/add/name, or absent when the path is not valid UTF-8.
  std::optional<std::string> additional_content(std::string_view name) const;
  std::string log_file() const;
  // folder/bkagent.lock, which the running agent holds (FolderLock).
  std::filesystem::path lock_file() const { return root_ / "bkagent.lock"; }
  // Why this process cannot write into the folder (it lacks the permission, the file
  // system is read-only); "" when it can.
  [[nodiscard]] std::string unwritable_reason() const;
  // Why a client-given name (relative to the folder, already kept inside it) may not be
  // written: it names one of the agent's own files (config, log, backups "BK*") or lies
  // in its object store or cache. None when the name is free for clients.
  [[nodiscard]] std::optional<std::string> own_file_reason(const std::filesystem::path& relative) const;
  std::string firmware_file(std::string_view name) const;

 private:
  std::filesystem::path root_;
};

}  // namespace bk
