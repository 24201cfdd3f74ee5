/* Tavrik_API: flat C interface to the fingerprint sensor.
 *
 * Every export that touches the sensor opens the last enumerated sensor, does one job and closes
 * it again before returning. Results of 0 mean success; negative values are error codes of this
 * library or of the sensor SDK, passed through unchanged. Buffers handed out through an
 * `unsigned char**` (templates, images, records, bitmaps) belong to the caller, who releases them
 * with FreeMemory. */
#ifndef TAVRIK_API_H_
#define TAVRIK_API_H_

#if defined(_WIN32)
#define TAVRIK_API_EXPORT __declspec(dllexport)
#else
#define TAVRIK_API_EXPORT __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* No sensor enumerated (C++: tavrik_api::ApiResult::kNoDevice, device_api/api_result.h). */
#define TAVRIK_API_ERR_NO_DEVICE (-42)

/* Capacities of the caller-supplied buffers. */
#define TAVRIK_API_SERIAL_SIZE 50
#define TAVRIK_API_MODEL_SIZE 20
#define TAVRIK_API_DESCRIPTOR_SIZE 500
#define TAVRIK_API_MAKE_SIZE 7
#define TAVRIK_API_KCV_SIZE 3
#define TAVRIK_API_USER_FIELD_SIZE 20
#define TAVRIK_API_TEMPLATE_SIZE 1024

/* Compression algorithms of the capture exports (last argument). */
#define TAVRIK_API_IMAGE_RAW 0
#define TAVRIK_API_IMAGE_COMPRESSED 2

/* 0 when a sensor can be opened; otherwise the open error (-42 without a sensor). */
TAVRIK_API_EXPORT int IsDeviceConnected(void);
/* serial: 50 bytes; receives the sensor's USB enumeration name. */
TAVRIK_API_EXPORT int GetDeviceSerialNumber(char* serial);
/* model: 20 bytes; -1 when the product descriptor has no "Product Name:" line. */
TAVRIK_API_EXPORT int GetDeviceModel(char* model);
/* descriptor: the caller's zeroed 500-byte buffer; the text is copied without a terminator and
 * is cut at 499 bytes so that the buffer always stays terminated. */
TAVRIK_API_EXPORT int getProductDescriptor(unsigned char* descriptor);
/* make: at least 7 bytes; always 0; does not touch the sensor. */
TAVRIK_API_EXPORT int GetDeviceMake(char* make);

/* Captures one finger. The template result (prefix followed by the ISO/IEC 19794-2 template) is
 * fetched with GetCapturedTemplate; the image with GetCapturedImage / GetCapturedJPEGImage. */
TAVRIK_API_EXPORT int CaptureSample(int timeout, const unsigned char* prefix, int prefixLen,
                                    int reserved1, int reserved2, int enableFlag, int* qualityClass,
                                    int* qualityScore, int compressionAlgo);
/* As CaptureSample; the prefix is the FF header "%03d%s" of fingerNumber and finger (empty when
 * fingerNumber is 0), which also starts every image handed out afterwards. */
TAVRIK_API_EXPORT int CaptureSampleWithFF(int timeout, const char* finger, int fingerNumber,
                                          int reserved1, int reserved2, int enableFlag,
                                          int* qualityClass, int compressionAlgo);
/* As CaptureSample without prefix, with the sensor's data encryption on under keyText (at most
 * 100 characters): 13 header bytes and the template, the first floor(L/8)*8 bytes encrypted. */
TAVRIK_API_EXPORT int CaptureEncryptFinger(int timeout, const char* keyText, int reserved1,
                                           int reserved2, int enableFlag, int* qualityClass,
                                           int* qualityScore, int compressionAlgo);
/* Hands out the template result once (a fresh buffer of length + 1 bytes); -1 when none is
 * held or memory runs out (then *data is null and *length 0). */
TAVRIK_API_EXPORT int GetCapturedTemplate(unsigned char** data, int* length);
/* Releases a buffer handed out by this library; -1 for a null pointer. */
TAVRIK_API_EXPORT int FreeMemory(void* p);

/* format 0: FF header + image bytes; format 1: FF header + 46-byte ISO/IEC 19794-4 record header +
 * image bytes. Always 0; an empty result is a null pointer with length 0. */
TAVRIK_API_EXPORT int GetCapturedImage(unsigned char** data, int* length, int format);
/* Hands out PNG, not JPEG: the name is kept because callers of the vendor's library use it.
 * format 0: FF header + raw pixels; format 1: FF header + ISO/IEC 19794-4 record whose image data
 * is PNG. Always 0; an empty result is a null pointer with length 0. */
TAVRIK_API_EXPORT int GetCapturedJPEGImage(unsigned char** data, int* length, int format);
/* Encodes raw 8-bit pixels (102400 bytes: 256 x 400, else 416 x 416) as an ISO/IEC 19794-4
 * record and hands out its image data (the record without its 46-byte header). */
TAVRIK_API_EXPORT int rawtoImage(const unsigned char* raw, int rawLen, int compressionAlgo,
                                 unsigned char** out, int* outLen);
/* A top-down BMP with a 256-entry grey palette; null with *outLen 0 on bad input or no memory. */
TAVRIK_API_EXPORT unsigned char* rawToBitmap(const unsigned char* raw, int width, int height,
                                             int bitsPerPixel, int* outLen);

/* kcv: 3 bytes, the key check value of the key loaded in the sensor. */
TAVRIK_API_EXPORT int GetKCV(unsigned char* kcv);
TAVRIK_API_EXPORT int LoadKey(const unsigned char* key, int keyLen);
TAVRIK_API_EXPORT int setFingerOrientation(void);

/* search: count templates of 1024 bytes each; reference: 1024 bytes; *matched = 1 on a match. */
TAVRIK_API_EXPORT int CompareTemplates(const unsigned char* search, const unsigned char* reference,
                                       int count, int* matched);
TAVRIK_API_EXPORT int verifyLive(int timeout, const unsigned char* reference, int referenceLen);
/* userId may be null or empty: then any user found counts. */
TAVRIK_API_EXPORT int VerifyFP(const char* userId, int templateLen, const unsigned char* tmpl);
/* userId, first, second: 20 bytes each. */
TAVRIK_API_EXPORT int GetIdentification(char* userId, char* first, char* second, int timeout);
/* Identifier and fields: at most 19 characters each (longer ones are cut). */
TAVRIK_API_EXPORT int AddUser(const char* userId, const char* first, const char* second,
                              const unsigned char* tmpl, int templateLen);
TAVRIK_API_EXPORT int DeleteUser(const char* userId);
TAVRIK_API_EXPORT int DeleteAll(void);

TAVRIK_API_EXPORT int CancelFpCapture(void);
TAVRIK_API_EXPORT int CloseDevice(void);

#ifdef __cplusplus
}
#endif

#endif /* TAVRIK_API_H_ */
