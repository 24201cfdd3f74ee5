// HTTPS that local browsers and programs trust: a per-machine CA that may only
// vouch for 127.0.0.1, ::1 and localhost signs the listener's certificate and
// is then thrown away, key and all; only its certificate is installed, in the
// system trust store and in the local users' browser certificate databases.
// Every path and program is a parameter, so tests run the whole thing in a
// scratch root.
#pragma once

#include <functional>
#include <string>
#include <vector>

typedef struct x509_st X509;
typedef struct evp_pkey_st EVP_PKEY;

namespace tavrik::https {

// Runs a program (argv[0] is looked up in PATH) and returns its exit status,
// or -1 when it could not be started or did not end normally.
using CommandRunner = std::function<int(const std::vector<std::string>& argv)>;

struct TrustOptions {
  // Root of the file system the trust stores live in ("/" on a real machine).
  // The system store, /etc/passwd and the users' home folders are read and
  // written under it.
  std::string root = "/";
  // The settings file whose "CommunicationMode" is switched.
  std::string settingsFile;
  // Folder receiving "server.key", "server.crt" and the installation record.
  std::string stateFolder;
  // Owner of "server.key" (the service's user); empty keeps the caller's.
  std::string serviceUser;
  // Home folders whose browser databases get the CA. Empty: every login user
  // of <root>/etc/passwd (uid 1000 and up, not "nobody") whose home exists.
  std::vector<std::string> homes;
  std::string certutil = "certutil";
  std::string updateCaCertificates = "update-ca-certificates";
  // Runs the work in a user's home folder as that user (when run as root).
  std::string setpriv = "setpriv";
  // Lifetimes in days.
  int caDays = 3650;
  int serverDays = 825;
  // Starts the programs above; the default waits for each with no shell.
  CommandRunner run;
};

enum class TrustError {
  kOk = 0,
  kBadOptions,     // a required path is missing
  kKeyGeneration,  // OpenSSL could not make a key or certificate
  kStateWrite,     // server.key / server.crt / the record could not be written
  kSystemStore,    // the CA file could not be placed or update-ca-certificates failed
  kBrowserStore,   // certutil failed on at least one database (the others are done)
  kSettings,       // the settings file is missing or could not be rewritten
  kUnknownUser,    // serviceUser is not a user of this machine
};

// One line of text for each TrustError.
const char* trustErrorText(TrustError e);

struct TrustReport {
  TrustError error = TrustError::kOk;
  // Every place the CA certificate went to (enable) or was removed from
  // (disable), one "<kind> <path>" line each, and any database that failed.
  std::vector<std::string> done;
  std::vector<std::string> failed;
};

// Makes a fresh CA and server certificate, installs the CA everywhere and sets
// "CommunicationMode" to 0. A CA installed by an earlier call is removed
// first, so calling it again renews everything.
TrustReport enableHttps(const TrustOptions& options);

// Removes the CA from every place the record lists, deletes server.key and
// server.crt and sets "CommunicationMode" to 1.
TrustReport disableHttps(const TrustOptions& options);

// Name of the installation record in the state folder.
extern const char kTrustRecordFile[];
// The CA file's name in <root>/usr/local/share/ca-certificates/.
extern const char kSystemCaFile[];

// ---- building blocks, exposed for tests -----------------------------------

// A new CA: P-256 key, self-signed certificate with critical name
// constraints (IP 127.0.0.1/32, IP ::1/128, DNS localhost). The caller owns
// both and must free them.
bool makeLocalCa(int days, EVP_PKEY** key, X509** cert);
// A server certificate for 127.0.0.1, ::1 and localhost signed by the CA; its
// key is written to *keyPem, the certificate to *certPem.
bool makeServerCertificate(EVP_PKEY* caKey, X509* caCert, int days, std::string* keyPem,
                           std::string* certPem);
// The text with the first "CommunicationMode:" line's value set to `mode`
// (a line appended when there is none); every other byte kept.
std::string withCommunicationMode(const std::string& settings, char mode);

}  // namespace tavrik::https
