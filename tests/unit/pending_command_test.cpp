// A command handed to a worker ends with exactly one answer for its sender, and its
// connection is closed only after that answer.
#include "process/pending_command.h"

#include <gtest/gtest.h>

#include "common/device_worker.h"

namespace bk {
namespace {

class PendingCommandTest : public ::testing::Test {
 protected:

  std::unique_ptr<PendingCommand> pending(const json& command, std::uint32_t source = 7) {
    event_ = Event::client_message(command, source);
    params_ = command;
    CommandContext context(event_, params_, server_, loop_, loop_, unfinished_);
    return std::make_unique<PendingCommand>(context);
  }
  std::vector<std::string> sent() {
    std::vector<std::string> texts;
    while (auto m = to_server_->try_recv()) texts.push_back(Message::to_string(m->value));
    return texts;
  }

  ChannelPtr<Message> to_server_ = Channel<Message>::make();
  EventSender loop_ = Channel<Event>::make();
  ServerLink server_{to_server_};
  std::shared_ptr<UnfinishedCommands> unfinished_ = std::make_shared<UnfinishedCommands>(loop_);
  Event event_ = Event::client_message(nullptr, 0);
  json params_;
};

TEST_F(PendingCommandTest, EndsWithOneAnswerWhateverHappens) {
  const json command = {{"cmd", "simfirmware"}, {"sim", "BK1"}};
  struct Case {
    const char* what;
    std::function<void(PendingCommand&)> run;
    std::vector<std::string> answers;
  } cases[] = {
      {"done, answered by the handler", [](PendingCommand& p) { p.finish(CommandStatus::Done); }, {}},
      {"failed twice",
       [](PendingCommand& p) {
         p.finish(failed("BK1 is being programmed"));
         p.finish(failed("again"));
       },
       {R"({"command":"simfirmware","msg":"unknown error","reason":"BK1 is being programmed","response":"agenterror"})"}},
      {"dropped without a result", [](PendingCommand&) {},
       {R"({"command":"simfirmware","msg":"unknown error","reason":"the operation ended without a result","response":"agenterror"})"}},
      {"missing parameters", [](PendingCommand& p) { p.finish(CommandStatus::MissingParameters); },
       {R"({"command":{"cmd":"simfirmware","sim":"BK1"},"msg":"missing parameters","response":"agenterror"})"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto p = pending(command);
    c.run(*p);
    p.reset();
    EXPECT_EQ(sent(), c.answers);
  }
}

TEST_F(PendingCommandTest, AClientWhoseInputEndedIsClosedAfterItsLastAnswer) {
  auto first = pending({{"cmd", "simstatus"}}, 7);
  auto second = pending({{"cmd", "simstatus"}}, 7);
  EXPECT_FALSE(unfinished_->defer_close(8));  // nothing unfinished there
  EXPECT_TRUE(unfinished_->defer_close(7));
  first.reset();
  EXPECT_FALSE(loop_->try_recv().has_value());
  second.reset();
  const auto close = loop_->try_recv();
  ASSERT_TRUE(close.has_value());
  const auto* internal = std::get_if<InternalMessage>(&close->message);
  ASSERT_NE(internal, nullptr);
  EXPECT_EQ(internal->kind, InternalKind::ClientInputEnded);
  EXPECT_EQ(internal->value["id"], 7);
  EXPECT_FALSE(unfinished_->defer_close(7));
}

// Work still queued when its worker stops is not lost silently: its requester hears.
TEST_F(PendingCommandTest, WorkDroppedByAStoppingWorkerIsAnswered) {
  {
    DeviceWorker worker("head BK1");
    worker.request_stop();
    auto p = std::shared_ptr<PendingCommand>(pending({{"cmd", "simlaunch"}}));
    EXPECT_FALSE(worker.post([p](std::stop_token) { p->finish(CommandStatus::Done); }));
  }
  EXPECT_EQ(sent(), std::vector<std::string>{
                        R"({"command":"simlaunch","msg":"unknown error","reason":"the operation ended without a result","response":"agenterror"})"});
}

}  // namespace
}  // namespace bk
