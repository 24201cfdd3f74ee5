// Controls of the simulated sensor that the vendor's library does not have; tests use them to
// observe the simulation.
#ifndef TAVRIK_SDK_SIM_H_
#define TAVRIK_SDK_SIM_H_

#include <cstdint>

namespace tavrik_sim {

// Devices open right now in this process.
int OpenHandleCount();
// Successful opens since the process started.
uint64_t OpenCount();
// Acquisitions (captures, verifications) running right now in this process.
int AcquisitionsInProgress();
// Acquisitions that started while another was running, since the process started. Each one is
// also appended as a line to the control file's `overlap_log` file, when it names one.
uint64_t OverlapCount();
// Forgets what the sensors learned in this process: loaded keys, databases, settings.
void ResetSensors();

}  // namespace tavrik_sim

#endif  // TAVRIK_SDK_SIM_H_
