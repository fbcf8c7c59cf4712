// What a link shares with its worker thread: the transmit and control queues (with an
// event descriptor that wakes the worker), the receive queue, the serial cell and the
// connected flag.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "simulator/frames.h"
#include "simulator/link_types.h"
#include "simulator/rx_queue.h"

namespace bk {

class SerialPort;
class FtdiConnection;
class HeadTrace;

struct LinkState {
  LinkState();
  ~LinkState();
  LinkState(const LinkState&) = delete;
  LinkState& operator=(const LinkState&) = delete;

  void push_tx(Bytes frame);
  void push_control(SimulatorControl control);
  std::deque<Bytes> take_tx();
  std::deque<SimulatorControl> take_control();
  // Makes the worker's wait return.
  void wake();
  // Clears the wake-up after the worker looked at its queues.
  void consume_wake();
  // Called by the worker as it ends.
  void finish();

  const int wake_fd;
  std::shared_ptr<RxQueue> rx = std::make_shared<RxQueue>();
  std::atomic<bool> connected{true};
  // The record of the link's frames when asked for; only the worker touches it.
  std::unique_ptr<HeadTrace> trace;

  mutable std::mutex serial_mutex;
  std::string serial;

  mutable std::mutex done_mutex;
  mutable std::condition_variable done_cv;
  bool done = false;

 private:
  std::mutex tx_mutex_;
  std::deque<Bytes> tx_;
  std::mutex control_mutex_;
  std::deque<SimulatorControl> control_;
};

class LinkPort;

// The workers; each runs on the returned thread until Close, the end of its port, or a
// stop request (the thread's owner stops and joins it).
[[nodiscard]] std::jthread start_serial_worker(std::shared_ptr<LinkState> state, SerialPort port);
[[nodiscard]] std::jthread start_ftdi_worker(std::shared_ptr<LinkState> state,
                                             std::unique_ptr<FtdiConnection> ftdi);
[[nodiscard]] std::jthread start_network_worker(std::shared_ptr<LinkState> state,
                                                std::string address);
// Any port, as the three above do with theirs.
[[nodiscard]] std::jthread start_port_worker(std::shared_ptr<LinkState> state,
                                             std::unique_ptr<LinkPort> port);

}  // namespace bk
