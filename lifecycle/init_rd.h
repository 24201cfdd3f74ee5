// The lifecycle thread `initRD`: it reads the settings once and then keeps the
// service status for the life of the process.
#pragma once

#include "core/rd_log.h"
#include "core/rd_state.h"
#include "platform/env.h"

namespace tavrik {

// Start of the thread: sets "NOTREADY", reads "ConfigSettings.ini" into
// `state` and the log flag into `log`. 0, or -1 when the settings cannot be
// read (after the user has acknowledged the error box).
int initRdStart(platform::Env* env, ServiceState& state, RdLog& log);

// The thread procedure: initRdStart, then the device passes. Returns -1 only
// when the settings cannot be read.
int initRD(platform::Env* env, ServiceState& state, RdLog& log);

}  // namespace tavrik
