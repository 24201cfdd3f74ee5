// TAVRIK_SDK: class library of the USB fingerprint sensor (simulated stand-in).
//
// A device object enumerates the attached sensors, opens one by name and drives it: live capture
// into a template list (ISO/IEC 19794-2 templates and the full image), matching, the sensor's own
// user database, key loading and data encryption. Results are 0 on success or a negative
// TAVRIKERR_ code.
#ifndef TAVRIK_SDK_H_
#define TAVRIK_SDK_H_

#include <cstddef>
#include <cstdint>
#include <memory>

#define TAVRIK_OK 0
#define TAVRIKERR_ERROR (-1)
#define TAVRIKERR_MEMORY (-2)
#define TAVRIKERR_NOT_OPEN (-3)
#define TAVRIKERR_BADPARAMETER (-5)
#define TAVRIKERR_NO_HIT (-8)
#define TAVRIKERR_BASE_NOT_FOUND (-11)
#define TAVRIKERR_BASE_ALREADY_EXISTS (-12)
#define TAVRIKERR_USER_NOT_FOUND (-13)
#define TAVRIKERR_DB_FULL (-14)
#define TAVRIKERR_ALREADY_ENROLLED (-15)
#define TAVRIKERR_TIMEOUT (-19)
#define TAVRIKERR_CMDE_ABORTED (-26)
#define TAVRIKERR_INVALID_TEMPLATE (-30)
#define TAVRIKERR_UNSUPPORTED_COMPRESSION (-31)
#define TAVRIKERR_KEY_NOT_LOADED (-32)
#define TAVRIKERR_CRYPTO (-33)
#define TAVRIKERR_DEVICE_NOT_FOUND (-40)
#define TAVRIKERR_FFD (-46)
#define TAVRIKERR_MOIST_FINGER (-47)

// Template types of a template list.
#define TAVRIK_TEMPLATE_ISO_FMR 6

// Callback commands; the capture mask is the sum of the commands wanted.
#define TAVRIK_CB_COMMAND 1
#define TAVRIK_CB_IMAGE 2
#define TAVRIK_CB_ENROLL_STEP 4
#define TAVRIK_CB_ACQUISITION_END 8
#define TAVRIK_CB_CODE_QUALITY 64
#define TAVRIK_CB_ACQUISITION_START 128

// Image compression algorithms (ISO/IEC 19794-4 codes).
#define TAVRIK_COMPRESSION_NONE 0
#define TAVRIK_COMPRESSION_DEFLATE 2  // zlib stream of the 8-bit pixels, row by row
#define TAVRIK_COMPRESSION_PNG 5

// Key identifiers of GetKCV.
#define TAVRIK_KEY_DATA_ENCRYPTION 2

// Capture callback: command is one TAVRIK_CB_ value; for TAVRIK_CB_CODE_QUALITY the first byte
// of param is the quality score over the whole byte (0 to 255). A nonzero return has no effect.
typedef int (*T_TAVRIK_CALLBACK)(void* context, uint32_t command, void* param);

struct T_TAVRIK_IMAGE {
  uint16_t nbRows = 0;
  uint16_t nbCols = 0;
  uint16_t resolution = 500;  // dots per inch
  uint8_t bitsPerPixel = 8;
  const uint8_t* pixels = nullptr;  // nbRows * nbCols bytes; null when only compressed
  uint8_t compressionAlgo = TAVRIK_COMPRESSION_NONE;
  uint32_t compressedSize = 0;
  const uint8_t* compressedData = nullptr;
};

struct T_TAVRIK_IMAGE_INFO {
  uint16_t nbRows = 0;
  uint16_t nbCols = 0;
  uint16_t resolution = 500;
  uint8_t bitsPerPixel = 8;
};

struct T_TAVRIK_FIR_RECORD;  // opaque ISO/IEC 19794-4 record

class C_TAVRIK_TemplateList {
 public:
  C_TAVRIK_TemplateList();
  virtual ~C_TAVRIK_TemplateList();
  C_TAVRIK_TemplateList(const C_TAVRIK_TemplateList&) = delete;
  C_TAVRIK_TemplateList& operator=(const C_TAVRIK_TemplateList&) = delete;

  void SetActiveFullImageRetrieving(bool active);
  bool IsFullImageRetrievingActive() const;
  int PutTemplate(uint8_t type, uint32_t size, const uint8_t* data, int32_t& index);
  // data stays owned by the list.
  int GetTemplate(int32_t index, uint8_t& type, uint32_t& length, const uint8_t*& data) const;
  int GetNbTemplate() const;
  // image stays owned by the list.
  int GetFullImageRetrieving(int32_t index, const T_TAVRIK_IMAGE*& image) const;
  void Reset();

  struct Impl;
  Impl* impl() const { return impl_.get(); }

 private:
  std::unique_ptr<Impl> impl_;
};

class C_TAVRIK_FieldDescriptor {
 public:
  C_TAVRIK_FieldDescriptor();
  ~C_TAVRIK_FieldDescriptor();
  C_TAVRIK_FieldDescriptor(const C_TAVRIK_FieldDescriptor&) = delete;
  C_TAVRIK_FieldDescriptor& operator=(const C_TAVRIK_FieldDescriptor&) = delete;

  int PutField(uint16_t maxSize, const char* name);
  int GetNbField() const;

  struct Impl;
  Impl* impl() const { return impl_.get(); }

 private:
  std::unique_ptr<Impl> impl_;
};

class C_TAVRIK_Database;

// A user of the sensor database: an identifier (field 0), the extra fields and its templates.
class C_TAVRIK_User : public C_TAVRIK_TemplateList {
 public:
  C_TAVRIK_User();
  ~C_TAVRIK_User() override;

  int PutField(uint32_t index, uint32_t size, const uint8_t* data);
  // data stays owned by the user object.
  int GetField(uint32_t index, uint32_t& size, const uint8_t*& data) const;
  int DbStore();
  int DbDelete();

 private:
  friend class C_TAVRIK_Database;
  struct Binding;
  std::unique_ptr<Binding> binding_;
};

class C_TAVRIK_Device;

class C_TAVRIK_Database {
 public:
  C_TAVRIK_Database();
  ~C_TAVRIK_Database();
  C_TAVRIK_Database(const C_TAVRIK_Database&) = delete;
  C_TAVRIK_Database& operator=(const C_TAVRIK_Database&) = delete;

  // Binds this object to database `index` of the open device; TAVRIKERR_BASE_NOT_FOUND when the
  // sensor holds no such database (the object stays bound, so DbCreate can follow).
  int GetDatabase(C_TAVRIK_Device& device, uint8_t index);
  int DbCreate(uint32_t maxRecords, uint32_t nbExtraFields, const C_TAVRIK_FieldDescriptor& fields,
               uint8_t flags);
  // mode 0 deletes every user, 1 destroys the database.
  int DbDelete(uint8_t mode);
  // Binds `user` to the record with this identifier (a new one when it is not stored yet).
  int GetUser(C_TAVRIK_User& user, uint32_t idSize, const uint8_t* id);
  int GetNbUsedRecord(uint32_t& count) const;
  // Live capture, then search; on a hit `user` holds the found record.
  int Identify(uint32_t timeout, int farLevel, uint32_t callbackMask, T_TAVRIK_CALLBACK callback,
               void* callbackArg, C_TAVRIK_User& user);
  // Searches the first template of `search`; on a hit `user` holds the found record.
  int IdentifyMatch(int farLevel, const C_TAVRIK_TemplateList& search, C_TAVRIK_User& user);

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

class C_TAVRIK_Device {
 public:
  C_TAVRIK_Device();
  ~C_TAVRIK_Device();  // closes the device and releases the descriptor
  C_TAVRIK_Device(const C_TAVRIK_Device&) = delete;
  C_TAVRIK_Device& operator=(const C_TAVRIK_Device&) = delete;

  int InitUsbDevicesNameEnum(int32_t& nbUsbDevice);
  // name and properties stay owned by the device object until the next enumeration.
  int GetUsbDevicesNameEnum(int32_t index, const char*& name, const char*& properties);
  int OpenUsbDevice(const char* name, uint32_t timeout, void* reserved);
  int CloseDevice();
  bool IsOpen() const;
  // Product descriptor text read at open time; null when none is held.
  const char* GetProductDescriptor() const;
  size_t GetProductDescriptorLength() const;
  void Free();  // releases the product-descriptor text

  int Capture(uint32_t timeout, uint8_t acquisitionThreshold, uint8_t templateType,
              uint8_t fvpTemplateType, uint16_t maxTemplateSize, uint8_t enrolmentType,
              uint32_t callbackMask, T_TAVRIK_CALLBACK callback, void* callbackArg,
              C_TAVRIK_TemplateList& templates, uint8_t envelope, int applicationDataLength,
              const uint8_t* applicationData, uint8_t latentDetection, uint8_t coderChoice,
              uint32_t detectModeChoice, uint8_t tokenMode, const void* mocParameters,
              uint8_t compressionAlgo, uint8_t compressionRate);
  // Live capture matched against the templates of `reference`: 0 on a match, TAVRIKERR_NO_HIT.
  int Verify(uint32_t timeout, int farLevel, const C_TAVRIK_TemplateList& reference,
             uint32_t callbackMask, T_TAVRIK_CALLBACK callback, void* callbackArg);
  // 0 when a template of `search` matches one of `reference`, else TAVRIKERR_NO_HIT.
  int VerifyMatch(int farLevel, const C_TAVRIK_TemplateList& search,
                  const C_TAVRIK_TemplateList& reference);
  // Asks a live acquisition running in this process to stop; needs no open device.
  int CancelLiveAcquisition();

  // kcv receives 3 bytes: the first bytes of the encryption of 24 zero bytes under the key.
  int GetKCV(uint8_t keyId, const uint8_t* data, uint32_t dataLength, uint8_t* kcv,
             uint32_t kcvSize);
  int LoadKs(const uint8_t* key, uint32_t keyLength);
  int EnableDataEncryption(bool enable, uint32_t keyTextLength, const uint8_t* keyText);
  int EnableCS(bool enable);
  int SetConfigParam(uint16_t id, uint32_t value);
  int GetConfigParam(uint16_t id, uint32_t& value);
  int RebootSoft();

  struct Impl;
  Impl* impl() const { return impl_.get(); }

 private:
  std::unique_ptr<Impl> impl_;
};

class C_TAVRIK_Utils {
 public:
  static int CreateISO19794_FIR(const uint8_t* image, const T_TAVRIK_IMAGE_INFO& info,
                                uint32_t nbImages, T_TAVRIK_FIR_RECORD*& record);
  // data is owned by the SDK: release it with ReleaseISO19794_FIR_Data.
  static int EncodeISO19794_FIR(const T_TAVRIK_FIR_RECORD* record, uint8_t compressionAlgo,
                                uint8_t*& data, uint32_t& length);
  static int ReleaseISO19794_FIR(T_TAVRIK_FIR_RECORD*& record);
  static int ReleaseISO19794_FIR_Data(uint8_t*& data);
};

#endif  // TAVRIK_SDK_H_
