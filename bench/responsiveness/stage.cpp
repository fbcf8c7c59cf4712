/*
 * Builds a Stage one step at a time and then times a single operation on it. The order matters:
 * add_head fills stage.heads, start_agent hands their ports to the agent and opens stage.client,
 * and only then can only_head, connect_ready, bring_up and run_operation talk through that client.
 * run_operation also reads stage.command and stage.completion, which must be set by then. A step
 * that fails returns its reason as text, often with the process's own output attached.
 */
#include "stage.h"

#include "file_arrival.h"

namespace bench {

using namespace std::chrono_literals;

Completion reply(const std::string& response) {
  Completion completion;
  // The lambda copies response, as it is called long after the argument is gone. failed stays
  // empty here, which run_operation allows for.
  completion.final_message = [response](const json& v) { return v.value("response", "") == response; };
  return completion;
}

Completion progress_complete() {
  Completion completion;
  completion.final_message = [](const json& v) {
    return v.value("response", "") == "progress" && v.value("complete", false);
  };
  completion.failed = [](const json& v) { return v.value("error", 0) != 0; };
  return completion;
}

std::expected<bk::test::HeadEmulator*, std::string> add_head(Stage& stage, const std::string& model,
                                                              const std::vector<std::string>& args) {
  // The stage owns the head through a unique_ptr, so the returned pointer stays valid when later
  // heads make the vector grow.
  stage.heads.push_back(std::make_unique<bk::test::HeadEmulator>(model, args));
  auto& head = *stage.heads.back();
  if (!head.started()) return std::unexpected("bkheadsim " + model + " did not start: " + head.process().err());
  return &head;
}

std::expected<void, std::string> start_agent(Stage& stage, std::vector<std::string> args) {
  args.push_back("--only-extra-ports");
  for (const auto& head : stage.heads) {
    args.push_back("--port");
    args.push_back(head->device());
  }
  stage.agent = std::make_unique<bk::test::AgentProcess>("0x600", args);
  if (!stage.agent->ready()) return std::unexpected("the agent is not ready: " + stage.agent->process().err());
  std::string error;
  stage.client = bk::test::WsClient::connect({}, &error);
  if (!stage.client) return std::unexpected("the operation's client cannot connect: " + error);
  if (!stage.client->wait_for_response("hello")) return std::unexpected(std::string("no hello"));
  return {};
}

std::expected<std::string, std::string> only_head(Stage& stage) {
  if (!stage.client->send(R"({"cmd":"simulators"})")) return std::unexpected(std::string("cannot send"));
  const auto found = stage.client->wait_for_response("simulators", 60s);
  if (!found || (*found)["simulators"].size() != 1) {
    return std::unexpected("the search did not find the one head: " + (found ? found->dump() : "no answer"));
  }
  return (*found)["simulators"][0]["serial"].get<std::string>();
}

std::expected<void, std::string> connect_ready(Stage& stage, const std::string& serial) {
  stage.client->send(json({{"cmd", "simconnect"}, {"sim", serial}, {"options", {{"ready", true}}}}).dump());
  // The answer to this second command shows that the simconnect before it has been handled,
  // whatever simconnect itself answered.
  stage.client->send(R"(["info"])");
  if (!stage.client->wait_for_response("info!!", 30s)) return std::unexpected("simconnect of " + serial + " hung");
  return {};
}

std::expected<void, std::string> bring_up(Stage& stage, const std::string& serial) {
  stage.client->send(json({{"cmd", "simconnect"}, {"sim", serial}}).dump());
  // A list in which the head is missing or still in another state does not match, so the wait goes
  // on to later lists for up to 30 s.
  const auto ready = stage.client->wait_for([&](const json& v) {
    if (v.value("response", "") != "simulators") return false;
    for (const auto& head : v["simulators"]) {
      if (head["serial"] == serial && head["state"] == 4) return true;
    }
    return false;
  }, 30s);
  if (!ready) return std::unexpected("the bring-up of " + serial + " did not end ready:\n" + stage.agent->log());
  return {};
}

std::expected<Run, std::string> run_operation(Stage& stage, std::chrono::seconds limit) {
  const Completion& completion = stage.completion;
  std::optional<FileArrival> arrival;
  if (!completion.file.empty()) {
    // The watch must exist before the command goes out, or a file that arrives quickly would be
    // missed. Setting it up before run.start also keeps its cost out of the time.
    arrival.emplace(completion.file);
    if (!arrival->watching()) return std::unexpected("cannot watch " + completion.file.parent_path().string());
  }
  Run run{Clock::now(), {}};
  if (!stage.client->send(stage.command.dump())) return std::unexpected(std::string("cannot send the command"));
  if (completion.may_answer_nothing) stage.client->send(R"(["info"])");
  if (stage.after_sending) stage.after_sending();

  if (arrival) {
    const auto arrived = arrival->wait(limit);
    if (!arrived) return std::unexpected(completion.file.filename().string() + " did not arrive");
    // The end is the time the watch reports, and final_message is not called on this path, so it
    // may be empty when a file is set.
    run.end = *arrived;
    return run;
  }
  const auto last = stage.client->wait_for([&](const json& v) {
    return completion.final_message(v) ||
           (completion.may_answer_nothing && v.value("response", "") == "info!!");
  }, limit);
  run.end = Clock::now();
  if (!last) return std::unexpected("no end of the operation within " + std::to_string(limit.count()) + " s");
  // If "info!!" ended the wait, final_message rejects it and this becomes true; if the real final
  // message came first, it stays false.
  run.ended_by_next_answer = !completion.final_message(*last);
  // failed is tested before the call because calling an empty std::function throws.
  if (!run.ended_by_next_answer && completion.failed && completion.failed(*last)) {
    return std::unexpected("the operation failed: " + last->dump() + "\n" + stage.agent->log());
  }
  return run;
}

}  // namespace bench
