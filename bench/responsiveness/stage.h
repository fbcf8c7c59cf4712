// One scenario staged for the responsiveness benchmark: the emulators it needs, the real
// agent started with them, a client of its own for the long operation, the command that
// starts it and what shows that it ended.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "../percentiles.h"
#include "agent_process.h"
#include "head_emulator.h"
#include "jig_emulator.h"
#include "provisioning_service.h"
#include "temp_dir.h"
#include "veth_pair.h"
#include "ws_client.h"

namespace bench {

using nlohmann::json;

// How an operation shows that it ended, as its client sees it.
struct Completion {
  // The operation's final message to the client that asked.
  std::function<bool(const json&)> final_message;
  // A final message that reports a failure the scenario did not stage.
  std::function<bool(const json&)> failed;
  // Today's handler answers nothing in this case (a silent head): the answer to an
  // "info" sent after the command then marks its end, as the loop finishes a handler
  // before it takes the next command. The end is then shown with a '*'.
  bool may_answer_nothing = false;
  // A file whose arrival (renamed into place) ends it; a report answers nothing.
  std::filesystem::path file;
};

// A final message with this "response".
Completion reply(const std::string& response);
// A "progress" message with "complete": true; failed when its "error" names a page.
Completion progress_complete();

struct Stage {
  // Declared before the agent, so that they outlive it.
  std::vector<std::unique_ptr<bk::test::HeadEmulator>> heads;
  std::unique_ptr<bk::test::JigEmulator> jig;
  std::unique_ptr<bk::test::VethPair> link;
  std::unique_ptr<bk::test::ProvisioningService> service;
  std::unique_ptr<bk::test::TempDir> ui;
  std::unique_ptr<bk::test::AgentProcess> agent;
  std::unique_ptr<bk::test::WsClient> client;

  json command;
  Completion completion;
  // Done for the device right after the command is sent (a v4 head's reset lines).
  std::function<void()> after_sending;
};

using Staged = std::expected<std::unique_ptr<Stage>, std::string>;

// Steps the scenarios share; each failure says what went wrong.
[[nodiscard]] std::expected<bk::test::HeadEmulator*, std::string> add_head(
    Stage& stage, const std::string& model, const std::vector<std::string>& args = {});
// Starts bkagent (WebSocket only, only the emulated heads' ports searched) and connects
// the operation's client.
[[nodiscard]] std::expected<void, std::string> start_agent(Stage& stage, std::vector<std::string> args = {});
// Searches for heads; the serial of the one found.
[[nodiscard]] std::expected<std::string, std::string> only_head(Stage& stage);
// "simconnect" with "ready": the head is usable without its bring-up.
[[nodiscard]] std::expected<void, std::string> connect_ready(Stage& stage, const std::string& serial);
// "simconnect" and its whole bring-up (calibration read and saved) to state 4.
[[nodiscard]] std::expected<void, std::string> bring_up(Stage& stage, const std::string& serial);

struct Run {
  Clock::time_point start;
  Clock::time_point end;
  bool ended_by_next_answer = false;  // see Completion::may_answer_nothing
};

// Sends the stage's command and waits, at most limit, until the operation ended.
[[nodiscard]] std::expected<Run, std::string> run_operation(Stage& stage, std::chrono::seconds limit);

}  // namespace bench
