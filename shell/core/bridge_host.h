// What the agent bridge needs from around it: the agent's host interface, the page and
// its window, the microphone and a repeating timer. The GTK program implements these;
// unit tests give fakes.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "acoustic_detector.h"
#include "geometry.h"
#include "save_reply.h"

namespace bk::shell {

// The agent as bkagent.h offers it to a host.
class AgentLink {
 public:
  virtual ~AgentLink() = default;
  // A new connection named host whose messages go to deliver of the bridge; 0 on failure.
  virtual std::uint32_t add_connection(const std::string& host) = 0;
  virtual void send_request(std::uint32_t connection, const std::string& text) = 0;
  virtual void send_binary(std::uint32_t connection, std::string_view bytes) = 0;
};

struct ScriptError {
  std::string description;
  std::string exception;  // the page's exception message, when it gave one
};
using ScriptDone = std::function<void(const std::optional<ScriptError>&)>;

// The page of this bridge and its window.
class PageHost {
 public:
  virtual ~PageHost() = default;
  // Runs script in the page; done (may be empty) gets the outcome later, on the main thread.
  virtual void evaluate(const std::string& script, ScriptDone done) = 0;
  virtual void close_window() = 0;
  // The window's frame and the display it is on; none when there is no window.
  struct Placement {
    ScreenRect frame;
    std::optional<ScreenRect> display;
  };
  virtual std::optional<Placement> placement() = 0;
  // Asks the user for a file to save to; done runs once, later, on the main thread.
  virtual void choose_save_file(std::function<void(const SaveOutcome&)> done) = 0;
};

class Microphone {
 public:
  virtual ~Microphone() = default;
  // Whether a recording source can be opened now (without keeping it).
  virtual bool available() = 0;
  // Starts a fresh recording for metering, replacing any earlier one; false when none
  // could be started.
  virtual bool start() = 0;
  // The levels since the previous read.
  virtual Levels read() = 0;
};

// A repeating timer on the main thread; at most one runs per bridge.
class Ticker {
 public:
  virtual ~Ticker() = default;
  virtual void start(std::chrono::milliseconds interval, std::function<void()> tick) = 0;
  virtual void stop() = 0;
};

using NowFunction = std::function<Clock::time_point()>;
using LogFunction = std::function<void(const std::string&)>;

}  // namespace bk::shell
