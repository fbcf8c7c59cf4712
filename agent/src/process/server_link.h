// ServerLink: the event loop's way out. Messages for clients are written to the
// connection registry at once, on the calling thread (each connection hands the text to
// its own I/O thread); requests for the server itself go through the server's channel to
// its control thread. Without a registry everything goes to the channel (tests read it
// there); without either, messages are dropped.
#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include "common/channel.h"
#include "common/message.h"

namespace bk {

class Connections;

using MessageSender = ChannelPtr<Message>;

class ServerLink {
 public:
  // No server: every message is dropped.
  ServerLink() = default;
  explicit ServerLink(MessageSender server_tx, std::shared_ptr<Connections> registry = nullptr)
      : server_tx_(std::move(server_tx)), registry_(std::move(registry)) {}

  // True when the message was handed on (written to at least one client, or queued).
  bool respond(Message message) const;
  bool broadcast(json value) const { return respond(Message::from_json(std::move(value), 0)); }
  bool reply(std::uint32_t id, json value) const {
    return respond(Message::from_json(std::move(value), id));
  }

  // [{"id":…,"uri":…}, …]; empty without a registry.
  json connection_list() const;
  // The connections with ids up to up_to (those there were when up_to was the newest).
  json connection_list(std::uint32_t up_to) const;
  // Removes a connection of any kind; the registry tells the loop it closed.
  void close_connection(std::uint32_t id) const;
  // The client sends nothing more: it is closed after the replies queued for it so far.
  void finish_connection(std::uint32_t id) const;
  // Raw bytes to one client; the number of clients that took them.
  std::uint32_t send_binary(std::uint32_t id, std::span<const std::uint8_t> bytes) const;

 private:
  MessageSender server_tx_;
  std::shared_ptr<Connections> registry_;
};

}  // namespace bk
