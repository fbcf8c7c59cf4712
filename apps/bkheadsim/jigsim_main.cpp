// bkjigsim: the Vorn test jig in software, on a pseudo-terminal. It prints the device to
// name with the agent's --jig-port as its first line and takes control lines on its
// --control socket (see jig_model.h, and "quit").
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string>

#include <CLI/CLI.hpp>

#include "control_socket.h"
#include "jig_model.h"
#include "poll_set.h"
#include "pty_link.h"

namespace {

using bk::Bytes;
using namespace bk::headsim;

// Turns pairs of hex digits into bytes, so "4a310a" gives 4A 31 0A. Empty text, an odd number of
// digits or any other character gives none.
std::optional<Bytes> parse_hex(const std::string& text) {
  if (text.empty() || text.size() % 2 != 0) return std::nullopt;
  Bytes bytes;
  for (std::size_t i = 0; i < text.size(); i += 2) {
    unsigned value = 0;
    // sscanf alone would accept a pair such as " 4" or "+4", since %x skips blanks and takes a
    // sign; the isxdigit checks insist on two real digits.
    if (std::sscanf(text.substr(i, 2).c_str(), "%2x", &value) != 1 ||
        !std::isxdigit(static_cast<unsigned char>(text[i])) ||
        !std::isxdigit(static_cast<unsigned char>(text[i + 1]))) {
      return std::nullopt;
    }
    bytes.push_back(static_cast<std::uint8_t>(value));
  }
  return bytes;
}

int fail(const std::string& text) {
  std::fprintf(stderr, "bkjigsim: %s\n", text.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"bkjigsim: emulates the Vorn test jig on a pseudo-terminal"};
  std::string control_path;
  std::string answer_hex = "4a310a";  // "J1\n"
  bool silent = false;
  bool verbose = false;
  app.add_option("--control", control_path, "take control lines on this Unix socket")->type_name("PATH");
  app.add_option("--answer", answer_hex, "the version bytes that answer the probe, as hex (1 to 8 bytes)")
      ->capture_default_str();
  app.add_flag("--silent", silent, "never answer the probe");
  app.add_flag("-v,--verbose", verbose, "log received and sent bytes to standard error");
  app.set_version_flag("--version", std::string("bkjigsim ") + BKAGENT_VERSION);
  CLI11_PARSE(app, argc, argv);

  const auto version = parse_hex(answer_hex);
  // The lower limit of one byte comes from parse_hex, which refuses empty text.
  if (!version || version->size() > 8) return fail("--answer: 1 to 8 bytes as hex digits");
  JigModel jig(*version);
  jig.set_silent(silent);

  // Declared ahead of the callback, which captures it by reference and sends through it; it is
  // filled in once the pseudo-terminal is open, before the loop starts.
  std::unique_ptr<PtyLink> link;
  bool stopping = false;
  auto received = [&](const std::uint8_t* data, std::size_t size) {
    if (verbose) std::fprintf(stderr, "rx %s\n", bk::hex_bytes(data, size).c_str());
    const Bytes answer = jig.receive(data, size);
    if (answer.empty()) return;
    if (verbose) std::fprintf(stderr, "tx %s\n", bk::hex_bytes(answer).c_str());
    link->send(answer);
  };
  auto opened = PtyLink::open(received, [&] { jig.line_closed(); });
  if (!opened) return fail("pseudo-terminal: " + opened.error());
  link = std::move(*opened);

  std::unique_ptr<ControlSocket> control;
  if (!control_path.empty()) {
    // The handler runs on the same loop as the line, so it can use the jig without a lock. "quit"
    // only sets the flag, which lets its "ok" be returned before the loop ends.
    auto listening = ControlSocket::listen(control_path, [&](const std::string& line) {
      if (line == "quit") {
        stopping = true;
        return std::string("ok");
      }
      return jig.control(line);
    });
    if (!listening) return fail("--control: " + listening.error());
    control = std::move(*listening);
  }

  // Signals arrive as readable data, so a stop runs in the loop like everything else.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  ::sigprocmask(SIG_BLOCK, &stop_signals, nullptr);
  // A signalfd delivers only signals that are blocked; without the block above, SIGINT or SIGTERM
  // would take its default action and end the process at once.
  const int signal_fd = ::signalfd(-1, &stop_signals, SFD_CLOEXEC | SFD_NONBLOCK);
  if (signal_fd < 0) return fail(std::string("signalfd: ") + std::strerror(errno));
  ::signal(SIGPIPE, SIG_IGN);

  // Printed only after the control socket listens and the signals are blocked, so whoever waits
  // for this line can connect or stop the program straight away. The flush matters when stdout is
  // a pipe, where the line would otherwise sit in the buffer.
  std::printf("%s\n", link->device().c_str());
  std::fflush(stdout);
  int status = 0;
  while (!stopping) {
    // The set is built afresh each round, so the link and the control socket state what they wait
    // for now.
    PollSet set;
    link->watch(set);
    if (control) control->watch(set);
    set.add(signal_fd, POLLIN, [&](short) { stopping = true; });
    // A failed wait ends the loop with exit status 1, while a signal or "quit" leaves it at 0.
    if (!set.wait([&] { return stopping; })) {
      status = fail(std::string("poll: ") + std::strerror(errno));
      break;
    }
  }
  ::close(signal_fd);
  return status;
}
