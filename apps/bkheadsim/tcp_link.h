// A head on the network: listens on ADDRESS:8112 and serves one client at a time; the
// next waits in the listen queue until the previous one has closed.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>

#include "link.h"

namespace bk::headsim {

constexpr std::uint16_t kHeadTcpPort = 8112;

class TcpLink final : public Link {
 public:
  // address: dotted IPv4.
  static std::expected<std::unique_ptr<TcpLink>, std::string> listen(const std::string& address,
                                                                     Received received,
                                                                     Disconnected disconnected);
  ~TcpLink() override;

  std::string device() const override { return "tcp:" + address_; }
  void watch(PollSet& set) override;
  bool send(const Bytes& bytes) override;
  void vanish() override;

 private:
  TcpLink(Received received, Disconnected disconnected)
      : Link(std::move(received), std::move(disconnected)) {}
  void accept_client();
  void read_client();
  void drop_client();

  std::string address_;
  int listener_ = -1;
  int client_ = -1;
};

}  // namespace bk::headsim
