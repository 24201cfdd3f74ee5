// The checksum file "certdata": the SHA-256 of a certificate's Base64 body,
// stored encrypted, against which the UIDAI encryption certificate is checked
// before any Pid block is encrypted under it. Key rotation writes it from the
// certificate the management server sends.
#pragma once

#include <string>
#include <string_view>

#include "core/rd_log.h"
#include "platform/env.h"

namespace tavrik {

constexpr char kChecksumFile[] = "certdata";

// What the lifecycle finds in the checksum file.
enum class ChecksumRecord {
  kMatches,           // confirms the certificate (or its flag is "0")
  kMissing,           // no file
  kDamaged,           // unreadable, not decryptable or no well-formed record
  kOtherCertificate,  // a well-formed record of another certificate
};

class ChecksumFile {
 public:
  ChecksumFile(platform::Env* env, RdLog* log);

  // Base64 SHA-256 (44 characters) of the certificate body: the text without
  // line ends and without its BEGIN/END markers. 0 or -1.
  int calculateChecksum(std::string_view certText, std::string* checksum);

  // Writes folder + fileName for `certText` (atomically, owner-only). 0 or -1;
  // on failure the previous file stays as it was.
  int storeChecksum(std::string_view certText, const std::string& folder,
                    const std::string& fileName);

  // 0 when the file confirms `certText` (or its record's flag is "0"), else -1.
  int validateChecksum(std::string_view certText, const std::string& folder,
                       const std::string& fileName);

  // The file's state for `certText`, without a log line: the lifecycle looks
  // at it on every pass and logs only what it acts on.
  ChecksumRecord inspect(std::string_view certText, const std::string& folder,
                         const std::string& fileName);

  // 0 when the file exists, else -1.
  int checksumFileExists(const std::string& folder, const std::string& fileName);

 private:
  platform::Env* env_;
  RdLog* log_;
};

}  // namespace tavrik
