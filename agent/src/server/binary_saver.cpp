#include "server/binary_saver.h"

#include <cstdint>
#include <exception>

#include "platform/log.h"

namespace bk {
namespace {
constexpr std::string_view kModule = "server::websocket";
}

BinarySaver::BinarySaver(ObjectStore store)
    : store_(std::move(store)),
      thread_([this] {
        while (auto job = jobs_.recv()) run(*job);
      }) {}

void BinarySaver::stop() {
  // Closing comes first: it ends the worker's recv loop, without which join would wait forever.
  jobs_.close();
  if (thread_.joinable()) thread_.join();
}

BinarySaver::~BinarySaver() { stop(); }

void BinarySaver::save(std::string_view name, std::string_view bytes, Done done) {
  Job job{name, bytes, std::move(done)};
  // A refused job is still ours: the channel takes it only when it has room.
  if (jobs_.try_send(job)) return;
  if (!jobs_.closed()) log::warn(kModule, "Binary save queue full: saving {} at once", name);
  run(job);
}

void BinarySaver::run(const Job& job) const {
  const auto* data = reinterpret_cast<const std::uint8_t*>(job.bytes.data());
  std::expected<void, std::string> saved;
  try {
    saved = store_.save_binary(job.name, {data, job.bytes.size()});
  } catch (const std::exception& e) {
    saved = std::unexpected(std::string(e.what()));
  }
  job.done(std::move(saved));
}

}  // namespace bk
