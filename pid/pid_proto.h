// The protocol-buffer form of the Pid block, filled from the same values as
// the XML form.
#pragma once

#include <string>

#include "pid/pid_block.h"

namespace in::gov::uidai::authentication::uid_auth_request_data::protobuf {
class Pid;
}

namespace tavrik::pid {

namespace authpb = in::gov::uidai::authentication::uid_auth_request_data::protobuf;

// Fills `msg` from `values` (biometric templates as raw bytes).
void fillPidProto(const PidValues& values, authpb::Pid* msg);

// The serialized Pid message; false if it cannot be serialized.
bool serializePidProto(const PidValues& values, std::string* bytes);

// Registers both schema files (auth.proto, bfd.proto) with the runtime's
// generated pool; called once at start-up. 0, or -1 if either is missing.
int registerPidSchemas();

}  // namespace tavrik::pid
