#include "service/pid_options.h"

#include <libxml/parser.h>

#include <memory>
#include <mutex>
#include <string_view>

#include "core/bounded_text.h"
#include "service/xml_ptr.h"

namespace tavrik {
namespace {

// Numbers above this are as good as infinite for every field here, and the
// cap keeps (value + 500) free of overflow.
constexpr long long kNumberCap = 1000000000000000LL;
// A capture time-out is kept in four characters.
constexpr long long kMaxTimeoutSeconds = 9999;

void initLibxml() {
  static std::once_flag once;
  std::call_once(once, [] { xmlInitParser(); });
}

bool isElementNamed(const xmlNode* node, const char* name) {
  return node->type == XML_ELEMENT_NODE && xmlStrcmp(node->name, BAD_CAST name) == 0;
}

bool nameStartsWith(const xmlNode* node, const char* prefix) {
  return node->type == XML_ELEMENT_NODE && xmlStrncmp(node->name, BAD_CAST prefix, 2) == 0;
}

// True when `name` is present (possibly empty); *value receives its text.
bool attribute(xmlNode* node, const char* name, std::string* value) {
  XmlCharPtr text(xmlGetProp(node, BAD_CAST name));
  if (!text) return false;
  *value = reinterpret_cast<const char*>(text.get());
  return true;
}

// Values are UTF-8 (libxml2 gives nothing else) and go on into the Pid, so a
// cut never splits a character.
void copyText(xmlNode* node, const char* name, size_t capacity, std::string* field) {
  std::string v;
  if (attribute(node, name, &v)) *field = boundedUtf8Copy(v, capacity);
}

// A one-character field holds one byte: a character that needs more is
// dropped rather than cut to a lone lead byte.
void copyChar(xmlNode* node, const char* name, char* field) {
  std::string v;
  if (attribute(node, name, &v)) {
    *field = v.empty() || static_cast<unsigned char>(v[0]) >= 0x80 ? '\0' : v[0];
  }
}

void copyInt(xmlNode* node, const char* name, int* field) {
  std::string v;
  if (attribute(node, name, &v)) {
    long long n = leadingNumber(v);
    *field = n > 0x7fffffff ? 0x7fffffff : static_cast<int>(n);
  }
}

// Milliseconds to whole seconds, rounded to nearest.
long long msToSeconds(const std::string& text) {
  return (leadingNumber(text) + 500) / 1000;
}

void readPi(xmlNode* node, PiValues* pi) {
  copyChar(node, "ms", &pi->ms);
  copyInt(node, "mv", &pi->mv);
  copyText(node, "name", kPiNameSize, &pi->name);
  copyText(node, "lname", kPiLnameSize, &pi->lname);
  copyInt(node, "lmv", &pi->lmv);
  copyChar(node, "gender", &pi->gender);
  copyText(node, "dob", kPiDobSize, &pi->dob);
  copyChar(node, "dobt", &pi->dobt);
  copyInt(node, "age", &pi->age);
  copyText(node, "phone", kPiPhoneSize, &pi->phone);
  copyText(node, "email", kPiEmailSize, &pi->email);
}

void readPa(xmlNode* node, PaValues* pa) {
  copyChar(node, "ms", &pa->ms);
  copyText(node, "co", kPaFieldSize, &pa->co);
  copyText(node, "house", kPaFieldSize, &pa->house);
  copyText(node, "street", kPaFieldSize, &pa->street);
  copyText(node, "lm", kPaFieldSize, &pa->lm);
  copyText(node, "loc", kPaFieldSize, &pa->loc);
  copyText(node, "vtc", kPaFieldSize, &pa->vtc);
  copyText(node, "subdist", kPaFieldSize, &pa->subdist);
  copyText(node, "dist", kPaFieldSize, &pa->dist);
  copyText(node, "state", kPaFieldSize, &pa->state);
  copyText(node, "country", kPaFieldSize, &pa->country);
  copyText(node, "pc", kPaPcSize, &pa->pc);
  copyText(node, "po", kPaFieldSize, &pa->po);
}

void readPfa(xmlNode* node, PfaValues* pfa) {
  copyChar(node, "ms", &pfa->ms);
  copyInt(node, "mv", &pfa->mv);
  copyText(node, "av", kPfaAvSize, &pfa->av);
  copyText(node, "lav", kPfaLavSize, &pfa->lav);
  copyInt(node, "lmv", &pfa->lmv);
}

// True when `v` fits a field of `capacity` bytes (with its terminator): a
// longer value is refused, not cut into one the server would misread.
bool fits(const std::string& v, size_t capacity) {
  return v.size() < capacity;
}

// False when a position is longer than its field.
bool setPositions(xmlNode* opts, CaptureRequest* r) {
  long long n = leadingNumber(r->fCount);
  if (n <= 0) {
    r->posh[0] = "UNKNOWN";
    return true;
  }
  if (n > static_cast<long long>(kPoshCount)) n = kPoshCount;
  std::string posh;
  bool given = attribute(opts, "posh", &posh) && !posh.empty();
  std::string_view rest(posh);
  for (long long i = 0; i < n; ++i) {
    std::string token;
    if (given && !rest.empty()) {
      size_t comma = rest.find(',');
      token = std::string(rest.substr(0, comma));
      rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    }
    if (!fits(token, kPoshSize)) return false;
    r->posh[i] = token.empty() ? "UNKNOWN" : token;
  }
  return true;
}

// Checks the attributes of one Opts element in their fixed order. Numeric
// fields are kept as the decimal text of their value: the handler echoes
// them into the answer unescaped, and a builder reads them back as numbers.
int readOpts(xmlNode* opts, const std::string& environmentCode, CaptureRequest* r,
             RdAnswerCode* error) {
  std::string v;
  if (attribute(opts, "env", &v)) {
    if (v != environmentCode) {
      *error = RdAnswerCode::kInternalError;
      return -1;
    }
    r->env = boundedCopy(v, kEnvSize);
  }

  bool validFCount = false;
  if (attribute(opts, "fCount", &v)) {
    long long n = leadingNumber(v);
    if (n >= 11 || (!v.empty() && v[0] == '-')) {
      *error = RdAnswerCode::kInvalidFCount;
      return -1;
    }
    if (n >= 1) {
      r->fCount = std::to_string(n);
      r->wantsBio = true;
      validFCount = true;
    }
  }

  if (attribute(opts, "fType", &v) && leadingNumber(r->fCount) >= 1) {
    if (leadingNumber(v) != 0) {
      *error = RdAnswerCode::kInvalidFType;
      return -1;
    }
    r->fType = "0";
    r->wantsBio = true;
  }

  if (attribute(opts, "iCount", &v)) {
    if (leadingNumber(v) != 0) {
      *error = RdAnswerCode::kNoIris;
      return -1;
    }
    r->iCount = "0";
  }

  if (attribute(opts, "pCount", &v)) {
    if (leadingNumber(v) != 0) {
      *error = RdAnswerCode::kNoFaceMatching;
      return -1;
    }
    r->pCount = "0";
  }

  if (attribute(opts, "pgCount", &v) && !v.empty()) r->pgCount = std::to_string(leadingNumber(v));
  if (attribute(opts, "pTimeout", &v) && !v.empty()) r->pTimeout = std::to_string(msToSeconds(v));

  if (attribute(opts, "format", &v)) {
    long long f = leadingNumber(v);
    if (f == 0 || f == 1) r->format = std::to_string(f);
  }

  if (attribute(opts, "pidVer", &v)) {
    if (!v.empty() && v != "2.0") {
      *error = RdAnswerCode::kInvalidPidVer;
      return -1;
    }
    r->pidVer = v;
  }

  if (validFCount) {
    if (!attribute(opts, "timeout", &v) || v.empty()) {
      r->timeout = "10";
    } else {
      long long seconds = msToSeconds(v);
      r->timeout = std::to_string(seconds > kMaxTimeoutSeconds ? kMaxTimeoutSeconds : seconds);
    }
  }

  if (attribute(opts, "otp", &v) && !v.empty()) {
    if (!fits(v, kOtpSize)) {
      *error = RdAnswerCode::kInvalidPidOptions;
      return -1;
    }
    r->otp = v;
    r->wantsOtp = true;
  }

  if (attribute(opts, "wadh", &v) && !v.empty()) {
    if (!fits(v, kWadhSize)) {
      *error = RdAnswerCode::kInvalidPidOptions;
      return -1;
    }
    r->wadh = v;
  } else {
    r->wadh.clear();
  }

  if (!setPositions(opts, r)) {
    *error = RdAnswerCode::kInvalidPidOptions;
    return -1;
  }
  return 0;
}

}  // namespace

long long leadingNumber(const std::string& text) {
  long long n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') break;
    n = n * 10 + (c - '0');
    if (n >= kNumberCap) return kNumberCap;
  }
  return n;
}

void readDemo(xmlNode* demo, CaptureRequest* r) {
  copyText(demo, "lang", kLangSize, &r->lang);
  for (xmlNode* child = demo->children; child != nullptr; child = child->next) {
    if (nameStartsWith(child, "Pi")) {
      readPi(child, &r->pi);
    } else if (nameStartsWith(child, "Pa")) {
      readPa(child, &r->pa);
    } else if (nameStartsWith(child, "Pf")) {
      readPfa(child, &r->pfa);
    } else {
      continue;
    }
    r->wantsDemo = true;
  }
}

int parsePidOptions(const std::string& body, const std::string& environmentCode, RdLog* log,
                    CaptureRequest* r, RdAnswerCode* error) {
  r->wantsBio = r->wantsDemo = r->wantsOtp = r->secureDevice = false;

  initLibxml();
  XmlDocPtr doc;
  if (body.size() <= kMaxPidOptionsBytes) {
    // NONET: never fetch anything. No NOENT/DTDLOAD: entities stay unexpanded
    // and no external subset is read. Errors go to our answer, not stderr.
    doc.reset(xmlReadMemory(body.data(), static_cast<int>(body.size()), nullptr, nullptr,
                            XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING));
  }
  // A PidOptions document has no use for a DOCTYPE; refusing it rules out
  // entity tricks altogether.
  if (doc && doc->intSubset != nullptr) doc.reset();
  xmlNode* root = doc ? xmlDocGetRootElement(doc.get()) : nullptr;
  if (root == nullptr) {
    log->writeLog("In capture - PidOptXML NULL: " + std::to_string(body.size()) + " bytes");
    *error = RdAnswerCode::kInvalidPidOptions;
    return -1;
  }
  log->writeLog("In capture - DataReceived from Client: " + std::to_string(body.size()) + " bytes");

  bool seen = false;
  for (xmlNode* child = root->children; child != nullptr; child = child->next) {
    if (isElementNamed(child, "Opts")) {
      seen = true;
      log->writeLog(std::string("In Capture, Opts: ") + reinterpret_cast<const char*>(child->name));
      if (readOpts(child, environmentCode, r, error) != 0) return -1;
    } else if (isElementNamed(child, "Demo")) {
      seen = true;
      readDemo(child, r);
      if (!r->wantsDemo && !r->wantsBio) {
        // A bare Demo asks for one fingerprint, with the defaults a one-finger
        // Opts would have given.
        r->fCount = "1";
        r->fType = "0";
        r->wantsBio = true;
        if (r->posh[0].empty()) r->posh[0] = "UNKNOWN";
        if (r->timeout.empty()) r->timeout = "10";
      }
    }
  }

  log->writeLog("In capture - PidOptNode NULL");
  doc.reset();
  if (!seen) {
    *error = RdAnswerCode::kInvalidPidOptions;
    return -1;
  }
  return 0;
}

}  // namespace tavrik
