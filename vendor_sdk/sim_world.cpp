/*
 * Gives access to the one process-wide SimWorld and reads its atomic counters. ResetSensors clears
 * every sensor's key, configuration and database under the world lock and leaves the counters as
 * they are.
 */
#include "sim_world.h"

#include "TAVRIK_SDK_Sim.h"

namespace tavrik_sim {

SimWorld& World() {
  static SimWorld* world = new SimWorld();  // never destroyed: devices may close during exit
  return *world;
}

int OpenHandleCount() {
  return World().openHandles.load();
}

uint64_t OpenCount() {
  return World().opens.load();
}

int AcquisitionsInProgress() {
  return World().acquisitions.load();
}

uint64_t OverlapCount() {
  return World().overlaps.load();
}

void ResetSensors() {
  std::lock_guard<std::mutex> lock(World().mutex());
  World().Reset();
}

}  // namespace tavrik_sim
