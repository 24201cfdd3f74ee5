// Sensor presence, identity texts, and that no export leaves the sensor open.
#include <cstring>
#include <functional>

#include "TAVRIK_SDK.h"
#include "device_api/api_result.h"
#include "sim_fixture.h"

namespace tavrik_test {
namespace {

using DeviceIdentityTest = SimSensorTest;

// The numbers are what the C callers and the vendor's library compare.
TEST(ApiResultTest, ResultsKeepTheirNumbersAndTexts) {
  using tavrik_api::ApiResult;
  // Ties each result to the number exported to callers and to its text.
  const struct {
    ApiResult result;
    int number;
    const char* text;
  } known[] = {
      {ApiResult::kOk, 0, "OK"},
      {ApiResult::kFailed, -1, "device library call failed"},
      {ApiResult::kCaptureTimeout, -19, "capture timed out"},
      {ApiResult::kNoDevice, -42, "no sensor connected"},
  };
  // Each case is checked both ways, from result to number and from number back to result, and also
  // for its text.
  for (const auto& k : known) {
    EXPECT_EQ(tavrik_api::resultNumber(k.result), k.number);
    EXPECT_TRUE(tavrik_api::toApiResult(k.number) == k.result) << k.number;
    EXPECT_STREQ(tavrik_api::apiResultText(k.result), k.text) << k.number;
  }
  // The public no-device macro must agree with kNoDevice's number.
  EXPECT_EQ(TAVRIK_API_ERR_NO_DEVICE, -42);
  // Other SDK codes pass through with a text of their own kind.
  EXPECT_STREQ(tavrik_api::apiResultText(tavrik_api::toApiResult(-8)), "sensor SDK error");
}

// Returns 0 when a sensor is attached and -42 when none is, so callers must not use it as a true
// or false value.
TEST_F(DeviceIdentityTest, IsDeviceConnectedIsAnErrorCodeNotATruthValue) {
  EXPECT_EQ(0, IsDeviceConnected());
  Sim("attached: 0\n");
  EXPECT_EQ(-42, IsDeviceConnected());
  Sim("attached: 1\n");
  EXPECT_EQ(0, IsDeviceConnected());
}

TEST_F(DeviceIdentityTest, SerialNumberIsTheEnumerationNameCutToTheBuffer) {
  char serial[TAVRIK_API_SERIAL_SIZE];
  // Filling the buffer with 'x' first means the string check proves a terminator was written.
  std::memset(serial, 'x', sizeof serial);
  ASSERT_EQ(0, GetDeviceSerialNumber(serial));
  EXPECT_STREQ("TSX4100E3-23410A0117_R1", serial);

  // The name is 76 characters long; only its first 49 are kept.
  const std::string longName = "PFX-" + std::string(70, 'A') + "_R";
  Sim("name: " + longName + "\n");
  ASSERT_EQ(0, GetDeviceSerialNumber(serial));
  EXPECT_EQ(longName.substr(0, 49), std::string(serial));

  Sim("attached: 0\n");
  // Without a sensor the call fails with -42.
  EXPECT_EQ(-42, GetDeviceSerialNumber(serial));
}

TEST_F(DeviceIdentityTest, ModelNameComesFromTheProductNameLine) {
  // The model is the text after "Product Name:", with leading spaces, tabs and dashes dropped,
  // ending at the line break and cut to 19 characters, as the 26-letter case shows. A descriptor
  // with no such line returns -1 and leaves the buffer as it was.
  struct Case {
    const char* descriptor;
    int rc;
    const char* model;
  } cases[] = {
      {"Manufacturer: x\\nProduct Name: QDK-E2\\r\\nFirmware: 1\\n", 0, "QDK-E2"},
      {"Product Name:\t  TSX4100-E\\n", 0, "TSX4100-E"},
      {"Product Name: ---TSX4100-E3", 0, "TSX4100-E3"},
      {"Product Name: ABCDEFGHIJKLMNOPQRSTUVWXYZ\\n", 0, "ABCDEFGHIJKLMNOPQRS"},
      {"Model: TSX4100-E3\\n", -1, "untouched"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.descriptor);
    Sim(std::string("descriptor: ") + c.descriptor + "\n");
    char model[TAVRIK_API_MODEL_SIZE] = "untouched";
    EXPECT_EQ(c.rc, GetDeviceModel(model));
    EXPECT_STREQ(c.model, model);
  }
  // An empty simulation falls back to the default descriptor.
  Sim("");
  char model[TAVRIK_API_MODEL_SIZE] = {};
  ASSERT_EQ(0, GetDeviceModel(model));
  EXPECT_STREQ("TSX4100-E3", model);
  Sim("attached: 0\n");
  EXPECT_EQ(-42, GetDeviceModel(model));
}

TEST_F(DeviceIdentityTest, ProductDescriptorCarriesTheFirmwareMarkersAndStaysTerminated) {
  unsigned char buf[TAVRIK_API_DESCRIPTOR_SIZE] = {};
  ASSERT_EQ(0, getProductDescriptor(buf));
  std::string text(reinterpret_cast<char*>(buf));
  EXPECT_NE(std::string::npos, text.find("Product Name: TSX4100-E3"));
  EXPECT_NE(std::string::npos, text.find("TSX_BACKWARD_COMPATIBILITY"));
  EXPECT_NE(std::string::npos, text.find("TSX_LEGACY_USB_ID"));
  // The forced-encryption marker appears only when the simulation asks for it, as the next step
  // shows.
  EXPECT_EQ(std::string::npos, text.find("TSX_FORCE_ENCRYPTION"));

  Sim("force_encryption: 1\n");
  std::memset(buf, 0, sizeof buf);
  ASSERT_EQ(0, getProductDescriptor(buf));
  EXPECT_NE(std::string::npos,
            std::string(reinterpret_cast<char*>(buf)).find("TSX_FORCE_ENCRYPTION"));

  // A 700-character descriptor is cut to 499 characters and still ends in a terminator.
  Sim("descriptor: " + std::string(700, 'D') + "\n");
  std::memset(buf, 0, sizeof buf);
  ASSERT_EQ(0, getProductDescriptor(buf));
  EXPECT_EQ(499u, std::strlen(reinterpret_cast<char*>(buf)));

  Sim("attached: 0\n");
  EXPECT_EQ(-42, getProductDescriptor(buf));
}

TEST_F(DeviceIdentityTest, MakeIsAnsweredWithoutTouchingTheSensor) {
  Sim("attached: 0\n");
  // Counting sensor opens before and after shows the make comes from a constant: it succeeds even
  // with no sensor and opens nothing.
  const uint64_t opens = tavrik_sim::OpenCount();
  char make[TAVRIK_API_MAKE_SIZE];
  std::memset(make, 'x', sizeof make);
  EXPECT_EQ(0, GetDeviceMake(make));
  EXPECT_STREQ("Tavrik", make);
  EXPECT_EQ(opens, tavrik_sim::OpenCount());
}

TEST_F(DeviceIdentityTest, EveryExportClosesTheSensorBeforeReturning) {
  unsigned char tmpl[TAVRIK_API_TEMPLATE_SIZE] = {};
  int q = 0, s = 0;
  ASSERT_EQ(0, CaptureSample(0, nullptr, 0, 0, 0, 0, &q, &s, 0));
  std::vector<uint8_t> t = TakeTemplate();
  // The fetched template is copied into a fixed-size buffer so the compare, verify and enrol calls
  // get one of the size the API uses.
  std::memcpy(tmpl, t.data(), t.size());
  char text[TAVRIK_API_SERIAL_SIZE];
  unsigned char desc[TAVRIK_API_DESCRIPTOR_SIZE];
  unsigned char kcv[3];
  unsigned char key[24] = {1, 2, 3};
  int matched = 0;
  const std::vector<std::pair<const char*, std::function<int()>>> calls = {
      {"IsDeviceConnected", [] { return IsDeviceConnected(); }},
      {"GetDeviceSerialNumber", [&] { return GetDeviceSerialNumber(text); }},
      {"GetDeviceModel", [&] { return GetDeviceModel(text); }},
      {"getProductDescriptor", [&] { return getProductDescriptor(desc); }},
      {"CaptureSample", [&] { return CaptureSample(0, nullptr, 0, 0, 0, 0, &q, &s, 2); }},
      {"CaptureSampleWithFF", [&] { return CaptureSampleWithFF(0, "X", 1, 0, 0, 1, &q, 0); }},
      {"CaptureEncryptFinger",
       [&] { return CaptureEncryptFinger(0, "12345", 0, 0, 0, &q, &s, 0); }},
      {"GetKCV", [&] { return GetKCV(kcv); }},
      {"LoadKey", [&] { return LoadKey(key, 24); }},
      {"setFingerOrientation", [] { return setFingerOrientation(); }},
      {"CompareTemplates", [&] { return CompareTemplates(tmpl, tmpl, 1, &matched); }},
      {"verifyLive", [&] { return verifyLive(0, tmpl, static_cast<int>(t.size())); }},
      {"AddUser", [&] { return AddUser("u1", "A", "B", tmpl, static_cast<int>(t.size())); }},
      {"VerifyFP", [&] { return VerifyFP("u1", static_cast<int>(t.size()), tmpl); }},
      {"GetIdentification", [&] { return GetIdentification(text, text, text, 0); }},
      {"DeleteUser", [] { return DeleteUser("u1"); }},
      {"DeleteAll", [] { return DeleteAll(); }},
  };
  // Each export runs once with a working simulation and once with a failing capture. Every call
  // must open the sensor exactly once and leave no handle open, whatever it returns.
  for (const char* sim : {"", "capture_result: -19\n"}) {
    Sim(sim);
    for (const auto& call : calls) {
      SCOPED_TRACE(std::string(call.first) + " with '" + sim + "'");
      const uint64_t opens = tavrik_sim::OpenCount();
      call.second();
      EXPECT_EQ(opens + 1, tavrik_sim::OpenCount());
      EXPECT_EQ(0, tavrik_sim::OpenHandleCount());
    }
  }
  // Takes what the last capture left so that no image or template stays behind.
  TakeTemplate();
  TakeImage(0);
}

TEST_F(DeviceIdentityTest, FingerOrientationSetsTheSensorParameter) {
  ASSERT_EQ(0, setFingerOrientation());
  C_TAVRIK_Device device;
  int32_t count = 0;
  // Opens the last enumerated device directly through the device class to read back the parameter
  // the export set.
  ASSERT_EQ(0, device.InitUsbDevicesNameEnum(count));
  const char* name = nullptr;
  const char* props = nullptr;
  ASSERT_EQ(0, device.GetUsbDevicesNameEnum(count - 1, name, props));
  ASSERT_EQ(0, device.OpenUsbDevice(name, 10, nullptr));
  uint32_t value = 0;
  // Parameter 3600 must read 2 after the export.
  EXPECT_EQ(0, device.GetConfigParam(3600, value));
  EXPECT_EQ(2u, value);
}

}  // namespace
}  // namespace tavrik_test
