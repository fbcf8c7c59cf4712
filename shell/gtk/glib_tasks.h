// Work handed to the GLib main loop: from any thread now, or later on the main thread.
#pragma once

#include <chrono>
#include <functional>

namespace bk::shell {

// Runs task on the main thread soon; callable from any thread.
void run_on_main(std::function<void()> task);

// Runs task once on the main thread after delay; returns the GLib source id.
unsigned run_after(std::chrono::milliseconds delay, std::function<void()> task);

}  // namespace bk::shell
