// One-shot timers on a GLib main context, as the USB watch delays its requests: they
// run once each, in the order their waits end, and never after their owner has gone.
#include <gtest/gtest.h>

#include <memory>

#include "glib_timers.h"

namespace bk::shell {
namespace {

using std::chrono::milliseconds;

class TimersOnOwnContext : public ::testing::Test {
 protected:
  void SetUp() override { g_main_context_push_thread_default(context_); }
  void TearDown() override {
    g_main_context_pop_thread_default(context_);
    g_main_context_unref(context_);
  }

  // Runs the context until the marker timer (attached directly, not through GlibTimers)
  // has fired.
  void run_past(milliseconds delay) {
    bool done = false;
    GSource* marker = g_timeout_source_new(static_cast<guint>(delay.count()));
    g_source_set_callback(
        marker, [](gpointer flag) { *static_cast<bool*>(flag) = true; return G_SOURCE_REMOVE; }, &done, nullptr);
    g_source_attach(marker, context_);
    g_source_unref(marker);
    while (!done) g_main_context_iteration(context_, TRUE);
  }

  GMainContext* context_ = g_main_context_new();
  std::vector<std::string> ran;
};

TEST_F(TimersOnOwnContext, RunOnceEachInTheOrderTheirWaitsEnd) {
  GlibTimers timers;
  timers.schedule(milliseconds(30), [&] { ran.push_back("second"); });
  timers.schedule(milliseconds(5), [&] { ran.push_back("first"); });
  timers.scheduler()(milliseconds(60), [&] { ran.push_back("third"); });
  run_past(milliseconds(120));
  EXPECT_EQ(ran, (std::vector<std::string>{"first", "second", "third"}));
}

TEST_F(TimersOnOwnContext, PendingTimersDieWithTheirOwner) {
  auto timers = std::make_unique<GlibTimers>();
  timers->schedule(milliseconds(5), [&] { ran.push_back("early"); });
  run_past(milliseconds(20));
  timers->schedule(milliseconds(5), [&] { ran.push_back("late"); });
  timers.reset();
  run_past(milliseconds(40));
  EXPECT_EQ(ran, std::vector<std::string>{"early"});
}

TEST_F(TimersOnOwnContext, AnActionMayDestroyItsOwner) {
  auto timers = std::make_unique<GlibTimers>();
  timers->schedule(milliseconds(5), [&] {
    ran.push_back("closing");
    timers.reset();
  });
  timers->schedule(milliseconds(30), [&] { ran.push_back("never"); });
  run_past(milliseconds(60));
  EXPECT_EQ(ran, std::vector<std::string>{"closing"});
  EXPECT_EQ(timers, nullptr);
}

}  // namespace
}  // namespace bk::shell
