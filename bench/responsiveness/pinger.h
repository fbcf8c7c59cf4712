// A client of the agent that sends {"cmd":"info"} on a fixed schedule from a thread of
// its own and keeps the round trip of every one, stamped with when it was due. Pings
// keep going out while earlier ones wait for their answers, so a loop that stalls for
// two seconds shows as two seconds' worth of late answers, not as one sample.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "../percentiles.h"
#include "../ws_connection.h"

namespace bench {

class Pinger {
 public:
  // Connects, reads the hello and starts sending every interval.
  [[nodiscard]] static std::expected<std::unique_ptr<Pinger>, std::string> start(
      std::chrono::milliseconds interval);
  ~Pinger();
  Pinger(const Pinger&) = delete;
  Pinger& operator=(const Pinger&) = delete;

  // Stops sending, waits at most limit for the answers still due, then closes and joins
  // the thread. The figures below are complete once it returned.
  void finish(std::chrono::milliseconds limit);

  // Round trips in microseconds of the pings that were out at some time within
  // [from, to]: a ping sent just before an operation and held up by it counts.
  [[nodiscard]] std::vector<double> round_trips(Clock::time_point from, Clock::time_point to) const;
  // Pings sent that never got their answer.
  [[nodiscard]] std::size_t unanswered() const;

 private:
  struct Sample {
    Clock::time_point due;
    double round_trip;
  };

  Pinger(boost::asio::io_context& ioc, std::unique_ptr<WsStream> stream, std::chrono::milliseconds interval);
  void tick();
  void write_next();
  void read_next();

  std::unique_ptr<boost::asio::io_context> ioc_;
  std::unique_ptr<WsStream> stream_;
  boost::asio::steady_timer timer_;
  const std::chrono::milliseconds interval_;
  boost::beast::flat_buffer buffer_;
  Clock::time_point next_due_;
  std::size_t writes_waiting_ = 0;  // the io thread's
  bool writing_ = false;            // the io thread's

  mutable std::mutex mutex_;
  std::condition_variable answered_;
  bool sending_ = true;
  std::deque<Clock::time_point> in_flight_;  // due times, oldest first; answers come in order
  std::vector<Sample> samples_;

  std::thread thread_;
  bool finished_ = false;
};

}  // namespace bench
