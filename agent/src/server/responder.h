// Responder: one registered client connection, whatever carries it (a WebSocket client,
// a TCP command client, or a host callback). The registry assigns its id.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace bk {

enum class ResponderKind : std::uint8_t { Basic, WebSocket, External };

class Responder {
 public:
  explicit Responder(std::string uri) : uri_(std::move(uri)) {}
  virtual ~Responder() = default;
  Responder(const Responder&) = delete;
  Responder& operator=(const Responder&) = delete;

  std::uint32_t id() const { return id_; }
  const std::string& uri() const { return uri_; }
  virtual ResponderKind kind() const = 0;

  // One wire text, its line feed already appended. True when it was written.
  virtual bool send_text(std::string_view line) = 0;
  // The same, for a text that may go to several clients: a responder that queues the text
  // can keep a reference instead of a copy.
  virtual bool send_line(const std::shared_ptr<const std::string>& line) { return send_text(*line); }
  // Raw bytes; each kind decides what it can carry. True when they were written.
  virtual bool send_binary(std::span<const std::uint8_t> bytes) = 0;
  // The client has sent its last command and every reply to it is queued: a kind that
  // waits for its peer's end before closing closes now, once the queue is sent.
  virtual void finish() {}
  // The registry has let the client go ("goodbye"): its connection closes once what was
  // queued for it before has gone out, and nothing more it sends is run. The departure is
  // announced already; closing the connection announces nothing more.
  virtual void hang_up() {}

 private:
  friend class Connections;
  std::uint32_t id_ = 0;
  std::string uri_;
};

// A connection the host registered: everything sent to it goes through its callback.
class ExternalResponder final : public Responder {
 public:
  using Callback = void (*)(std::uint32_t id, void* user_data, const char* data,
                            std::int32_t length);

  ExternalResponder(std::string uri, void* user_data, Callback callback)
      : Responder(std::move(uri)), user_data_(user_data), callback_(callback) {}

  ResponderKind kind() const override { return ResponderKind::External; }
  bool send_text(std::string_view line) override;
  bool send_binary(std::span<const std::uint8_t> bytes) override;

 private:
  void* user_data_;
  Callback callback_;
};

}  // namespace bk
