// After decoding, enum fields holding a number their enum does not know are set to the
// enum's first value, in the message and every message inside it. The library keeps
// such numbers as they came; readers of these messages expect the first value instead.
#pragma once

#include "proto/messages.h"

namespace bk::prov {

// Messages without enum fields, directly or inside: nothing to do.
template <class Message>
void keep_known_enums(Message&) {}

void keep_known_enums(S0SessionResp& message);
void keep_known_enums(Sec0Payload& message);
void keep_known_enums(SessionResp0& message);
void keep_known_enums(SessionResp1& message);
void keep_known_enums(Sec1Payload& message);
void keep_known_enums(S2SessionResp0& message);
void keep_known_enums(S2SessionResp1& message);
void keep_known_enums(Sec2Payload& message);
void keep_known_enums(SessionData& message);
void keep_known_enums(WifiConnectedState& message);
void keep_known_enums(RespGetStatus& message);
void keep_known_enums(RespSetConfig& message);
void keep_known_enums(RespApplyConfig& message);
void keep_known_enums(WiFiConfigPayload& message);
void keep_known_enums(WiFiScanResult& message);
void keep_known_enums(RespScanResult& message);
void keep_known_enums(WiFiScanPayload& message);

}  // namespace bk::prov
