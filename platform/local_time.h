// Local calendar time of an instant, thread-safe.
#pragma once

#include <ctime>

namespace tavrik::platform {

std::tm toLocalTime(std::time_t t);

}  // namespace tavrik::platform
