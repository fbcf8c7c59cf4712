// DeviceWorker: one device's own thread. The operations handed to it run one at a time,
// in the order they were posted, so a slow device keeps only its own work waiting. The
// owner stops it: running work is asked to end at its next step (its stop token), work
// still queued then runs with the stop already requested, so that each operation can
// tell its requester why it ended; then the thread is joined.
#pragma once

#include <cstddef>
#include <functional>
#include <mutex>
#include <condition_variable>
#include <deque>
#include <string>
#include <stop_token>
#include <thread>

namespace bk {

class DeviceWorker {
 public:
  using Task = std::function<void(std::stop_token)>;

  // after_each runs on the worker's thread after every operation (a device publishing
  // what others may read of it); on_start once on that thread before the first (its
  // priority, say), without counting as an operation.
  explicit DeviceWorker(std::string name, std::function<void()> after_each = {},
                        std::function<void()> on_start = {});
  // Stops and joins.
  ~DeviceWorker();
  DeviceWorker(const DeviceWorker&) = delete;
  DeviceWorker& operator=(const DeviceWorker&) = delete;

  // Queues an operation; false once the worker is stopping (the task is not run).
  [[nodiscard]] bool post(Task task);
  // Operations queued or running; the one being posted waits behind this many.
  std::size_t pending() const;
  // True while an operation runs on the worker's thread.
  bool on_worker_thread() const { return std::this_thread::get_id() == thread_.get_id(); }

  // Asks the running operation to end at its next step; what is queued then runs with
  // the stop requested. Returns at once; the destructor joins.
  void request_stop();
  // request_stop, then waits until every queued operation has run and the thread ended.
  void stop();

  const std::string& name() const { return name_; }

 private:
  void run(std::stop_token stop);

  std::string name_;
  std::function<void()> after_each_;
  std::function<void()> on_start_;
  mutable std::mutex mutex_;
  std::condition_variable_any wake_;
  std::deque<Task> queue_;
  std::size_t running_ = 0;
  bool stopping_ = false;
  // Last: the thread starts once the members it reads exist, and is joined first.
  std::jthread thread_;
};

}  // namespace bk
