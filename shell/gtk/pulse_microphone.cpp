/*
 * Records mono float samples on a thread of its own and feeds them to meter_, which read() empties
 * from the caller's side. start() opens the stream and the thread; stop() ends the thread before
 * it frees the stream, and the destructor relies on it.
 */
#include "pulse_microphone.h"

#include <array>

#include <fmt/format.h>
#include <pulse/error.h>
#include <pulse/simple.h>

#include "shell_log.h"

namespace bk::shell {

namespace {

constexpr std::uint32_t kRate = 44100;
// Reads of 10 ms keep the reader's stop prompt and the meter fresh for 50 ms polls.
constexpr std::size_t kFramesPerRead = kRate / 100;

pa_simple* open_stream(std::string* why) {
  const pa_sample_spec sample_format{PA_SAMPLE_FLOAT32NE, kRate, 1};
  pa_buffer_attr buffer{};
  buffer.maxlength = static_cast<std::uint32_t>(-1);
  // 441 frames of 4 bytes make fragments of 1764 bytes, one per read; the maxlength above leaves
  // the limit to the server.
  buffer.fragsize = static_cast<std::uint32_t>(kFramesPerRead * sizeof(float));
  int error = 0;
  pa_simple* stream = pa_simple_new(nullptr, "bkshell", PA_STREAM_RECORD, nullptr,
                                    "shot detector", &sample_format, nullptr, &buffer, &error);
  if (stream == nullptr && why != nullptr) *why = pa_strerror(error);
  return stream;
}

}  // namespace

bool PulseMicrophone::available() {
  // A stream already held is proof enough; otherwise one is opened as a trial and freed at once.
  if (stream_ != nullptr) return true;
  std::string why;
  pa_simple* stream = open_stream(&why);
  if (stream == nullptr) {
    shell_log(fmt::format("No microphone: {}", why));
    return false;
  }
  pa_simple_free(stream);
  return true;
}

bool PulseMicrophone::start() {
  // Assigning to a std::thread that is still joinable ends the program, so an earlier reader is
  // joined first.
  stop();
  std::string why;
  stream_ = open_stream(&why);
  if (stream_ == nullptr) {
    shell_log(fmt::format("No microphone: {}", why));
    return false;
  }
  meter_.take();
  running_ = true;
  reader_ = std::thread([this, stream = stream_] { read_samples(stream); });
  return true;
}

void PulseMicrophone::stop() {
  running_ = false;
  // The reader may be inside pa_simple_read, so the stream is freed only after the join. A reader
  // that ended on an error is joined here too.
  if (reader_.joinable()) reader_.join();
  if (stream_ != nullptr) pa_simple_free(stream_);
  stream_ = nullptr;
}

void PulseMicrophone::read_samples(pa_simple* stream) {
  std::array<float, kFramesPerRead> samples{};
  while (running_) {
    int error = 0;
    if (pa_simple_read(stream, samples.data(), sizeof(samples), &error) < 0) {
      shell_log(fmt::format("Microphone read failed: {}", pa_strerror(error)));
      return;
    }
    meter_.add(samples);
  }
}

}  // namespace bk::shell
