// The capture exports and the hand-out of the captured template.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "device_api/Tavrik_API.h"
#include "device_api/api_result.h"
#include "device_api/capture_state.h"
#include "device_api/device_session.h"
#include "device_api/record_format.h"

namespace tavrik_api {
namespace {

// Keeps the image the caller asked for (raw pixels or compressed bytes) in the capture state.
int KeepImage(const C_TAVRIK_TemplateList& list, int algorithm) {
  const T_TAVRIK_IMAGE* image = nullptr;
  // Works only when RunCapture has switched on full-image retrieving; it reads image 0, the one
  // finger captured.
  int rc = list.GetFullImageRetrieving(0, image);
  if (rc != 0) return rc;
  CaptureState& st = State();
  // Raw pixels are copied as nbRows * nbCols bytes, one byte per pixel. Compressed bytes are
  // copied as compressedSize bytes.
  if (algorithm == TAVRIK_API_IMAGE_RAW && image->pixels != nullptr) {
    st.rawImage.assign(image->pixels,
                       image->pixels + static_cast<size_t>(image->nbRows) * image->nbCols);
    st.rawRows = image->nbRows;
    st.rawCols = image->nbCols;
    st.hasRaw = true;
  } else if (algorithm == TAVRIK_API_IMAGE_COMPRESSED && image->compressedData != nullptr) {
    st.compressedImage.assign(image->compressedData, image->compressedData + image->compressedSize);
    st.compressedRows = image->nbRows;
    st.compressedCols = image->nbCols;
    st.hasCompressed = true;
  }
  // An algorithm that is neither raw nor compressed, or a null buffer, keeps nothing and still
  // succeeds, so the image exports later hand out an empty result.
  return 0;
}

// Carries the options of all three capture exports into RunCapture. A null prefix with length 0
// means no prefix, and null quality pointers are skipped.
struct CaptureArgs {
  int timeout = 0;
  const char* keyText = nullptr;  // data encryption for this capture when set
  int enableFlag = 0;
  int algorithm = 0;
  const uint8_t* prefix = nullptr;
  size_t prefixLength = 0;
  int* qualityClass = nullptr;
  int* qualityScore = nullptr;
};

int RunCapture(const CaptureArgs& a) {
  CaptureState& st = State();
  // The algorithm is stored so that CapturedImage later picks the raw or the compressed image to
  // match this capture.
  st.algorithm = a.algorithm;
  const uint8_t rate = a.algorithm == TAVRIK_API_IMAGE_COMPRESSED ? 15 : 0;
  // Whatever this capture ends in, the previous capture's image and template
  // are never handed out for it.
  st.FreeTemplate();
  st.FreeImages();
  // lastQuality starts at 0 for each capture, so a score from an earlier capture is never reported
  // for this one.
  st.lastQuality = 0;

  DeviceSession session;
  // A failed open returns here with the template and images already dropped above.
  int rc = session.Open();
  if (rc != 0) return rc;
  C_TAVRIK_Device& device = session.device();
  if (a.keyText != nullptr) {
    size_t n = 0;
    while (n < 100 && a.keyText[n] != '\0') ++n;
    rc = device.EnableDataEncryption(true, static_cast<uint32_t>(n),
                                     reinterpret_cast<const uint8_t*>(a.keyText));
    // A capture in clear would be taken for an encrypted one.
    if (rc != 0) return rc;
  }
  std::memset(session.templateData, 0, sizeof session.templateData);
  session.templateLength = 0;
  C_TAVRIK_TemplateList list;
  list.SetActiveFullImageRetrieving(true);
  // Any nonzero enableFlag turns EnableCS on.
  if (a.enableFlag != 0) device.EnableCS(true);

  // A negative timeout is sent as 0. The session is the callback's context pointer.
  rc = device.Capture(
      static_cast<uint32_t>(a.timeout < 0 ? 0 : a.timeout), 1, TAVRIK_TEMPLATE_ISO_FMR, 0, 75, 1,
      TAVRIK_CB_ACQUISITION_END | TAVRIK_CB_CODE_QUALITY | TAVRIK_CB_ACQUISITION_START,
      &CaptureCallback, &session, list, 0, 0, nullptr, 0, 3, 18, 0, nullptr,
      static_cast<uint8_t>(a.algorithm), rate);
  if (rc != 0) return rc;

  uint8_t type = 0;
  uint32_t length = 0;
  const uint8_t* data = nullptr;
  rc = list.GetTemplate(0, type, length, data);
  if (rc != 0) return rc;
  rc = KeepImage(list, a.algorithm);
  if (rc != 0) return rc;
  // A cut record would be handed out as if it were whole.
  if (length > kTemplateCapacity) return resultNumber(ApiResult::kFailed);
  // The copy is safe only because the length was checked against kTemplateCapacity just above.
  std::memcpy(session.templateData, data, length);
  session.templateLength = length;
  if (a.keyText != nullptr) device.EnableDataEncryption(false, 0, nullptr);

  if (a.qualityClass != nullptr) *a.qualityClass = QualityClass(st.lastQuality);
  if (a.qualityScore != nullptr) *a.qualityScore = st.lastQuality;

  // The result is the prefix followed by the template. For example, FF header "003R" (4 bytes) and
  // a 500-byte template give a 504-byte result.
  st.templateResult.assign(a.prefix, a.prefix + a.prefixLength);
  st.templateResult.insert(st.templateResult.end(), session.templateData,
                           session.templateData + session.templateLength);
  // hasTemplate is set last, so an early return or exception leaves nothing to hand out.
  st.hasTemplate = true;
  return 0;
}

// A bad_alloc from the vector copies becomes a failure with the template dropped, so a partly
// built result is never handed out. Other exceptions are not caught here.
int GuardedCapture(const CaptureArgs& a) {
  try {
    return RunCapture(a);
  } catch (const std::bad_alloc&) {
    State().FreeTemplate();
    return resultNumber(ApiResult::kFailed);
  }
}

}  // namespace
}  // namespace tavrik_api

using tavrik_api::ApiResult;
using tavrik_api::CaptureArgs;
using tavrik_api::resultNumber;
using tavrik_api::State;

extern "C" {

int CaptureSample(int timeout, const unsigned char* prefix, int prefixLen, int /*reserved1*/,
                  int /*reserved2*/, int enableFlag, int* qualityClass, int* qualityScore,
                  int compressionAlgo) {
  CaptureArgs a;
  a.timeout = timeout;
  a.enableFlag = enableFlag;
  a.algorithm = compressionAlgo;
  // The prefix is ignored unless it is non-null with a positive length.
  if (prefix != nullptr && prefixLen > 0) {
    a.prefix = prefix;
    a.prefixLength = static_cast<size_t>(prefixLen);
  }
  a.qualityClass = qualityClass;
  a.qualityScore = qualityScore;
  return tavrik_api::GuardedCapture(a);
}

int CaptureSampleWithFF(int timeout, const char* finger, int fingerNumber, int /*reserved1*/,
                        int /*reserved2*/, int enableFlag, int* qualityClass, int compressionAlgo) {
  // The header is stored before the capture, so later image hand-outs start with it even when this
  // capture fails.
  State().ffHeader = tavrik_api::FfHeader(fingerNumber, finger);
  // The local copy keeps the prefix bytes fixed for the whole capture.
  const std::string header = State().ffHeader;  // the prefix of this capture's template
  CaptureArgs a;
  a.timeout = timeout;
  a.enableFlag = enableFlag;
  a.algorithm = compressionAlgo;
  a.prefix = reinterpret_cast<const uint8_t*>(header.data());
  a.prefixLength = header.size();
  // This export takes no score pointer, so the score is not reported.
  a.qualityClass = qualityClass;
  return tavrik_api::GuardedCapture(a);
}

int CaptureEncryptFinger(int timeout, const char* keyText, int /*reserved1*/, int /*reserved2*/,
                         int enableFlag, int* qualityClass, int* qualityScore,
                         int compressionAlgo) {
  CaptureArgs a;
  a.timeout = timeout;
  // A null key becomes empty text. Encryption is then still switched on with a key length of 0,
  // not left off.
  a.keyText = keyText != nullptr ? keyText : "";
  a.enableFlag = enableFlag;
  a.algorithm = compressionAlgo;
  a.qualityClass = qualityClass;
  a.qualityScore = qualityScore;
  return tavrik_api::GuardedCapture(a);
}

int GetCapturedTemplate(unsigned char** data, int* length) {
  // Both outputs are cleared first, so every failure leaves a null pointer and a length of 0.
  if (data != nullptr) *data = nullptr;
  if (length != nullptr) *length = 0;
  if (data == nullptr || length == nullptr) return resultNumber(ApiResult::kFailed);
  tavrik_api::CaptureState& st = State();
  // A result larger than int can describe is refused.
  if (!st.hasTemplate || st.templateResult.size() > 0x7FFFFFFF) {
    return resultNumber(ApiResult::kFailed);
  }
  auto* out = static_cast<unsigned char*>(std::malloc(st.templateResult.size() + 1));
  if (out == nullptr) return resultNumber(ApiResult::kFailed);
  if (!st.templateResult.empty()) {
    std::memcpy(out, st.templateResult.data(), st.templateResult.size());
  }
  // The extra zero byte is not counted in *length.
  out[st.templateResult.size()] = 0;
  *data = out;
  *length = static_cast<int>(st.templateResult.size());
  // The template is handed out once: a second call fails until the next successful capture.
  st.FreeTemplate();
  return 0;
}

int FreeMemory(void* p) {
  if (p == nullptr) return resultNumber(ApiResult::kFailed);
  // Uses std::free, so it matches only buffers this library got from malloc or calloc.
  std::free(p);
  return 0;
}

}  // extern "C"
