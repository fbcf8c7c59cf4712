/*
 * Inflates one zlib stream that arrives in pieces. The z_stream carries the position from one call
 * to the next, so pieces must come in stream order, and a failed start or damaged data makes later
 * calls return none.
 */
#include "inflater.h"

#include <zlib.h>

namespace bk::headsim {

Inflater::Inflater() : stream_(std::make_unique<z_stream_s>()) {
  ready_ = inflateInit(stream_.get()) == Z_OK;
}

Inflater::~Inflater() {
  if (ready_) inflateEnd(stream_.get());
}

std::optional<Bytes> Inflater::inflate(const std::uint8_t* data, std::size_t size) {
  if (!ready_) return std::nullopt;
  Bytes output;
  if (finished_) return output;
  // zlib never writes through next_in; its interface just predates const.
  stream_->next_in = const_cast<std::uint8_t*>(data);
  stream_->avail_in = static_cast<uInt>(size);
  std::uint8_t chunk[16384];
  // A full chunk may leave output waiting inside zlib, so the loop goes round again: 40000 bytes
  // take rounds of 16384, 16384 and 7232.
  for (;;) {
    stream_->next_out = chunk;
    stream_->avail_out = sizeof chunk;
    const int result = ::inflate(stream_.get(), Z_NO_FLUSH);
    output.insert(output.end(), chunk, chunk + (sizeof chunk - stream_->avail_out));
    if (result == Z_STREAM_END) {
      finished_ = true;
      return output;
    }
    // Z_BUF_ERROR: no progress possible until the next piece arrives.
    if (result == Z_BUF_ERROR || (result == Z_OK && stream_->avail_out != 0)) {
      return output;
    }
    if (result != Z_OK) {
      inflateEnd(stream_.get());
      ready_ = false;
      return std::nullopt;
    }
  }
}

}  // namespace bk::headsim
