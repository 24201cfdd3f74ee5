#include "core/rd_config.h"

#include <cstdlib>
#include <functional>
#include <vector>

#include "core/bounded_text.h"
#include "core/deployment.h"
#include "core/rd_log.h"
#include "core/text_util.h"

namespace tavrik {
namespace {

constexpr size_t kMaxLine = 175;

// The file's lines as the readers see them: at most 175 characters each (the
// rest of a longer line is read as the next line, as a fixed-size line reader
// would), line ends removed. False when the file is missing or empty.
bool readLines(platform::Env* env, const std::string& folder, std::vector<std::string>* lines) {
  std::string text;
  if (!env->readFile(folder + "ConfigSettings.ini", &text).ok() || text.empty()) {
    writeLog("Error in Reading Config File!!");
    return false;
  }
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    size_t end = nl == std::string::npos ? text.size() : nl;
    size_t len = std::min(end - pos, kMaxLine);
    std::string line = text.substr(pos, len);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines->push_back(line);
    pos += len;
    if (pos == end) pos = end + 1;  // consumed the line feed too
  }
  return true;
}

// The value of a line: everything after its first colon ("" without one).
std::string valueOf(const std::string& line) {
  auto colon = line.find(':');
  return colon == std::string::npos ? std::string() : line.substr(colon + 1);
}

// A key names a line when it starts the line and a colon follows it: a key
// inside another line's value (a URL path, say) is no key.
bool has(const std::string& line, const char* key) {
  std::string name = key;
  if (name.empty() || name.back() != ':') name += ':';
  return line.compare(0, name.size(), name) == 0;
}

void applyEnvironment(int environment, RdConfig* config, ConfigFlags* flags) {
  const Deployment& d = deployment();
  flags->uidaiCert.clear();
  if (environment < 0 || environment > 2) {
    config->environmentCode.clear();
    config->dpId.clear();
    config->rdsId.clear();
    config->rdsVer.clear();
    config->mgmtPublicKey.clear();
    config->sharedKey1.clear();
    config->sharedKey2.clear();
    config->tenantPublicKeyId.clear();
    return;
  }
  config->dpId = "Tavrik.Quillon";
  config->rdsId = "ZNRL.WIN.001";
  config->rdsVer = kServiceVersion;
  if (environment == 2) {
    config->environmentCode = "P";
    config->mgmtPublicKey = d.mgmtPublicKeyB;
    config->sharedKey1 = d.sharedKeyB1;
    config->sharedKey2 = d.sharedKeyB2;
    config->tenantPublicKeyId = "1496928410";
    flags->uidaiCert = boundedCopy(d.uidaiCertP, 2500);
    return;
  }
  config->environmentCode = environment == 0 ? "S" : "PP";
  config->mgmtPublicKey = d.mgmtPublicKeyA;
  config->sharedKey1 = d.sharedKeyA1;
  config->sharedKey2 = d.sharedKeyA2;
  config->tenantPublicKeyId = "123";
  flags->uidaiCert = boundedCopy(environment == 0 ? d.uidaiCertS : d.uidaiCertPP, 2500);
}

}  // namespace

int readConfig(platform::Env* env, const std::string& folder, RdConfig* config,
               ConfigFlags* flags) {
  std::vector<std::string> lines;
  *flags = ConfigFlags();
  if (!readLines(env, folder, &lines)) return -1;

  std::string environment, logs, clientValidation, validateCert, proxyConfig, proxyIp, proxyPort,
      deviceKey;
  for (size_t i = 0; i < lines.size(); ++i) {
    const std::string& line = lines[i];
    std::string one = boundedCopy(valueOf(line), 2);
    if (has(line, "RDEnviroment")) {
      environment = one;
    } else if (has(line, "RDServiceLogs")) {
      logs = one;
    } else if (has(line, "ClientValidation")) {
      clientValidation = one;
    } else if (has(line, "ValidateCertificate")) {
      validateCert = one;
    } else if (has(line, "DeviceKey")) {
      deviceKey = boundedCopy(valueOf(line), 49);
    } else if (has(line, "ProxyConfig")) {
      proxyConfig = one;
      if (leadingInt(proxyConfig) == 1) {
        // With a proxy, the rest of the file is scanned for its two keys only.
        for (++i; i < lines.size(); ++i) {
          if (has(lines[i], "ProxyIP"))
            proxyIp = boundedCopy(valueOf(lines[i]), 100);
          else if (has(lines[i], "ProxyPort"))
            proxyPort = boundedCopy(valueOf(lines[i]), 6);
        }
        break;
      }
    } else if (has(line, "SrNoTag")) {
      flags->serialTag = one;
    } else if (has(line, "SpeechGuide")) {
      flags->speechGuide = one == "1";
      break;
    }
  }

  // Read apart from the keys above: it may stand anywhere in the file.
  config->serverCaFile.clear();
  for (const std::string& line : lines) {
    if (line.compare(0, 13, "ServerCAFile:") == 0) {
      std::string path = valueOf(line);
      while (!path.empty() && (path.back() == '\r' || path.back() == ' ')) path.pop_back();
      config->serverCaFile = path;
    }
  }

  flags->logFlag = logs;
  config->environment = leadingInt(environment);
  config->clientValidation = leadingInt(clientValidation);
  config->validateCertificate = leadingInt(validateCert);
  config->proxyConfig = leadingInt(proxyConfig);
  config->proxyIp = proxyIp;
  config->proxyPort = proxyPort;
  config->deviceKey = deviceKey;
  applyEnvironment(config->environment, config, flags);
  return 0;
}

int readServerUrls(platform::Env* env, const std::string& folder, RdServerUrls* urls) {
  std::vector<std::string> lines;
  if (!readLines(env, folder, &lines)) return -1;
  for (const std::string& line : lines) {
    if (has(line, "Registration"))
      urls->registration = boundedCopy(valueOf(line), 150);
    else if (has(line, "Keyrotation"))
      urls->keyRotation = boundedCopy(valueOf(line), 150);
    else if (has(line, "Telemetry"))
      urls->telemetry = boundedCopy(valueOf(line), 150);
    else if (has(line, "Domain"))
      urls->domain = boundedCopy(valueOf(line), 50);
    else if (has(line, "URL_Port"))
      urls->port = leadingInt(boundedCopy(valueOf(line), 10));
  }
  return 0;
}

int readListenerKeys(platform::Env* env, const std::string& folder, ListenerKeys* keys) {
  std::vector<std::string> lines;
  if (!readLines(env, folder, &lines)) return -1;
  for (const std::string& line : lines) {
    if (has(line, "CommunicationMode:")) {
      keys->mode = boundedCopy(valueOf(line), 2);
    } else if (has(line, "PortBegin:")) {
      keys->portBegin = boundedCopy(valueOf(line), 10);
    } else if (has(line, "PortEnd:")) {
      keys->portEnd = boundedCopy(valueOf(line), 10);
      break;
    }
  }
  return 0;
}

}  // namespace tavrik
