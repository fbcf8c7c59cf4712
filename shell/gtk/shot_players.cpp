/*
 * Keeps two playbin elements on one file and starts them alternately. load() builds a new pair and
 * swaps it in, play() starts next_ and readies the other, and unload() releases both. The three
 * pointers are set together or all null, so play() need only check next_.
 */
#include "shot_players.h"

#include <fmt/format.h>
#include <gst/gst.h>

#include "shell_log.h"

namespace bk::shell {

namespace {

// Rewound and paused: the next play starts without loading the file again.
void prepare(GstElement* player) {
  gst_element_set_state(player, GST_STATE_PAUSED);
  gst_element_seek_simple(player, GST_FORMAT_TIME,
                          static_cast<GstSeekFlags>(GST_SEEK_FLAG_FLUSH | GST_SEEK_FLAG_KEY_UNIT), 0);
}

GstElement* new_player(const std::string& uri) {
  GstElement* player = gst_element_factory_make("playbin", nullptr);
  if (player == nullptr) return nullptr;
  g_object_set(player, "uri", uri.c_str(), nullptr);
  prepare(player);
  return player;
}

}  // namespace

bool ShotPlayers::load(const std::filesystem::path& file) {
  std::error_code error;
  if (!std::filesystem::is_regular_file(file, error)) {
    shell_log(fmt::format("No shot sound at {}", file.string()));
    return false;
  }
  char* uri = g_filename_to_uri(file.c_str(), nullptr, nullptr);
  if (uri == nullptr) return false;
  GstElement* first = new_player(uri);
  GstElement* second = new_player(uri);
  g_free(uri);
  if (first == nullptr || second == nullptr) {
    shell_log("No GStreamer playbin: shots stay silent");
    if (first != nullptr) gst_object_unref(first);
    if (second != nullptr) gst_object_unref(second);
    return false;
  }
  // The old pair goes only once both new players exist, so a failed load leaves the earlier sound
  // in place.
  unload();
  player1_ = first;
  player2_ = second;
  next_ = player1_;
  return true;
}

void ShotPlayers::play() {
  if (next_ == nullptr) return;
  gst_element_set_state(next_, GST_STATE_PLAYING);
  // Calls alternate: player1_, player2_, then player1_ again.
  next_ = next_ == player1_ ? player2_ : player1_;
  prepare(next_);
}

void ShotPlayers::unload() {
  for (GstElement* player : {player1_, player2_}) {
    if (player == nullptr) continue;
    // GStreamer requires an element to be in the NULL state before its last reference is dropped.
    gst_element_set_state(player, GST_STATE_NULL);
    gst_object_unref(player);
  }
  player1_ = player2_ = next_ = nullptr;
}

}  // namespace bk::shell
