// A one-line rendering of a provisioning message for the log: the type name and each
// field by its name, e.g. SessionData { sec_ver: SecScheme0, sec0: Sec0Payload { ... } }.
// Of a oneof only the member that is set is shown.
#pragma once

#include <string>

#include "proto/messages.h"

namespace bk::prov {

std::string describe(const S0SessionCmd& message);
std::string describe(const S0SessionResp& message);
std::string describe(const Sec0Payload& message);
std::string describe(const SessionCmd0& message);
std::string describe(const SessionResp0& message);
std::string describe(const SessionCmd1& message);
std::string describe(const SessionResp1& message);
std::string describe(const Sec1Payload& message);
std::string describe(const S2SessionCmd0& message);
std::string describe(const S2SessionResp0& message);
std::string describe(const S2SessionCmd1& message);
std::string describe(const S2SessionResp1& message);
std::string describe(const Sec2Payload& message);
std::string describe(const SessionData& message);
std::string describe(const WifiConnectedState& message);
std::string describe(const WifiAttemptFailed& message);
std::string describe(const CmdGetStatus& message);
std::string describe(const RespGetStatus& message);
std::string describe(const CmdSetConfig& message);
std::string describe(const RespSetConfig& message);
std::string describe(const CmdApplyConfig& message);
std::string describe(const RespApplyConfig& message);
std::string describe(const WiFiConfigPayload& message);
std::string describe(const CmdScanStart& message);
std::string describe(const RespScanStart& message);
std::string describe(const CmdScanStatus& message);
std::string describe(const RespScanStatus& message);
std::string describe(const CmdScanResult& message);
std::string describe(const WiFiScanResult& message);
std::string describe(const RespScanResult& message);
std::string describe(const WiFiScanPayload& message);

}  // namespace bk::prov
