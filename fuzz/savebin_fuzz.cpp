// Binary uploads: a WebSocket text message that starts "savebin:" or the bytes a page's
// bridge hands the host interface, with the header "{kind}:{name}:{payload}". Accepted
// frames are stored in the object store of a private data folder, as the saver does.
#include <cstdint>
#include <filesystem>

#include "common/savebin_frame.h"
#include "fuzz_support.h"
#include "lib/host_requests.h"
#include "lib/running_agent.h"
#include "platform/object_store.h"

namespace {

void check_split(std::string_view text, const bk::UploadFrame& frame, std::size_t limit) {
  // The three parts are the text, cut at its first two colons, both within the limit.
  FUZZ_CHECK(frame.kind.data() == text.data());
  FUZZ_CHECK(frame.kind.find(':') == std::string_view::npos);
  FUZZ_CHECK(frame.name.find(':') == std::string_view::npos);
  FUZZ_CHECK(frame.kind.size() + frame.name.size() + 2 <= limit);
  FUZZ_CHECK(frame.kind.size() + frame.name.size() + frame.payload.size() + 2 == text.size());
  FUZZ_CHECK(frame.payload.data() + frame.payload.size() == text.data() + text.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  bk::fuzz::setup();
  const bk::ObjectStore objects(bk::fuzz::data_folder());
  // The host interface saves into the running agent's store and answers on its channel.
  static const auto answers = [&] {
    auto events = bk::Channel<bk::Event>::make();
    bk::running_agent::attach({events, nullptr, std::make_shared<bk::TriggerStore>(), objects});
    return events;
  }();
  bk::fuzz::Input input(data, size);
  const bool through_host = input.byte() & 1;
  const std::string_view text = input.rest_text();

  if (through_host) {
    if (const auto frame = bk::parse_upload_frame(text, bk::kHostUploadHeaderLimit)) {
      check_split(text, *frame, bk::kHostUploadHeaderLimit);
    }
    bk::save_uploaded_binary(100, input.rest());
    while (answers->try_recv()) {
    }
  } else if (text.starts_with("savebin:")) {
    if (const auto frame = bk::parse_upload_frame(text, bk::kWebSocketUploadHeaderLimit)) {
      check_split(text, *frame, bk::kWebSocketUploadHeaderLimit);
      const auto* payload = reinterpret_cast<const std::uint8_t*>(frame->payload.data());
      (void)objects.save_binary(frame->name, {payload, frame->payload.size()});
    }
  }
  // Whatever was saved must have landed inside the data folder; clear it for the next run.
  std::error_code ignored;
  for (const auto& entry : std::filesystem::directory_iterator(bk::fuzz::scratch(), ignored)) {
    FUZZ_CHECK(entry.path().filename() == "data");
  }
  std::filesystem::remove_all(objects.folder(), ignored);
  return 0;
}
