// Reading the PidOptions body of a capture request into a CaptureRequest.
// The Opts attributes are checked one by one in a fixed order; the first
// failing check decides the answer. The parser never loads anything from
// outside the body: no network, no external entities, no DTD at all.
#pragma once

#include <libxml/tree.h>

#include <cstddef>
#include <string>

#include "core/rd_log.h"
#include "core/rd_types.h"
#include "service/rd_answers.h"

namespace tavrik {

// Larger bodies are refused before parsing; the listener never passes more.
constexpr size_t kMaxPidOptionsBytes = 64 * 1024;

// Fills *request from `body`. `environmentCode` is the service's own; an Opts
// env that differs from it is refused. Returns 0, or -1 with *error set to
// the answer to send.
int parsePidOptions(const std::string& body, const std::string& environmentCode, RdLog* log,
                    CaptureRequest* request, RdAnswerCode* error);

// Reads lang and the Pi, Pa and Pfa children of a Demo element.
void readDemo(xmlNode* demo, CaptureRequest* request);

// The leading decimal digits of `text` as a number (0 when there are none);
// saturates instead of overflowing.
long long leadingNumber(const std::string& text);

}  // namespace tavrik
