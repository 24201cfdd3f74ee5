// Inner state of the SDK classes, shared by their implementation files.
#ifndef TAVRIK_VENDOR_SDK_SDK_INTERNAL_H_
#define TAVRIK_VENDOR_SDK_SDK_INTERNAL_H_

#include <memory>
#include <string>
#include <vector>

#include "TAVRIK_SDK.h"
#include "sim_settings.h"

struct C_TAVRIK_TemplateList::Impl {
  struct Entry {
    uint8_t type = 0;
    std::vector<uint8_t> data;
  };
  struct Image {
    T_TAVRIK_IMAGE view;
    std::vector<uint8_t> pixels;
    std::vector<uint8_t> compressed;
  };
  std::vector<Entry> templates;
  std::vector<std::unique_ptr<Image>> images;  // pointers handed out stay valid
  bool fullImage = false;
};

struct C_TAVRIK_FieldDescriptor::Impl {
  std::vector<std::pair<std::string, uint16_t>> fields;
};

struct C_TAVRIK_Device::Impl {
  std::vector<std::string> names;
  std::vector<std::string> properties;
  tavrik_sim::SimSettings settings;
  bool open = false;
  std::string openName;
  bool hasDescriptor = false;
  std::string descriptor;
  bool encrypt = false;
  std::string encryptionKeyText;
  bool cs = false;
};

struct T_TAVRIK_FIR_RECORD {
  uint16_t rows = 0;
  uint16_t cols = 0;
  uint16_t resolution = 500;
  uint8_t bitsPerPixel = 8;
  std::vector<uint8_t> pixels;
};

namespace tavrik_sim {

// What one live acquisition of the simulated sensor produced.
struct Acquisition {
  std::vector<uint8_t> fmr;
  std::vector<uint8_t> pixels;
  uint16_t rows = 0;
  uint16_t cols = 0;
  uint8_t quality = 0;
};

// Runs a live acquisition on an open device: callbacks, the configured duration and result,
// cancellation. 0 or the acquisition's error code.
int Acquire(C_TAVRIK_Device::Impl& device, uint32_t callbackMask, T_TAVRIK_CALLBACK callback,
            void* callbackArg, Acquisition& out);

// Templates of a list that parse as minutiae records matched against each other.
int MatchLists(int farLevel, const C_TAVRIK_TemplateList& search,
               const C_TAVRIK_TemplateList& reference);

}  // namespace tavrik_sim

#endif  // TAVRIK_VENDOR_SDK_SDK_INTERNAL_H_
