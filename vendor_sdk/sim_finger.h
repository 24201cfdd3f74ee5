// Synthetic fingers: minutiae sets, ISO/IEC 19794-2:2005 records, ridge images and matching.
#ifndef TAVRIK_VENDOR_SDK_SIM_FINGER_H_
#define TAVRIK_VENDOR_SDK_SIM_FINGER_H_

#include <cstddef>
#include <cstdint>
#include <random>
#include <vector>

namespace tavrik_sim {

struct Minutia {
  uint16_t x = 0;
  uint16_t y = 0;
  uint8_t angle = 0;  // units of 360/256 degrees
  uint8_t type = 1;   // 1 ridge ending, 2 bifurcation
  uint8_t quality = 0;
};

// One finger: where its pattern sits and its minutiae, independent of any capture.
struct FingerModel {
  double coreX = 0;
  double coreY = 0;
  double period = 9;  // ridge period in pixels
  double swirl = 0;
  std::vector<Minutia> minutiae;  // more than any capture takes
};

FingerModel MakeFinger(uint64_t seed, uint16_t rows, uint16_t cols);

// One impression of the finger: shifted a little, each minutia jittered, a few missed.
std::vector<Minutia> Impression(const FingerModel& finger, int count, int dx, int dy,
                                std::mt19937_64& rng, uint16_t rows, uint16_t cols);

// 24-byte record header, 4-byte view header, 6 bytes per minutia, 2-byte extended data length.
std::vector<uint8_t> BuildFmr(const std::vector<Minutia>& minutiae, uint16_t rows, uint16_t cols,
                              uint8_t fingerQuality);
// Reads a record (trailing bytes past its record length are ignored); false when malformed.
bool ParseFmr(const uint8_t* data, size_t size, std::vector<Minutia>& minutiae);

// 8-bit grey ridge pattern of the finger on a white background, shifted by dx, dy.
std::vector<uint8_t> RenderRidges(const FingerModel& finger, int dx, int dy, std::mt19937_64& rng,
                                  uint16_t rows, uint16_t cols);

// Minutiae pairs that line up after the best translation.
int MatchScore(const std::vector<Minutia>& a, const std::vector<Minutia>& b);
// farLevel 1..10: a higher level asks for more paired minutiae.
bool IsMatch(const std::vector<Minutia>& a, const std::vector<Minutia>& b, int farLevel);

}  // namespace tavrik_sim

#endif  // TAVRIK_VENDOR_SDK_SIM_FINGER_H_
