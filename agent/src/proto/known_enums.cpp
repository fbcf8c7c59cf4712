#include "proto/known_enums.h"

#include "proto/enums.h"

namespace bk::prov {
namespace {

// A known value comes back unchanged; a number the enum lacks comes back as 0.
template <class Enum>
Enum known(Enum value) {
  return enum_from_number<Enum>(static_cast<int>(value));
}

}  // namespace

void keep_known_enums(S0SessionResp& message) { message.set_status(known(message.status())); }

void keep_known_enums(Sec0Payload& message) {
  message.set_msg(known(message.msg()));
  // The has_ test must come first: mutable_sr() on an unset member would create it, and in a oneof
  // that also discards the member that was set.
  if (message.has_sr()) keep_known_enums(*message.mutable_sr());
}

void keep_known_enums(SessionResp0& message) { message.set_status(known(message.status())); }

void keep_known_enums(SessionResp1& message) { message.set_status(known(message.status())); }

void keep_known_enums(Sec1Payload& message) {
  message.set_msg(known(message.msg()));
  if (message.has_sr0()) keep_known_enums(*message.mutable_sr0());
  if (message.has_sr1()) keep_known_enums(*message.mutable_sr1());
}

void keep_known_enums(S2SessionResp0& message) { message.set_status(known(message.status())); }

void keep_known_enums(S2SessionResp1& message) { message.set_status(known(message.status())); }

void keep_known_enums(Sec2Payload& message) {
  message.set_msg(known(message.msg()));
  if (message.has_sr0()) keep_known_enums(*message.mutable_sr0());
  if (message.has_sr1()) keep_known_enums(*message.mutable_sr1());
}

void keep_known_enums(SessionData& message) {
  message.set_sec_ver(known(message.sec_ver()));
  if (message.has_sec0()) keep_known_enums(*message.mutable_sec0());
  if (message.has_sec1()) keep_known_enums(*message.mutable_sec1());
  if (message.has_sec2()) keep_known_enums(*message.mutable_sec2());
}

void keep_known_enums(WifiConnectedState& message) {
  message.set_auth_mode(known(message.auth_mode()));
}

void keep_known_enums(RespGetStatus& message) {
  message.set_status(known(message.status()));
  message.set_sta_state(known(message.sta_state()));
  // Set again even when known: a oneof member stays chosen.
  if (message.has_fail_reason()) message.set_fail_reason(known(message.fail_reason()));
  if (message.has_connected()) keep_known_enums(*message.mutable_connected());
}

void keep_known_enums(RespSetConfig& message) { message.set_status(known(message.status())); }

void keep_known_enums(RespApplyConfig& message) { message.set_status(known(message.status())); }

void keep_known_enums(WiFiConfigPayload& message) {
  message.set_msg(known(message.msg()));
  if (message.has_resp_get_status()) keep_known_enums(*message.mutable_resp_get_status());
  if (message.has_resp_set_config()) keep_known_enums(*message.mutable_resp_set_config());
  if (message.has_resp_apply_config()) keep_known_enums(*message.mutable_resp_apply_config());
}

void keep_known_enums(WiFiScanResult& message) { message.set_auth(known(message.auth())); }

void keep_known_enums(RespScanResult& message) {
  // The entries are taken by reference, so the stored results themselves change; an empty list is
  // left alone.
  for (auto& entry : *message.mutable_entries()) keep_known_enums(entry);
}

void keep_known_enums(WiFiScanPayload& message) {
  message.set_msg(known(message.msg()));
  message.set_status(known(message.status()));
  if (message.has_resp_scan_result()) keep_known_enums(*message.mutable_resp_scan_result());
}

}  // namespace bk::prov
