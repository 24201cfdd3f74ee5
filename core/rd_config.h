// Settings from "ConfigSettings.ini" in the settings folder (Env::configFolder). One setting per
// line, "Key:value"; a line belongs to the first key (in each reader's order)
// whose name occurs anywhere in it, and its value is everything after the
// first colon. Lines are read 175 characters at most; longer values are cut
// at their field's capacity.
#pragma once

#include <string>

#include "platform/env.h"

namespace tavrik {

struct RdConfig {
  std::string mi;               // model identifier, set by the lifecycle
  std::string environmentCode;  // "S", "PP", "P" or "" (3..9)
  std::string dpId;
  std::string rdsId;
  std::string rdsVer;
  std::string mgmtPublicKey;      // PEM, 64-character lines separated by CR LF
  std::string sharedKey1;         // 44 Base64 characters
  std::string sharedKey2;         // 44 Base64 characters
  std::string tenantPublicKeyId;  // decimal
  int clientValidation = 0;
  int proxyConfig = 0;
  std::string proxyIp;    // up to 99 characters
  std::string proxyPort;  // up to 5 characters
  int validateCertificate = 0;
  int environment = 0;    // the "RDEnviroment" value as read
  std::string deviceKey;  // "DeviceKey": 48 hex digits for a secure sensor
  // "ServerCAFile": PEM file of CA certificates trusted for the management
  // server in addition to the system's ("" for none).
  std::string serverCaFile;
};

// What readConfig produces beside RdConfig.
struct ConfigFlags {
  std::string logFlag;       // "RDServiceLogs" value, "" when absent
  std::string serialTag;     // "SrNoTag" value (one character)
  bool speechGuide = false;  // "SpeechGuide" == "1"
  std::string uidaiCert;     // PEM of the environment's certificate, "" for 3..9
};

struct RdServerUrls {
  std::string registration;  // up to 149 characters
  std::string keyRotation;   // up to 149
  std::string telemetry;     // up to 149
  std::string domain;        // up to 49
  int port = 0;              // "URL_Port", up to 9 characters
};

struct ListenerKeys {
  std::string mode;       // "0" HTTPS, "1" plain
  std::string portBegin;  // up to 9 characters
  std::string portEnd;    // up to 9 characters
};

// Each returns 0, or -1 (after logging "Error in Reading Config File!!") when
// the file is missing or empty. `folder` ends with "/".
int readConfig(platform::Env* env, const std::string& folder, RdConfig* config, ConfigFlags* flags);
int readServerUrls(platform::Env* env, const std::string& folder, RdServerUrls* urls);
int readListenerKeys(platform::Env* env, const std::string& folder, ListenerKeys* keys);

}  // namespace tavrik
