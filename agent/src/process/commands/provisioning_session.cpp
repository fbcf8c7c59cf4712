#include "process/commands/provisioning_session.h"

#include <chrono>

#include <fmt/ranges.h>

#include "client/webclient.h"
#include "common/json_parse.h"
#include "platform/log.h"
#include "proto/codec.h"
#include "proto/describe.h"
#include "proto/enums.h"
#include "proto/messages.h"

namespace bk::provision {
namespace {

constexpr std::string_view kModule = "process::commands::provisioning";
// The service sits on a link the computer has just joined: it answers at once or not at all.
constexpr WaitLimits kLimits{std::chrono::seconds(5), std::chrono::seconds(15)};

// Describes the outcome for the log only. The error is tested before the optional, which exists
// only when the exchange succeeded.
std::string post_text(const PostResult& result) {
  if (!result) return "error: " + result.error();
  if (!*result) return "no body";
  return fmt::format("{} bytes", (*result)->size());
}

prov::SessionData session_request() {
  prov::SessionData request;
  request.set_sec_ver(prov::SecScheme0);
  prov::Sec0Payload& payload = *request.mutable_sec0();
  payload.set_msg(prov::S0_Session_Command);
  payload.mutable_sc();  // empty, but chosen: it is what tells the service this is a command
  return request;
}

// Why a decoded session answer opens no security-0 session; none when it does. An answer
// in another scheme (or one this agent does not know, which decodes as none) is refused
// as the scheme it names, since the agent speaks only security 0.
std::optional<std::string> session_refusal(const prov::SessionData& answer) {
  prov::SecSchemeVersion scheme = answer.sec_ver();
  if (answer.has_sec1()) scheme = prov::SecScheme1;
  if (answer.has_sec2()) scheme = prov::SecScheme2;
  if (scheme != prov::SecScheme0) {
    return fmt::format("the service uses security scheme {} (only {} is spoken here)", prov::enum_name(scheme),
                       prov::enum_name(prov::SecScheme0));
  }
  if (!answer.has_sec0()) return std::string("the service answered no security scheme this agent speaks");
  const prov::Sec0Payload& payload = answer.sec0();
  if (payload.msg() != prov::S0_Session_Response || !payload.has_sr()) {
    return std::string("invalid session answer");
  }
  if (payload.sr().status() != prov::Success) {
    return fmt::format("the service refused the session: {}", prov::enum_name(payload.sr().status()));
  }
  return std::nullopt;
}

json failed(std::string reason) {
  return {{"start", "error"}, {"error", std::move(reason)}, {"cap", nullptr}};
}

json capabilities(std::stop_token stop) {
  constexpr std::string_view kAsk = "wifi_scan";
  const auto result = http_post("/proto-ver", std::span(reinterpret_cast<const std::uint8_t*>(kAsk.data()), kAsk.size()), stop);
  if (!result || !*result) {
    log::debug(kModule, "Capability: none ({})", post_text(result));
    return nullptr;
  }
  const auto& body = **result;
  auto parsed = parse_json(std::string_view(reinterpret_cast<const char*>(body.data()), body.size()));
  if (!parsed) {
    log::debug(kModule, "Capability: not JSON ({})", parsed.error());
    return nullptr;
  }
  log::debug(kModule, "Capability: {}", *parsed);
  return std::move(*parsed);
}

}  // namespace

PostResult http_post(std::string_view path, std::span<const std::uint8_t> body, std::stop_token stop) {
  auto reply = WebClient::post_and_wait(
      std::string(kServiceAddress).append(path),
      std::string(reinterpret_cast<const char*>(body.data()), body.size()),
      "application/x-www-form-urlencoded", {"Accept: text/plain"}, kLimits, std::move(stop));
  if (!reply) {
    if (reply.error().code == CURLE_OPERATION_TIMEDOUT) return std::unexpected(std::string("timeout"));
    return std::unexpected(WebClient::error_text(reply.error()));
  }
  if (reply->body.empty()) return std::optional<std::vector<std::uint8_t>>();
  return std::vector<std::uint8_t>(reply->body.begin(), reply->body.end());
}

json start(std::stop_token stop) {
  const auto request = create_proto_message(session_request());
  log::debug(kModule, "start_session={}", request);
  const auto session = http_post("/prov-session", request, stop);
  log::debug(kModule, "Session: {}", post_text(session));
  if (!session) return failed(session.error());
  if (!*session) return failed("no answer");
  log::debug(kModule, "Data: {}", **session);
  const auto answer = prov::decode_message<prov::SessionData>(**session);
  if (!answer) {
    log::debug(kModule, "SessionData: {}", answer.error());
    return failed("invalid session answer");
  }
  log::debug(kModule, "SessionData: {}", prov::describe(*answer));
  if (auto refused = session_refusal(*answer)) return failed(std::move(*refused));
  return {{"start", "ok"}, {"cap", capabilities(stop)}};
}

}  // namespace bk::provision
