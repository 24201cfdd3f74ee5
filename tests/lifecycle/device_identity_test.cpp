/*
 * Tests the identity helpers the device lifecycle relies on: cleaning an enumeration name into a
 * serial number, mapping model names to model identifiers, reading firmware markers, building a
 * host id and the once-a-day test. Each test feeds fixed inputs and checks the exact outputs.
 */
#include "lifecycle/device_identity.h"

#include <gtest/gtest.h>

namespace tavrik {
namespace {

TEST(DeviceIdentityTest, EnumerationNamesBecomeSerialNumbers) {
  struct Case {
    const char* name;
    const char* serial;  // after the cleaning
    bool clean;
  } cases[] = {
      {"TSX4100E3-23410A0117_R1", "23410A0117", true},
      {"TSX4100E3-23410A0117-R2", "23410A0117", true},
      {"TSX4100E3-23410A0117 R2", "23410A0117", true},
      {"23410A0117", "23410A0117", true},  // no prefix: the whole name
      {"A-B-C", "B-C", false},             // only the first "-" splits
      {"PFX-12_R3-R4", "12_R3", false},    // "-R" is tried first
      {"PFX-12 34_R1", "12 34", false},    // a space in the serial part
      {"PFX-12.34", "12.34", false},       // punctuation
      {"PFX-_R1", "", false},              // nothing before the suffix
      {"PFX-", "", false},
      {"PFX-S\xC3\xA9rie", "S\xC3\xA9rie", false},  // not ASCII
  };
  for (const Case& c : cases) {
    // The steps run in the lifecycle's order: serialPart keeps what follows the first dash, then
    // cutRevision drops a revision suffix, so "TSX4100E3-23410A0117_R1" becomes "23410A0117".
    // isCleanSerial judges only that result.
    std::string serial = cutRevision(serialPart(c.name));
    EXPECT_EQ(serial, c.serial) << c.name;
    EXPECT_EQ(isCleanSerial(serial), c.clean) << c.name;
  }
}

TEST(DeviceIdentityTest, ModelTableIsExact) {
  EXPECT_EQ(modelIdForName("QDK-E"), "TSX4100EL0SW");
  EXPECT_EQ(modelIdForName("TSX4100-E"), "TSX4100EL0SW");
  EXPECT_EQ(modelIdForName("QDK-E2"), "TSX4100E2L0SW");
  EXPECT_EQ(modelIdForName("TSX4100-E2"), "TSX4100E2L0SW");
  EXPECT_EQ(modelIdForName("TSX4100-E3"), "TSX4100E3L0SW");
  // Lookups are exact, so a different case, a trailing blank, an unlisted suffix or a bare prefix
  // each give an empty identifier.
  for (const char* unknown : {"qdk-e2", "QDK-E2 ", "TSX4100-E4", "", "QDK"}) {
    EXPECT_EQ(modelIdForName(unknown), "") << unknown;
  }
}

TEST(DeviceIdentityTest, FirmwareDetailsNeedBothMarkers) {
  // Order and surrounding text do not matter. Only both markers together give 2; one or none gives
  // 1.
  EXPECT_EQ(firmwareDetails("Options: TSX_BACKWARD_COMPATIBILITY TSX_LEGACY_USB_ID\n"), 2);
  EXPECT_EQ(firmwareDetails("TSX_LEGACY_USB_ID\nTSX_BACKWARD_COMPATIBILITY"), 2);
  EXPECT_EQ(firmwareDetails("Options: TSX_BACKWARD_COMPATIBILITY\n"), 1);
  EXPECT_EQ(firmwareDetails("Options: TSX_LEGACY_USB_ID\n"), 1);
  EXPECT_EQ(firmwareDetails(""), 1);
  EXPECT_TRUE(declaresForcedEncryption("Security: TSX_FORCE_ENCRYPTION\n"));
  EXPECT_FALSE(declaresForcedEncryption("Security: none\n"));
}

TEST(DeviceIdentityTest, HostIdDropsEveryDash) {
  EXPECT_EQ(hostIdFromMachineId("4c4c4544-0032-4a10-8048-b4c04f4d3732"),
            "4c4c454400324a108048b4c04f4d3732");
  // Leading and trailing dashes are dropped too, not only inner ones.
  EXPECT_EQ(hostIdFromMachineId("--a-"), "a");
}

TEST(DeviceIdentityTest, DayTestCountsFromTheStoredTime) {
  EXPECT_EQ(dayPassed("1709647629000", "1709561229001"), 0);  // 86,399,999 ms: not yet
  EXPECT_EQ(dayPassed("1709647629000", "1709561229000"), 1);  // a full day
  EXPECT_EQ(dayPassed("1709647629000", "1709647629000"), 0);
  EXPECT_EQ(dayPassed("1709647629000", ""), 1);               // never exchanged
  // A stored time ahead of the clock never counts as a day passed.
  EXPECT_EQ(dayPassed("1709647629000", "1709647639000"), 0);  // stored time ahead of the clock
}

}  // namespace
}  // namespace tavrik
