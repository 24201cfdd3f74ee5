#include "core/rd_state.h"

namespace tavrik {

ServiceState& serviceState() {
  static ServiceState* state = new ServiceState();  // outlives detached threads
  return *state;
}

}  // namespace tavrik
