// Exports that identify the sensor and manage its keys and settings.
#include <cstring>

#include "device_api/Tavrik_API.h"
#include "device_api/api_result.h"
#include "device_api/device_session.h"
#include "device_api/record_format.h"

using tavrik_api::ApiResult;
using tavrik_api::DeviceSession;
using tavrik_api::resultNumber;

extern "C" {

int IsDeviceConnected(void) {
  DeviceSession session;
  // Whether the open succeeds is the whole answer; the session is not used for anything else.
  return session.Open();
}

int GetDeviceSerialNumber(char* serial) {
  if (serial == nullptr) return resultNumber(ApiResult::kFailed);
  DeviceSession session;
  int rc = session.Open();
  if (rc != 0) return rc;
  // CopyText is bounded by the 50-byte serial buffer.
  tavrik_api::CopyText(session.name(), serial, TAVRIK_API_SERIAL_SIZE);
  return 0;
}

int GetDeviceModel(char* model) {
  if (model == nullptr) return resultNumber(ApiResult::kFailed);
  DeviceSession session;
  int rc = session.Open();
  if (rc != 0) return rc;
  C_TAVRIK_Device& device = session.device();
  const char* descriptor = device.GetProductDescriptor();
  // A null descriptor returns success with model left as it was.
  if (descriptor == nullptr) return 0;
  std::string name;
  // The model name is limited to 19 characters, leaving room for a terminator in the 20-byte
  // buffer.
  bool found = tavrik_api::ModelName(descriptor, device.GetProductDescriptorLength(),
                                     TAVRIK_API_MODEL_SIZE - 1, name);
  device.Free();
  if (!found) return resultNumber(ApiResult::kFailed);
  tavrik_api::CopyText(name, model, TAVRIK_API_MODEL_SIZE);
  return 0;
}

int getProductDescriptor(unsigned char* descriptor) {
  if (descriptor == nullptr) return resultNumber(ApiResult::kFailed);
  DeviceSession session;
  int rc = session.Open();
  if (rc != 0) return rc;
  C_TAVRIK_Device& device = session.device();
  const char* text = device.GetProductDescriptor();
  if (text == nullptr) return 0;
  // One byte short of the buffer, so the caller's zeroed buffer stays a terminated text.
  size_t n = device.GetProductDescriptorLength();
  // For example, a 620-byte descriptor copies only 499 bytes.
  if (n > TAVRIK_API_DESCRIPTOR_SIZE - 1) n = TAVRIK_API_DESCRIPTOR_SIZE - 1;
  std::memcpy(descriptor, text, n);
  device.Free();
  return 0;
}

int GetDeviceMake(char* make) {
  // Seven bytes: six letters plus the terminating zero.
  if (make != nullptr) std::memcpy(make, "Tavrik", TAVRIK_API_MAKE_SIZE);
  return 0;
}

int GetKCV(unsigned char* kcv) {
  DeviceSession session;
  int rc = session.Open();
  if (rc != 0) return rc;
  // Writes the 3-byte check value of the data-encryption key straight into kcv.
  return session.device().GetKCV(TAVRIK_KEY_DATA_ENCRYPTION, nullptr, 0, kcv, TAVRIK_API_KCV_SIZE);
}

int LoadKey(const unsigned char* key, int keyLen) {
  DeviceSession session;
  int rc = session.Open();
  if (rc != 0) return rc;
  // A negative key length is sent as 0.
  return session.device().LoadKs(key, keyLen < 0 ? 0u : static_cast<uint32_t>(keyLen));
}

int setFingerOrientation(void) {
  DeviceSession session;
  int rc = session.Open();
  if (rc != 0) return rc;
  // The soft reboot runs only if setting the parameter succeeded; otherwise the parameter's error
  // is returned.
  rc = session.device().SetConfigParam(3600, 2);
  if (rc != 0) return rc;
  return session.device().RebootSoft();
}

int CancelFpCapture(void) {
  // The cancel goes through a fresh device object, without opening a session.
  C_TAVRIK_Device device;
  return device.CancelLiveAcquisition();
}

int CloseDevice(void) {
  // Closing does only the cancel; no session stays open between calls to close.
  return CancelFpCapture();
}

}  // extern "C"
