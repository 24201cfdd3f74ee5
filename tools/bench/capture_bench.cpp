// The cost of a capture inside the service, with the simulated sensor at
// "capture_ms: 0" and no beep: the whole Pid build as a CAPTURE runs it (1 and
// 10 fingers, XML and protocol buffers), and its pieces timed on their own:
//   key store  - get_CN, get_certificate, and each signature's look-up of the
//                opened store in the process-wide cache
//                (DigitalSignature_Calculate minus the bare RSA signature);
//   signing    - the bare RSA SHA-256 signature with the device key;
//   envelope   - session key and its RSA encryption, SHA-256 of the block,
//                AES-GCM of hmac and data;
//   sensor, checksum, block writing - parts of "the rest".
// Beside them: a device query's key-store work (DEVICEINFO), the lifecycle's
// key-store check of a pass when nothing changed, and one (re)opening of the
// store (password derivation and PKCS#12 decryption).
// The setup makes a registered program folder of its own: settings, a key
// store whose certificate the development CA issued, and the checksum file.
#include <benchmark/benchmark.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "core/base64.h"
#include "core/crypto_util.h"
#include "core/rd_config.h"
#include "core/rd_log.h"
#include "core/rd_state.h"
#include "keystore/checksum_file.h"
#include "keystore/key_store.h"
#include "pid/capture_device.h"
#include "pid/envelope.h"
#include "pid/pid_block.h"
#include "pid/pid_builder.h"
#include "pid/pid_proto.h"
#include "pid/pid_xml.h"
#include "platform/env_wrapper.h"
#include "tests/support/device_cert.h"

namespace tavrik::bench {
namespace {

constexpr char kHostId[] = "4c4c4544-0032-4a10-8048-b4c04f4d3732";
constexpr char kSerial[] = "TSX4100E3-23410A0117";
constexpr char kDeviceCn[] = "TAVRIKDEV-0f0e0d0c-0b0a-4908-8706-050403020100";
constexpr char kSensorSettings[] = "capture_ms: 0\nminutiae: 45\nquality: 200\n";

// The process environment with folders of its own and a silent beep.
class BenchEnv : public platform::EnvWrapper {
 public:
  explicit BenchEnv(std::string root)
      : EnvWrapper(platform::Env::Default()), root_(std::move(root)) {
    target()->createDir(root_ + "/prog");
    target()->createDir(root_ + "/log");
    target()->createDir(root_ + "/update");
  }

  std::string programFolder() override { return root_ + "/prog/"; }
  std::string logFolder() override { return root_ + "/log"; }
  std::string configFolder() override { return programFolder(); }
  std::string stateFolder() override { return programFolder(); }
  std::string runFolder() override { return logFolder(); }
  std::string updateFolder() override { return root_ + "/update"; }
  platform::Status machineId(std::string* id) override {
    *id = kHostId;
    return platform::Status::OK();
  }
  void beep() override {}

 private:
  std::string root_;
};

// The lifecycle check's one-second pause is no work of the service: skipped.
class NoPauseEnv : public platform::EnvWrapper {
 public:
  using EnvWrapper::EnvWrapper;
  void sleepMs(int64_t) override {}
};

// Signs the device key's certificate with the development CA, as the
// management server does at registration. "" on failure.
std::string issueDeviceCertificate(EVP_PKEY* devicePublicKey) {
  std::string caPem, caKeyPem;
  const std::string dir = std::string(TAVRIK_DEPLOY_DIR) + "/private/";
  if (!platform::Env::Default()->readFile(dir + "ca.crt", &caPem).ok() ||
      !platform::Env::Default()->readFile(dir + "ca.key", &caKeyPem).ok()) {
    return "";
  }
  X509Ptr ca = readPemCertificate(caPem, caPem.size());
  BioPtr keyBio(BIO_new_mem_buf(caKeyPem.data(), static_cast<int>(caKeyPem.size())));
  EvpPkeyPtr caKey(PEM_read_bio_PrivateKey(keyBio.get(), nullptr, nullptr, nullptr));
  if (!ca || !caKey) return "";
  return testing::signDeviceCert(ca.get(), caKey.get(), devicePublicKey, kDeviceCn);
}

// Everything the benchmarks share: one registered program folder.
struct Setup {
  std::unique_ptr<BenchEnv> env;
  std::unique_ptr<RdLog> log;
  ServiceState state;
  std::unique_ptr<KeyStoreFiles> keyStore;
  std::unique_ptr<ChecksumFile> checksum;
  pid::PidBuildContext ctx;
  DeviceIds ids;
  std::string folder;
  std::string uidaiCert;
  EvpPkeyPtr deviceKey;                // the key store's key, for the bare signature
  std::vector<std::string> templates;  // ten captures of the simulated sensor
  std::string root;

  ~Setup() {
    if (!root.empty()) {
      std::string cmd = "rm -rf '" + root + "'";
      int rc = std::system(cmd.c_str());
      (void)rc;
    }
  }
};

Setup* g = nullptr;

bool fail(const char* what) {
  std::fprintf(stderr, "setup failed: %s\n", what);
  return false;
}

bool makeRegisteredKeyStore(Setup* s) {
  KeyStoreFiles& store = *s->keyStore;
  if (store.GenerateKeyStore(KeyStoreId{s->folder, kKeyStoreFile}, DeviceIds{kHostId, kSerial}) !=
      0) {
    return fail("key generation");
  }
  std::string certB64, selfSigned;
  if (store.get_certificate(KeyStoreId{s->folder, kKeyStoreFile}, DeviceIds{kHostId, kSerial},
                            &certB64) != 0 ||
      base64Decode(certB64, &selfSigned) != 0) {
    return fail("self-signed certificate");
  }
  X509Ptr self = readPemCertificate(selfSigned, selfSigned.size());
  if (!self) return fail("self-signed certificate text");
  const std::string deviceCert = issueDeviceCertificate(X509_get0_pubkey(self.get()));
  std::string caPem;
  platform::Env::Default()->readFile(std::string(TAVRIK_DEPLOY_DIR) + "/private/ca.crt", &caPem);
  if (deviceCert.empty() || store.UpdateP12(KeyStoreId{s->folder, kKeyStoreFile},
                                            DeviceIds{kHostId, kSerial}, deviceCert, caPem) != 0) {
    return fail("device certificate");
  }
  // The same key, read the way the store reads it, for the bare signature.
  std::string bytes;
  s->env->readFile(s->folder + kKeyStoreFile, &bytes);
  BioPtr bio(BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size())));
  Pkcs12Ptr p12(d2i_PKCS12_bio(bio.get(), nullptr));
  EVP_PKEY* key = nullptr;
  X509* cert = nullptr;
  const std::string password = deriveKeyStorePassword(kHostId, kSerial);
  if (!p12 || PKCS12_parse(p12.get(), password.c_str(), &key, &cert, nullptr) != 1) {
    return fail("reading the device key");
  }
  X509_free(cert);
  s->deviceKey.reset(key);
  return true;
}

bool setUp(Setup* s) {
  char tmpl[] = "/tmp/tavrik-bench-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) return fail("temporary folder");
  s->root = tmpl;
  s->env = std::make_unique<BenchEnv>(s->root);
  s->folder = s->env->programFolder();
  // The service's default settings: environment "S", logs on.
  std::string settings;
  if (!s->env->readFile(std::string(TAVRIK_SOURCE_DIR) + "/deploy/ConfigSettings.ini", &settings)
           .ok() ||
      !s->env->writeFileAtomic(s->folder + "ConfigSettings.ini", settings, false).ok()) {
    return fail("settings");
  }
  RdConfig config;
  ConfigFlags flags;
  if (readConfig(s->env.get(), s->folder, &config, &flags) != 0) return fail("reading settings");
  s->log = std::make_unique<RdLog>(s->env.get());
  s->log->setFlag(flags.logFlag);
  s->state.setSettings(config, flags);
  s->state.modelId.set("TSX4100E3");
  s->uidaiCert = flags.uidaiCert;
  s->keyStore = std::make_unique<KeyStoreFiles>(s->env.get(), s->log.get(), config.environmentCode);
  s->checksum = std::make_unique<ChecksumFile>(s->env.get(), s->log.get());
  if (!makeRegisteredKeyStore(s)) return false;
  if (s->checksum->storeChecksum(s->uidaiCert, s->folder, kChecksumFile) != 0) {
    return fail("checksum file");
  }
  const std::string sensorFile = s->root + "/sensor.txt";
  if (!s->env->writeFileAtomic(sensorFile, kSensorSettings, false).ok()) return fail("sensor file");
  ::setenv("TAVRIK_SIM", sensorFile.c_str(), 1);
  if (pid::registerPidSchemas() != 0) return fail("Pid schemas");
  s->ctx.env = s->env.get();
  s->ctx.log = s->log.get();
  s->ctx.state = &s->state;
  s->ctx.device = pid::tavrikApiDevice();
  s->ids.hostId = kHostId;
  s->ids.serialNumber = kSerial;
  for (int i = 0; i < 10; ++i) {
    int qualityClass = 0, score = 0;
    std::string bytes;
    if (s->ctx.device->captureSample(10, &qualityClass, &score) != 0 ||
        s->ctx.device->capturedTemplate(&bytes) != 0) {
      return fail("simulated capture");
    }
    s->templates.push_back(bytes);
  }
  return true;
}

CaptureRequest bioRequest(int fingers, bool proto) {
  CaptureRequest r;
  r.fCount = std::to_string(fingers);
  r.fType = "0";
  r.iCount = "0";
  r.pCount = "0";
  r.format = proto ? "1" : "0";
  r.pidVer = "2.0";
  r.timeout = "10";
  r.wantsBio = true;
  for (int i = 0; i < fingers; ++i) r.posh[static_cast<size_t>(i)] = "UNKNOWN";
  return r;
}

// A block like a capture's: the sensor's templates, each with a signature of
// the key's size.
std::string pidBlock(int fingers, bool proto) {
  pid::PidValues values;
  values.ts = getTimestamp(g->env.get());
  values.ver = "2.0";
  values.withBios = true;
  values.dih = std::string(44, 'd');
  for (int i = 0; i < fingers; ++i) {
    pid::BioValues bio;
    bio.type = "FMR";
    bio.posh = "UNKNOWN";
    bio.content = g->templates[static_cast<size_t>(i)];
    bio.bs = std::string(344, 'b');
    values.bios.push_back(bio);
  }
  std::string block;
  if (proto) {
    pid::serializePidProto(values, &block);
  } else {
    pid::writePidXml(values, &block);
  }
  return block;
}

void BM_Capture(benchmark::State& st, bool proto) {
  const int fingers = static_cast<int>(st.range(0));
  const CaptureRequest request = bioRequest(fingers, proto);
  for (auto _ : st) {
    PidBuildResult result;
    CaptureSession session;
    const int rc = proto ? pid::getPIDProto_BIO(g->ctx, request, &result, &session, g->ids)
                         : pid::getPID_BIO(g->ctx, request, &result, &session, g->ids);
    if (rc != 0) {
      st.SkipWithError("capture failed");
      break;
    }
    benchmark::DoNotOptimize(result.data);
  }
}

void BM_KeyStoreGetCN(benchmark::State& st) {
  for (auto _ : st) {
    std::string dc;
    if (g->keyStore->get_CN(KeyStoreId{g->folder, kKeyStoreFile}, DeviceIds{kHostId, kSerial},
                            &dc) != 0) {
      st.SkipWithError("get_CN failed");
      break;
    }
  }
}

void BM_KeyStoreGetCertificate(benchmark::State& st) {
  for (auto _ : st) {
    std::string mc;
    if (g->keyStore->get_certificate(KeyStoreId{g->folder, kKeyStoreFile},
                                     DeviceIds{kHostId, kSerial}, &mc) != 0) {
      st.SkipWithError("get_certificate failed");
      break;
    }
  }
}

// The signature input of one finger: SHA-256 of the template, ts, device code.
std::string signatureInput() {
  return sha256(g->templates[0]) + getTimestamp(g->env.get()) + (kDeviceCn + 10);
}

void BM_KeyStoreSign(benchmark::State& st) {
  const std::string input = signatureInput();
  for (auto _ : st) {
    std::string signature;
    if (g->keyStore->DigitalSignature_Calculate(KeyStoreId{g->folder, kKeyStoreFile},
                                                DeviceIds{kHostId, kSerial}, input,
                                                &signature) != 0) {
      st.SkipWithError("signature failed");
      break;
    }
  }
}

// What a DEVICEINFO asks of the key store (the service's identity source).
void BM_DeviceInfo(benchmark::State& st) {
  const KeyStoreId id{g->env->stateFolder(), kKeyStoreFile};
  for (auto _ : st) {
    std::string dc, mc;
    if (g->keyStore->get_CN(id, g->ids, &dc) != 0 ||
        g->keyStore->get_certificate(id, g->ids, &mc) != 0) {
      st.SkipWithError("device query failed");
      break;
    }
  }
}

// The lifecycle's key-store check of one pass, the file unchanged.
void BM_LifecycleCheck(benchmark::State& st) {
  NoPauseEnv env(g->env.get());
  KeyStoreFiles files(&env, g->log.get(), g->state.config().environmentCode);
  ServiceState state;
  for (auto _ : st) {
    if (files.ValidateKeyStoreAtStart(g->folder, g->ids, &state) != 0) {
      st.SkipWithError("key-store check failed");
      break;
    }
  }
}

// One opening of the store, as after a change of its file.
void BM_KeyStoreOpen(benchmark::State& st) {
  const KeyStoreId id{g->folder, kKeyStoreFile};
  for (auto _ : st) {
    std::shared_ptr<const KeyStore> store;
    if (KeyStore::Open(g->env.get(), g->log.get(), id, g->ids, &store) != KeyStoreStatus::kOk) {
      st.SkipWithError("open failed");
      break;
    }
  }
}

void BM_RsaSign(benchmark::State& st) {
  const std::string input = signatureInput();
  for (auto _ : st) {
    EvpMdCtxPtr md(EVP_MD_CTX_new());
    std::string signature(512, '\0');
    size_t length = signature.size();
    if (EVP_DigestSignInit(md.get(), nullptr, EVP_sha256(), nullptr, g->deviceKey.get()) != 1 ||
        EVP_DigestSign(md.get(), reinterpret_cast<unsigned char*>(signature.data()), &length,
                       reinterpret_cast<const unsigned char*>(input.data()), input.size()) != 1) {
      st.SkipWithError("bare signature failed");
      break;
    }
  }
}

void BM_Envelope(benchmark::State& st, bool proto) {
  const std::string block = pidBlock(static_cast<int>(st.range(0)), proto);
  const std::string ts = getTimestamp(g->env.get());
  for (auto _ : st) {
    std::string sessionKey, skey, hmac, data;
    if (encryptSessionKey(g->uidaiCert, &sessionKey, &skey) != EnvelopeStatus::kOk ||
        encryptHmac(sha256(block), sessionKey, ts, &hmac) != EnvelopeStatus::kOk ||
        encryptPidData(block, sessionKey, ts, &data) != EnvelopeStatus::kOk) {
      st.SkipWithError("envelope failed");
      break;
    }
  }
  st.counters["block_bytes"] = static_cast<double>(block.size());
}

void BM_SensorCapture(benchmark::State& st) {
  for (auto _ : st) {
    int qualityClass = 0, score = 0;
    std::string bytes;
    if (g->ctx.device->captureSample(10, &qualityClass, &score) != 0 ||
        g->ctx.device->capturedTemplate(&bytes) != 0) {
      st.SkipWithError("simulated capture failed");
      break;
    }
  }
}

void BM_ChecksumCheck(benchmark::State& st) {
  for (auto _ : st) {
    if (g->checksum->validateChecksum(g->uidaiCert, g->folder, kChecksumFile) != 0) {
      st.SkipWithError("checksum failed");
      break;
    }
  }
}

// The log entries of one answered discovery, as the listener writes them:
// its own thread's share, writes of gathered entries included.
void BM_AnsweredRequestLog(benchmark::State& st) {
  const std::string path = "/";
  for (auto _ : st) {
    g->log->writeLogs({"ReceiveBytes: RDSERVICE " + path + ", body 0 bytes",
                       "Request answer sent and closed"});
  }
  g->log->flush();
}

void BM_WriteBlock(benchmark::State& st, bool proto) {
  const int fingers = static_cast<int>(st.range(0));
  for (auto _ : st) benchmark::DoNotOptimize(pidBlock(fingers, proto));
}

// CPU time of the calling thread, in milliseconds. Everything a capture does
// runs on the calling thread, so this is its own work even while other jobs
// share the cores.
double threadCpuMs() {
  timespec ts{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

template <typename Fn>
double cpuMs(Fn&& fn) {
  const double start = threadCpuMs();
  fn();
  return threadCpuMs() - start;
}

// The simulated sensor's templates played back: the simulator's own work
// (making a synthetic print) varies from capture to capture and is no part
// of the service's time.
class ReplayDevice : public pid::CaptureDevice {
 public:
  int captureSample(int, int* qualityClass, int* qualityScore) override {
    *qualityClass = 1;
    *qualityScore = 200;
    return 0;
  }
  int captureEncryptFinger(int, const std::string&, int*, int*) override { return -1; }
  int capturedTemplate(std::string* bytes) override {
    *bytes = g->templates[next_++ % g->templates.size()];
    return 0;
  }
  int productDescriptor(std::string*) override { return -1; }
  int kcv(std::string*) override { return -1; }

 private:
  size_t next_ = 0;
};

// One round = a whole capture (sensor played back), then each of its pieces
// alone, back to back, so that whatever else the machine does weighs on all
// of them alike. The counters are per-round means: the whole, the key store
// (get_CN, get_certificate, n openings of the store for a signature), signing
// (n bare signatures), the envelope, and the rest of the whole.
void BM_Split(benchmark::State& st, bool proto) {
  const int fingers = static_cast<int>(st.range(0));
  const CaptureRequest request = bioRequest(fingers, proto);
  const std::string block = pidBlock(fingers, proto);
  const std::string input = signatureInput();
  const std::string ts = getTimestamp(g->env.get());
  ReplayDevice replay;
  pid::PidBuildContext ctx = g->ctx;
  ctx.device = &replay;
  double whole = 0, keystore = 0, signing = 0, envelope = 0;
  bool ok = true;
  for (auto _ : st) {
    whole += cpuMs([&] {
      PidBuildResult result;
      CaptureSession session;
      ok &= (proto ? pid::getPIDProto_BIO(ctx, request, &result, &session, g->ids)
                   : pid::getPID_BIO(ctx, request, &result, &session, g->ids)) == 0;
    });
    double bare = cpuMs([&] {
      for (int i = 0; i < fingers; ++i) {
        EvpMdCtxPtr md(EVP_MD_CTX_new());
        std::string signature(512, '\0');
        size_t length = signature.size();
        ok &=
            EVP_DigestSignInit(md.get(), nullptr, EVP_sha256(), nullptr, g->deviceKey.get()) == 1 &&
            EVP_DigestSign(md.get(), reinterpret_cast<unsigned char*>(signature.data()), &length,
                           reinterpret_cast<const unsigned char*>(input.data()), input.size()) == 1;
      }
    });
    signing += bare;
    keystore += cpuMs([&] {
                  std::string dc, mc, signature;
                  ok &= g->keyStore->get_CN(KeyStoreId{g->folder, kKeyStoreFile},
                                            DeviceIds{kHostId, kSerial}, &dc) == 0;
                  ok &= g->keyStore->get_certificate(KeyStoreId{g->folder, kKeyStoreFile},
                                                     DeviceIds{kHostId, kSerial}, &mc) == 0;
                  for (int i = 0; i < fingers; ++i) {
                    ok &= g->keyStore->DigitalSignature_Calculate(
                              KeyStoreId{g->folder, kKeyStoreFile}, DeviceIds{kHostId, kSerial},
                              input, &signature) == 0;
                  }
                }) -
                bare;
    envelope += cpuMs([&] {
      std::string sessionKey, skey, hmac, data;
      ok &= encryptSessionKey(g->uidaiCert, &sessionKey, &skey) == EnvelopeStatus::kOk &&
            encryptHmac(sha256(block), sessionKey, ts, &hmac) == EnvelopeStatus::kOk &&
            encryptPidData(block, sessionKey, ts, &data) == EnvelopeStatus::kOk;
    });
    if (!ok) {
      st.SkipWithError("a step of the round failed");
      return;
    }
  }
  using benchmark::Counter;
  st.counters["whole_ms"] = Counter(whole, Counter::kAvgIterations);
  st.counters["keystore_ms"] = Counter(keystore, Counter::kAvgIterations);
  st.counters["signing_ms"] = Counter(signing, Counter::kAvgIterations);
  st.counters["envelope_ms"] = Counter(envelope, Counter::kAvgIterations);
  st.counters["rest_ms"] = Counter(whole - keystore - signing - envelope, Counter::kAvgIterations);
  // The goal: a capture costs at most three times its cryptography.
  st.counters["goal_ratio"] = signing + envelope > 0 ? whole / (signing + envelope) : 0;
}

void registerAll() {
  using benchmark::kMillisecond;
  for (bool proto : {false, true}) {
    const std::string form = proto ? "proto" : "xml";
    // A ten-finger capture takes a good part of a second: a longer minimum
    // gives it enough iterations.
    benchmark::RegisterBenchmark(("capture/" + form).c_str(), BM_Capture, proto)
        ->Arg(1)
        ->Arg(10)
        ->MinTime(1.0)
        ->Unit(kMillisecond);
    benchmark::RegisterBenchmark(("split/" + form).c_str(), BM_Split, proto)
        ->Arg(1)
        ->Arg(10)
        ->MinTime(1.0)
        ->Unit(kMillisecond);
    benchmark::RegisterBenchmark(("envelope/" + form).c_str(), BM_Envelope, proto)
        ->Arg(1)
        ->Arg(10)
        ->Unit(kMillisecond);
    benchmark::RegisterBenchmark(("write_block/" + form).c_str(), BM_WriteBlock, proto)
        ->Arg(1)
        ->Arg(10)
        ->Unit(kMillisecond);
  }
  benchmark::RegisterBenchmark("keystore/get_CN", BM_KeyStoreGetCN)->Unit(kMillisecond);
  benchmark::RegisterBenchmark("keystore/get_certificate", BM_KeyStoreGetCertificate)
      ->Unit(kMillisecond);
  benchmark::RegisterBenchmark("keystore/sign", BM_KeyStoreSign)->Unit(kMillisecond);
  benchmark::RegisterBenchmark("keystore/open", BM_KeyStoreOpen)->Unit(kMillisecond);
  benchmark::RegisterBenchmark("deviceinfo", BM_DeviceInfo)->Unit(kMillisecond);
  benchmark::RegisterBenchmark("lifecycle_check", BM_LifecycleCheck)->Unit(kMillisecond);
  benchmark::RegisterBenchmark("rsa_sign", BM_RsaSign)->Unit(kMillisecond);
  benchmark::RegisterBenchmark("sensor_capture", BM_SensorCapture)->Unit(kMillisecond);
  benchmark::RegisterBenchmark("checksum_check", BM_ChecksumCheck)->Unit(kMillisecond);
  benchmark::RegisterBenchmark("log/answered_request", BM_AnsweredRequestLog)->Unit(kMillisecond);
}

}  // namespace
}  // namespace tavrik::bench

int main(int argc, char** argv) {
  using namespace tavrik::bench;
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 2;
  Setup setup;
  g = &setup;
  if (!setUp(&setup)) return 1;
  registerAll();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  g = nullptr;
  return 0;
}
