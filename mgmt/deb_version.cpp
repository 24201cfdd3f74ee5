/*
 * Checks and orders Debian version texts of the form [epoch:]upstream[-revision]. split cuts a
 * text into epoch, upstream and revision and checks the characters of each part, and
 * isValidDebVersion adds a 100-character limit. compareDebVersions compares the epochs as numbers,
 * then the upstream parts, then the revisions, each through compareRuns over alternating non-digit
 * and digit runs. It ignores split's result, so its callers must pass valid versions.
 */
#include "mgmt/deb_version.h"

#include <cctype>

namespace tavrik::mgmt {
namespace {

struct Parts {
  unsigned long epoch = 0;
  std::string upstream;
  std::string revision;
};

bool isDigit(char c) {
  return c >= '0' && c <= '9';
}
bool isAlpha(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// Only the first colon ends the epoch, so later colons stay in upstream, and at most nine digits
// keep stoul below 32 bits (999999999 at most). The last dash starts the revision: "1.2-3-4" gives
// upstream "1.2-3" and revision "4", while "1.0-" fails for its empty revision.
bool split(const std::string& v, Parts* p) {
  std::string rest = v;
  size_t colon = v.find(':');
  if (colon != std::string::npos) {
    std::string epoch = v.substr(0, colon);
    if (epoch.empty() || epoch.size() > 9) return false;
    for (char c : epoch) {
      if (!isDigit(c)) return false;
    }
    p->epoch = std::stoul(epoch);
    rest = v.substr(colon + 1);
  }
  size_t dash = rest.rfind('-');
  p->upstream = dash == std::string::npos ? rest : rest.substr(0, dash);
  p->revision = dash == std::string::npos ? "" : rest.substr(dash + 1);
  if (p->upstream.empty() || !isDigit(p->upstream[0])) return false;
  if (dash != std::string::npos && p->revision.empty()) return false;
  for (char c : p->upstream) {
    bool ok = isDigit(c) || isAlpha(c) || c == '.' || c == '+' || c == '~' || c == '-' ||
              (c == ':' && colon != std::string::npos);
    if (!ok) return false;
  }
  for (char c : p->revision) {
    if (!(isDigit(c) || isAlpha(c) || c == '.' || c == '+' || c == '~')) return false;
  }
  return true;
}

// Weight of a character in a non-digit run: "~" before the end of the text,
// the end before letters, letters before everything else.
int order(char c) {
  if (isDigit(c)) return 0;
  if (isAlpha(c)) return static_cast<unsigned char>(c);
  if (c == '~') return -1;
  if (c != '\0') return static_cast<unsigned char>(c) + 256;
  return 0;
}

// Alternating non-digit and digit runs; digit runs compare as numbers.
int compareRuns(const std::string& as, const std::string& bs) {
  // With "1.10" against "1.9", the runs "1" and "." match, then the longer digit run "10" wins.
  // With "1.0~rc1" against "1.0", '~' (-1) meets the end (0), so the "~rc1" version sorts first.
  const char* a = as.c_str();
  const char* b = bs.c_str();
  while (*a != '\0' || *b != '\0') {
    while ((*a != '\0' && !isDigit(*a)) || (*b != '\0' && !isDigit(*b))) {
      int ac = order(*a);
      int bc = order(*b);
      if (ac != bc) return ac - bc;
      ++a;
      ++b;
    }
    while (*a == '0') ++a;
    while (*b == '0') ++b;
    int firstDiff = 0;
    while (isDigit(*a) && isDigit(*b)) {
      if (firstDiff == 0) firstDiff = *a - *b;
      ++a;
      ++b;
    }
    if (isDigit(*a)) return 1;
    if (isDigit(*b)) return -1;
    if (firstDiff != 0) return firstDiff;
  }
  return 0;
}

}  // namespace

bool isValidDebVersion(const std::string& version) {
  Parts p;
  return version.size() <= 100 && split(version, &p);
}

int compareDebVersions(const std::string& a, const std::string& b) {
  Parts pa, pb;
  split(a, &pa);
  split(b, &pb);
  if (pa.epoch != pb.epoch) return pa.epoch < pb.epoch ? -1 : 1;
  int c = compareRuns(pa.upstream, pb.upstream);
  if (c != 0) return c;
  return compareRuns(pa.revision, pb.revision);
}

}  // namespace tavrik::mgmt
