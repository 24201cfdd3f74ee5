// Debian version texts ("[epoch:]upstream[-revision]") and their ordering, as
// the package manager orders them: the upgrade installs only a newer package.
#pragma once

#include <string>

namespace tavrik::mgmt {

// True for a well-formed version: an optional decimal epoch, an upstream
// part that starts with a digit and holds only A-Za-z0-9.+~- (and ':' when
// there is an epoch), and an optional revision of A-Za-z0-9.+~.
bool isValidDebVersion(const std::string& version);

// Negative, zero or positive as `a` sorts before, with or after `b`.
// Both must be valid versions.
int compareDebVersions(const std::string& a, const std::string& b);

}  // namespace tavrik::mgmt
