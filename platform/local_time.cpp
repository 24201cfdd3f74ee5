/*
 * Turns an instant into local calendar fields without sharing static storage.
 */
#include "platform/local_time.h"

namespace tavrik::platform {

// A zeroed tm is returned when localtime_r cannot convert the instant.
std::tm toLocalTime(std::time_t t) {
  std::tm tm{};
  localtime_r(&t, &tm);
  return tm;
}

}  // namespace tavrik::platform
