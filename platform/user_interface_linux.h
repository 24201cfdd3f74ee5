// Picks the user interface for this run: scripted answers when
// $TAVRIK_DIALOG_ANSWERS names a file, desktop dialogs when a display and
// zenity are present, otherwise a headless one that answers OK.
#pragma once

#include <memory>

#include "platform/env.h"

namespace tavrik::platform {

std::unique_ptr<UserInterface> makeLinuxUserInterface();

}  // namespace tavrik::platform
