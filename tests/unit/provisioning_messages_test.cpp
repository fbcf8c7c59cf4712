// Provisioning messages on the wire: bytes worked out by hand from the field numbers and
// types, decoding that skips what it does not know, enum fall-backs, and refusals of
// damaged input.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "proto/codec.h"
#include "proto/describe.h"
#include "proto/enums.h"
#include "proto/messages.h"

namespace bk::prov {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Checks the provisioning messages in both directions, along with their enum lookups and
// descriptions. encoding_cases() fills in messages, and encoding_case() wraps each one so that a
// single loop can compare its encoding, its computed size and a decode-and-encode round trip with
// the same expected bytes. The decoding tests start from handwritten bytes instead, since unknown
// fields, unknown enum numbers and damaged input cannot be had from the encoder. The last tests
// use no wire bytes and look at enum names and numbers and at the text from describe().
Bytes text_bytes(std::string_view text) { return Bytes(text.begin(), text.end()); }

// Lets a nested message be written apart from the tag and length in front of it.
Bytes join(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const auto& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

// A message of any kind, with its encoder and a decoder of the same kind whose result is
// encoded again, so one table holds every kind.
struct EncodingCase {
  const char* name;
  std::function<Bytes()> encode;
  std::function<std::optional<Bytes>(const Bytes&)> reencode;
  // Result of encoded_size(), which has to agree with the number of bytes the encoder really
  // gives.
  std::size_t size;
  Bytes expected;
};

template <class Message>
EncodingCase encoding_case(const char* name, Message message, Bytes expected) {
  // The first lambda keeps its own copy of the message, because the case is run long after the
  // block that built it has ended. The second needs only the type and captures nothing. A failed
  // decode comes back as nullopt, which shows up as a mismatch with the expected bytes.
  return {name,
          [message] { return provision::create_proto_message(message); },
          [](const Bytes& bytes) -> std::optional<Bytes> {
            const auto decoded = decode_message<Message>(bytes);
            if (!decoded) return std::nullopt;
            return provision::create_proto_message(*decoded);
          },
          encoded_size(message), std::move(expected)};
}

std::vector<EncodingCase> encoding_cases() {
  std::vector<EncodingCase> cases;
  {
    SessionData m;  // the session request: zero version and zero type are left out
    m.set_sec_ver(SecScheme0);
    m.mutable_sec0()->set_msg(S0_Session_Command);
    m.mutable_sec0()->mutable_sc();
    // A tag is the field number times 8 plus the wire type: 0x52 is field 10 with type 2, a
    // length. Field 20 gives 162, which does not fit in seven bits, so its tag takes two bytes, A2
    // 01. The length 3 counts that tag and the zero length after it.
    cases.push_back(encoding_case("security-0 session command", m,
                                  {0x52, 0x03, 0xA2, 0x01, 0x00}));
  }
  {
    SessionData m;
    // Calling the mutable accessor is enough to choose the member. It is then written with length
    // 0, not left out like a plain field that is zero.
    m.mutable_sec0();
    cases.push_back(encoding_case("empty Sec0Payload chosen", m, {0x52, 0x00}));
  }
  {
    SessionData m;
    m.mutable_sec0()->set_msg(S0_Session_Response);
    m.mutable_sec0()->mutable_sr()->set_status(Success);
    cases.push_back(encoding_case("security-0 session response", m,
                                  {0x52, 0x05, 0x08, 0x01, 0xAA, 0x01, 0x00}));
  }
  {
    SessionData m;
    m.set_sec_ver(SecScheme1);
    m.mutable_sec1()->mutable_sc0()->set_client_pubkey(std::string("\x01\x02", 2));
    // Lengths add up from the inside: the key has 2 bytes, with its tag and length 4, and with the
    // two-byte tag and length of sc0 7.
    cases.push_back(encoding_case("security-1 first command", m,
                                  {0x10, 0x01, 0x5A, 0x07, 0xA2, 0x01, 0x04, 0x0A, 0x02, 0x01, 0x02}));
  }
  {
    Sec1Payload m;
    m.set_msg(Session_Response1);
    m.mutable_sr1()->set_status(InvalidSession);
    m.mutable_sr1()->set_device_verify_data("\xAB");
    cases.push_back(encoding_case("security-1 second response", m,
                                  {0x08, 0x03, 0xBA, 0x01, 0x05, 0x08, 0x07, 0x1A, 0x01, 0xAB}));
  }
  {
    Sec1Payload m;
    m.set_msg(Session_Response0);
    m.mutable_sr0()->set_device_pubkey("K");
    m.mutable_sr0()->set_device_random("R");
    m.mutable_sc1();  // the last member chosen wins
    m.mutable_sc1()->set_client_verify_data("V");
    // Choosing sc1 drops sr0 with its key and random bytes, so only field 22 (B2 01) follows msg.
    // msg still names Session_Response0: the encoder does not match it to the chosen member.
    cases.push_back(encoding_case("oneof keeps the last member", m,
                                  {0x08, 0x01, 0xB2, 0x01, 0x03, 0x12, 0x01, 'V'}));
  }
  {
    WiFiScanPayload m;
    m.set_msg(TypeCmdScanStatus);
    m.mutable_cmd_scan_status();
    cases.push_back(encoding_case("empty CmdScanStatus chosen", m, {0x08, 0x02, 0x62, 0x00}));
  }
  {
    WiFiScanPayload m;
    m.set_msg(TypeRespScanResult);
    auto& first = *m.mutable_resp_scan_result()->add_entries();
    first.set_ssid("ab");
    first.set_channel(6);
    first.set_rssi(-48);  // negative int32: ten varint bytes
    first.set_auth(WPA2_PSK);
    m.mutable_resp_scan_result()->add_entries()->set_ssid("c");
    // 7 + 10 + 2 = 19 bytes, the 0x13 in front of it below. -48 is widened to 64 bits and cut into
    // groups of seven, lowest first: 0x50 with the continue bit 0x80 gives 0xD0.
    const Bytes first_entry = join({{0x0A, 0x02, 'a', 'b', 0x10, 0x06, 0x18},
                                    {0xD0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01},
                                    {0x28, 0x03}});
    // Each entry has its own tag and length: 2 + 19 bytes for the first and 2 + 3 for the second,
    // 26 in all, which is the 0x1A in the outer message.
    const Bytes result = join({{0x0A, 0x13}, first_entry, {0x0A, 0x03, 0x0A, 0x01, 'c'}});
    cases.push_back(encoding_case("scan results, one element per entry", m,
                                  join({{0x08, 0x05, 0x7A, 0x1A}, result})));
  }
  {
    WiFiScanPayload m;
    m.set_msg(TypeRespScanStatus);
    m.set_status(InternalError);
    m.mutable_resp_scan_status()->set_scan_finished(true);
    m.mutable_resp_scan_status()->set_result_count(200);
    // 200 is 1 * 128 + 72, so it goes out as 0xC8 (72 with the continue bit) and then 0x01.
    cases.push_back(encoding_case("scan status", m,
                                  {0x08, 0x03, 0x10, 0x05, 0x6A, 0x05, 0x08, 0x01, 0x10, 0xC8, 0x01}));
  }
  {
    CmdScanStart m;
    m.set_blocking(true);
    m.set_period_ms(300);
    // 300 is 2 * 128 + 44, which gives AC 02.
    cases.push_back(encoding_case("scan start, defaults left out", m, {0x08, 0x01, 0x20, 0xAC, 0x02}));
  }
  {
    CmdScanResult m;
    m.set_start_index(1);
    m.set_count(4);
    cases.push_back(encoding_case("scan result request", m, {0x08, 0x01, 0x10, 0x04}));
  }
  {
    RespGetStatus m;
    m.set_sta_state(Connecting);
    m.set_fail_reason(AuthError);  // zero, but chosen in the oneof
    cases.push_back(encoding_case("zero oneof enum written", m, {0x10, 0x01, 0x50, 0x00}));
  }
  {
    RespGetStatus m;
    // Setting a plain field to zero leaves no trace on the wire, and Connected is zero too. Only
    // the chosen oneof member is written, unlike the case above, where a zero inside the oneof had
    // to appear.
    m.set_status(Success);
    m.set_sta_state(Connected);
    auto& state = *m.mutable_connected();
    state.set_ip4_addr("10.0.0.2");
    state.set_auth_mode(WPA_WPA2_PSK);
    state.set_ssid("hi");
    state.set_bssid("\x01\x02");
    state.set_channel(11);
    const Bytes inner = join({{0x0A, 0x08}, text_bytes("10.0.0.2"),
                              {0x10, 0x04, 0x1A, 0x02, 'h', 'i', 0x22, 0x02, 0x01, 0x02, 0x28, 0x0B}});
    // 2 + 8 + 12 = 22 bytes inside, hence 0x16.
    cases.push_back(encoding_case("connected state", m, join({{0x5A, 0x16}, inner})));
  }
  {
    CmdSetConfig m;
    m.set_ssid("x");
    cases.push_back(encoding_case("set config, empty fields left out", m, {0x0A, 0x01, 'x'}));
  }
  {
    CmdSetConfig m;
    m.set_ssid("net");
    m.set_passphrase("pw");
    m.set_bssid("\x11");
    // Nine groups of seven set bits make nine 0xFF bytes, and the 64th bit is left for the final
    // 0x01.
    m.set_channel(-1);
    cases.push_back(encoding_case(
        "set config, every field", m,
        join({{0x0A, 0x03, 'n', 'e', 't', 0x12, 0x02, 'p', 'w', 0x1A, 0x01, 0x11, 0x20},
              {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}})));
  }
  {
    WiFiConfigPayload m;
    m.set_msg(TypeCmdApplyConfig);
    m.mutable_cmd_apply_config();
    cases.push_back(encoding_case("apply config", m, {0x08, 0x04, 0x72, 0x00}));
  }
  {
    WiFiConfigPayload m;
    m.set_msg(TypeRespSetConfig);
    m.mutable_resp_set_config()->set_status(InvalidArgument);
    cases.push_back(encoding_case("set config response", m, {0x08, 0x03, 0x6A, 0x02, 0x08, 0x04}));
  }
  {
    WiFiConfigPayload m;
    m.set_msg(TypeRespApplyConfig);
    m.mutable_resp_apply_config();
    cases.push_back(encoding_case("apply config response", m, {0x08, 0x05, 0x7A, 0x00}));
  }
  {
    WiFiConfigPayload m;
    m.mutable_cmd_get_status();
    cases.push_back(encoding_case("get status", m, {0x52, 0x00}));
  }
  {
    S0SessionCmd m;
    // No fields means no bytes, and the round trip has to accept that empty input as a message.
    cases.push_back(encoding_case("message without fields", m, {}));
  }
  return cases;
}

TEST(ProvisioningEncoding, EveryKindGivesTheBytesWorkedOutByHand) {
  for (const auto& c : encoding_cases()) {
    // Names the case in a failure, since all of them share the same three checks.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.encode(), c.expected);
    EXPECT_EQ(c.size, c.expected.size());
    // Decoding the bytes and writing them again changes nothing.
    EXPECT_EQ(c.reencode(c.expected), c.expected);
  }
}

TEST(ProvisioningDecoding, UnknownFieldsAreSkippedAndKnownOnesKept) {
  // Unknown fields of every wire type around the known ones: varint 5, length 9,
  // 32-bit 6 and 64-bit 7.
  const Bytes response = {0x28, 0x07, 0x08, 0x03, 0x4A, 0x02, 0xAA, 0xBB,
                          0x35, 0x01, 0x02, 0x03, 0x04, 0x39, 1, 2, 3, 4, 5, 6, 7, 8};
  // The tags are 5 * 8 + 0, 9 * 8 + 2, 6 * 8 + 5 and 7 * 8 + 1, so four ways of skipping are used:
  // to the end of the varint, by the given length, by four bytes and by eight. Only 08 03, the
  // status, is kept.
  const auto status = decode_message<S0SessionResp>(response);
  // ASSERT and not EXPECT, because the next line dereferences the result and may do so only if it
  // holds a message.
  ASSERT_TRUE(status.has_value()) << status.error();
  EXPECT_EQ(status->status(), TooManySessions);

  // Inside a nested message, and a field number past the oneof's members.
  const Bytes session = {0x52, 0x0A, 0x08, 0x01, 0xF8, 0x07, 0x01, 0xAA, 0x01, 0x02, 0x08, 0x01};
  // F8 07 is 1016, or 127 * 8: field 127 as a varint, with value 1. It stands between msg and sr,
  // so a skip of the wrong length would lose sr.
  const auto decoded = decode_message<SessionData>(session);
  ASSERT_TRUE(decoded.has_value()) << decoded.error();
  ASSERT_TRUE(decoded->has_sec0());
  EXPECT_EQ(decoded->sec0().msg(), S0_Session_Response);
  ASSERT_TRUE(decoded->sec0().has_sr());
  EXPECT_EQ(decoded->sec0().sr().status(), InvalidSecScheme);
}

TEST(ProvisioningDecoding, UnknownEnumNumbersReadAsTheFirstValue) {
  {
    const auto m = decode_message<S0SessionResp>(Bytes{0x08, 0x09});
    ASSERT_TRUE(m.has_value());
    EXPECT_EQ(m->status(), Success);
  }
  {
    // Deep inside: SessionData > Sec0Payload(msg 9) > S0SessionResp(status 42), version 5.
    const auto m = decode_message<SessionData>(
        Bytes{0x10, 0x05, 0x52, 0x07, 0x08, 0x09, 0xAA, 0x01, 0x02, 0x08, 0x2A});
    ASSERT_TRUE(m.has_value());
    EXPECT_EQ(m->sec_ver(), SecScheme0);
    EXPECT_EQ(m->sec0().msg(), S0_Session_Command);
    EXPECT_EQ(m->sec0().sr().status(), Success);
    // Written again, the fall-backs are defaults and so left out.
    EXPECT_EQ(provision::create_proto_message(*m), (Bytes{0x52, 0x03, 0xAA, 0x01, 0x00}));
  }
  {
    // A oneof enum member stays chosen with its fall-back value.
    const auto m = decode_message<RespGetStatus>(Bytes{0x08, 0x63, 0x10, 0x04, 0x50, 0x09});
    ASSERT_TRUE(m.has_value());
    EXPECT_EQ(m->status(), Success);
    EXPECT_EQ(m->sta_state(), Connected);
    ASSERT_TRUE(m->has_fail_reason());
    EXPECT_EQ(m->fail_reason(), AuthError);
  }
  {
    // Every entry of a repeated field (the first with an auth mode newer than any known), and a negative number.
    const auto m = decode_message<WiFiScanPayload>(Bytes{
        0x10, 0x08, 0x7A, 0x0A, 0x0A, 0x02, 0x28, 0x09, 0x0A, 0x04, 0x28, 0x03, 0x10, 0x01});
    ASSERT_TRUE(m.has_value()) << m.error();
    EXPECT_EQ(m->status(), Success);
    ASSERT_EQ(m->resp_scan_result().entries_size(), 2);
    EXPECT_EQ(m->resp_scan_result().entries(0).auth(), Open);
    EXPECT_EQ(m->resp_scan_result().entries(1).auth(), WPA2_PSK);
    EXPECT_EQ(m->resp_scan_result().entries(1).channel(), 1u);
  }
}

TEST(ProvisioningDecoding, DamagedInputIsRefusedWhole) {
  struct Case {
    const char* name;
    Bytes bytes;
  };
  // The wire type is the low three bits of the tag: 0x57 is field 10 with type 7, which does not
  // exist, and 0x54 is field 10 with type 4, a group end. A varint may have ten bytes at most,
  // enough for 64 bits.
  const std::vector<Case> cases = {
      {"length past the end", {0x52, 0x05, 0x08, 0x01}},
      {"tag without its length", {0x52}},
      {"tag without its value", {0x10}},
      {"varint cut off", {0x10, 0x80}},
      {"varint of eleven bytes", {0x10, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}},
      // Six good bytes follow, so only a reader that leaves the outer message gets far.
      {"inner length past the outer one", {0x52, 0x03, 0xA2, 0x01, 0x05, 0x08, 0x01, 0x08, 0x01, 0x08, 0x01}},
      {"field number zero", {0x00, 0x00}},
      {"wire type 7", {0x57, 0x00}},
      {"group end without a start", {0x54}},
      {"32-bit unknown field cut off", {0x35, 0x01, 0x02}},
      {"good message then a cut-off field", {0x52, 0x03, 0xA2, 0x01, 0x00, 0x10}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto decoded = decode_message<SessionData>(c.bytes);
    // The last case starts with five good bytes, so this also shows that fields read before the
    // damage are not handed out as a partial message.
    EXPECT_FALSE(decoded.has_value());
  }
  // The same bytes, whole, decode.
  EXPECT_TRUE(decode_message<SessionData>(Bytes{0x52, 0x03, 0xA2, 0x01, 0x00}).has_value());
  // Empty input is not damage: it is a message with all fields at their defaults.
  EXPECT_TRUE(decode_message<SessionData>(Bytes{}).has_value());
}

TEST(ProvisioningDecoding, ReadsOnlyTheGivenBytes) {
  // The full response lies in memory, but only its first four bytes are given.
  const Bytes whole = {0x52, 0x05, 0x08, 0x01, 0xAA, 0x01, 0x00};
  // The cut falls exactly between two fields, so only the length gives it away: it says 5 and two
  // bytes are left. A reader running past the span would find the other three in memory and
  // succeed.
  EXPECT_FALSE(decode_message<SessionData>(std::span(whole).first(4)).has_value());
  EXPECT_TRUE(decode_message<SessionData>(std::span(whole)).has_value());
}

TEST(ProvisioningEnums, FromNumberAndFromName) {
  EXPECT_EQ(enum_from_number<Status>(7), InvalidSession);
  EXPECT_EQ(enum_from_number<Status>(8), Success);
  EXPECT_EQ(enum_from_number<Status>(-1), Success);
  EXPECT_EQ(enum_from_number<WiFiScanMsgType>(5), TypeRespScanResult);
  EXPECT_EQ(enum_from_number<WifiAuthMode>(6), WPA3_PSK);
  EXPECT_EQ(enum_from_number<WifiAuthMode>(7), WPA2_WPA3_PSK);
  EXPECT_EQ(enum_from_number<WifiAuthMode>(8), Open);
  EXPECT_EQ(enum_from_number<SecSchemeVersion>(2), SecScheme2);
  EXPECT_EQ(enum_from_number<SecSchemeVersion>(3), SecScheme0);

  EXPECT_EQ(enum_from_name<WifiAuthMode>("WPA2_ENTERPRISE"), WPA2_ENTERPRISE);
  EXPECT_EQ(enum_from_name<WifiAuthMode>("wpa2_enterprise"), Open);  // names are exact
  EXPECT_EQ(enum_from_name<WifiAuthMode>(""), Open);
  EXPECT_EQ(enum_from_name<Sec1MsgType>("Session_Response1"), Session_Response1);
  EXPECT_EQ(enum_from_name<WiFiConfigMsgType>("TypeCmdScanStart"), TypeCmdGetStatus);  // another enum's
  EXPECT_EQ(enum_from_name<WifiStationState>("ConnectionFailed"), ConnectionFailed);

  EXPECT_EQ(enum_name(WPA_PSK), "WPA_PSK");
  EXPECT_EQ(enum_name(static_cast<Status>(99)), "Success");
}

// The newer values of the message set, from bytes worked out by hand: each decodes as what
// it is, not as the first value or as nothing.
TEST(ProvisioningDecoding, NewerValuesDecodeAsWhatTheyAre) {
  // WiFiScanResult { ssid: "W3" (1), auth: 6 (5) } and auth 7.
  for (const auto& [number, mode] : {std::pair{6, WPA3_PSK}, std::pair{7, WPA2_WPA3_PSK}}) {
    const auto entry = decode_message<WiFiScanResult>(
        Bytes{0x0A, 0x02, 'W', '3', 0x28, static_cast<std::uint8_t>(number)});
    ASSERT_TRUE(entry.has_value());
    EXPECT_EQ(entry->auth(), mode);
    EXPECT_NE(describe(*entry).find(std::string("auth: ") + WifiAuthMode_Name(mode)), std::string::npos);
  }
  // RespGetStatus { sta_state: Connecting (2), attempt_failed (12) { attempts_remaining: 4 } }
  const auto status = decode_message<RespGetStatus>(Bytes{0x10, 0x01, 0x62, 0x02, 0x08, 0x04});
  ASSERT_TRUE(status.has_value());
  ASSERT_TRUE(status->has_attempt_failed());
  EXPECT_EQ(status->attempt_failed().attempts_remaining(), 4u);
  EXPECT_EQ(describe(*status), "RespGetStatus { status: Success, sta_state: Connecting, attempt_failed: "
                               "WifiAttemptFailed { attempts_remaining: 4 } }");
  // SessionData { sec_ver: 2, sec2 (12) { msg: S2Session_Response0, sr0 (21) { status: InvalidProto } } }
  const auto session = decode_message<SessionData>(Bytes{0x10, 0x02, 0x62, 0x07, 0x08, 0x01, 0xAA, 0x01, 0x02, 0x08, 0x02});
  ASSERT_TRUE(session.has_value());
  EXPECT_EQ(session->sec_ver(), SecScheme2);
  ASSERT_TRUE(session->has_sec2());
  EXPECT_EQ(session->sec2().sr0().status(), InvalidProto);
}

TEST(ProvisioningDescription, NamesTheTypeAndEveryField) {
  SessionData session;
  session.mutable_sec0()->set_msg(S0_Session_Response);
  session.mutable_sec0()->mutable_sr()->set_status(CryptoError);
  // sec_ver was not set and still shows its default, unlike on the wire. Members of a oneof that
  // were not chosen, such as sec1, do not appear.
  EXPECT_EQ(describe(session),
            "SessionData { sec_ver: SecScheme0, sec0: Sec0Payload { msg: S0_Session_Response, "
            "sr: S0SessionResp { status: CryptoError } } }");

  RespScanResult result;
  auto& entry = *result.add_entries();
  entry.set_ssid("Club");
  entry.set_rssi(-60);
  entry.set_bssid("\x01\xAB");
  // The bssid is shown as hex and the ssid as quoted text, so the byte 0xAB does not end up raw in
  // the description.
  EXPECT_EQ(describe(result),
            "RespScanResult { entries: [WiFiScanResult { ssid: \"Club\", channel: 0, rssi: -60, "
            "bssid: 0x01ab, auth: Open }] }");

  CmdSetConfig config;
  config.set_ssid("Home");
  config.set_passphrase("hunter22");
  const std::string text = describe(config);
  // The passphrase itself must stay out of the text; only its length, eight characters here, may
  // show.
  EXPECT_EQ(text.find("hunter22"), std::string::npos) << text;
  EXPECT_NE(text.find("8 bytes"), std::string::npos) << text;
}

}  // namespace
}  // namespace bk::prov
