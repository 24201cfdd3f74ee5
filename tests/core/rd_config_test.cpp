/*
 * Feeds ConfigSettings.ini texts through readConfig, readServerUrls and readListenerKeys and pins
 * their reading rules. Keys match only at a line's start followed by a colon, a later line wins,
 * and SpeechGuide ends the reading of the other keys. ProxyConfig:1 hides later keys except the
 * proxy ones, and values and lines are cut to fixed widths rather than failing. It also pins the
 * compiled-in values each environment selects and shows that the embedded PEM texts equal the
 * deploy files byte for byte.
 */
#include "core/rd_config.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "core/deployment.h"
#include "tests/support/test_env.h"

namespace tavrik {
namespace {

// The readers log failures through the process log; point it into the test's
// folder so nothing lands outside it.
class ConfigTest : public ::testing::Test {
 protected:
  // Overwrites any inherited value, so each test's log lands in its own folder; TearDown removes
  // it so no later test inherits it.
  void SetUp() override { setenv("TAVRIK_LOG_DIR", env.logFolder().c_str(), 1); }
  void TearDown() override { unsetenv("TAVRIK_LOG_DIR"); }

  // config and flags are reused across reads within a test. readConfig clears what a text does not
  // set (proxyIp goes back to empty below), while readServerUrls keeps the caller's values for
  // keys the file lacks.
  int read(const std::string& text) {
    env.putProgramFile("ConfigSettings.ini", text);
    return readConfig(&env, env.programFolder(), &config, &flags);
  }

  testing::TestEnv env;
  RdConfig config;
  ConfigFlags flags;
};

TEST_F(ConfigTest, SpeechGuideEndsTheReading) {
  // SpeechGuide comes first, so the three keys after it stay unread: environment 0 gives code "S",
  // and the log flag and serial tag stay empty.
  ASSERT_EQ(read("SpeechGuide:1\r\nRDEnviroment:2\r\nRDServiceLogs:0\r\nSrNoTag:1\r\n"), 0);
  EXPECT_TRUE(flags.speechGuide);
  EXPECT_EQ(config.environment, 0);
  EXPECT_EQ(config.environmentCode, "S");
  EXPECT_EQ(flags.logFlag, "");
  EXPECT_EQ(flags.serialTag, "");
}

TEST_F(ConfigTest, ProxyConfigOneHidesLaterKeysButReadsProxy) {
  // ProxyConfig:1 first: SrNoTag and RDEnviroment after it are ignored, yet ProxyIP and ProxyPort
  // are still read.
  ASSERT_EQ(read("ProxyConfig:1\nSrNoTag:1\nProxyIP:10.1.2.3\nRDEnviroment:2\nProxyPort:3128\n"),
            0);
  EXPECT_EQ(flags.serialTag, "");
  EXPECT_EQ(config.proxyConfig, 1);
  EXPECT_EQ(config.proxyIp, "10.1.2.3");
  EXPECT_EQ(config.proxyPort, "3128");
  EXPECT_EQ(config.environment, 0);

  // The same SrNoTag placed before ProxyConfig:1 is read.
  ASSERT_EQ(read("SrNoTag:1\nProxyConfig:1\nProxyIP:10.1.2.3\n"), 0);
  EXPECT_EQ(flags.serialTag, "1");

  // Without a proxy the keys after it count, and ProxyIP is not read.
  ASSERT_EQ(read("ProxyConfig:0\nSrNoTag:1\nProxyIP:10.1.2.3\n"), 0);
  EXPECT_EQ(flags.serialTag, "1");
  EXPECT_EQ(config.proxyIp, "");
}

TEST_F(ConfigTest, EnvironmentsSelectCompiledInValues) {
  const Deployment& d = deployment();
  struct Case {
    const char* value;
    const char* code;
    const std::string* key;
    const char* tenant;
    const std::string* cert;
  } cases[] = {
      {"0", "S", &d.mgmtPublicKeyA, "123", &d.uidaiCertS},
      {"1", "PP", &d.mgmtPublicKeyA, "123", &d.uidaiCertPP},
      {"2", "P", &d.mgmtPublicKeyB, "1496928410", &d.uidaiCertP},
      {"x", "S", &d.mgmtPublicKeyA, "123", &d.uidaiCertS},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    ASSERT_EQ(read(std::string("RDEnviroment:") + c.value + "\n"), 0);
    EXPECT_EQ(config.environmentCode, c.code);
    EXPECT_EQ(config.dpId, "Tavrik.Quillon");
    EXPECT_EQ(config.rdsId, "ZNRL.WIN.001");
    EXPECT_EQ(config.rdsVer, kServiceVersion);
    EXPECT_EQ(config.mgmtPublicKey, *c.key);
    EXPECT_EQ(config.tenantPublicKeyId, c.tenant);
    EXPECT_EQ(flags.uidaiCert, *c.cert);
  }
  // Checked after the loop, so these come from the last read ("x"), which selects the A keys.
  EXPECT_EQ(config.sharedKey1, d.sharedKeyA1);
  EXPECT_EQ(config.sharedKey2, d.sharedKeyA2);

  // Unlike "x", the number 5 is kept as it is, and every string derived from the environment stays
  // empty.
  ASSERT_EQ(read("RDEnviroment:5\n"), 0);
  EXPECT_EQ(config.environment, 5);
  for (const std::string* s :
       {&config.environmentCode, &config.dpId, &config.rdsId, &config.rdsVer, &config.mgmtPublicKey,
        &config.sharedKey1, &config.sharedKey2, &config.tenantPublicKeyId, &flags.uidaiCert})
    EXPECT_EQ(*s, "");
}

TEST_F(ConfigTest, OneCharacterValuesAndLogFlag) {
  // Values keep one character: ClientValidation 17 becomes 1 and SrNoTag 12 becomes "1".
  ASSERT_EQ(read("RDServiceLogs:0\nClientValidation:17\nValidateCertificate:1\nSrNoTag:12\n"), 0);
  EXPECT_EQ(flags.logFlag, "0");
  EXPECT_EQ(config.clientValidation, 1);  // one character kept
  EXPECT_EQ(config.validateCertificate, 1);
  EXPECT_EQ(flags.serialTag, "1");
  // A later line for the same key wins; a key line without a colon has no value.
  ASSERT_EQ(read("RDEnviroment:2\nRDEnviroment:1\nRDServiceLogs\n"), 0);
  EXPECT_EQ(config.environmentCode, "PP");
  EXPECT_EQ(flags.logFlag, "");
}

TEST_F(ConfigTest, ServerCaFileIsReadWhereverItStands) {
  // After "SpeechGuide", where the other keys stop being read, and with its
  // whole path (colons and blanks inside kept, line end trimmed).
  ASSERT_EQ(read("SpeechGuide:0\r\nServerCAFile:/etc/tavrik rd/ca:dev.pem \r\n"), 0);
  EXPECT_EQ(config.serverCaFile, "/etc/tavrik rd/ca:dev.pem");
  // A key with a prefix does not match, and the earlier read's path does not survive.
  ASSERT_EQ(read("RDEnviroment:0\nXServerCAFile:/nope\n"), 0);
  EXPECT_EQ(config.serverCaFile, "");
}

TEST_F(ConfigTest, MissingOrEmptyFileFails) {
  // Nothing has been written yet, so the file is absent and both readers fail; an empty file fails
  // too. The failure is logged into the fixture's log folder.
  EXPECT_EQ(readConfig(&env, env.programFolder(), &config, &flags), -1);
  RdServerUrls urls;
  EXPECT_EQ(readServerUrls(&env, env.programFolder(), &urls), -1);
  EXPECT_EQ(read(""), -1);
  EXPECT_NE(env.readLog().find(" :Error in Reading Config File!!\n"), std::string::npos);
}

TEST_F(ConfigTest, ServerUrlsKeepTheirColonsAndAreBounded) {
  // The URL is 10 + 160 = 170 characters and is cut to 149; the 80-character domain is cut to 49;
  // URL_Port is parsed to the number 8443.
  std::string longUrl = "https://h/" + std::string(160, 'a');
  env.putProgramFile("ConfigSettings.ini",
                     "Registration:https://mgmt.example:8443/registration?x=1\r\n"
                     "Keyrotation:" +
                         longUrl +
                         "\r\n"
                         "Telemetry:https://mgmt.example:8443/telemetry\r\n"
                         "Domain:" +
                         std::string(80, 'd') +
                         "\r\n"
                         "URL_Port:8443\r\n");
  RdServerUrls urls;
  // A value present in the file replaces the caller's.
  urls.telemetry = "unchanged";
  ASSERT_EQ(readServerUrls(&env, env.programFolder(), &urls), 0);
  EXPECT_EQ(urls.registration, "https://mgmt.example:8443/registration?x=1");
  EXPECT_EQ(urls.keyRotation, longUrl.substr(0, 149));
  EXPECT_EQ(urls.telemetry, "https://mgmt.example:8443/telemetry");
  EXPECT_EQ(urls.domain, std::string(49, 'd'));
  EXPECT_EQ(urls.port, 8443);

  // A key the file lacks leaves the caller's value.
  env.putProgramFile("ConfigSettings.ini", "URL_Port:443\n");
  ASSERT_EQ(readServerUrls(&env, env.programFolder(), &urls), 0);
  EXPECT_EQ(urls.telemetry, "https://mgmt.example:8443/telemetry");
  EXPECT_EQ(urls.port, 443);
}

// Keys are matched at the start of a line, followed by a colon: another
// key's name inside a value, or a key without its colon, is not it.
TEST_F(ConfigTest, KeysStartTheirLine) {
  env.putProgramFile("ConfigSettings.ini",
                     "Telemetry:https://m.example/api/Registration/telemetry\n"
                     "Registration:https://m.example/api/register\n"
                     "Keyrotation:https://m.example/Domain/URL_Port:1/keyrotation\n"
                     "Domain:m.example\n"
                     "URL_Port:443\n");
  RdServerUrls urls;
  ASSERT_EQ(readServerUrls(&env, env.programFolder(), &urls), 0);
  EXPECT_EQ(urls.registration, "https://m.example/api/register");
  EXPECT_EQ(urls.telemetry, "https://m.example/api/Registration/telemetry");
  EXPECT_EQ(urls.keyRotation, "https://m.example/Domain/URL_Port:1/keyrotation");
  EXPECT_EQ(urls.domain, "m.example");
  EXPECT_EQ(urls.port, 443);

  // DeviceKey's value keeps the other key's name. The line with a leading blank, XRDServiceLogs
  // and RDEnviromentX all fail to match, so the environment stays 0 and the log flag stays empty.
  ASSERT_EQ(read("DeviceKey:RDEnviroment:2\n RDEnviroment:1\nXRDServiceLogs:0\nRDEnviromentX:1\n"),
            0);
  EXPECT_EQ(config.environmentCode, "S");  // no RDEnviroment line: 0
  EXPECT_EQ(config.deviceKey, "RDEnviroment:2");
  EXPECT_EQ(flags.logFlag, "");
}

TEST_F(ConfigTest, OverlongLinesAndValuesAreCutNeverFatal) {
  // A 300-character line is read as 175 characters and a keyless remainder.
  std::string text = "ProxyConfig:1\nProxyIP:" + std::string(300, '9') + "\nProxyPort:1234567\n";
  ASSERT_EQ(read(text), 0);
  EXPECT_EQ(config.proxyIp, std::string(99, '9'));
  EXPECT_EQ(config.proxyPort, "12345");
  // Binary junk and a missing final line end.
  ASSERT_EQ(read(std::string("\x01\xff:\0zz\nRDEnviroment:1", 21)), 0);
  EXPECT_EQ(config.environmentCode, "PP");
}

TEST_F(ConfigTest, ListenerKeysStopAtPortEnd) {
  // "01" is cut to "0" and the 13-digit PortBegin to 9 digits. This reader stops at PortEnd, so
  // the later CommunicationMode:1 does not win.
  env.putProgramFile("ConfigSettings.ini",
                     "CommunicationMode:01\nPortBegin:1234567890123\nPortEnd:11120\n"
                     "CommunicationMode:1\n");
  ListenerKeys keys;
  ASSERT_EQ(readListenerKeys(&env, env.programFolder(), &keys), 0);
  EXPECT_EQ(keys.mode, "0");
  EXPECT_EQ(keys.portBegin, "123456789");
  EXPECT_EQ(keys.portEnd, "11120");
}

// The installed default file must give the values its layout promises under
// the ordering rules of all three readers.
TEST_F(ConfigTest, DefaultFileReadsAsIntended) {
  std::string text;
  // The shipped default file from the source tree, read through all three readers.
  ASSERT_TRUE(env.readFile(TAVRIK_SOURCE_DIR "/deploy/ConfigSettings.ini", &text).ok());
  ASSERT_EQ(read(text), 0);
  EXPECT_EQ(config.environmentCode, "S");
  EXPECT_EQ(flags.logFlag, "1");
  EXPECT_EQ(config.proxyConfig, 0);
  EXPECT_EQ(config.validateCertificate, 0);  // the server's certificate is checked
  EXPECT_EQ(config.serverCaFile, "");
  EXPECT_EQ(config.deviceKey, "");
  EXPECT_EQ(flags.serialTag, "1");
  EXPECT_FALSE(flags.speechGuide);
  ListenerKeys keys;
  ASSERT_EQ(readListenerKeys(&env, env.programFolder(), &keys), 0);
  EXPECT_EQ(keys.mode, "1");
  EXPECT_EQ(keys.portBegin, "11100");
  EXPECT_EQ(keys.portEnd, "11120");
  RdServerUrls urls;
  ASSERT_EQ(readServerUrls(&env, env.programFolder(), &urls), 0);
  EXPECT_EQ(urls.registration, "https://127.0.0.1:8443/registration");
  EXPECT_EQ(urls.keyRotation, "https://127.0.0.1:8443/keyrotation");
  EXPECT_EQ(urls.telemetry, "https://127.0.0.1:8443/telemetry");
  EXPECT_EQ(urls.domain, "127.0.0.1");
  EXPECT_EQ(urls.port, 8443);
}

// The PEM texts are compiled in byte for byte: CR LF line ends survive.
TEST(Deployment, EmbeddedPemsKeepCrLf) {
  const Deployment& d = deployment();
  struct Pem {
    const char* file;
    const std::string* text;
  } pems[] = {{"mgmt_A.pub", &d.mgmtPublicKeyA},
              {"mgmt_B.pub", &d.mgmtPublicKeyB},
              {"uidai_S.crt", &d.uidaiCertS},
              {"uidai_PP.crt", &d.uidaiCertPP},
              {"uidai_P.crt", &d.uidaiCertP}};
  for (const Pem& p : pems) {
    SCOPED_TRACE(p.file);
    std::string onDisk;
    ASSERT_TRUE(platform::Env::Default()
                    ->readFile(std::string(TAVRIK_DEPLOY_DIR) + "/" + p.file, &onDisk)
                    .ok());
    EXPECT_EQ(*p.text, onDisk);
    size_t lineFeeds = 0;
    // Every line feed must follow a CR, and more than three line feeds show the text really spans
    // several lines.
    for (size_t i = 0; i < p.text->size(); ++i) {
      if ((*p.text)[i] != '\n') continue;
      ++lineFeeds;
      EXPECT_TRUE(i > 0 && (*p.text)[i - 1] == '\r') << "bare line feed at " << i;
    }
    EXPECT_GT(lineFeeds, 3u);
  }
  EXPECT_EQ(d.mgmtPublicKeyA.find("-----BEGIN PUBLIC KEY-----\r\n"), 0u);
  // The header "-----BEGIN PUBLIC KEY-----" plus CR LF is 28 characters, so the first body line's
  // CR LF sits at 28 + 64 = 92.
  EXPECT_EQ(d.mgmtPublicKeyA.find("\r\n", 28), 28u + 64u);  // 64-character lines
  for (const std::string* k : {&d.sharedKeyA1, &d.sharedKeyA2, &d.sharedKeyB1, &d.sharedKeyB2})
    EXPECT_EQ(k->size(), 44u);
}

}  // namespace
}  // namespace tavrik
