/*
 * Hands out the single process-wide CaptureState, built on first use.
 */
#include "device_api/capture_state.h"

namespace tavrik_api {

CaptureState& State() {
  static CaptureState state;
  return state;
}

}  // namespace tavrik_api
