// OperationProgress: the progress of one long head operation (a firmware burn, a
// calibration write) for the client that asked, and its one final outcome. Whatever
// happens the requester's last progress message is a "complete" one: the flow's own, or,
// for a flow that failed before it sent one, one whose "error" is the failure's number;
// a failure then ends with its "agenterror" and reason.
#pragma once

#include <memory>
#include <string_view>

#include "process/command_context.h"
#include "process/command_status.h"
#include "simulator/progress.h"
#include "simulator/simulator_error.h"

namespace bk {

class SimulatorConfiguration;

class OperationProgress {
 public:
  explicit OperationProgress(const CommandContext& context);
  // The progress of an operation that holds the head's programming claim: the claim ends
  // before the last progress is sent, so the requester may start the next at once.
  OperationProgress(const CommandContext& context, SimulatorConfiguration& programmed);

  const ProgressReporter& reporter() const { return reporter_; }
  // The command's outcome for the operation's result on the head named serial.
  [[nodiscard]] CommandResult finish(const SimulatorResult<>& result, std::string_view serial) const;

 private:
  std::shared_ptr<bool> completed_ = std::make_shared<bool>(false);
  ProgressReporter reporter_;
};

}  // namespace bk
