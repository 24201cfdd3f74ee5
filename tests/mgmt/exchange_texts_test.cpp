// The texts the exchanges build and read, without a server.
#include <gtest/gtest.h>

#include "core/base64.h"
#include "mgmt/cert_pem.h"
#include "mgmt/key_rotation.h"
#include "mgmt/server_commands.h"
#include "mgmt/telemetry_body.h"

namespace tavrik::mgmt {
namespace {

// A 62-character body stays on one line, while 64 characters break after the 63rd. A
// 5000-character body is cut so that the whole text is kCertTextSize - 1 long.
TEST(CertPemTest, WrapsIn63CharacterLines) {
  EXPECT_EQ(wrapCertificatePem(std::string(62, 'A')),
            "-----BEGIN CERTIFICATE-----\n" + std::string(62, 'A') + "\n-----END CERTIFICATE-----");
  EXPECT_EQ(
      wrapCertificatePem(std::string(64, 'B')),
      "-----BEGIN CERTIFICATE-----\n" + std::string(63, 'B') + "\nB\n-----END CERTIFICATE-----");
  EXPECT_EQ(wrapCertificatePem(std::string(5000, 'C')).size(), kCertTextSize - 1);
  // removeCrLf drops only complete CR LF pairs; a lone LF or a lone CR is kept.
  EXPECT_EQ(removeCrLf("ab\r\ncd\ne\rf\r\n"), "abcd\ne\rf");
}

TEST(CertPemTest, BodyOfTheKeyStoresCertificateText) {
  // certificateBody takes base64 of a PEM text and yields the body without the BEGIN and END lines
  // or the line breaks. A text that is already the bare body, with a line break in it, also comes
  // out joined.
  std::string pem = "-----BEGIN CERTIFICATE-----\nMIIB\r\nQUJD\n-----END CERTIFICATE-----\n";
  std::string b64;
  ASSERT_EQ(base64Encode(pem, &b64), 0);
  EXPECT_EQ(certificateBody(b64), "MIIBQUJD");
  EXPECT_EQ(certificateBody("MIIB\nQUJD"), "MIIBQUJD");
}

TEST(ServerCommandsTest, CommandRegions) {
  std::string region;
  // There is no region for an empty array, and none for a missing key.
  EXPECT_FALSE(
      commandRegion("{\"deviceCommands\":[],\"hostCommands\":[]}", "deviceCommands", &region));
  EXPECT_FALSE(commandRegion("{\"status\":\"success\"}", "hostCommands", &region));
  // Not closed by "}],": nothing is read.
  EXPECT_FALSE(commandRegion("{\"hostCommands\":[{\"command\":\"x\"}]}", "hostCommands", &region));
  // With two commands the region starts at the first one, so deviceCommandName gives the first
  // command's name.
  std::string two =
      "{\"deviceCommands\":[{\"command\":\"_RDM_DisplayToUser\",\"priority\":\"1\"},"
      "{\"command\":\"_RDM_RotateKey\"}],\"hostCommands\":[]}";
  ASSERT_TRUE(commandRegion(two, "deviceCommands", &region));
  EXPECT_EQ(deviceCommandName(region), "_RDM_DisplayToUser");
  // isCommand is a prefix match: the received name must begin with the expected one. A longer name
  // therefore matches and a shorter one does not.
  EXPECT_TRUE(isCommand("_RDM_RotateKeyNow", "_RDM_RotateKey"));
  EXPECT_FALSE(isCommand("_RDM_Rotate", "_RDM_RotateKey"));
}

TEST(ServerCommandsTest, HostCommandDataIsUnescapedAndCutAtTheFirstBrace) {
  std::string answer =
      "{\"deviceCommands\":[],\"hostCommands\":[{\"command\":\"_RDM_RDServiceUpgrade\","
      "\"commandData\":\"{\\\"downloadUrl\\\":\\\"https://h/u}x\\\",\\\"upgradeVersion\\\":"
      "\\\"2.0\\\"}\",\"commandId\":\"7\",\"priority\":\"1\",\"timestamp\":\"99\","
      "\"signature\":\"c2ln\"}],\"status\":\"success\"}";
  std::string region;
  ASSERT_TRUE(commandRegion(answer, "hostCommands", &region));
  HostCommand c = readHostCommand(region);
  EXPECT_EQ(c.command, "_RDM_RDServiceUpgrade");
  EXPECT_EQ(c.commandData, "{\"downloadUrl\":\"https://h/u}");
  EXPECT_EQ(c.downloadUrl, "https://h/u");
  EXPECT_EQ(c.upgradeVersion, "");
  // The signed text joins commandId, command, commandData, priority and timestamp with no
  // separator: "7" + name + data + "1" + "99".
  EXPECT_EQ(hostCommandSignedText(c), "7_RDM_RDServiceUpgrade{\"downloadUrl\":\"https://h/u}199");
}

TEST(ServerCommandsTest, OversizedValuesAreCut) {
  // Values longer than their fields are cut: priority "12" keeps one character, and a 40-digit
  // commandId keeps kCommandIdSize - 1 characters.
  std::string region = "[{\"command\":\"_RDM_RotateKey\",\"priority\":\"12\",\"commandId\":\"" +
                       std::string(40, '9') + "\"}]";
  DeviceCommand c = readDeviceCommand(region);
  EXPECT_EQ(c.priority, "1");
  EXPECT_EQ(c.commandId.size(), kCommandIdSize - 1);
}

// Only these four fields appear in the expected texts below.
RdConfig sampleConfig() {
  RdConfig c;
  c.mi = "TSX4100E3L0SW";
  c.rdsId = "ZNRL.WIN.001";
  c.rdsVer = "1.0.5";
  c.tenantPublicKeyId = "123";
  return c;
}

TEST(TelemetryBodyTest, ByteForByte) {
  // The body is compared byte for byte, so key spellings and spacing must stay as they stand. Here
  // tenantPublicKeyId goes in unquoted, and the one timestamp serves as both event time and
  // request time.
  EXPECT_EQ(buildTelemetryBody(sampleConfig(), "DC", "0A1B2C", "HOST", "1709647629000"),
            "{\"inProcessServerCommandIds\":[], \"deviceEvents\": [{\"modelId\":\"TSX4100E3L0SW\", "
            "\"deviceCode\": \"DC\", \"eventId\":\"0A1B2C\", \"eventSouce\": \"RDService\", "
            "\"eventType\": \"_RDM_DeviceConnected\", \"eventData\":\"\", "
            "\"eventTimestamp\":1709647629000, \"geolocation\":\"\", \"signature\":\"\", "
            "\"timestamp\":1709647629000, \"tenantPublicKeyId\": 123, "
            "\"rdServiceVersion\":\"1.0.5\", \"complianceLevel\":\"L0\"}], \"hostId\": \"HOST\", "
            "\"rdServiceVersion\":\"1.0.5\", \"tenantPublicKeyId\":123, "
            "\"platform\":\"MSWindows\", \"platformVersion\":\"2.0.1\", "
            "\"rdServiceId\":\"ZNRL.WIN.001\", \"sdkVersion\":\"2.0.1.34\", "
            "\"timestamp\":1709647629000}");
  // makeEventId gives six uppercase hexadecimal characters.
  std::string id = makeEventId();
  EXPECT_EQ(id.size(), 6u);
  EXPECT_EQ(id.find_first_not_of("0123456789ABCDEF"), std::string::npos);
}

TEST(KeyRotationTextsTest, BodiesByteForByte) {
  RdConfig c = sampleConfig();
  // Unlike in the telemetry body, tenantPublicKeyId is quoted here. The POST carries the new key's
  // modulus and exponent. The PUT carries the transaction id and a success status with an empty
  // errorMessage.
  EXPECT_EQ(buildKeyRotationPost(c, "DC", "1000", "MOD", "AQAB", "SIG", "HOST"),
            "{\"deviceKeyData\":{\"modelId\": \"TSX4100E3L0SW\", \"deviceCode\": \"DC\", "
            "\"timestamp\":1000, \"newDeviceKeyModulas\": \"MOD\", "
            "\"newDeviceKeyPublicExponent\": \"AQAB\", \"signature\":\"SIG\"}, "
            "\"keyGenType\": \"clientSide\", \"tenantPublicKeyId\": \"123\", "
            "\"complianceLevel\": \"L0\", \"hostId\": \"HOST\", \"rdServiceVersion\": \"1.0.5\"}");
  EXPECT_EQ(buildKeyRotationPut(c, "DC", "2000", "T1", "", "SIG", "HOST"),
            "{\"deviceKeyData\":{\"modelId\": \"TSX4100E3L0SW\", \"deviceCode\": \"DC\", "
            "\"timestamp\":2000, \"txnId\": \"T1\", \"status\": \"success\", "
            "\"errorMessage\":\"\", \"signature\":\"SIG\"}, \"keyGenType\": \"clientSide\", "
            "\"tenantPublicKeyId\": \"123\", \"complianceLevel\": \"L0\", \"hostId\": \"HOST\"}");
}

TEST(KeyRotationTextsTest, AnswerSignatureCoversTheCertificateWithoutCrLf) {
  // The CR LF inside signedDeviceCert is removed before the signed text is built. That text joins
  // txnId, status, certificate, deviceCode and timestamp: "12" + "success" + "ABCD" + "D" + "5".
  KeyRotationAnswer a = readKeyRotationAnswer(
      "{\"status\":\"success\",\"txnId\":\"12\",\"signedDeviceCert\":\"AB\r\nCD\","
      "\"deviceCode\":\"D\",\"timestamp\":\"5\",\"errorMessage\":\"\",\"signature\":\"S\"}");
  EXPECT_EQ(a.txnId, "12");
  EXPECT_EQ(a.signature, "S");
  EXPECT_EQ(keyRotationAnswerSignedText(a), "12successABCDD5");
}

}  // namespace
}  // namespace tavrik::mgmt
