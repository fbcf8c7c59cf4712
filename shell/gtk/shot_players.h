// The shot sound: two players of the same file, used in turn so that shots in quick
// succession overlap instead of cutting each other off.
#pragma once

#include <filesystem>

typedef struct _GstElement GstElement;

namespace bk::shell {

class ShotPlayers {
 public:
  ShotPlayers() = default;
  ~ShotPlayers() { unload(); }
  ShotPlayers(const ShotPlayers&) = delete;
  ShotPlayers& operator=(const ShotPlayers&) = delete;

  // Loads both players from the file; false (and silence) when the file is missing.
  bool load(const std::filesystem::path& file);
  // Plays the next player and prepares the other one.
  void play();

 private:
  void unload();
  GstElement* player1_ = nullptr;
  GstElement* player2_ = nullptr;
  GstElement* next_ = nullptr;
};

}  // namespace bk::shell
