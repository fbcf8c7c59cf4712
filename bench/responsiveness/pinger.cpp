#include "pinger.h"

#include <string_view>

namespace bench {

namespace net = boost::asio;
namespace beast = boost::beast;

namespace {
constexpr std::string_view kInfo = R"({"cmd":"info"})";
constexpr std::string_view kInfoAnswer = R"("response":"info!!")";
}  // namespace

std::expected<std::unique_ptr<Pinger>, std::string> Pinger::start(std::chrono::milliseconds interval) {
  auto ioc = std::make_unique<net::io_context>(1);
  try {
    auto stream = connect_client(*ioc);
    read_until(*stream, "\"hello\"");
    std::unique_ptr<Pinger> pinger(new Pinger(*ioc, std::move(stream), interval));
    pinger->ioc_ = std::move(ioc);
    pinger->thread_ = std::thread([raw = pinger.get()] { raw->ioc_->run(); });
    return pinger;
  } catch (const std::exception& e) {
    return std::unexpected(std::string("the pinger cannot connect: ") + e.what());
  }
}

Pinger::Pinger(net::io_context& ioc, std::unique_ptr<WsStream> stream, std::chrono::milliseconds interval)
    : stream_(std::move(stream)), timer_(ioc), interval_(interval), next_due_(Clock::now()) {
  stream_->text(true);
  read_next();
  tick();
}

Pinger::~Pinger() { finish(std::chrono::milliseconds(0)); }

void Pinger::tick() {
  {
    std::lock_guard lock(mutex_);
    if (!sending_) return;
    in_flight_.push_back(next_due_);
  }
  ++writes_waiting_;
  write_next();
  // Due times follow the schedule, not the last wake-up, so a late timer does not
  // stretch the interval.
  next_due_ += interval_;
  timer_.expires_at(next_due_);
  timer_.async_wait([this](beast::error_code ec) {
    if (!ec) tick();
  });
}

void Pinger::write_next() {
  if (writing_ || writes_waiting_ == 0) return;
  writing_ = true;
  --writes_waiting_;
  stream_->async_write(net::buffer(kInfo.data(), kInfo.size()), [this](beast::error_code ec, std::size_t) {
    writing_ = false;
    if (!ec) write_next();
  });
}

void Pinger::read_next() {
  stream_->async_read(buffer_, [this](beast::error_code ec, std::size_t) {
    if (ec) return;
    const auto arrived = Clock::now();
    const auto data = buffer_.data();
    const std::string_view text(static_cast<const char*>(data.data()), data.size());
    if (text.find(kInfoAnswer) != std::string_view::npos) {
      std::lock_guard lock(mutex_);
      if (!in_flight_.empty()) {
        samples_.push_back({in_flight_.front(), micros(arrived - in_flight_.front())});
        in_flight_.pop_front();
        if (in_flight_.empty()) answered_.notify_all();
      }
    }
    buffer_.consume(buffer_.size());
    read_next();
  });
}

void Pinger::finish(std::chrono::milliseconds limit) {
  if (finished_) return;
  finished_ = true;
  std::unique_lock lock(mutex_);
  sending_ = false;
  answered_.wait_for(lock, limit, [this] { return in_flight_.empty(); });
  lock.unlock();
  // Closing the socket ends the read and the timer waits with an error; then run() returns.
  net::post(*ioc_, [this] {
    timer_.cancel();
    beast::error_code ignored;
    stream_->next_layer().close(ignored);
  });
  thread_.join();
}

std::vector<double> Pinger::round_trips(Clock::time_point from, Clock::time_point to) const {
  std::lock_guard lock(mutex_);
  std::vector<double> picked;
  for (const auto& sample : samples_) {
    const auto answered = sample.due + std::chrono::duration_cast<Clock::duration>(
                                           std::chrono::duration<double, std::micro>(sample.round_trip));
    if (sample.due <= to && answered >= from) picked.push_back(sample.round_trip);
  }
  return picked;
}

std::size_t Pinger::unanswered() const {
  std::lock_guard lock(mutex_);
  return in_flight_.size();
}

}  // namespace bench
