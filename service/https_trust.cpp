#include "service/https_trust.h"

#include <dirent.h>
#include <fcntl.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <pwd.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <memory>
#include <sstream>

#include "core/crypto_util.h"

extern char** environ;

namespace tavrik::https {

const char kTrustRecordFile[] = "https-trust.txt";
const char kSystemCaFile[] = "tavrik-rd-local-ca.crt";

const char* trustErrorText(TrustError e) {
  switch (e) {
    case TrustError::kOk:
      return "done";
    case TrustError::kBadOptions:
      return "settings file or state folder not given";
    case TrustError::kKeyGeneration:
      return "could not make the local CA or the server certificate";
    case TrustError::kStateWrite:
      return "could not write the HTTPS key, certificate or record in the state folder";
    case TrustError::kSystemStore:
      return "could not update the system trust store";
    case TrustError::kBrowserStore:
      return "could not update every browser certificate database";
    case TrustError::kSettings:
      return "could not switch CommunicationMode in the settings file";
    case TrustError::kUnknownUser:
      return "the service user does not exist";
  }
  return "unknown error";
}

namespace {

// ---- certificates -----------------------------------------------------------

// Allowed names of the CA: the loopback addresses and "localhost" (with its
// subdomains, which resolve to loopback too). Nothing else can chain to it.
constexpr char kNameConstraints[] =
    "critical,permitted;IP:127.0.0.1/255.255.255.255,"
    "permitted;IP:0:0:0:0:0:0:0:1/FFFF:FFFF:FFFF:FFFF:FFFF:FFFF:FFFF:FFFF,"
    "permitted;DNS:localhost";
constexpr char kServerNames[] = "IP:127.0.0.1,IP:0:0:0:0:0:0:0:1,DNS:localhost";

EvpPkeyPtr newKey() {
  return EvpPkeyPtr(EVP_EC_gen("P-256"));
}

bool randomSerial(X509* cert) {
  unsigned char bytes[16];
  if (RAND_bytes(bytes, sizeof bytes) != 1) return false;
  bytes[0] &= 0x7f;  // positive
  bytes[0] |= 0x40;  // and of full length
  BignumPtr bn(BN_bin2bn(bytes, sizeof bytes, nullptr));
  return bn && BN_to_ASN1_INTEGER(bn.get(), X509_get_serialNumber(cert)) != nullptr;
}

bool addExtension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (ext == nullptr) return false;
  bool ok = X509_add_ext(cert, ext, -1) == 1;
  X509_EXTENSION_free(ext);
  return ok;
}

// "O=Tavrik RD, CN=<commonName>".
bool setSubject(X509* cert, const std::string& commonName) {
  X509_NAME* name = X509_get_subject_name(cert);
  return X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC,
                                    reinterpret_cast<const unsigned char*>("Tavrik RD"), -1, -1,
                                    0) == 1 &&
         X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                                    reinterpret_cast<const unsigned char*>(commonName.c_str()), -1,
                                    -1, 0) == 1;
}

// A certificate with serial, validity and public key; names and extensions next.
X509Ptr newCertificate(EVP_PKEY* key, int days) {
  X509Ptr cert(X509_new());
  if (!cert || X509_set_version(cert.get(), 2) != 1 || !randomSerial(cert.get())) return nullptr;
  // An hour back: a clock a little behind must not see it as not yet valid.
  if (X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600) == nullptr ||
      X509_time_adj_ex(X509_getm_notAfter(cert.get()), days, 0, nullptr) == nullptr ||
      X509_set_pubkey(cert.get(), key) != 1)
    return nullptr;
  return cert;
}

std::string pem(X509* cert) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_X509(bio.get(), cert) != 1) return "";
  return bioContents(bio.get());
}

std::string hexSerial(X509* cert) {
  BignumPtr bn(ASN1_INTEGER_to_BN(X509_get_serialNumber(cert), nullptr));
  char* hex = bn ? BN_bn2hex(bn.get()) : nullptr;
  std::string text = hex ? hex : "";
  OPENSSL_free(hex);
  return text;
}

// ---- files ------------------------------------------------------------------

bool readText(const std::string& path, std::string* text) {
  FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return false;
  text->clear();
  char buf[8192];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) text->append(buf, n);
  bool ok = !std::ferror(f);
  std::fclose(f);
  return ok;
}

bool isDir(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

// Creates every missing level.
bool makeDirs(const std::string& path, mode_t mode) {
  if (path.empty() || isDir(path)) return !path.empty();
  size_t slash = path.find_last_of('/', path.size() - 1);
  if (slash != std::string::npos && slash > 0 && !makeDirs(path.substr(0, slash), mode))
    return false;
  return ::mkdir(path.c_str(), mode) == 0 || errno == EEXIST;
}

// Writes a temporary file beside `path`, syncs it and renames it over `path`,
// so readers see the old or the new text, never a part.
bool writeAtomic(const std::string& path, const std::string& text, mode_t mode, uid_t uid,
                 gid_t gid) {
  std::string tmp = path + ".tmp." + std::to_string(::getpid());
  ::unlink(tmp.c_str());
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
  if (fd < 0) return false;
  bool ok = ::fchmod(fd, mode) == 0;
  if (ok && (uid != static_cast<uid_t>(-1) || gid != static_cast<gid_t>(-1)))
    ok = ::fchown(fd, uid, gid) == 0;
  size_t done = 0;
  while (ok && done < text.size()) {
    ssize_t w = ::write(fd, text.data() + done, text.size() - done);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0)
      ok = false;
    else
      done += static_cast<size_t>(w);
  }
  if (ok) ok = ::fsync(fd) == 0;
  ok = ::close(fd) == 0 && ok;
  if (ok) ok = ::rename(tmp.c_str(), path.c_str()) == 0;
  if (!ok) ::unlink(tmp.c_str());
  return ok;
}

std::string join(const std::string& folder, const std::string& name) {
  if (folder.empty() || folder.back() == '/') return folder + name;
  return folder + "/" + name;
}

// A path of the target file system under options.root.
std::string under(const TrustOptions& o, const std::string& absolute) {
  if (o.root.empty() || o.root == "/") return absolute;
  std::string r = o.root;
  while (r.size() > 1 && r.back() == '/') r.pop_back();
  return r + absolute;
}

// ---- programs -----------------------------------------------------------------

int spawnAndWait(const std::vector<std::string>& argv) {
  if (argv.empty()) return -1;
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Their chatter is of no use to the caller; the exit status says enough.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid;
  int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return -1;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

int run(const TrustOptions& o, const std::vector<std::string>& argv) {
  return o.run ? o.run(argv) : spawnAndWait(argv);
}

// `fresh` after a removal: without it the tool leaves the removed file's links
// in /etc/ssl/certs and does not rehash.
bool updateSystemStore(const TrustOptions& o, bool fresh) {
  std::vector<std::string> argv{o.updateCaCertificates};
  if (fresh) argv.push_back("--fresh");
  if (!(o.root.empty() || o.root == "/")) {
    // Every folder the tool touches, moved under the root.
    argv.insert(argv.end(), {"--certsconf", under(o, "/etc/ca-certificates.conf"), "--certsdir",
                             under(o, "/usr/share/ca-certificates"), "--localcertsdir",
                             under(o, "/usr/local/share/ca-certificates"), "--etccertsdir",
                             under(o, "/etc/ssl/certs"), "--hooksdir",
                             under(o, "/etc/ca-certificates/update.d")});
  }
  return run(o, argv) == 0;
}

// ---- users and their databases -------------------------------------------------

// Home folders (under the root) of the login users in <root>/etc/passwd.
std::vector<std::string> loginHomes(const TrustOptions& o) {
  std::vector<std::string> homes;
  std::string text;
  if (!readText(under(o, "/etc/passwd"), &text)) return homes;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    std::vector<std::string> f;
    std::istringstream fields(line);
    std::string field;
    while (std::getline(fields, field, ':')) f.push_back(field);
    if (f.size() < 6) continue;
    char* end = nullptr;
    long uid = std::strtol(f[2].c_str(), &end, 10);
    if (end == f[2].c_str() || *end != '\0' || uid < 1000 || uid == 65534) continue;
    const std::string shell = f.size() > 6 ? f[6] : "";
    if (shell.size() >= 7 && (shell.compare(shell.size() - 7, 7, "nologin") == 0)) continue;
    if (shell.size() >= 5 && shell.compare(shell.size() - 5, 5, "false") == 0) continue;
    if (f[5].empty() || f[5][0] != '/') continue;
    std::string home = under(o, f[5]);
    if (isDir(home)) homes.push_back(home);
  }
  return homes;
}

std::vector<std::string> subfolders(const std::string& dir) {
  std::vector<std::string> found;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return found;
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    if (isDir(join(dir, name))) found.push_back(join(dir, name));
  }
  ::closedir(d);
  return found;
}

struct Database {
  std::string dir;
  bool create = false;  // made by us when no Chromium database exists yet
};

// The certificate databases of one home folder. Chromium's: each of the two
// places that exists, else a new one at ~/.pki/nssdb (a second one would make
// NSS switch folders and hide the user's own certificates). Firefox's: every
// profile that has a cert9.db; profiles made later do not get the CA.
std::vector<Database> databasesOf(const std::string& home) {
  std::vector<Database> dbs;
  for (const char* rel : {"/.pki/nssdb", "/.local/share/pki/nssdb"}) {
    if (exists(home + rel + std::string("/cert9.db"))) dbs.push_back({home + rel, false});
  }
  if (dbs.empty()) dbs.push_back({home + "/.pki/nssdb", true});
  for (const char* rel : {"/.mozilla/firefox", "/snap/firefox/common/.mozilla/firefox"}) {
    for (const std::string& profile : subfolders(home + rel)) {
      if (exists(profile + "/cert9.db")) dbs.push_back({profile, false});
    }
  }
  return dbs;
}

// Work in a home folder runs as the folder's owner: run as root, a link the
// user planted there (~/.pki pointing at /etc, pkcs11.txt at a system file)
// would otherwise have root write wherever it points. Empty when no switch
// is needed (not root, or a folder of root's).
std::vector<std::string> asOwnerOf(const TrustOptions& o, const std::string& path) {
  struct stat st;
  if (::geteuid() != 0 || ::stat(path.c_str(), &st) != 0 || st.st_uid == 0) return {};
  return {o.setpriv, "--reuid=" + std::to_string(st.st_uid), "--regid=" + std::to_string(st.st_gid),
          "--clear-groups"};
}

std::vector<std::string> concat(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// ---- the record -----------------------------------------------------------------

// One line per place: "system <file>", "nss <dir> <nickname>". A database
// made for the CA stays when it is taken out again: it is the user's from then
// on, and an empty one changes nothing.
struct Record {
  std::vector<std::string> lines;
};

std::string recordPath(const TrustOptions& o) {
  return join(o.stateFolder, kTrustRecordFile);
}

bool saveRecord(const TrustOptions& o, const Record& r) {
  std::string text;
  for (const std::string& l : r.lines) text += l + "\n";
  return writeAtomic(recordPath(o), text, 0600, static_cast<uid_t>(-1), static_cast<gid_t>(-1));
}

Record loadRecord(const TrustOptions& o) {
  Record r;
  std::string text;
  if (!readText(recordPath(o), &text)) return r;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty()) r.lines.push_back(line);
  }
  return r;
}

// Undoes every line of the record; what could not be undone stays in it.
void removeRecorded(const TrustOptions& o, Record* record, TrustReport* report) {
  Record left;
  bool systemChanged = false;
  for (const std::string& line : record->lines) {
    std::istringstream in(line);
    std::string kind, path;
    in >> kind >> path;
    std::string rest;
    std::getline(in, rest);
    if (!rest.empty() && rest[0] == ' ') rest.erase(0, 1);
    if (kind == "system") {
      if (::unlink(path.c_str()) == 0 || errno == ENOENT) {
        systemChanged = true;
        report->done.push_back("system " + path);
      } else {
        left.lines.push_back(line);
        report->failed.push_back("system " + path);
      }
    } else if (kind == "nss") {
      if (!isDir(path)) {
        report->done.push_back("nss " + path);  // the database is gone with its owner
        continue;
      }
      const std::vector<std::string> owner = asOwnerOf(o, path);
      int rc = run(o, concat(owner, {o.certutil, "-D", "-d", "sql:" + path, "-n", rest}));
      // certutil reports a nickname it does not find with 255 too; check.
      if (rc == 0 ||
          run(o, concat(owner, {o.certutil, "-L", "-d", "sql:" + path, "-n", rest})) != 0) {
        report->done.push_back("nss " + path);
      } else {
        left.lines.push_back(line);
        report->failed.push_back("nss " + path);
      }
    }
  }
  if (systemChanged && !updateSystemStore(o, true)) {
    report->failed.push_back("update-ca-certificates");
    for (const std::string& line : record->lines) {
      if (line.compare(0, 7, "system ") == 0) left.lines.push_back(line);
    }
  }
  *record = left;
}

// The error for places that failed: the system store outweighs a browser.
TrustError failureError(const std::vector<std::string>& failed) {
  if (failed.empty()) return TrustError::kOk;
  for (const std::string& f : failed) {
    if (f.compare(0, 4, "nss ") != 0) return TrustError::kSystemStore;
  }
  return TrustError::kBrowserStore;
}

bool switchMode(const TrustOptions& o, char mode) {
  std::string text;
  if (!readText(o.settingsFile, &text)) return false;
  std::string changed = withCommunicationMode(text, mode);
  if (changed == text) return true;
  struct stat st;
  if (::stat(o.settingsFile.c_str(), &st) != 0) return false;
  // Same permissions and owner as before: the file belongs to the administrator.
  return writeAtomic(o.settingsFile, changed, st.st_mode & 07777, st.st_uid, st.st_gid);
}

bool serviceUserIds(const TrustOptions& o, uid_t* uid, gid_t* gid) {
  *uid = static_cast<uid_t>(-1);
  *gid = static_cast<gid_t>(-1);
  if (o.serviceUser.empty()) return true;
  struct passwd pw;
  struct passwd* found = nullptr;
  std::vector<char> buf(16384);
  if (::getpwnam_r(o.serviceUser.c_str(), &pw, buf.data(), buf.size(), &found) != 0 ||
      found == nullptr)
    return false;
  *uid = pw.pw_uid;
  *gid = pw.pw_gid;
  return true;
}

}  // namespace

// ---- building blocks ---------------------------------------------------------------

bool makeLocalCa(int days, EVP_PKEY** keyOut, X509** certOut) {
  EvpPkeyPtr key = newKey();
  if (!key) return false;
  X509Ptr cert = newCertificate(key.get(), days);
  if (!cert) return false;
  // The subject names the CA by its serial: each machine's is told apart in
  // a certificate manager.
  std::string cn = "Tavrik RD local CA " + hexSerial(cert.get()).substr(0, 8);
  bool ok = setSubject(cert.get(), cn) &&
            X509_set_issuer_name(cert.get(), X509_get_subject_name(cert.get())) == 1;
  ok = ok &&
       addExtension(cert.get(), cert.get(), NID_basic_constraints, "critical,CA:TRUE,pathlen:0") &&
       addExtension(cert.get(), cert.get(), NID_key_usage, "critical,keyCertSign,cRLSign") &&
       addExtension(cert.get(), cert.get(), NID_subject_key_identifier, "hash") &&
       addExtension(cert.get(), cert.get(), NID_name_constraints, kNameConstraints) &&
       X509_sign(cert.get(), key.get(), EVP_sha256()) > 0;
  ERR_clear_error();
  if (!ok) return false;
  *keyOut = key.release();
  *certOut = cert.release();
  return true;
}

bool makeServerCertificate(EVP_PKEY* caKey, X509* caCert, int days, std::string* keyPem,
                           std::string* certPem) {
  EvpPkeyPtr key = newKey();
  if (!key) return false;
  X509Ptr cert = newCertificate(key.get(), days);
  bool ok = cert && setSubject(cert.get(), "localhost") &&
            X509_set_issuer_name(cert.get(), X509_get_subject_name(caCert)) == 1 &&
            addExtension(cert.get(), caCert, NID_basic_constraints, "critical,CA:FALSE") &&
            addExtension(cert.get(), caCert, NID_key_usage, "critical,digitalSignature") &&
            addExtension(cert.get(), caCert, NID_ext_key_usage, "serverAuth") &&
            addExtension(cert.get(), caCert, NID_subject_alt_name, kServerNames) &&
            addExtension(cert.get(), caCert, NID_subject_key_identifier, "hash") &&
            addExtension(cert.get(), caCert, NID_authority_key_identifier, "keyid:always") &&
            X509_sign(cert.get(), caKey, EVP_sha256()) > 0;
  std::string keyText;
  if (ok) {
    BioPtr bio(BIO_new(BIO_s_mem()));
    ok = bio &&
         PEM_write_bio_PrivateKey(bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) == 1;
    if (ok) {
      char* data = nullptr;
      long n = BIO_get_mem_data(bio.get(), &data);
      keyText.assign(data, static_cast<size_t>(n));
      OPENSSL_cleanse(data, static_cast<size_t>(n));
    }
  }
  ERR_clear_error();
  if (!ok) return false;
  *keyPem = std::move(keyText);
  *certPem = pem(cert.get());
  return !certPem->empty();
}

std::string withCommunicationMode(const std::string& settings, char mode) {
  const std::string key = "CommunicationMode:";
  size_t start = 0;
  while (start < settings.size()) {
    size_t end = settings.find('\n', start);
    size_t lineEnd = end == std::string::npos ? settings.size() : end;
    size_t at = settings.find(key, start);
    if (at != std::string::npos && at < lineEnd) {
      // The reader takes everything after the line's first colon as the value.
      size_t colon = settings.find(':', start);
      size_t valueEnd = lineEnd;
      if (valueEnd > colon + 1 && settings[valueEnd - 1] == '\r') --valueEnd;
      return settings.substr(0, colon + 1) + mode + settings.substr(valueEnd);
    }
    if (end == std::string::npos) break;
    start = end + 1;
  }
  // None: first line, since the reader stops looking once it has "PortEnd".
  std::string eol = settings.find("\r\n") != std::string::npos ? "\r\n" : "\n";
  return key + mode + eol + settings;
}

// ---- enable / disable ----------------------------------------------------------------

TrustReport enableHttps(const TrustOptions& o) {
  TrustReport report;
  if (o.settingsFile.empty() || o.stateFolder.empty()) {
    report.error = TrustError::kBadOptions;
    return report;
  }
  uid_t uid;
  gid_t gid;
  if (!serviceUserIds(o, &uid, &gid)) {
    report.error = TrustError::kUnknownUser;
    return report;
  }
  std::string settings;
  if (!readText(o.settingsFile, &settings)) {
    report.error = TrustError::kSettings;
    return report;
  }

  // A CA from an earlier call goes first: one machine, one CA. A place it
  // could not be taken out of stays in the record for the next disable and
  // is reported, but does not stop the renewal.
  Record record = loadRecord(o);
  removeRecorded(o, &record, &report);
  report.done.clear();

  std::string caPem, keyPem, chainPem, serial;
  {
    EVP_PKEY* rawKey = nullptr;
    X509* rawCert = nullptr;
    if (!makeLocalCa(o.caDays, &rawKey, &rawCert)) {
      report.error = TrustError::kKeyGeneration;
      return report;
    }
    // The CA's key lives only in this scope and is never written anywhere;
    // freeing an EC key clears its private value.
    EvpPkeyPtr caKey(rawKey);
    X509Ptr caCert(rawCert);
    std::string serverPem;
    if (!makeServerCertificate(caKey.get(), caCert.get(), o.serverDays, &keyPem, &serverPem)) {
      report.error = TrustError::kKeyGeneration;
      return report;
    }
    caPem = pem(caCert.get());
    chainPem = serverPem + caPem;
    serial = hexSerial(caCert.get()).substr(0, 8);
  }

  bool written = writeAtomic(join(o.stateFolder, "server.key"), keyPem, 0600, uid, gid) &&
                 writeAtomic(join(o.stateFolder, "server.crt"), chainPem, 0644, uid, gid);
  OPENSSL_cleanse(&keyPem[0], keyPem.size());
  if (!written) {
    report.error = TrustError::kStateWrite;
    return report;
  }

  // The system store: the one file update-ca-certificates picks up.
  std::string localDir = under(o, "/usr/local/share/ca-certificates");
  std::string caFile = join(localDir, kSystemCaFile);
  if (!makeDirs(localDir, 0755) ||
      !writeAtomic(caFile, caPem, 0644, static_cast<uid_t>(-1), static_cast<gid_t>(-1))) {
    report.error = TrustError::kSystemStore;
    return report;
  }
  record.lines.push_back("system " + caFile);
  if (!saveRecord(o, record)) {
    ::unlink(caFile.c_str());
    report.error = TrustError::kStateWrite;
    return report;
  }
  if (!updateSystemStore(o, false)) {
    TrustReport undo;
    removeRecorded(o, &record, &undo);
    report.failed.insert(report.failed.end(), undo.failed.begin(), undo.failed.end());
    report.failed.push_back("update-ca-certificates");
    saveRecord(o, record);
    report.error = TrustError::kSystemStore;
    return report;
  }
  report.done.push_back("system " + caFile);

  // The browsers: trusted for TLS servers only ("C,,"), not for mail or code.
  const std::string nickname = "Tavrik RD local CA " + serial;
  std::vector<std::string> homes = o.homes.empty() ? loginHomes(o) : o.homes;
  for (const std::string& home : homes) {
    const std::vector<std::string> owner = asOwnerOf(o, home);
    for (const Database& db : databasesOf(home)) {
      if (db.create) {
        bool made = owner.empty()
                        ? makeDirs(db.dir, 0700)
                        : run(o, concat(owner, {"mkdir", "-p", "-m", "0700", db.dir})) == 0;
        if (!made || run(o, concat(owner, {o.certutil, "-N", "-d", "sql:" + db.dir,
                                           "--empty-password"})) != 0) {
          report.failed.push_back("nss " + db.dir);
          continue;
        }
      }
      if (run(o, concat(owner, {o.certutil, "-A", "-d", "sql:" + db.dir, "-n", nickname, "-t",
                                "C,,", "-i", caFile})) != 0) {
        report.failed.push_back("nss " + db.dir);
        continue;
      }
      record.lines.push_back("nss " + db.dir + " " + nickname);
      report.done.push_back("nss " + db.dir);
      saveRecord(o, record);
    }
  }
  if (!saveRecord(o, record)) {
    report.error = TrustError::kStateWrite;
    return report;
  }
  if (!switchMode(o, '0')) {
    report.error = TrustError::kSettings;
    return report;
  }
  report.error = failureError(report.failed);
  return report;
}

TrustReport disableHttps(const TrustOptions& o) {
  TrustReport report;
  if (o.settingsFile.empty() || o.stateFolder.empty()) {
    report.error = TrustError::kBadOptions;
    return report;
  }
  Record record = loadRecord(o);
  // The system file goes even when the record was lost with the state folder.
  std::string caFile = join(under(o, "/usr/local/share/ca-certificates"), kSystemCaFile);
  bool listed = false;
  for (const std::string& l : record.lines) listed |= l == "system " + caFile;
  if (!listed && exists(caFile)) record.lines.push_back("system " + caFile);
  removeRecorded(o, &record, &report);
  if (record.lines.empty()) {
    if (::unlink(recordPath(o).c_str()) != 0 && errno != ENOENT)
      report.error = TrustError::kStateWrite;
  } else if (!saveRecord(o, record)) {
    report.error = TrustError::kStateWrite;
  }
  for (const char* name : {"server.key", "server.crt"}) {
    std::string path = join(o.stateFolder, name);
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) report.error = TrustError::kStateWrite;
  }
  if (!switchMode(o, '1')) report.error = TrustError::kSettings;
  if (report.error == TrustError::kOk) report.error = failureError(report.failed);
  return report;
}

}  // namespace tavrik::https
