// A relay for peer groups inside the test's namespace: registration over TCP with a
// challenge answered over UDP, "whois", the membership query answer, change pushes and
// hole-punch pairing. Members are kept until the test removes them.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

namespace bk::test {

class RelayEmulator {
 public:
  struct Options {
    std::uint16_t tcp_port = 2000;
    std::uint16_t udp_port = 2001;
    // Accept connections but never answer.
    bool silent = false;
  };

  explicit RelayEmulator(Options options);
  RelayEmulator() : RelayEmulator(Options{}) {}
  ~RelayEmulator();
  RelayEmulator(const RelayEmulator&) = delete;
  RelayEmulator& operator=(const RelayEmulator&) = delete;

  bool started() const { return tcp_fd_ >= 0 && udp_fd_ >= 0; }
  // Drops a member and tells the others that the membership changed.
  void remove_member(const std::string& uuid);
  std::vector<std::string> members() const;
  std::uint64_t changes() const;
  // Waits until that many members are registered.
  bool wait_for_members(std::size_t count, std::chrono::milliseconds timeout);

 private:
  struct Endpoint {
    std::string ip;
    std::uint16_t port = 0;
  };
  void serve_tcp(std::stop_token stop);
  void serve_udp(std::stop_token stop);
  void answer(int client, const std::string& client_ip, const std::string& line);
  void push_changes();
  void send_to(const Endpoint& to, const std::string& text) const;

  const Options options_;
  int tcp_fd_ = -1;
  int udp_fd_ = -1;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  nlohmann::json membership_ = nlohmann::json::object();
  std::uint64_t changes_ = 0;
  std::uint64_t next_challenge_ = 1;
  std::map<std::string, Endpoint> answered_challenges_;
  std::map<std::string, Endpoint> relay_sockets_;  // member uuid -> where it answered from
  std::map<std::string, Endpoint> punch_requests_;  // pair ident -> requester
  std::vector<int> held_;  // connections a silent relay keeps open
  std::jthread tcp_thread_;
  std::jthread udp_thread_;
};

}  // namespace bk::test
