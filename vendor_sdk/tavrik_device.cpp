/*
 * Implements the device class over the simulated sensor. Enumerating and opening reread the
 * control file into the device's settings. Capture and Verify here, and Identify in the database
 * code, each go through Acquire, which waits the configured time, draws a synthetic finger and
 * returns its pixels and a minutiae record. Capture can encrypt that record with the sensor key
 * and attach the image, and the matching calls parse records and compare them with IsMatch. Keys,
 * configuration values and databases live in SimWorld under the opened name, so they persist
 * across closes, while the cancel flag and acquisition count are shared by every device.
 */
#include <chrono>
#include <cstring>
#include <fstream>
#include <thread>

#include "TAVRIK_SDK.h"
#include "sdk_internal.h"
#include "sim_crypto.h"
#include "sim_finger.h"
#include "sim_image.h"
#include "sim_world.h"

namespace tavrik_sim {
namespace {

// The key a sensor leaves the factory with when neither LoadKs nor the control file set one.
const char kFactoryKey[] = "1F2E3D4C5B6A798897A6B5C4D3E2F10F1E2D3C4B5A697887";
constexpr size_t kEncryptionHeader = 13;

// A callback is made only when one is given and its command bit is set in the mask.
void Notify(uint32_t mask, uint32_t command, T_TAVRIK_CALLBACK cb, void* arg, void* param) {
  if (cb != nullptr && (mask & command) != 0) cb(arg, command, param);
}

// Waits out the configured capture duration; false when a cancel arrived meanwhile.
bool WaitCapture(int ms) {
  // Polls every 5 ms, so a cancel is seen within about that time; a duration of 0 only checks the
  // flag.
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (std::chrono::steady_clock::now() < end) {
    if (World().cancelRequested.load()) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return !World().cancelRequested.load();
}

// Precedence runs from a key loaded by LoadKs, to a valid 48-digit key from the control file, to
// the factory key; malformed file text falls back to the factory key.
TdesKey SensorKey(const C_TAVRIK_Device::Impl& dev) {
  std::lock_guard<std::mutex> lock(World().mutex());
  const SensorState& s = World().sensor(dev.openName);
  if (s.keyLoaded) return s.key;
  TdesKey key{};
  if (!ParseHexKey(dev.settings.keyHex, key)) ParseHexKey(kFactoryKey, key);
  return key;
}

// 13 header bytes (marker, version, cipher, template length, KCV, key-text length, reserved)
// and the template; the whole 8-byte blocks of that are encrypted, the tail stays clear.
int EncryptTemplate(const C_TAVRIK_Device::Impl& dev, std::vector<uint8_t>& tmpl) {
  TdesKey key = SensorKey(dev);
  uint8_t kcv[3];
  if (!TdesKcv(key, kcv)) return TAVRIKERR_CRYPTO;
  // The template length is 16-bit big-endian, which fits because a 160-minutia record is 990
  // bytes. The key-text length is one byte, and EnableDataEncryption caps it at 100; only that
  // length goes in, not the text.
  std::vector<uint8_t> out = {0x7E,
                              0x01,
                              0x03,
                              static_cast<uint8_t>(tmpl.size() >> 8),
                              static_cast<uint8_t>(tmpl.size()),
                              kcv[0],
                              kcv[1],
                              kcv[2],
                              static_cast<uint8_t>(dev.encryptionKeyText.size()),
                              0,
                              0,
                              0,
                              0};
  static_assert(kEncryptionHeader == 13, "header size");
  out.insert(out.end(), tmpl.begin(), tmpl.end());
  // Rounds down to whole blocks; e.g. a 270-byte template plus the header is 283 bytes, of which
  // 280 are encrypted and the last 3 stay clear.
  size_t blocks = out.size() / 8 * 8;
  std::vector<uint8_t> enc(blocks);
  // CBC with a fixed zero IV, so the same record under the same key always encrypts the same way.
  if (!TdesCbcEncrypt(key, out.data(), blocks, enc.data())) return TAVRIKERR_CRYPTO;
  std::copy(enc.begin(), enc.end(), out.begin());
  tmpl.swap(out);
  return TAVRIK_OK;
}

void NoteOverlap(const std::string& logPath, int others) {
  // The counter is bumped without the lock; only the log write is serialised.
  World().overlaps.fetch_add(1);
  if (logPath.empty()) return;
  std::lock_guard<std::mutex> lock(World().mutex());  // one whole line per writer
  std::ofstream f(logPath, std::ios::app);
  f << "acquisition started while " << others << " other acquisition(s) in progress\n";
}

// Marks one acquisition as in progress for its whole length; one that starts while another is
// running is noted, so tests can show the sensor was never driven by two callers at once.
class AcquisitionMark {
 public:
  explicit AcquisitionMark(const SimSettings& st) {
    // fetch_add returns the count before this one, so any positive value means another acquisition
    // was already running.
    int others = World().acquisitions.fetch_add(1);
    if (others > 0) NoteOverlap(st.overlapLog, others);
  }
  // Runs on every return path of Acquire, so the count drops even after a cancel or a configured
  // failure.
  ~AcquisitionMark() { World().acquisitions.fetch_sub(1); }
  AcquisitionMark(const AcquisitionMark&) = delete;
  AcquisitionMark& operator=(const AcquisitionMark&) = delete;
};

}  // namespace

int Acquire(C_TAVRIK_Device::Impl& dev, uint32_t mask, T_TAVRIK_CALLBACK cb, void* arg,
            Acquisition& out) {
  const SimSettings& st = dev.settings;
  // Created first so that the whole wait, not only the finger drawing, counts as in progress.
  AcquisitionMark mark(st);
  // Clearing here discards a cancel issued before this acquisition started; because the flag is
  // process-wide, a cancel from any device stops whichever waits are running.
  World().cancelRequested.store(false);
  Notify(mask, TAVRIK_CB_ACQUISITION_START, cb, arg, nullptr);
  bool completed = WaitCapture(st.captureMs);
  // After a cancel or a configured failure the callback still gets END to match START, and the
  // failure code from the file is returned unchanged.
  if (!completed) {
    Notify(mask, TAVRIK_CB_ACQUISITION_END, cb, arg, nullptr);
    return TAVRIKERR_CMDE_ABORTED;
  }
  if (st.captureResult != 0) {
    Notify(mask, TAVRIK_CB_ACQUISITION_END, cb, arg, nullptr);
    return st.captureResult;
  }
  uint64_t seed;
  int minutiae, quality, dx, dy;
  {
    std::lock_guard<std::mutex> lock(World().mutex());
    std::mt19937_64& rng = World().rng();
    // A fixed finger number gives a fixed seed, so every capture builds the same model and can
    // match; otherwise each capture draws a new finger.
    seed = st.finger >= 0 ? 0x9E3779B97F4A7C15ULL * static_cast<uint64_t>(st.finger + 1) : rng();
    // The defaults are 30..60 minutiae, a score of 115..250 and a shift of up to 8 pixels each
    // way.
    minutiae = st.minutiae >= 0 ? st.minutiae : std::uniform_int_distribution<int>(30, 60)(rng);
    quality = st.quality >= 0 ? st.quality : std::uniform_int_distribution<int>(115, 250)(rng);
    dx = std::uniform_int_distribution<int>(-8, 8)(rng);
    dy = std::uniform_int_distribution<int>(-8, 8)(rng);
  }
  // The local engine mixes in the clock so that two captures of the same finger jitter
  // differently, and it lets rendering and the impression run without the world lock.
  std::mt19937_64 local(
      seed ^ static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()));
  FingerModel finger = MakeFinger(seed, st.imageRows, st.imageCols);
  out.rows = st.imageRows;
  out.cols = st.imageCols;
  out.quality = static_cast<uint8_t>(quality);
  out.pixels = RenderRidges(finger, dx, dy, local, out.rows, out.cols);
  // The record's finger quality is a percentage; the callback carries the score's whole byte.
  const auto percent = static_cast<uint8_t>((quality * 100 + 127) / 255);
  out.fmr = BuildFmr(Impression(finger, minutiae, dx, dy, local, out.rows, out.cols), out.rows,
                     out.cols, percent);
  uint8_t score = out.quality;
  // The score is passed as the address of a local variable, which is valid only during the
  // callback.
  Notify(mask, TAVRIK_CB_CODE_QUALITY, cb, arg, &score);
  Notify(mask, TAVRIK_CB_ACQUISITION_END, cb, arg, nullptr);
  return TAVRIK_OK;
}

int MatchLists(int farLevel, const C_TAVRIK_TemplateList& search,
               const C_TAVRIK_TemplateList& reference) {
  const auto& s = search.impl()->templates;
  const auto& r = reference.impl()->templates;
  if (s.empty() || r.empty()) return TAVRIKERR_BADPARAMETER;
  std::vector<std::vector<Minutia>> refs;
  // All references are parsed before any search template, so a malformed reference fails the call
  // even when a match exists; search templates are parsed one at a time, and the first matching
  // pair returns.
  for (const auto& e : r) {
    std::vector<Minutia> m;
    if (!ParseFmr(e.data.data(), e.data.size(), m)) return TAVRIKERR_INVALID_TEMPLATE;
    refs.push_back(std::move(m));
  }
  for (const auto& e : s) {
    std::vector<Minutia> m;
    if (!ParseFmr(e.data.data(), e.data.size(), m)) return TAVRIKERR_INVALID_TEMPLATE;
    for (const auto& ref : refs) {
      if (IsMatch(m, ref, farLevel)) return TAVRIK_OK;
    }
  }
  return TAVRIKERR_NO_HIT;
}

}  // namespace tavrik_sim

using tavrik_sim::World;

C_TAVRIK_Device::C_TAVRIK_Device() : impl_(new Impl) {}

// Closing on destruction keeps openHandles accurate; on a closed device CloseDevice just returns
// NOT_OPEN.
C_TAVRIK_Device::~C_TAVRIK_Device() {
  CloseDevice();
}

int C_TAVRIK_Device::InitUsbDevicesNameEnum(int32_t& nbUsbDevice) {
  // Settings are reread on each enumeration, so edits to the control file take effect; the
  // simulation reports at most one sensor.
  impl_->settings = tavrik_sim::ReadSimSettings();
  impl_->names.clear();
  impl_->properties.clear();
  if (impl_->settings.attached) {
    impl_->names.push_back(impl_->settings.name);
    impl_->properties.push_back("USB 2.0 high speed");
  }
  nbUsbDevice = static_cast<int32_t>(impl_->names.size());
  return TAVRIK_OK;
}

int C_TAVRIK_Device::GetUsbDevicesNameEnum(int32_t index, const char*& name,
                                           const char*& properties) {
  if (index < 0 || static_cast<size_t>(index) >= impl_->names.size()) {
    return TAVRIKERR_BADPARAMETER;
  }
  // The pointers point into strings owned by the device and stay valid until the next enumeration
  // clears them.
  name = impl_->names[static_cast<size_t>(index)].c_str();
  properties = impl_->properties[static_cast<size_t>(index)].c_str();
  return TAVRIK_OK;
}

int C_TAVRIK_Device::OpenUsbDevice(const char* name, uint32_t /*timeout*/, void* /*reserved*/) {
  if (name == nullptr) return TAVRIKERR_BADPARAMETER;
  // A second open closes the first; if the open below then fails, the device stays closed.
  if (impl_->open) CloseDevice();
  // The sensor may have gone since it was enumerated.
  impl_->settings = tavrik_sim::ReadSimSettings();
  // The name must equal the configured name exactly.
  if (!impl_->settings.attached || impl_->settings.name != name) {
    return TAVRIKERR_DEVICE_NOT_FOUND;
  }
  impl_->open = true;
  impl_->openName = name;
  impl_->descriptor = tavrik_sim::EffectiveDescriptor(impl_->settings);
  impl_->hasDescriptor = true;
  // Encryption and cs start off on every open, while the key, configuration and database kept in
  // SimWorld carry over.
  impl_->encrypt = false;
  impl_->cs = false;
  World().openHandles.fetch_add(1);
  // opens counts every successful open; openHandles goes back down on close.
  World().opens.fetch_add(1);
  return TAVRIK_OK;
}

int C_TAVRIK_Device::CloseDevice() {
  if (!impl_->open) return TAVRIKERR_NOT_OPEN;
  // The descriptor stays readable after close until Free.
  impl_->open = false;
  impl_->encrypt = false;
  World().openHandles.fetch_sub(1);
  return TAVRIK_OK;
}

bool C_TAVRIK_Device::IsOpen() const {
  return impl_->open;
}

const char* C_TAVRIK_Device::GetProductDescriptor() const {
  // Returns null before the first open and after Free.
  return impl_->hasDescriptor ? impl_->descriptor.c_str() : nullptr;
}

size_t C_TAVRIK_Device::GetProductDescriptorLength() const {
  return impl_->hasDescriptor ? impl_->descriptor.size() : 0;
}

void C_TAVRIK_Device::Free() {
  impl_->hasDescriptor = false;
  impl_->descriptor.clear();
}

int C_TAVRIK_Device::Capture(uint32_t /*timeout*/, uint8_t /*acquisitionThreshold*/,
                             uint8_t templateType, uint8_t /*fvpTemplateType*/,
                             uint16_t /*maxTemplateSize*/, uint8_t /*enrolmentType*/,
                             uint32_t callbackMask, T_TAVRIK_CALLBACK callback, void* callbackArg,
                             C_TAVRIK_TemplateList& templates, uint8_t /*envelope*/,
                             int applicationDataLength, const uint8_t* applicationData,
                             uint8_t /*latentDetection*/, uint8_t /*coderChoice*/,
                             uint32_t /*detectModeChoice*/, uint8_t /*tokenMode*/,
                             const void* /*mocParameters*/, uint8_t compressionAlgo,
                             uint8_t compressionRate) {
  if (!impl_->open) return TAVRIKERR_NOT_OPEN;
  // Only ISO minutiae records are produced; the options are checked before Acquire, so no capture
  // time is spent on a call that must fail.
  if (templateType != TAVRIK_TEMPLATE_ISO_FMR) return TAVRIKERR_BADPARAMETER;
  if (applicationDataLength < 0 || (applicationDataLength > 0 && applicationData == nullptr)) {
    return TAVRIKERR_BADPARAMETER;
  }
  if (compressionAlgo != TAVRIK_COMPRESSION_NONE && compressionAlgo != TAVRIK_COMPRESSION_DEFLATE) {
    return TAVRIKERR_UNSUPPORTED_COMPRESSION;
  }
  tavrik_sim::Acquisition acq;
  int rc = tavrik_sim::Acquire(*impl_, callbackMask, callback, callbackArg, acq);
  if (rc != TAVRIK_OK) return rc;
  // Encryption happens before the record enters the list, so with encryption on the list never
  // holds the clear record.
  if (impl_->encrypt) {
    rc = tavrik_sim::EncryptTemplate(*impl_, acq.fmr);
    if (rc != TAVRIK_OK) return rc;
  }
  // The list is reset only after a successful acquisition, so a failed or cancelled capture leaves
  // the caller's list as it was.
  templates.Reset();
  int32_t index = 0;
  rc = templates.PutTemplate(TAVRIK_TEMPLATE_ISO_FMR, static_cast<uint32_t>(acq.fmr.size()),
                             acq.fmr.data(), index);
  if (rc != TAVRIK_OK) return rc;
  if (templates.IsFullImageRetrievingActive()) {
    // The image lives on the heap behind a unique_ptr, so the view's pointers into its own buffers
    // stay valid when the list's images vector grows.
    auto img = std::make_unique<C_TAVRIK_TemplateList::Impl::Image>();
    // The raw pixels are kept even when a compressed copy is also made.
    img->pixels = std::move(acq.pixels);
    img->view.nbRows = acq.rows;
    img->view.nbCols = acq.cols;
    img->view.pixels = img->pixels.data();
    img->view.compressionAlgo = compressionAlgo;
    if (compressionAlgo == TAVRIK_COMPRESSION_DEFLATE) {
      // The rate (1 to 15) picks how hard zlib works; any rate gives a lossless stream.
      int level = compressionRate == 0 ? 6 : (compressionRate > 9 ? 9 : compressionRate);
      if (!tavrik_sim::Deflate(img->pixels.data(), img->pixels.size(), level, img->compressed)) {
        return TAVRIKERR_ERROR;
      }
      img->view.compressedSize = static_cast<uint32_t>(img->compressed.size());
      img->view.compressedData = img->compressed.data();
    }
    templates.impl()->images.push_back(std::move(img));
  }
  return TAVRIK_OK;
}

int C_TAVRIK_Device::Verify(uint32_t /*timeout*/, int farLevel,
                            const C_TAVRIK_TemplateList& reference, uint32_t callbackMask,
                            T_TAVRIK_CALLBACK callback, void* callbackArg) {
  if (!impl_->open) return TAVRIKERR_NOT_OPEN;
  if (reference.GetNbTemplate() == 0) return TAVRIKERR_BADPARAMETER;
  tavrik_sim::Acquisition acq;
  int rc = tavrik_sim::Acquire(*impl_, callbackMask, callback, callbackArg, acq);
  if (rc != TAVRIK_OK) return rc;
  // The live record is matched in the clear; Verify does not apply the encryption setting.
  C_TAVRIK_TemplateList live;
  int32_t index = 0;
  live.PutTemplate(TAVRIK_TEMPLATE_ISO_FMR, static_cast<uint32_t>(acq.fmr.size()), acq.fmr.data(),
                   index);
  // Returns TAVRIK_OK on a match and TAVRIKERR_NO_HIT otherwise.
  return tavrik_sim::MatchLists(farLevel, live, reference);
}

int C_TAVRIK_Device::VerifyMatch(int farLevel, const C_TAVRIK_TemplateList& search,
                                 const C_TAVRIK_TemplateList& reference) {
  if (!impl_->open) return TAVRIKERR_NOT_OPEN;
  // Matching needs no sensor, but the device must still be open.
  return tavrik_sim::MatchLists(farLevel, search, reference);
}

int C_TAVRIK_Device::CancelLiveAcquisition() {
  // Works without an open device and reaches every acquisition in the process; an acquisition that
  // starts later clears the flag.
  World().cancelRequested.store(true);
  return TAVRIK_OK;
}

int C_TAVRIK_Device::GetKCV(uint8_t keyId, const uint8_t* /*data*/, uint32_t dataLength,
                            uint8_t* kcv, uint32_t kcvSize) {
  if (!impl_->open) return TAVRIKERR_NOT_OPEN;
  // Only the data encryption key is accepted, with no extra data, and three KCV bytes are written.
  if (keyId != TAVRIK_KEY_DATA_ENCRYPTION || dataLength != 0 || kcv == nullptr || kcvSize < 3) {
    return TAVRIKERR_BADPARAMETER;
  }
  return tavrik_sim::TdesKcv(tavrik_sim::SensorKey(*impl_), kcv) ? TAVRIK_OK : TAVRIKERR_CRYPTO;
}

int C_TAVRIK_Device::LoadKs(const uint8_t* key, uint32_t keyLength) {
  if (!impl_->open) return TAVRIKERR_NOT_OPEN;
  if (key == nullptr || keyLength != 24) return TAVRIKERR_BADPARAMETER;
  std::lock_guard<std::mutex> lock(World().mutex());
  tavrik_sim::SensorState& s = World().sensor(impl_->openName);
  // The key is kept per sensor name for the life of the process and overrides the control file's
  // key; ResetSensors removes it.
  std::memcpy(s.key.data(), key, 24);
  s.keyLoaded = true;
  return TAVRIK_OK;
}

int C_TAVRIK_Device::EnableDataEncryption(bool enable, uint32_t keyTextLength,
                                          const uint8_t* keyText) {
  if (!impl_->open) return TAVRIKERR_NOT_OPEN;
  // The key text must be 1..100 bytes when enabling, and only its length reaches the header
  // written by EncryptTemplate; disabling clears it.
  if (enable && (keyText == nullptr || keyTextLength == 0 || keyTextLength > 100)) {
    return TAVRIKERR_BADPARAMETER;
  }
  impl_->encrypt = enable;
  impl_->encryptionKeyText =
      enable ? std::string(reinterpret_cast<const char*>(keyText), keyTextLength) : "";
  return TAVRIK_OK;
}

int C_TAVRIK_Device::EnableCS(bool enable) {
  if (!impl_->open) return TAVRIKERR_NOT_OPEN;
  impl_->cs = enable;
  return TAVRIK_OK;
}

int C_TAVRIK_Device::SetConfigParam(uint16_t id, uint32_t value) {
  if (!impl_->open) return TAVRIKERR_NOT_OPEN;
  std::lock_guard<std::mutex> lock(World().mutex());
  // Values are kept per sensor name, survive close and reopen, and are cleared only by
  // ResetSensors.
  World().sensor(impl_->openName).config[id] = value;
  return TAVRIK_OK;
}

int C_TAVRIK_Device::GetConfigParam(uint16_t id, uint32_t& value) {
  if (!impl_->open) return TAVRIKERR_NOT_OPEN;
  std::lock_guard<std::mutex> lock(World().mutex());
  const auto& config = World().sensor(impl_->openName).config;
  auto it = config.find(id);
  // An id that was never set is reported as a bad parameter, not read as zero.
  if (it == config.end()) return TAVRIKERR_BADPARAMETER;
  value = it->second;
  return TAVRIK_OK;
}

int C_TAVRIK_Device::RebootSoft() {
  // Changes no state; only the open check is made.
  return impl_->open ? TAVRIK_OK : TAVRIKERR_NOT_OPEN;
}
