/*
 * Checks the installed program files against the sha256sum-style manifest. verify, under the
 * mutex, stats the manifest and re-parses it only when its identity changes, caching an invalid
 * parse until then. It then checks each entry in order and stops at the first failure. Each entry
 * rehashes its file only when the file's identity differs from the one recorded at its last good
 * hash.
 */
#include "service/integrity_check.h"

#include <sstream>

#include "core/crypto_util.h"

namespace tavrik {
namespace {

bool isHexDigest(const std::string& s) {
  if (s.size() != 64) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// A plain file name: the manifest may only point into the program folder.
bool isPlainName(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
}

}  // namespace

std::string sha256Hex(const std::string& data) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  // Each digest byte becomes two hex characters, high nibble first: 0x3c gives "3c".
  for (unsigned char c : sha256(data)) {
    out += kHex[c >> 4];
    out += kHex[c & 0xf];
  }
  return out;
}

bool ProgramIntegrityCheck::loadManifest(const std::string& folder) {
  entries_.clear();
  std::string text;
  if (!env_->readFile(folder + kManifestName, &text).ok()) return false;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) continue;
    // "<digest>  <name>" as sha256sum writes it ("*" marks binary mode).
    if (line.size() < 67 || line[64] != ' ') return false;
    Entry e;
    e.digest = line.substr(0, 64);
    // A second space or '*' is skipped; otherwise the name starts right after the single space.
    size_t nameStart = (line[65] == ' ' || line[65] == '*') ? 66 : 65;
    e.name = line.substr(nameStart);
    // Uppercase hex is refused, matching sha256Hex's lowercase output; names with '/' are refused.
    if (!isHexDigest(e.digest) || !isPlainName(e.name)) return false;
    entries_.push_back(e);
  }
  return !entries_.empty();
}

bool ProgramIntegrityCheck::verifyEntry(const std::string& folder, Entry* e) {
  std::string path = folder + e->name;
  std::string identity = env_->fileIdentity(path);
  if (identity.empty()) return false;
  if (identity == e->verifiedIdentity) return true;
  std::string contents;
  // A mismatch forgets the verified identity, so the next call hashes the file again.
  if (!env_->readFile(path, &contents).ok() || sha256Hex(contents) != e->digest) {
    e->verifiedIdentity.clear();
    return false;
  }
  // Taken before reading: a change during the read shows up next time.
  e->verifiedIdentity = identity;
  return true;
}

bool ProgramIntegrityCheck::verify() {
  MutexLock lock(&mu_);
  std::string folder = env_->programFolder();
  std::string identity = env_->fileIdentity(folder + kManifestName);
  if (identity.empty()) {
    // Cleared so a manifest that reappears is always parsed again.
    manifestIdentity_.clear();
    manifestValid_ = false;
    return false;
  }
  if (identity != manifestIdentity_) {
    manifestIdentity_ = identity;
    manifestValid_ = loadManifest(folder);
  }
  if (!manifestValid_) return false;
  for (Entry& e : entries_) {
    if (!verifyEntry(folder, &e)) return false;
  }
  return true;
}

}  // namespace tavrik
