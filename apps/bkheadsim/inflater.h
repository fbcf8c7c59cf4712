// A zlib stream (header and all, as compress2 and deflate write it) inflated piece by
// piece as its blocks arrive.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

#include "simulator/frames.h"

struct z_stream_s;

namespace bk::headsim {

class Inflater {
 public:
  Inflater();
  ~Inflater();
  Inflater(const Inflater&) = delete;
  Inflater& operator=(const Inflater&) = delete;

  // The bytes this piece of the stream inflates to; none when the stream is damaged, after
  // which every further piece is refused too. Input past the end of the stream is ignored.
  [[nodiscard]] std::optional<Bytes> inflate(const std::uint8_t* data, std::size_t size);
  bool finished() const { return finished_; }

 private:
  std::unique_ptr<z_stream_s> stream_;
  bool ready_ = false;
  bool finished_ = false;
};

}  // namespace bk::headsim
