// From a still image's download to its "image" event, as the Vorn takes it: a local HTTP
// server hands out the JPEG, Vorn::still_image downloads it, analyses it with the
// agent's find_angles (inspection copies included, into scratch folders) and posts the
// event. Timed with the analysis asked for and without, at 640×480 and 1600×1200: the
// difference is what the analysis and its copies add between the bytes and the event.
// Run inside scripts/run-isolated (it listens on 127.0.0.1): build/bench/still_image_event
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "image/diff.h"
#include "image/find_angles.h"
#include "image/jpeg_codec.h"
#include "vorn/vorn.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;
using namespace bk;

// A picture of a lit quadrilateral screen on a darker wall.
std::vector<std::uint8_t> screen_jpeg(int width, int height) {
  image::GreyImage grey(width, height, 70);
  const double cx = width / 2.0, cy = height / 2.0, r = 0.35 * std::min(width, height);
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x)
      if (std::fabs(x - cx) + std::fabs(y - cy) < r) grey.at(x, y) = 190;
  return image::encode_jpeg_grey(grey, 90).value();
}

// Answers every connection with the JPEG, until the listener is shut down.
class JpegServer {
 public:
  explicit JpegServer(std::vector<std::uint8_t> jpeg) : jpeg_(std::move(jpeg)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(listener_, 4);
    socklen_t length = sizeof address;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    thread_ = std::jthread([this] { serve(); });
  }
  ~JpegServer() {
    ::shutdown(listener_, SHUT_RDWR);
    thread_.join();
    ::close(listener_);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/centre.jpg"; }

 private:
  void serve() {
    while (true) {
      const int client = ::accept(listener_, nullptr, nullptr);
      if (client < 0) return;
      std::string request;
      char buffer[4096];
      while (request.find("\r\n\r\n") == std::string::npos) {
        const ssize_t got = ::read(client, buffer, sizeof buffer);
        if (got <= 0) break;
        request.append(buffer, std::size_t(got));
      }
      std::string reply = "HTTP/1.1 200 OK\r\nContent-Type: image/jpeg\r\nContent-Length: " +
                          std::to_string(jpeg_.size()) + "\r\nConnection: close\r\n\r\n";
      reply.append(jpeg_.begin(), jpeg_.end());
      for (std::size_t done = 0; done < reply.size();) {
        const ssize_t put = ::write(client, reply.data() + done, reply.size() - done);
        if (put <= 0) break;
        done += std::size_t(put);
      }
      ::close(client);
    }
  }

  std::vector<std::uint8_t> jpeg_;
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::jthread thread_;
};

}  // namespace

int main() {
  const fs::path root = fs::temp_directory_path() / "bkagent-still-bench";
  const image::InspectionFolders folders{root / "data", root / "vorndata"};
  fs::create_directories(folders.working);
  fs::create_directories(folders.vorndata / "images");
  // find_angles prints its peaks and lines; they would bury the figures.
  std::fflush(stdout);
  const int saved_stdout = ::dup(STDOUT_FILENO);
  std::FILE* out = ::fdopen(saved_stdout, "w");
  std::freopen("/dev/null", "w", stdout);

  std::fprintf(out, "still image download to \"image\" event, best of 20 (ms)\n");
  std::fprintf(out, "  size        no analysis   angles   difference\n");
  for (const auto& [width, height] : {std::pair{640, 480}, std::pair{1600, 1200}}) {
    const JpegServer server(screen_jpeg(width, height));
    auto events = Channel<Event>::make();
    vorn::Vorn vorn(events, {}, {[&](std::span<const std::uint8_t> jpeg) { return image::find_angles(jpeg, folders); },
                                 [&](std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
                                   return image::diff(a, b, folders);
                                 }});
    double best[2] = {1e9, 1e9};
    for (int run = 0; run < 40; ++run) {
      const bool angles = run % 2 == 1;
      const nlohmann::json request = {{"url", server.url()}, {"action", angles ? "angles" : "none"}};
      const auto start = Clock::now();
      const auto done = vorn.still_image("bench", request, {});
      // still_image returns once the event is posted; it is read here to confirm it.
      while (auto event = events->recv_for(std::chrono::seconds(5))) {
        const auto* internal = std::get_if<InternalMessage>(&event->message);
        if (internal && internal->value.value("action", "") == "image") break;
      }
      const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
      if (!done) {
        std::fprintf(out, "still image failed: %s\n", done.error().c_str());
        return 1;
      }
      best[angles] = std::min(best[angles], ms);
    }
    std::fprintf(out, "  %4dx%-4d   %8.2f    %8.2f   %8.2f\n", width, height, best[0], best[1], best[1] - best[0]);
  }
  std::fflush(out);
  fs::remove_all(root);
  return 0;
}
