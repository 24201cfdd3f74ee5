// What the process does before a termination signal ends it.
#pragma once

namespace tavrik::platform {

// From now on SIGTERM, SIGINT and SIGHUP run `beforeEnd` on a thread of its
// own, then end the process by that signal as they did before (a service
// manager sees the same end). Call it before any other thread starts: the
// signals are blocked in the caller, and the threads it starts inherit that.
// False when the thread could not be started (the signals then act at once).
bool onTerminationSignal(void (*beforeEnd)());

}  // namespace tavrik::platform
