// The pure rules of the lifecycle thread: how the sensor's descriptor, model
// name and enumeration name become the model identifier and serial number,
// the host identifier's form, and the daily telemetry test.
#pragma once

#include <string>

namespace tavrik {

// Firmware details of a product descriptor: 2 when it names both
// "TSX_BACKWARD_COMPATIBILITY" and "TSX_LEGACY_USB_ID", else 1.
int firmwareDetails(const std::string& descriptor);

// Whether the descriptor declares that the sensor encrypts its captures.
bool declaresForcedEncryption(const std::string& descriptor);

// The model identifier for a model name (exact, case-sensitive), or "" for a
// name the table does not know.
std::string modelIdForName(const std::string& modelName);

// The part of the enumeration name that identifies the sensor: the text after
// its first "-" (all of it when there is none).
std::string serialPart(const std::string& enumerationName);

// The serial number of a serial part: cut before the first "-R", else "_R",
// else " R".
std::string cutRevision(const std::string& serialPart);

// True for a non-empty text of ASCII letters and digits only.
bool isCleanSerial(const std::string& serial);

// The machine identifier without its dashes.
std::string hostIdFromMachineId(const std::string& machineId);

// 1 when `nowMs` - `lastMs` (decimal milliseconds) exceeds 86,399,999, else 0.
// A text that is no number counts as 0.
int dayPassed(const std::string& nowMs, const std::string& lastMs);

}  // namespace tavrik
