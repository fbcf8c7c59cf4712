#include "proto/describe.h"

#include <cstdint>
#include <type_traits>

#include <fmt/format.h>

#include "proto/enums.h"

namespace bk::prov {
namespace {

// Bytes fields usually hold names (SSIDs), so printable ones are shown as text.
std::string bytes_text(const std::string& bytes) {
  // One byte outside 0x20 to 0x7E, or a double quote, turns the whole value into hex: "Cafe" stays
  // quoted text, but the UTF-8 bytes of "Café" give 0x436166c3a9. An empty value counts as
  // printable and gives two quotes.
  bool printable = true;
  for (const unsigned char c : bytes) printable = printable && c >= 0x20 && c < 0x7F && c != '"';
  if (printable) return "\"" + bytes + "\"";
  std::string hex = "0x";
  for (const unsigned char c : bytes) hex += fmt::format("{:02x}", c);
  return hex;
}

// The order of the branches matters: bool is also an integral type, so it is tested first,
// otherwise true would print as 1. Whatever matches no branch must have a describe overload; those
// are declared in the header, so their order in this file is free.
template <class Value>
std::string value_text(const Value& value) {
  if constexpr (std::is_enum_v<Value>) {
    // A number the enum does not know is printed as the name of its first value.
    return enum_name(value);
  } else if constexpr (std::is_same_v<Value, bool>) {
    return value ? "true" : "false";
  } else if constexpr (std::is_integral_v<Value>) {
    return std::to_string(value);
  } else if constexpr (std::is_same_v<Value, std::string>) {
    return bytes_text(value);
  } else {
    return describe(value);
  }
}

// Builds the line from left to right: text_ starts as the type name and fields_ tells whether the
// next field opens the brace or follows a comma. With start_index 0 and count 4, "CmdScanResult"
// grows to "CmdScanResult { start_index: 0", then gains ", count: 4", and text() adds " }".
class Description {
 public:
  explicit Description(std::string_view type) : text_(type) {}

  template <class Value>
  Description& field(std::string_view name, const Value& value) {
    text_ += fields_ == 0 ? " { " : ", ";
    ++fields_;
    text_.append(name).append(": ").append(value_text(value));
    return *this;
  }

  // Renders a repeated field as one bracketed list, counted as a single field. An empty list still
  // appears, as "entries: []".
  template <class Entries>
  Description& entries(std::string_view name, const Entries& entries) {
    std::string list = "[";
    // The list already holds "[", so a size above 1 means an entry came before and a comma is due.
    for (const auto& entry : entries) list += (list.size() > 1 ? ", " : "") + describe(entry);
    text_ += fields_ == 0 ? " { " : ", ";
    ++fields_;
    text_.append(name).append(": ").append(list).append("]");
    return *this;
  }

  // Closes the brace in a copy and leaves text_ open. With no fields added, the result is the type
  // name and " {}".
  std::string text() const { return fields_ == 0 ? text_ + " {}" : text_ + " }"; }

 private:
  std::string text_;
  int fields_ = 0;
};

}  // namespace

std::string describe(const S0SessionCmd&) { return Description("S0SessionCmd").text(); }

std::string describe(const S0SessionResp& m) {
  return Description("S0SessionResp").field("status", m.status()).text();
}

std::string describe(const Sec0Payload& m) {
  Description d("Sec0Payload");
  d.field("msg", m.msg());
  // Reading an unset message member gives protobuf's default instance, so without the has_ tests
  // an absent sc or sr would be printed as if it had been received. The other payloads test their
  // members for the same reason.
  if (m.has_sc()) d.field("sc", m.sc());
  if (m.has_sr()) d.field("sr", m.sr());
  return d.text();
}

std::string describe(const SessionCmd0& m) {
  return Description("SessionCmd0").field("client_pubkey", m.client_pubkey()).text();
}

std::string describe(const SessionResp0& m) {
  return Description("SessionResp0")
      .field("status", m.status())
      .field("device_pubkey", m.device_pubkey())
      .field("device_random", m.device_random())
      .text();
}

std::string describe(const SessionCmd1& m) {
  return Description("SessionCmd1").field("client_verify_data", m.client_verify_data()).text();
}

std::string describe(const SessionResp1& m) {
  return Description("SessionResp1")
      .field("status", m.status())
      .field("device_verify_data", m.device_verify_data())
      .text();
}

std::string describe(const Sec1Payload& m) {
  Description d("Sec1Payload");
  d.field("msg", m.msg());
  if (m.has_sc0()) d.field("sc0", m.sc0());
  if (m.has_sr0()) d.field("sr0", m.sr0());
  if (m.has_sc1()) d.field("sc1", m.sc1());
  if (m.has_sr1()) d.field("sr1", m.sr1());
  return d.text();
}

std::string describe(const S2SessionCmd0& m) {
  return Description("S2SessionCmd0")
      .field("client_username", m.client_username())
      .field("client_pubkey", m.client_pubkey())
      .text();
}

std::string describe(const S2SessionResp0& m) {
  return Description("S2SessionResp0")
      .field("status", m.status())
      .field("device_pubkey", m.device_pubkey())
      .field("device_salt", m.device_salt())
      .text();
}

std::string describe(const S2SessionCmd1& m) {
  // The proof stands for the password: only its length goes to the log.
  return Description("S2SessionCmd1")
      .field("client_proof", fmt::format("<{} bytes>", m.client_proof().size()))
      .text();
}

std::string describe(const S2SessionResp1& m) {
  return Description("S2SessionResp1")
      .field("status", m.status())
      .field("device_proof", m.device_proof())
      .field("device_nonce", m.device_nonce())
      .text();
}

std::string describe(const Sec2Payload& m) {
  Description d("Sec2Payload");
  d.field("msg", m.msg());
  if (m.has_sc0()) d.field("sc0", m.sc0());
  if (m.has_sr0()) d.field("sr0", m.sr0());
  if (m.has_sc1()) d.field("sc1", m.sc1());
  if (m.has_sr1()) d.field("sr1", m.sr1());
  return d.text();
}

std::string describe(const SessionData& m) {
  Description d("SessionData");
  d.field("sec_ver", m.sec_ver());
  if (m.has_sec0()) d.field("sec0", m.sec0());
  if (m.has_sec1()) d.field("sec1", m.sec1());
  if (m.has_sec2()) d.field("sec2", m.sec2());
  return d.text();
}

std::string describe(const WifiConnectedState& m) {
  return Description("WifiConnectedState")
      .field("ip4_addr", m.ip4_addr())
      .field("auth_mode", m.auth_mode())
      .field("ssid", m.ssid())
      .field("bssid", m.bssid())
      .field("channel", m.channel())
      .text();
}

std::string describe(const WifiAttemptFailed& m) {
  return Description("WifiAttemptFailed").field("attempts_remaining", m.attempts_remaining()).text();
}

std::string describe(const CmdGetStatus&) { return Description("CmdGetStatus").text(); }

std::string describe(const RespGetStatus& m) {
  Description d("RespGetStatus");
  d.field("status", m.status()).field("sta_state", m.sta_state());
  if (m.has_fail_reason()) d.field("fail_reason", m.fail_reason());
  if (m.has_connected()) d.field("connected", m.connected());
  if (m.has_attempt_failed()) d.field("attempt_failed", m.attempt_failed());
  return d.text();
}

// The length text is itself a std::string, so it comes out quoted like the other strings: an
// 8-byte passphrase gives passphrase: "<8 bytes>".
std::string describe(const CmdSetConfig& m) {
  // The passphrase is a secret: only its length goes to the log.
  return Description("CmdSetConfig")
      .field("ssid", m.ssid())
      .field("passphrase", fmt::format("<{} bytes>", m.passphrase().size()))
      .field("bssid", m.bssid())
      .field("channel", m.channel())
      .text();
}

std::string describe(const RespSetConfig& m) {
  return Description("RespSetConfig").field("status", m.status()).text();
}

std::string describe(const CmdApplyConfig&) { return Description("CmdApplyConfig").text(); }

std::string describe(const RespApplyConfig& m) {
  return Description("RespApplyConfig").field("status", m.status()).text();
}

// msg and the member that is set are printed independently and are not compared, so a payload
// whose type and content disagree appears in the log just as it is.
std::string describe(const WiFiConfigPayload& m) {
  Description d("WiFiConfigPayload");
  d.field("msg", m.msg());
  if (m.has_cmd_get_status()) d.field("cmd_get_status", m.cmd_get_status());
  if (m.has_resp_get_status()) d.field("resp_get_status", m.resp_get_status());
  if (m.has_cmd_set_config()) d.field("cmd_set_config", m.cmd_set_config());
  if (m.has_resp_set_config()) d.field("resp_set_config", m.resp_set_config());
  if (m.has_cmd_apply_config()) d.field("cmd_apply_config", m.cmd_apply_config());
  if (m.has_resp_apply_config()) d.field("resp_apply_config", m.resp_apply_config());
  return d.text();
}

std::string describe(const CmdScanStart& m) {
  return Description("CmdScanStart")
      .field("blocking", m.blocking())
      .field("passive", m.passive())
      .field("group_channels", m.group_channels())
      .field("period_ms", m.period_ms())
      .text();
}

std::string describe(const RespScanStart&) { return Description("RespScanStart").text(); }

std::string describe(const CmdScanStatus&) { return Description("CmdScanStatus").text(); }

std::string describe(const RespScanStatus& m) {
  return Description("RespScanStatus")
      .field("scan_finished", m.scan_finished())
      .field("result_count", m.result_count())
      .text();
}

std::string describe(const CmdScanResult& m) {
  return Description("CmdScanResult")
      .field("start_index", m.start_index())
      .field("count", m.count())
      .text();
}

std::string describe(const WiFiScanResult& m) {
  return Description("WiFiScanResult")
      .field("ssid", m.ssid())
      .field("channel", m.channel())
      .field("rssi", m.rssi())
      .field("bssid", m.bssid())
      .field("auth", m.auth())
      .text();
}

std::string describe(const RespScanResult& m) {
  return Description("RespScanResult").entries("entries", m.entries()).text();
}

// status belongs to the payload, not to the replies inside it: a start reply prints as
// "RespScanStart {}", so its outcome is seen only here.
std::string describe(const WiFiScanPayload& m) {
  Description d("WiFiScanPayload");
  d.field("msg", m.msg()).field("status", m.status());
  if (m.has_cmd_scan_start()) d.field("cmd_scan_start", m.cmd_scan_start());
  if (m.has_resp_scan_start()) d.field("resp_scan_start", m.resp_scan_start());
  if (m.has_cmd_scan_status()) d.field("cmd_scan_status", m.cmd_scan_status());
  if (m.has_resp_scan_status()) d.field("resp_scan_status", m.resp_scan_status());
  if (m.has_cmd_scan_result()) d.field("cmd_scan_result", m.cmd_scan_result());
  if (m.has_resp_scan_result()) d.field("resp_scan_result", m.resp_scan_result());
  return d.text();
}

}  // namespace bk::prov
