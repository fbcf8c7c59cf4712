// Reading and writing provisioning messages as protobuf bytes. Decoding reads only the
// given bytes and gives a whole message or an error, never a partial one; fields it does
// not know are skipped and enum numbers it does not know read as the first value. What
// the library itself says about a message goes to the log, once (proto/library_log.h).
#pragma once

#include <climits>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include <google/protobuf/message_lite.h>

#include "proto/known_enums.h"
#include "proto/library_log.h"

namespace bk::prov {

template <class Message>
[[nodiscard]] std::expected<Message, std::string> decode_message(
    std::span<const std::uint8_t> bytes) {
  Message message;
  const LibraryLogScope library_log;
  if (bytes.size() > static_cast<std::size_t>(INT_MAX) ||
      !message.ParseFromArray(bytes.data(), static_cast<int>(bytes.size()))) {
    return std::unexpected("cannot decode " + message.GetTypeName() + " from " +
                           std::to_string(bytes.size()) + " bytes");
  }
  keep_known_enums(message);
  return message;
}

[[nodiscard]] std::size_t encoded_size(const google::protobuf::MessageLite& message);

}  // namespace bk::prov

namespace bk::provision {

// The message's bytes as sent in a request body (no length prefix); empty when the
// message cannot be encoded.
[[nodiscard]] std::vector<std::uint8_t> create_proto_message(
    const google::protobuf::MessageLite& message);

}  // namespace bk::provision
