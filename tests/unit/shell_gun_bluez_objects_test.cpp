// Finding the gun adapter's service and characteristics in BlueZ's object tree.
#include <gtest/gtest.h>

#include <cstdio>

#include "bluez_objects.h"

namespace bk::shell {
namespace {

// A UUID text, the 16-bit id to look for, and whether the two should match.
struct UuidCase {
  const char* uuid;
  std::uint16_t id;
  bool match;
};

class Uuid16 : public ::testing::TestWithParam<UuidCase> {};

TEST_P(Uuid16, MatchesTheBaseUuidFormOnly) {
  EXPECT_EQ(is_uuid16(GetParam().uuid, GetParam().id), GetParam().match) << GetParam().uuid;
}

// A match needs the full 36-character text, in either letter case, with the id in the low half of
// the first group and the rest equal to the Bluetooth base UUID. 00012b00 has the right low half
// but a non-zero upper half, the text ending in fc differs only in its last digit, and the short
// "2b00" is refused although it names the same id.
INSTANTIATE_TEST_SUITE_P(
    Texts, Uuid16,
    ::testing::Values(UuidCase{"00002b00-0000-1000-8000-00805f9b34fb", 0x2B00, true},
                      UuidCase{"00002B10-0000-1000-8000-00805F9B34FB", 0x2B10, true},
                      UuidCase{"00002b11-0000-1000-8000-00805f9b34fb", 0x2B10, false},
                      UuidCase{"00012b00-0000-1000-8000-00805f9b34fb", 0x2B00, false},
                      UuidCase{"00002b00-0000-1000-8000-00805f9b34fc", 0x2B00, false},
                      UuidCase{"2b00", 0x2B00, false}, UuidCase{"", 0x2B00, false}));

// Object paths of two devices on one adapter. Services and characteristics below extend these
// paths and also name their parent, which is what ties them to a device.
const std::string kDevice = "/org/bluez/hci0/dev_AA_BB_CC_DD_EE_FF";
const std::string kOther = "/org/bluez/hci0/dev_11_22_33_44_55_66";

TEST(GunGatt, FoundOnlyUnderItsDevice) {
  // Pads the id to four lower-case hex digits, so 0x1801 gives
  // 00001801-0000-1000-8000-00805f9b34fb. That is 36 characters plus the terminator, which fits in
  // the 40 bytes.
  auto uuid = [](std::uint16_t id) {
    char text[40];
    std::snprintf(text, sizeof text, "0000%04x-0000-1000-8000-00805f9b34fb", id);
    return std::string(text);
  };
  // The order sets traps. The other device's 0x2B00 service comes first, so a search by UUID alone
  // would return the wrong device. This device's 0x1801 service holds a 0x2B11 characteristic
  // ahead of the right one, so matching characteristics by device instead of by service would pick
  // char0002 for writing.
  const std::vector<BluezObject> objects = {
      {"/org/bluez/hci0", "org.bluez.Adapter1", "", "", "", true},
      {kDevice, "org.bluez.Device1", "", "", "ZIRazodiv", false},
      // The same service on another device, and another service on this one.
      {kOther + "/service0010", "org.bluez.GattService1", uuid(0x2B00), kOther, "", false},
      {kOther + "/service0010/char0011", "org.bluez.GattCharacteristic1", uuid(0x2B10), kOther + "/service0010", "", false},
      {kDevice + "/service0001", "org.bluez.GattService1", uuid(0x1801), kDevice, "", false},
      {kDevice + "/service0001/char0002", "org.bluez.GattCharacteristic1", uuid(0x2B11), kDevice + "/service0001", "", false},
      {kDevice + "/service0020", "org.bluez.GattService1", uuid(0x2B00), kDevice, "", false},
      {kDevice + "/service0020/char0021", "org.bluez.GattCharacteristic1", uuid(0x2B10), kDevice + "/service0020", "", false},
      {kDevice + "/service0020/char0023", "org.bluez.GattCharacteristic1", uuid(0x2B11), kDevice + "/service0020", "", false},
  };
  const auto gatt = find_gun_gatt(objects, kDevice);
  ASSERT_TRUE(gatt.has_value());
  EXPECT_EQ(gatt->service, kDevice + "/service0020");
  EXPECT_EQ(gatt->notify, kDevice + "/service0020/char0021");
  EXPECT_EQ(gatt->write, kDevice + "/service0020/char0023");

  const auto other = find_gun_gatt(objects, kOther);
  ASSERT_TRUE(other.has_value());
  EXPECT_EQ(other->notify, kOther + "/service0010/char0011");
  // The other device has no 0x2B11 characteristic. The service is still reported, with write left
  // empty, so a caller must check each characteristic and not just the result as a whole.
  EXPECT_EQ(other->write, std::nullopt);

  // With no matching service the whole result is absent.
  EXPECT_EQ(find_gun_gatt(objects, "/org/bluez/hci0/dev_00_00_00_00_00_00"), std::nullopt);
}

TEST(BluezAdapter, PrefersAPoweredOne) {
  const std::vector<BluezObject> none = {{kDevice, "org.bluez.Device1", "", "", "x", false}};
  // A device object is not an adapter, so a tree without adapters gives a null pointer.
  EXPECT_EQ(find_adapter(none), nullptr);
  // The powered adapter is second, so simply taking the first would fail.
  const std::vector<BluezObject> two = {{"/org/bluez/hci0", "org.bluez.Adapter1", "", "", "", false},
                                        {"/org/bluez/hci1", "org.bluez.Adapter1", "", "", "", true}};
  ASSERT_NE(find_adapter(two), nullptr);
  EXPECT_EQ(find_adapter(two)->path, "/org/bluez/hci1");
  const std::vector<BluezObject> off = {{"/org/bluez/hci0", "org.bluez.Adapter1", "", "", "", false}};
  ASSERT_NE(find_adapter(off), nullptr);
  // With nothing powered, an adapter that is off is still returned: a non-null result does not
  // mean that it is on.
  EXPECT_EQ(find_adapter(off)->path, "/org/bluez/hci0");
}

}  // namespace
}  // namespace bk::shell
