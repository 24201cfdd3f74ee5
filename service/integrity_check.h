// The self-check run at the start of every RD API request: are the installed
// program files still the ones that were installed?
//
// At install time a manifest "ProgramFiles.sha256" is written into the
// program folder, one "<sha256 hex>  <file name>" line per program file (the
// service executable and the project's shared libraries beside it). The check
// compares each listed file with its recorded digest. A file is hashed again
// only when its identity (device, inode, size, modification time) differs
// from the one last verified, so a request normally costs one stat per file.
// A missing, empty or malformed manifest, a missing file or a digest that
// differs fails the check.
#pragma once

#include <string>
#include <vector>

#include "core/mutex.h"
#include "core/thread_annotations.h"
#include "platform/env.h"

namespace tavrik {

class IntegrityCheck {
 public:
  virtual ~IntegrityCheck() = default;
  // True when the program files are intact. Called from many threads.
  virtual bool verify() = 0;
};

class ProgramIntegrityCheck : public IntegrityCheck {
 public:
  static constexpr const char* kManifestName = "ProgramFiles.sha256";

  explicit ProgramIntegrityCheck(platform::Env* env) : env_(env) {}
  bool verify() override EXCLUDES(mu_);

 private:
  struct Entry {
    std::string name;
    std::string digest;            // lowercase hex
    std::string verifiedIdentity;  // identity at the last successful hash
  };

  bool loadManifest(const std::string& folder) REQUIRES(mu_);
  bool verifyEntry(const std::string& folder, Entry* entry) REQUIRES(mu_);

  platform::Env* env_;
  Mutex mu_;  // one check at a time: the entries remember what was verified
  std::string manifestIdentity_ GUARDED_BY(mu_);
  bool manifestValid_ GUARDED_BY(mu_) = false;
  std::vector<Entry> entries_ GUARDED_BY(mu_);
};

// Lowercase hex SHA-256 of `data`; "" on failure.
std::string sha256Hex(const std::string& data);

}  // namespace tavrik
