// Triple-DES of the sensor's data encryption (three-key EDE).
#ifndef TAVRIK_VENDOR_SDK_SIM_CRYPTO_H_
#define TAVRIK_VENDOR_SDK_SIM_CRYPTO_H_

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace tavrik_sim {

using TdesKey = std::array<uint8_t, 24>;

// CBC with an all-zero IV and no padding; size must be a multiple of 8. False on a cipher error.
bool TdesCbcEncrypt(const TdesKey& key, const uint8_t* in, size_t size, uint8_t* out);
// First 3 bytes of the ECB encryption of zero blocks.
bool TdesKcv(const TdesKey& key, uint8_t kcv[3]);
// 48 hexadecimal digits; false for any other text.
bool ParseHexKey(const std::string& hex, TdesKey& key);

}  // namespace tavrik_sim

#endif  // TAVRIK_VENDOR_SDK_SIM_CRYPTO_H_
