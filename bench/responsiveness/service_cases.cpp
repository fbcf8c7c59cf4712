// The scenarios without a head: a provisioning session with a service that never
// answers, a jig connect with no jig or a silent one, and a long report.
#include <filesystem>

#include "../report_input.h"
#include "cases.h"
#include "document/report.h"

namespace bench {
namespace {

namespace fs = std::filesystem;
using Behaviour = bk::test::ProvisioningService::Behaviour;

// The head's access point address the agent talks to, on a veth pair made inside the
// private namespace: nothing leaves the machine.
constexpr const char* kServiceAddress = "192.168.4.1";
constexpr int kReportRows = 20000;

}  // namespace

Staged silent_provisioning() {
  auto stage = std::make_unique<Stage>();
  stage->link = std::make_unique<bk::test::VethPair>("bprov", kServiceAddress);
  if (!stage->link->created()) return std::unexpected(std::string("cannot make the veth pair (root inside run-isolated?)"));
  stage->service = std::make_unique<bk::test::ProvisioningService>(kServiceAddress, 80, Behaviour::Silent);
  if (!stage->service->listening()) return std::unexpected("the service cannot listen: " + stage->service->error());
  if (auto started = start_agent(*stage); !started) return std::unexpected(started.error());
  stage->command = {{"cmd", "simprovision"}, {"sim", "any"}, {"action", "start"}};
  stage->completion = reply("simprovision");
  return stage;
}

Staged jig_absent() {
  auto stage = std::make_unique<Stage>();
  if (auto started = start_agent(*stage); !started) return std::unexpected(started.error());
  stage->command = {{"cmd", "jig"}, {"connect", "1"}};
  stage->completion = reply("jig");
  return stage;
}

Staged jig_silent() {
  auto stage = std::make_unique<Stage>();
  stage->jig = std::make_unique<bk::test::JigEmulator>(std::vector<std::string>{"--silent"});
  if (!stage->jig->started()) return std::unexpected("bkjigsim did not start: " + stage->jig->process().err());
  if (auto started = start_agent(*stage, {"--jig-port", stage->jig->device()}); !started) {
    return std::unexpected(started.error());
  }
  stage->command = {{"cmd", "jig"}, {"connect", "1"}};
  stage->completion = reply("jig");
  return stage;
}

Staged long_report() {
  auto stage = std::make_unique<Stage>();
  if (auto started = start_agent(*stage); !started) return std::unexpected(started.error());
  const fs::path data = stage->agent->data().path();
  fs::create_directories(data / "cache");
  fs::copy_file(kReportFont, data / "cache" / bk::report::kFontFile);
  const std::string name = "bench-report.pdf";
  stage->command = {{"cmd", "document"}, {"template", report_template()}, {"data", report_data(kReportRows)},
                    {"name", name}};
  stage->completion.file = data / name;
  return stage;
}

}  // namespace bench
