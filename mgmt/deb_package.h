// Checks of an upgrade package before anything is installed: the provider's
// detached signature over the whole file, and the package's own control
// fields (name, architecture, version). Shared by the service, which checks
// a download before handing it over, and by the root installer, which checks
// its private copy again. Files are read in pieces, never whole.
#pragma once

#include <cstdint>
#include <string>

namespace tavrik::mgmt {

// The package an upgrade may install.
constexpr char kPackageName[] = "tavrik-rd";
// Largest package (and download) accepted.
constexpr uint64_t kMaxPackageBytes = 200ull << 20;
// The detached signature: RSA PKCS#1 v1.5 over SHA-256, raw bytes.
constexpr size_t kPackageSignatureBytes = 256;

enum class PackageError {
  kNone,
  kUnreadable,         // the file cannot be opened or is too large
  kBadSignature,       // wrong, missing or not over this file
  kNotDebianPackage,   // not an ar archive with debian-binary first
  kNoControl,          // no readable control.tar(.gz|.xz) or no control file in it
  kWrongName,          // Package is not tavrik-rd
  kWrongArchitecture,  // Architecture is not this machine's
  kWrongVersion,       // Version is not the one asked for, or not a valid version
  kNotNewer,           // Version is not newer than the installed one
};

// One text per error, for logs and the installer's result line.
const char* packageErrorText(PackageError e);

// The fields of the package's control file the checks read.
struct DebControl {
  std::string package;
  std::string version;
  std::string architecture;
};

// The Debian architecture this program was built for ("amd64", "arm64", ...).
const char* debArchitecture();

// True when `signature` is the RSA PKCS#1 v1.5 SHA-256 signature of the
// file at `path` under `publicKeyPem`.
bool verifyFileSignature(const std::string& publicKeyPem, const std::string& path,
                         const std::string& signature);

// Reads the control fields of the Debian package at `path`.
PackageError readDebControl(const std::string& path, DebControl* out);

// All checks in order: signature, package format, name, architecture, version
// equal to `wantedVersion` and newer than `installedVersion` ("" when nothing
// is installed to compare with: then only the other checks apply).
PackageError checkPackage(const std::string& path, const std::string& signature,
                          const std::string& publicKeyPem, const std::string& wantedVersion,
                          const std::string& installedVersion);

}  // namespace tavrik::mgmt
