/*
 * Carries out a page's decoded messages on the agent, the microphone, the window and the save
 * dialog, and answers by running scripts in the page. A nonzero connection_ gates both directions:
 * text leaves for the agent, and agent messages come in, only while one is held. Arming starts a
 * timer whose polls feed the detector until a shot stops it. Completions that use the bridge watch
 * alive_ through a weak pointer, because they may run after the bridge is destroyed.
 */
#include "agent_bridge.h"

#include <fmt/format.h>

#include "bridge_message.h"
#include "page_script.h"

namespace bk::shell {

// The weak pointer expires together with the bridge's alive_ member, so a late call finds lock()
// empty and never reaches the this captured inside f.
template <class F>
auto AgentBridge::while_alive(F f) {
  return [alive = std::weak_ptr<int>(alive_), f = std::move(f)](auto&&... args) {
    if (alive.lock()) f(std::forward<decltype(args)>(args)...);
  };
}

// The detector takes its creation time from the services_ member, not the moved-from parameter;
// this relies on services_ being declared before detector_.
AgentBridge::AgentBridge(BridgeServices services, std::string host)
    : services_(std::move(services)), host_(std::move(host)), detector_(services_.now()) {}

void AgentBridge::handle(const nlohmann::json& body) {
  const BridgeMessage message = decode_bridge_message(body);
  std::visit(
      [this](const auto& m) {
        using T = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<T, AgentText>) {
          send_to_agent(m.text, m.binary);
        } else if constexpr (std::is_same_v<T, Connect>) {
          connect();
        } else if constexpr (std::is_same_v<T, EnableMicrophone>) {
          enable_microphone();
        } else if constexpr (std::is_same_v<T, ArmDetector>) {
          arm_detector(m.threshold);
        } else if constexpr (std::is_same_v<T, MicrophoneOff>) {
          // The timer keeps running: a later shot is still detected and logged, but the page is
          // not told.
          detector_.reporting_off();
          services_.log("Microphone off");
        } else if constexpr (std::is_same_v<T, ForgetConnection>) {
          // The agent is not told. Later messages for the old id are dropped in deliver, and the
          // next Connect may add a new connection.
          connection_ = 0;
        } else if constexpr (std::is_same_v<T, ReportFrame>) {
          report_frame();
        } else if constexpr (std::is_same_v<T, ChooseSaveFile>) {
          choose_save_file(m.reply);
        }
      },
      message);
}

void AgentBridge::send_to_agent(const std::string& text, bool binary) {
  if (connection_ == 0) {
    services_.log("No agent connection!");
    return;
  }
  if (binary) {
    services_.agent.send_binary(connection_, text);
  } else {
    services_.agent.send_request(connection_, text);
  }
}

void AgentBridge::connect() {
  // A repeated Connect keeps the present connection; after a failure the id is still 0, so the
  // next Connect tries again.
  if (connection_ != 0) return;
  connection_ = services_.agent.add_connection(host_);
}

void AgentBridge::deliver(std::uint32_t connection_id, std::string_view data, std::int32_t length) {
  // Without the test for 0, a message carrying id 0 would match a bridge that has no connection.
  if (connection_ == 0 || connection_id != connection_) return;
  incoming(data, length == -1);
}

void AgentBridge::incoming(std::string_view message, bool escape) {
  // The JSON text still has its opening quote here. Texts starting with "! are meant for the
  // bridge: the close request acts on the window, others are swallowed, and none reaches the page.
  if (message.starts_with("\"!")) {
    if (message.starts_with("\"!close")) services_.page.close_window();
    return;
  }
  const std::string text = escape ? escape_for_page(message) : std::string(message);
  services_.page.evaluate(receive_script(text),
                          [log = services_.log, text](const std::optional<ScriptError>& error) {
                            if (!error) return;
                            log(fmt::format("[1] Error evaluating javascript {} ({})",
                                            error->description, error->exception));
                            log(text);
                          });
}

void AgentBridge::enable_microphone() {
  // The desktop asks no permission for the microphone, so the page is told it has one
  // as soon as a recording source exists.
  if (!services_.microphone.available()) {
    services_.log("Microphone not available: the page gets no microphone permission");
    return;
  }
  services_.page.evaluate(std::string(kPermissionScript),
                          [log = services_.log](const std::optional<ScriptError>& error) {
                            if (error) {
                              log(fmt::format("[2] Error evaluating javascript {}",
                                              error->description));
                            }
                          });
}

void AgentBridge::arm_detector(int threshold) {
  // Started before anything else changes, so a failure leaves the detector and a running timer as
  // they were.
  if (!services_.microphone.start()) {
    services_.log("failed to initialize");
    return;
  }
  services_.log("Microphone on");
  detector_.arm(static_cast<float>(threshold));
  // One timer per bridge: a new arming replaces the running one.
  services_.ticker.stop();
  services_.ticker.start(kPollInterval, while_alive([this] { poll_microphone(); }));
}

void AgentBridge::poll_microphone() {
  const Levels levels = services_.microphone.read();
  const Clock::time_point now = services_.now();
  const auto shot = detector_.poll(levels, now);
  if (!shot) return;
  // The shot has disarmed the detector, so further ticks would find nothing until the next arming.
  services_.ticker.stop();
  services_.log(fmt::format("Peak audio: {:f}; threshold: {:f}; average: {:f}; diff: {:f}",
                            shot->peak, shot->threshold, shot->average, shot->rise));
  if (!shot->report) return;
  services_.page.evaluate(
      std::string(kFireScript),
      [this, alive = std::weak_ptr<int>(alive_), log = services_.log,
       now](const std::optional<ScriptError>& error) {
        if (error) log(fmt::format("[3] Error evaluating javascript {}", error->description));
        // Passes the time of the poll, not of the completion: with a shot at 0 ms whose script
        // finishes at 200 ms, one at 550 ms is still reported. A script error counts as completed
        // too.
        if (alive.lock()) detector_.report_completed(now);
      });
}

void AgentBridge::report_frame() {
  const auto placement = services_.page.placement();
  if (!placement) return;
  services_.page.evaluate(frame_script(page_frame(placement->frame, placement->display)),
                          [log = services_.log](const std::optional<ScriptError>& error) {
                            if (error) {
                              log(fmt::format("Error evaluating javascript {}", error->description));
                            }
                          });
}

void AgentBridge::choose_save_file(const std::string& reply) {
  services_.page.choose_save_file(while_alive([this, reply](const SaveOutcome& outcome) {
    const std::string answer = save_reply(reply, outcome);
    if (!answer.empty()) incoming(answer, true);
  }));
}

}  // namespace bk::shell
