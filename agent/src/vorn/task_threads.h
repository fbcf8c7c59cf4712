// TaskThreads: short jobs that each run on a thread of their own (a host WiFi scan, a
// join). The owner joins them: finished ones when the next starts, the rest when it goes,
// after asking them to stop (a job that waits ends its wait when its stop token says so).
#pragma once

#include <atomic>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>

namespace bk::vorn {

class TaskThreads {
 public:
  TaskThreads() = default;
  ~TaskThreads() { join_all(); }
  TaskThreads(const TaskThreads&) = delete;
  TaskThreads& operator=(const TaskThreads&) = delete;

  void start(std::function<void(std::stop_token)> job) {
    std::lock_guard lock(mutex_);
    tasks_.remove_if([](Task& task) {
      if (!task.done->load()) return false;
      task.thread.join();
      return true;
    });
    auto done = std::make_shared<std::atomic<bool>>(false);
    tasks_.push_back({std::jthread([job = std::move(job), done](std::stop_token stop) {
                        job(stop);
                        done->store(true);
                      }),
                      done});
  }

  void join_all() {
    std::list<Task> tasks;
    {
      std::lock_guard lock(mutex_);
      tasks.swap(tasks_);
    }
    for (auto& task : tasks) task.thread.request_stop();
    for (auto& task : tasks) task.thread.join();
  }

 private:
  struct Task {
    std::jthread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::mutex mutex_;
  std::list<Task> tasks_;
};

}  // namespace bk::vorn
