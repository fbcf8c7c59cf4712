// The host functions' way to the agent: what the host hands in before an agent starts is
// kept for its options, and while one runs it reaches that agent (through its event
// channel, or straight into its trigger list). Settings handed in while the agent is being
// built, after its options were taken, are not lost either.
#include "lib/running_agent.h"

#include <gtest/gtest.h>

#include "temp_dir.h"

namespace bk {
namespace {

class RunningAgent : public ::testing::Test {
 protected:
  // Nothing of one case is left for the next.
  void TearDown() override {
    running_agent::detach();
    (void)running_agent::take_host_settings();
  }

  void attach() {
    running_agent::attach({events_, nullptr, triggers_, ObjectStore(DataFolder(data_.path()))});
  }

  // The device list of the next event the agent was sent; "" when none came.
  std::string posted_devices() {
    const auto event = events_->try_recv();
    if (!event) return "";
    const auto* internal = std::get_if<InternalMessage>(&event->message);
    if (internal == nullptr || internal->kind != InternalKind::DeviceList) return "not a device list";
    return internal->value.get<std::string>();
  }

  std::size_t local_triggers() {
    std::lock_guard lock(triggers_->mutex);
    return triggers_->list.size();
  }

  test::TempDir data_;
  EventSender events_ = Channel<Event>::make();
  TriggerStorePtr triggers_ = std::make_shared<TriggerStore>();
};

TEST_F(RunningAgent, BeforeStartTheDeviceListAndTriggersWaitForTheOptions) {
  running_agent::set_devices("first");
  running_agent::set_devices("usb:1");
  running_agent::add_local_trigger({0, json{{"kind", "quil"}}});
  running_agent::add_local_trigger({0, nullptr});
  running_agent::remove_local_trigger(0);

  const auto settings = running_agent::take_host_settings();
  EXPECT_EQ(settings.devices, "usb:1");
  ASSERT_EQ(settings.local_triggers.size(), 1u);
  EXPECT_EQ(settings.local_triggers[0].settings, nullptr) << "the first one was removed again";
  EXPECT_FALSE(running_agent::take_host_settings().devices.has_value()) << "taken once";
  EXPECT_FALSE(running_agent::objects().has_value());
}

TEST_F(RunningAgent, WhileItRunsTheHostReachesTheAgentItself) {
  attach();
  running_agent::set_devices("usb:2");
  EXPECT_EQ(posted_devices(), "usb:2");
  running_agent::add_local_trigger({101, nullptr});
  EXPECT_EQ(local_triggers(), 1u);
  running_agent::remove_local_trigger(101);
  EXPECT_EQ(local_triggers(), 0u);
  ASSERT_TRUE(running_agent::objects().has_value());
  EXPECT_EQ(running_agent::objects()->folder(), data_.path() / "obj");
  EXPECT_FALSE(running_agent::take_host_settings().devices.has_value()) << "nothing kept aside";

  running_agent::detach();
  running_agent::set_devices("usb:3");
  EXPECT_EQ(posted_devices(), "") << "an agent that ended hears nothing";
}

TEST_F(RunningAgent, WhatCameInWhileTheAgentWasBuiltReachesItAtAttach) {
  running_agent::set_devices("taken");
  EXPECT_EQ(running_agent::take_host_settings().devices, "taken");
  running_agent::set_devices("late");
  running_agent::add_local_trigger({0, nullptr});
  attach();
  EXPECT_EQ(posted_devices(), "late");
  EXPECT_EQ(local_triggers(), 1u);
}

}  // namespace
}  // namespace bk
