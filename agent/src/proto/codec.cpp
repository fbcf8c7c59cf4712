#include "proto/codec.h"

namespace bk::prov {

std::size_t encoded_size(const google::protobuf::MessageLite& message) {
  return message.ByteSizeLong();
}

}  // namespace bk::prov

namespace bk::provision {

std::vector<std::uint8_t> create_proto_message(const google::protobuf::MessageLite& message) {
  const prov::LibraryLogScope library_log;
  std::vector<std::uint8_t> bytes(message.ByteSizeLong());
  if (bytes.size() > static_cast<std::size_t>(INT_MAX) ||
      !message.SerializeToArray(bytes.data(), static_cast<int>(bytes.size()))) {
    return {};
  }
  return bytes;
}

}  // namespace bk::provision
