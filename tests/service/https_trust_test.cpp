/*
 * Tests the local HTTPS trust set-up. makeLocalCa and makeServerCertificate are checked with
 * OpenSSL's own verifier: the server certificate must chain for the loopback names only, and the
 * CA's name constraints must reject any other name it might sign. withCommunicationMode is checked
 * as a plain text edit of the settings file. TrustSetUpTest builds a scratch root with a real
 * ca-certificates layout, NSS databases and a passwd file, then runs enableHttps and disableHttps
 * with the real certutil and update-ca-certificates. It checks files, ownership and trust flags,
 * and that roots already present survive; failure cases swap in a run hook that fails one chosen
 * command once.
 */
#include "service/https_trust.h"

#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "core/crypto_util.h"

namespace tavrik::https {
namespace {

// Parses the PEM certificates in order until one fails to parse, each into an owning pointer. For
// the system bundle this gives one entry per certificate.
std::vector<X509Ptr> readCerts(const std::string& pemText) {
  std::vector<X509Ptr> certs;
  BioPtr bio(BIO_new_mem_buf(pemText.data(), static_cast<int>(pemText.size())));
  while (X509* c = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) certs.emplace_back(c);
  return certs;
}

// A leaf for `names` (subjectAltName syntax) signed by the CA.
X509Ptr leafFor(EVP_PKEY* caKey, X509* ca, const std::string& names) {
  // A fresh P-256 key for each leaf; the serial is fixed because only verification is checked.
  EvpPkeyPtr key(EVP_EC_gen("P-256"));
  X509Ptr leaf(X509_new());
  X509_set_version(leaf.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(leaf.get()), 7);
  X509_NAME_add_entry_by_txt(X509_get_subject_name(leaf.get()), "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("leaf"), -1, -1, 0);
  X509_set_issuer_name(leaf.get(), X509_get_subject_name(ca));
  // Valid from a minute ago to a day ahead, so the validity period itself never fails
  // verification.
  X509_gmtime_adj(X509_getm_notBefore(leaf.get()), -60);
  X509_gmtime_adj(X509_getm_notAfter(leaf.get()), 86400);
  X509_set_pubkey(leaf.get(), key.get());
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // With the CA as issuer context, names are parsed in subjectAltName syntax, such as
  // "DNS:a,IP:b".
  X509V3_set_ctx(&ctx, ca, leaf.get(), nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, NID_subject_alt_name, names.c_str());
  X509_add_ext(leaf.get(), ext, -1);
  // X509_add_ext adds a copy, so the local extension is freed.
  X509_EXTENSION_free(ext);
  // Signed with the real CA key, so any failure of verify can come only from the names against the
  // CA's constraints.
  X509_sign(leaf.get(), caKey, EVP_sha256());
  return leaf;
}

// X509_V_OK or the verification error of `leaf` against the CA alone, as a
// TLS server certificate, optionally for one IP address or host name.
int verify(X509* ca, X509* leaf, const std::string& ip = "", const std::string& host = "") {
  // The store holds the CA alone, so the leaf must chain straight to it.
  X509StorePtr store(X509_STORE_new());
  X509_STORE_add_cert(store.get(), ca);
  X509StoreCtxPtr ctx(X509_STORE_CTX_new());
  X509_STORE_CTX_init(ctx.get(), store.get(), leaf, nullptr);
  X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(ctx.get());
  // The TLS-server purpose makes the check also require the leaf's key usage to allow that.
  X509_VERIFY_PARAM_set_purpose(param, X509_PURPOSE_SSL_SERVER);
  if (!ip.empty()) X509_VERIFY_PARAM_set1_ip_asc(param, ip.c_str());
  if (!host.empty()) X509_VERIFY_PARAM_set1_host(param, host.c_str(), 0);
  // The return value is ignored; the context's error code carries the result and stays X509_V_OK
  // on success.
  X509_verify_cert(ctx.get());
  return X509_STORE_CTX_get_error(ctx.get());
}

TEST(LocalCaTest, ServerCertificateChainsForTheLoopbackNamesOnly) {
  EVP_PKEY* rawKey = nullptr;
  X509* rawCa = nullptr;
  // A CA valid for 3650 days; its raw key and certificate go straight into owning pointers.
  ASSERT_TRUE(makeLocalCa(3650, &rawKey, &rawCa));
  EvpPkeyPtr caKey(rawKey);
  X509Ptr ca(rawCa);
  std::string keyPem, certPem;
  // An 825-day server certificate, with the key and the certificate returned as PEM text.
  ASSERT_TRUE(makeServerCertificate(caKey.get(), ca.get(), 825, &keyPem, &certPem));
  auto server = readCerts(certPem);
  ASSERT_EQ(server.size(), 1u);

  EXPECT_EQ(verify(ca.get(), server[0].get(), "127.0.0.1"), X509_V_OK);
  EXPECT_EQ(verify(ca.get(), server[0].get(), "::1"), X509_V_OK);
  EXPECT_EQ(verify(ca.get(), server[0].get(), "", "localhost"), X509_V_OK);
  EXPECT_EQ(verify(ca.get(), server[0].get(), "127.0.0.2"), X509_V_ERR_IP_ADDRESS_MISMATCH);

  // Whatever else the CA signed (were its key ever kept) would not verify.
  struct Case {
    const char* names;
    int error;
  } cases[] = {
      {"DNS:example.com", X509_V_ERR_PERMITTED_VIOLATION},
      {"DNS:localhost.example.com", X509_V_ERR_PERMITTED_VIOLATION},
      {"DNS:localhost,DNS:bank.example", X509_V_ERR_PERMITTED_VIOLATION},
      {"IP:10.0.0.1", X509_V_ERR_PERMITTED_VIOLATION},
      {"IP:127.0.0.2", X509_V_ERR_PERMITTED_VIOLATION},
      {"IP:::2", X509_V_ERR_PERMITTED_VIOLATION},
      {"DNS:app.localhost", X509_V_OK},  // resolves to loopback as well
  };
  // Each case signs its own leaf, and the trace names the case on failure. The third case shows
  // that one disallowed name sinks the leaf even beside an allowed one.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.names);
    EXPECT_EQ(verify(ca.get(), leafFor(caKey.get(), ca.get(), c.names).get()), c.error);
  }

  // The constraints are critical, the leaf is for TLS servers and lives 825 days.
  int index = X509_get_ext_by_NID(ca.get(), NID_name_constraints, -1);
  ASSERT_GE(index, 0);
  EXPECT_EQ(X509_EXTENSION_get_critical(X509_get_ext(ca.get(), index)), 1);
  EXPECT_TRUE(X509_get_extended_key_usage(server[0].get()) & XKU_SSL_SERVER);
  // The server certificate must not itself be usable as a CA.
  EXPECT_FALSE(X509_check_ca(server[0].get()));
  int days = 0, seconds = 0;
  // ASN1_TIME_diff returns 1 on success and splits the span into whole days and remaining seconds.
  ASSERT_EQ(ASN1_TIME_diff(&days, &seconds, X509_get0_notBefore(server[0].get()),
                           X509_get0_notAfter(server[0].get())),
            1);
  // Expects 825 days and one hour: 825 * 86400 + 3600 = 71,283,600 seconds.
  EXPECT_EQ(days * 86400 + seconds, 825 * 86400 + 3600);

  // The key is the certificate's.
  BioPtr bio(BIO_new_mem_buf(keyPem.data(), static_cast<int>(keyPem.size())));
  EvpPkeyPtr key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
  ASSERT_TRUE(key);
  // 1 means the private key matches the certificate's public key.
  EXPECT_EQ(X509_check_private_key(server[0].get(), key.get()), 1);
}

// Only the first CommunicationMode line's value is rewritten, with its surrounding spaces dropped,
// and a second such line is left as it was. With none, a line is put first, ending in \r\n beside
// CRLF lines and in \n for empty text.
TEST(CommunicationModeTest, OnlyTheModeValueChanges) {
  struct Case {
    std::string before;
    char mode;
    std::string after;
  } cases[] = {
      {"CommunicationMode:1\r\nPortBegin:11100\r\n", '0',
       "CommunicationMode:0\r\nPortBegin:11100\r\n"},
      {"A:x\nCommunicationMode:0\nB:y", '1', "A:x\nCommunicationMode:1\nB:y"},
      {"CommunicationMode: 1 \r\n", '0', "CommunicationMode:0\r\n"},
      {"CommunicationMode:1", '0', "CommunicationMode:0"},
      {"CommunicationMode:0\r\nCommunicationMode:1\r\n", '0',
       "CommunicationMode:0\r\nCommunicationMode:1\r\n"},
      // None: first, ahead of "PortEnd", after which the reader stops.
      {"PortBegin:1\r\nPortEnd:2\r\n", '0', "CommunicationMode:0\r\nPortBegin:1\r\nPortEnd:2\r\n"},
      {"", '1', "CommunicationMode:1\n"},
  };
  // The trace shows the input text of a failing case.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.before);
    EXPECT_EQ(withCommunicationMode(c.before, c.mode), c.after);
  }
}

// ---- the whole set-up in a scratch root, with the real tools --------------------

std::string slurp(const std::string& path) {
  // A missing file reads as "", which later checks use to mean the file is gone.
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void spit(const std::string& path, const std::string& text) {
  // Binary mode keeps the \r\n endings exactly as written.
  std::ofstream(path, std::ios::binary) << text;
}

int sh(const std::string& command) {
  // The raw status from system; 0 means the command succeeded.
  return std::system(command.c_str());
}

std::string output(const std::string& command) {
  // Collects the command's standard output; if the pipe cannot start, the result is "".
  std::string text;
  FILE* p = ::popen(command.c_str(), "r");
  if (p == nullptr) return text;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) text.append(buf, n);
  ::pclose(p);
  return text;
}

bool onPath(const char* program) {
  // True when the shell finds the program on PATH.
  return sh(std::string("command -v ") + program + " >/dev/null 2>&1") == 0;
}

class TrustSetUpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Both tools are run for real, so without them every test in the fixture is skipped.
    if (!onPath("certutil") || !onPath("update-ca-certificates"))
      GTEST_SKIP() << "certutil (libnss3-tools) or update-ca-certificates missing";
    char tmpl[] = "/tmp/tavrik-trust-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root = tmpl;
    // The scratch root mirrors the system paths the options point at. Alice has two NSS databases,
    // bob has a home but no database yet, and daemon has a home of its own.
    ASSERT_EQ(sh("cd " + root +
                 " && mkdir -p etc/ssl/certs usr/share/ca-certificates/public state"
                 " home/alice/.local/share/pki/nssdb home/alice/.mozilla/firefox/p1.default"
                 " home/bob srv/daemon"),
              0);
    // A public root already in the store, and one in alice's own database:
    // both must outlive enable and disable.
    ASSERT_EQ(sh("cd " + root +
                 " && openssl req -x509 -newkey rsa:2048 -nodes -keyout /dev/null"
                 " -out usr/share/ca-certificates/public/other.crt -days 2 -subj /CN=OtherRoot"
                 " >/dev/null 2>&1"),
              0);
    // The conf lists the public root, so update-ca-certificates puts it in the bundle.
    spit(root + "/etc/ca-certificates.conf", "public/other.crt\n");
    // Every directory points into the scratch root, so the host's store is never touched; the
    // hooks folder is never created.
    ASSERT_EQ(sh("update-ca-certificates --certsconf " + root + "/etc/ca-certificates.conf" +
                 " --certsdir " + root + "/usr/share/ca-certificates --localcertsdir " + root +
                 "/usr/local/share/ca-certificates --etccertsdir " + root +
                 "/etc/ssl/certs --hooksdir " + root + "/none >/dev/null 2>&1"),
              0);
    // Empty-password databases for alice's two stores.
    for (const char* db :
         {"/home/alice/.local/share/pki/nssdb", "/home/alice/.mozilla/firefox/p1.default"}) {
      ASSERT_EQ(sh("certutil -N -d sql:" + root + db + " --empty-password"), 0);
    }
    // Alice's own root under the nickname "Mine", trusted C,,. Both enable and disable must leave
    // it alone.
    ASSERT_EQ(sh("certutil -A -d sql:" + root + "/home/alice/.local/share/pki/nssdb" +
                 " -n Mine -t C,, -i " + root + "/usr/share/ca-certificates/public/other.crt"),
              0);
    // The passwd file lists the users whose homes are considered. gone's home is never created,
    // and the checks below expect it to stay that way.
    spit(root + "/etc/passwd",
         "root:x:0:0:root:/root:/bin/bash\n"
         "daemon:x:120:120::/srv/daemon:/usr/sbin/nologin\n"
         "alice:x:1000:1000:Alice:/home/alice:/bin/bash\n"
         "bob:x:1001:1001::/home/bob:/bin/sh\n"
         "gone:x:1002:1002::/home/gone:/bin/bash\n"
         "nobody:x:65534:65534:nobody:/nonexistent:/usr/sbin/nologin\n");
    // CRLF lines with mode 1 before enabling; later checks compare against this exact text.
    settings = "CommunicationMode:1\r\nPortBegin:11100\r\nPortEnd:11120\r\nDomain:127.0.0.1\r\n";
    spit(root + "/state/ConfigSettings.ini", settings);
    options.root = root;
    options.settingsFile = root + "/state/ConfigSettings.ini";
    options.stateFolder = root + "/state";
  }
  void TearDown() override {
    // root is empty when SetUp skipped before mkdtemp, so there is nothing to remove.
    if (!root.empty()) sh("rm -rf " + root);
  }

  std::string db(const std::string& rel) { return root + rel; }
  // certutil's trust flags for `nickname` in a database, "" when absent.
  std::string trustOf(const std::string& dir, const std::string& nickname) {
    // In certutil's listing, each line starts with the nickname and is followed by padding and the
    // trust flags. For "Mine    C,," this returns "C,,".
    std::istringstream in(output("certutil -L -d sql:" + dir + " 2>/dev/null"));
    std::string line;
    while (std::getline(in, line)) {
      if (line.compare(0, nickname.size(), nickname) == 0) {
        std::string flags = line.substr(nickname.size());
        size_t from = flags.find_first_not_of(' ');
        size_t to = flags.find_last_not_of(' ');
        return from == std::string::npos ? "" : flags.substr(from, to - from + 1);
      }
    }
    return "";
  }
  std::string bundle() { return slurp(root + "/etc/ssl/certs/ca-certificates.crt"); }
  // The CA as placed in the local certificates folder; "" once it has been removed.
  std::string caPem() { return slurp(root + "/usr/local/share/ca-certificates/" + kSystemCaFile); }
  // The CA's common name, which trustOf looks up as its NSS nickname; "" when no CA file exists.
  std::string nickname() {
    auto certs = readCerts(caPem());
    char cn[128] = "";
    if (!certs.empty())
      X509_NAME_get_text_by_NID(X509_get_subject_name(certs[0].get()), NID_commonName, cn,
                                sizeof cn);
    return cn;
  }

  std::string root, settings;
  TrustOptions options;
  // The three databases expected to trust the CA: alice's two existing ones and one to be created
  // under bob's home.
  const std::vector<std::string> databases{"/home/alice/.local/share/pki/nssdb",
                                           "/home/alice/.mozilla/firefox/p1.default",
                                           "/home/bob/.pki/nssdb"};
};

TEST_F(TrustSetUpTest, EnableRenewAndDisable) {
  const std::string other = slurp(root + "/usr/share/ca-certificates/public/other.crt");
  // As root: the key goes to the service's user, a database made in a home
  // folder to that folder's owner.
  const bool asRoot = ::geteuid() == 0 && ::getpwnam("daemon") != nullptr;
  if (asRoot) {
    options.serviceUser = "daemon";
    ASSERT_EQ(::chmod(root.c_str(), 0755), 0);
    ASSERT_EQ(::chown((root + "/home/bob").c_str(), 1001, 1001), 0);
  }
  std::string firstNickname;
  // Enabling twice: the second run must replace the first CA everywhere, not add a second one
  // beside it.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round == 0 ? "enable" : "enable again");
    TrustReport r = enableHttps(options);
    ASSERT_EQ(r.error, TrustError::kOk) << trustErrorText(r.error);
    EXPECT_TRUE(r.failed.empty());
    // One entry for the system store plus one per database, so 4.
    EXPECT_EQ(r.done.size(), 1 + databases.size());

    // The state folder: owner-only key, the chain server + CA, verifying.
    struct stat st;
    ASSERT_EQ(::stat((root + "/state/server.key").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    if (asRoot) {
      EXPECT_EQ(st.st_uid, ::getpwnam("daemon")->pw_uid);
      for (const char* made : {"/home/bob/.pki", "/home/bob/.pki/nssdb",
                               "/home/bob/.pki/nssdb/cert9.db", "/home/bob/.pki/nssdb/key4.db"}) {
        ASSERT_EQ(::stat((root + made).c_str(), &st), 0) << made;
        EXPECT_EQ(st.st_uid, 1001u) << made;
      }
    }
    auto chain = readCerts(slurp(root + "/state/server.crt"));
    ASSERT_EQ(chain.size(), 2u);
    auto ca = readCerts(caPem());
    ASSERT_EQ(ca.size(), 1u);
    // The chain's second certificate is the same CA that was put in the local store.
    EXPECT_EQ(X509_cmp(chain[1].get(), ca[0].get()), 0);
    EXPECT_EQ(verify(ca[0].get(), chain[0].get(), "127.0.0.1"), X509_V_OK);
    // Only the mode digit flips, from 1 to 0.
    EXPECT_EQ(slurp(options.settingsFile),
              "CommunicationMode:0\r\nPortBegin:11100\r\nPortEnd:11120\r\nDomain:127.0.0.1\r\n");

    // The system bundle has it beside the public root; every database trusts it
    // for TLS servers only; alice's own database got no second folder.
    EXPECT_NE(bundle().find(caPem()), std::string::npos);
    EXPECT_NE(bundle().find(other), std::string::npos);
    for (const std::string& d : databases) EXPECT_EQ(trustOf(db(d), nickname()), "C,,") << d;
    EXPECT_EQ(trustOf(db(databases[0]), "Mine"), "C,,");
    // Alice already had databases, so no .pki folder is made for her; daemon and gone get none
    // either.
    EXPECT_NE(sh("test -e " + root + "/home/alice/.pki"), 0);
    EXPECT_NE(sh("test -e " + root + "/srv/daemon/.pki"), 0);
    EXPECT_NE(sh("test -e " + root + "/home/gone"), 0);

    if (round == 0) {
      firstNickname = nickname();
    } else {
      // The second CA replaced the first everywhere.
      EXPECT_NE(nickname(), firstNickname);
      for (const std::string& d : databases) EXPECT_EQ(trustOf(db(d), firstNickname), "") << d;
      // The bundle holds exactly the public root and the current CA.
      EXPECT_EQ(readCerts(bundle()).size(), 2u);
    }
  }

  const std::string last = nickname();
  TrustReport r = disableHttps(options);
  ASSERT_EQ(r.error, TrustError::kOk) << trustErrorText(r.error);
  EXPECT_EQ(r.done.size(), 1 + databases.size());
  // The settings come back byte for byte, mode 1 included.
  EXPECT_EQ(slurp(options.settingsFile), settings);
  for (const char* gone : {"/state/server.key", "/state/server.crt", "/state/https-trust.txt"})
    EXPECT_NE(sh("test -e " + root + gone), 0) << gone;
  EXPECT_EQ(caPem(), "");
  auto left = readCerts(bundle());
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(readCerts(other).size(), 1u);
  EXPECT_EQ(X509_cmp(left[0].get(), readCerts(other)[0].get()), 0);
  // grep -c prints 0 when no entry in the certs folder has tavrik in its name.
  EXPECT_EQ(output("ls " + root + "/etc/ssl/certs | grep -c tavrik"), "0\n");
  for (const std::string& d : databases) EXPECT_EQ(trustOf(db(d), last), "") << d;
  // Alice's own entry survives disable unchanged.
  EXPECT_EQ(trustOf(db(databases[0]), "Mine"), "C,,");
}

// A user's home folder is worked in as that user: a link planted there
// pointing into the system gets nothing written through it.
TEST_F(TrustSetUpTest, PlantedLinkInAHomeFolderGetsNoRootWrites) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  ASSERT_EQ(::chmod(root.c_str(), 0755), 0);
  ASSERT_EQ(::chown((root + "/home/bob").c_str(), 1001, 1001), 0);
  // bob's .pki is a link to the scratch etc folder. The create must go through as bob, so only
  // that database fails and nothing appears in etc.
  ASSERT_EQ(::symlink((root + "/etc").c_str(), (root + "/home/bob/.pki").c_str()), 0);
  TrustReport r = enableHttps(options);
  EXPECT_EQ(r.error, TrustError::kBrowserStore);
  EXPECT_EQ(r.failed, std::vector<std::string>{"nss " + root + "/home/bob/.pki/nssdb"});
  EXPECT_NE(sh("test -e " + root + "/etc/nssdb"), 0);
  EXPECT_EQ(trustOf(db(databases[0]), nickname()), "C,,");  // alice is root's here: done
  // Disable still succeeds after the partial enable.
  EXPECT_EQ(disableHttps(options).error, TrustError::kOk);
}

// A step that fails: what was done is recorded and reported, and the settings
// only switch once the system store trusts the new CA.
TEST_F(TrustSetUpTest, FailuresAreReportedAndUndoable) {
  struct Case {
    const char* what;
    std::string failingProgram;  // its first argument, or "" for none
    std::string serviceUser;
    TrustError error;
    char mode;  // "CommunicationMode" afterwards
  } cases[] = {
      {"one database refuses", "-A", "", TrustError::kBrowserStore, '0'},
      {"system store update fails", "update-ca-certificates", "", TrustError::kSystemStore, '1'},
      {"unknown service user", "", "no-such-user-tavrik", TrustError::kUnknownUser, '1'},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case works on a copy, so the fixture's options stay unchanged for the next case.
    TrustOptions o = options;
    o.serviceUser = c.serviceUser;
    bool failedOnce = false;
    // The run hook stands in for running external commands. A command whose argv[0] or argv[1] is
    // the target fails once; "-A" matches certutil's add, so the first database add fails. Other
    // commands run with each argument single-quoted and their output discarded, mapped to 0 or 1.
    o.run = [&](const std::vector<std::string>& argv) {
      bool isTarget =
          !c.failingProgram.empty() && !failedOnce &&
          (argv[0] == c.failingProgram || (argv.size() > 1 && argv[1] == c.failingProgram));
      if (isTarget) {
        failedOnce = true;
        return 1;
      }
      std::string cmd;
      for (const std::string& a : argv) cmd += "'" + a + "' ";
      return sh(cmd + ">/dev/null 2>&1") == 0 ? 0 : 1;
    };
    TrustReport r = enableHttps(o);
    EXPECT_EQ(r.error, c.error) << trustErrorText(r.error);
    // "CommunicationMode:" is 18 characters, so index 18 is the mode digit. It is 0 when the
    // system store took the CA even though a database failed, and 1 otherwise.
    EXPECT_EQ(slurp(options.settingsFile)[18], c.mode);
    if (c.error == TrustError::kBrowserStore) {
      EXPECT_EQ(r.failed.size(), 1u);
      EXPECT_EQ(r.done.size(), databases.size());  // the system store and the two others
    } else {
      EXPECT_EQ(caPem(), "");  // nothing left for the next update to pick up
      EXPECT_EQ(r.done.size(), 0u);
    }
    // Disable after each case must restore everything, so the next case starts from the fixture's
    // state.
    TrustReport undone = disableHttps(options);
    EXPECT_EQ(undone.error, TrustError::kOk) << trustErrorText(undone.error);
    EXPECT_EQ(slurp(options.settingsFile), settings);
    EXPECT_EQ(readCerts(bundle()).size(), 1u);
    // grep -c counts listing lines containing the text "Tavrik RD"; none may remain.
    for (const std::string& d : databases)
      EXPECT_EQ(output("certutil -L -d sql:" + db(d) + " 2>/dev/null | grep -c 'Tavrik RD'"), "0\n")
          << d;
  }
}

}  // namespace
}  // namespace tavrik::https
