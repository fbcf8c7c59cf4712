// Conversions of every provisioning enum from its number and from its value name. An
// unknown number or name gives the enum's first value, the one a sender that does not
// know a newer value expects the reader to assume.
#pragma once

#include <string>
#include <string_view>
#include <type_traits>

#include "proto/messages.h"

namespace bk::prov {

// The generated functions of one enum, reached by its type.
template <class Enum>
struct EnumFunctions;

#define BK_PROV_ENUM_FUNCTIONS(Enum)                                                   \
  template <>                                                                          \
  struct EnumFunctions<Enum> {                                                         \
    static bool valid(int number) { return Enum##_IsValid(number); }                   \
    static bool parse(const std::string& name, Enum* value) { return Enum##_Parse(name, value); } \
    static const std::string& name(Enum value) { return Enum##_Name(value); }          \
  };

BK_PROV_ENUM_FUNCTIONS(Status)
BK_PROV_ENUM_FUNCTIONS(SecSchemeVersion)
BK_PROV_ENUM_FUNCTIONS(Sec0MsgType)
BK_PROV_ENUM_FUNCTIONS(Sec1MsgType)
BK_PROV_ENUM_FUNCTIONS(Sec2MsgType)
BK_PROV_ENUM_FUNCTIONS(WifiStationState)
BK_PROV_ENUM_FUNCTIONS(WifiConnectFailedReason)
BK_PROV_ENUM_FUNCTIONS(WifiAuthMode)
BK_PROV_ENUM_FUNCTIONS(WiFiConfigMsgType)
BK_PROV_ENUM_FUNCTIONS(WiFiScanMsgType)

#undef BK_PROV_ENUM_FUNCTIONS

// Every enum of the set starts at 0.
template <class Enum>
constexpr Enum enum_default() {
  return static_cast<Enum>(0);
}

template <class Enum>
Enum enum_from_number(int number) {
  return EnumFunctions<Enum>::valid(number) ? static_cast<Enum>(number) : enum_default<Enum>();
}

// The exact value name only ("WPA2_PSK"), otherwise the first value.
template <class Enum>
Enum enum_from_name(std::string_view name) {
  Enum value = enum_default<Enum>();
  if (!EnumFunctions<Enum>::parse(std::string(name), &value)) return enum_default<Enum>();
  return value;
}

// The value's name; an unknown number is named as the first value it stands for.
template <class Enum>
const std::string& enum_name(Enum value) {
  return EnumFunctions<Enum>::name(enum_from_number<Enum>(static_cast<int>(value)));
}

}  // namespace bk::prov
