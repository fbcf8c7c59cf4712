#include "common/device_worker.h"

namespace bk {

DeviceWorker::DeviceWorker(std::string name, std::function<void()> after_each,
                           std::function<void()> on_start)
    : name_(std::move(name)),
      after_each_(std::move(after_each)),
      on_start_(std::move(on_start)),
      thread_([this](std::stop_token stop) { run(stop); }) {}

DeviceWorker::~DeviceWorker() { stop(); }

bool DeviceWorker::post(Task task) {
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return false;
    queue_.push_back(std::move(task));
  }
  wake_.notify_one();
  return true;
}

std::size_t DeviceWorker::pending() const {
  std::lock_guard lock(mutex_);
  return queue_.size() + running_;
}

void DeviceWorker::request_stop() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  thread_.request_stop();
  wake_.notify_all();
}

void DeviceWorker::stop() {
  request_stop();
  if (thread_.joinable() && !on_worker_thread()) thread_.join();
}

void DeviceWorker::run(std::stop_token stop) {
  if (on_start_) on_start_();
  std::unique_lock lock(mutex_);
  while (true) {
    // The stop token wakes the wait too; once stopping, the queue is drained and the
    // thread ends.
    wake_.wait(lock, stop, [&] { return !queue_.empty(); });
    if (queue_.empty()) return;
    Task task = std::move(queue_.front());
    queue_.pop_front();
    ++running_;
    lock.unlock();
    task(stop);
    if (after_each_) after_each_();
    // The task's captures (a requester, buffers) go before the worker counts it done.
    task = nullptr;
    lock.lock();
    --running_;
  }
}

}  // namespace bk
