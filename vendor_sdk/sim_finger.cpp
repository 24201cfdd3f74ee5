/*
 * Generates synthetic fingers and everything derived from them. MakeFinger builds a seeded model
 * of 180 minutiae laid around a core. Impression and RenderRidges turn one model into a shifted,
 * jittered capture, and passing them the same dx, dy keeps the minutiae and the picture aligned.
 * BuildFmr and ParseFmr write and read the minutiae as a binary record, and MatchScore and IsMatch
 * compare two minutiae sets by voting on a translation. Randomness comes only from the seed or the
 * caller's engine, so equal inputs give equal output.
 */
#include "sim_finger.h"

#include <algorithm>
#include <cmath>
#include <map>

namespace tavrik_sim {
namespace {

constexpr double kPi = 3.14159265358979323846;
// Byte offsets follow from these sizes: the finger-view count is at 22, the minutia count at 27
// and the first minutia at 28.
constexpr size_t kRecordHeader = 24;
constexpr size_t kViewHeader = 4;
// Limit on minutiae per record; it also fits the one-byte count at offset 27.
constexpr int kMaxMinutiae = 160;
constexpr uint16_t kPixelsPerCm = 197;  // 500 dpi

// Writes the low 16 bits big-endian and drops higher bits, so longer fields must be split by the
// caller.
void Put16(std::vector<uint8_t>& out, uint32_t v) {
  out.push_back(static_cast<uint8_t>(v >> 8));
  out.push_back(static_cast<uint8_t>(v));
}

uint32_t Get16(const uint8_t* p) {
  return (uint32_t{p[0]} << 8) | p[1];
}

// Elliptic print area: minutiae and ridges lie inside it.
bool InPrint(double x, double y, uint16_t rows, uint16_t cols) {
  double ax = cols * 0.42, ay = rows * 0.45;
  // Ellipse centred at half the width and 52% of the height, with semi-axes of 42% of the width
  // and 45% of the height; e.g. cols 256 reaches 107.5 px either side of x 128.
  double nx = (x - cols / 2.0) / ax, ny = (y - rows * 0.52) / ay;
  return nx * nx + ny * ny <= 1.0;
}

// Smallest circular distance in 1/256-turn units, 0..128; e.g. 250 and 5 give 245, and 256 - 245 =
// 11.
int AngleDiff(int a, int b) {
  int d = std::abs(a - b) % 256;
  return std::min(d, 256 - d);
}

}  // namespace

FingerModel MakeFinger(uint64_t seed, uint16_t rows, uint16_t cols) {
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  FingerModel f;
  f.coreX = cols * (0.4 + 0.2 * unit(rng));
  f.coreY = rows * (0.4 + 0.2 * unit(rng));
  f.period = 8.0 + 3.0 * unit(rng);
  f.swirl = 1.5 * unit(rng) - 0.75;
  // Draws 20 more than the record limit so Impression can still fill a 160-minutia request after
  // some are dropped; points outside the print ellipse are redrawn, so the model ends with exactly
  // 180.
  while (static_cast<int>(f.minutiae.size()) < kMaxMinutiae + 20) {
    double x = 16 + unit(rng) * (cols - 32), y = 16 + unit(rng) * (rows - 32);
    if (!InPrint(x, y, rows, cols)) continue;
    Minutia m;
    m.x = static_cast<uint16_t>(x);
    m.y = static_cast<uint16_t>(y);
    // Ridges run roughly around the core; the minutia direction follows them.
    double flow = std::atan2(y - f.coreY, x - f.coreX) + kPi / 2 + f.swirl;
    // Adding 720 keeps the argument positive before fmod, since the tangent plus swirl and the
    // ±15° noise stays well above -720°. E.g. a flow of 90° maps to 90 * 256 / 360 = 64 units.
    double deg = std::fmod(flow * 180.0 / kPi + 720.0 + (unit(rng) - 0.5) * 30.0, 360.0);
    m.angle = static_cast<uint8_t>(static_cast<int>(deg * 256.0 / 360.0) & 0xFF);
    m.type = unit(rng) < 0.55 ? 1 : 2;
    // Quality is 40..99, since the cast truncates and unit() never reaches 1.
    m.quality = static_cast<uint8_t>(40 + unit(rng) * 60);
    f.minutiae.push_back(m);
  }
  return f;
}

std::vector<Minutia> Impression(const FingerModel& finger, int count, int dx, int dy,
                                std::mt19937_64& rng, uint16_t rows, uint16_t cols) {
  // Takes model minutiae in order until count are kept; with about 8% skipped and some shifted off
  // the image, the result can hold fewer than count.
  count = std::max(0, std::min(count, kMaxMinutiae));
  std::uniform_int_distribution<int> jitter(-2, 2);
  std::uniform_int_distribution<int> turn(-3, 3);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  std::vector<Minutia> out;
  for (const Minutia& base : finger.minutiae) {
    if (static_cast<int>(out.size()) == count) break;
    if (unit(rng) < 0.08) continue;  // not seen in this impression
    int x = base.x + dx + jitter(rng), y = base.y + dy + jitter(rng);
    if (x < 0 || y < 0 || x >= cols || y >= rows) continue;
    Minutia m = base;
    m.x = static_cast<uint16_t>(x);
    m.y = static_cast<uint16_t>(y);
    m.angle = static_cast<uint8_t>((base.angle + turn(rng)) & 0xFF);
    // Quality moves by -6..+6 in steps of 3 and is held to 1..100.
    m.quality = static_cast<uint8_t>(std::min(100, std::max(1, base.quality + jitter(rng) * 3)));
    out.push_back(m);
  }
  return out;
}

std::vector<uint8_t> BuildFmr(const std::vector<Minutia>& minutiae, uint16_t rows, uint16_t cols,
                              uint8_t fingerQuality) {
  size_t n = std::min(minutiae.size(), static_cast<size_t>(kMaxMinutiae));
  // Example: 40 minutiae give 24 + 4 + 240 + 2 = 270 bytes.
  uint32_t length = static_cast<uint32_t>(kRecordHeader + kViewHeader + 6 * n + 2);
  std::vector<uint8_t> out = {'F', 'M', 'R', 0, ' ', '2', '0', 0};
  // The 4-byte record length is written as its two high bytes here, and the low 16 bits are
  // written by Put16.
  out.push_back(static_cast<uint8_t>(length >> 24));
  out.push_back(static_cast<uint8_t>(length >> 16));
  Put16(out, length);
  Put16(out, 0);  // capture equipment: no certification, vendor equipment id 0
  Put16(out, cols);
  Put16(out, rows);
  Put16(out, kPixelsPerCm);
  Put16(out, kPixelsPerCm);
  out.push_back(1);  // finger views
  out.push_back(0);  // reserved
  out.push_back(0);  // finger position unknown
  out.push_back(0);  // view 0, live-scan plain impression
  out.push_back(fingerQuality);
  out.push_back(static_cast<uint8_t>(n));
  for (size_t i = 0; i < n; ++i) {
    const Minutia& m = minutiae[i];
    // Type goes in the top two bits and x in the low 14; ParseFmr undoes this with p[0] >> 6 and &
    // 0x3FFF, so coordinates above 16383 would wrap.
    Put16(out, (uint32_t{m.type} << 14) | (m.x & 0x3FFF));
    Put16(out, m.y & 0x3FFF);
    out.push_back(m.angle);
    out.push_back(m.quality);
  }
  Put16(out, 0);  // no extended data
  return out;
}

bool ParseFmr(const uint8_t* data, size_t size, std::vector<Minutia>& minutiae) {
  minutiae.clear();
  // The smallest acceptable input is a record of zero minutiae, 30 bytes.
  if (data == nullptr || size < kRecordHeader + kViewHeader + 2) return false;
  static const uint8_t kMagic[8] = {'F', 'M', 'R', 0, ' ', '2', '0', 0};
  if (!std::equal(kMagic, kMagic + 8, data)) return false;
  size_t length = (size_t{data[8]} << 24) | (size_t{data[9]} << 16) | Get16(data + 10);
  // The declared length must fit in the buffer, and at least one finger view (byte 22) is
  // required; only the first view is read.
  if (length > size || data[22] < 1) return false;
  size_t n = data[27];
  // The minutia count must fit inside the declared length, so reading n entries of 6 bytes stays
  // inside data.
  if (kRecordHeader + kViewHeader + 6 * n + 2 > length) return false;
  const uint8_t* p = data + kRecordHeader + kViewHeader;
  for (size_t i = 0; i < n; ++i, p += 6) {
    Minutia m;
    m.type = static_cast<uint8_t>(p[0] >> 6);
    m.x = static_cast<uint16_t>(Get16(p) & 0x3FFF);
    m.y = static_cast<uint16_t>(Get16(p + 2) & 0x3FFF);
    m.angle = p[4];
    m.quality = p[5];
    minutiae.push_back(m);
  }
  return true;
}

std::vector<uint8_t> RenderRidges(const FingerModel& finger, int dx, int dy, std::mt19937_64& rng,
                                  uint16_t rows, uint16_t cols) {
  std::vector<uint8_t> img(static_cast<size_t>(rows) * cols, 255);
  std::uniform_int_distribution<int> noise(-2, 2);
  for (int y = 0; y < rows; ++y) {
    for (int x = 0; x < cols; ++x) {
      // Undoes the shift so that pixel (x, y) shows model point (x - dx, y - dy); the pattern
      // therefore moves by +dx, +dy, like the minutiae in Impression.
      double fx = x - dx, fy = y - dy;
      if (!InPrint(fx, fy, rows, cols)) continue;
      double rx = fx - finger.coreX, ry = (fy - finger.coreY) * 0.8;
      double r = std::sqrt(rx * rx + ry * ry);
      // Rings one period apart around the core, squashed vertically by 0.8 and bent by swirl *
      // sin(2θ); grey runs 18..238 before the ±2 noise and the clamp.
      double phase = 2 * kPi * r / finger.period + finger.swirl * std::sin(2 * std::atan2(ry, rx));
      double v = 128.0 - 110.0 * std::cos(phase) + noise(rng);
      img[static_cast<size_t>(y) * cols + x] =
          static_cast<uint8_t>(std::min(255.0, std::max(0.0, v)));
    }
  }
  return img;
}

int MatchScore(const std::vector<Minutia>& a, const std::vector<Minutia>& b) {
  // Vote for the translations that pair minutiae of like direction, then count pairs under the
  // best few candidates.
  std::map<std::pair<int, int>, int> votes;
  for (const Minutia& ma : a) {
    for (const Minutia& mb : b) {
      if (AngleDiff(ma.angle, mb.angle) > 12) continue;
      // Differences are bucketed into 4-pixel cells, and +1024 keeps the numerator non-negative
      // for differences down to -1024, so integer division floors consistently; e.g. a shift of 5
      // gives 1029 / 4 = 257.
      int tx = (mb.x - ma.x + 1024) / 4, ty = (mb.y - ma.y + 1024) / 4;
      ++votes[{tx, ty}];
    }
  }
  std::vector<std::pair<int, std::pair<int, int>>> ranked;
  for (const auto& v : votes) ranked.push_back({v.second, v.first});
  // Sorting in reverse puts the most-voted translations first (ties go to the larger cell), and
  // only the top 8 are tried.
  std::sort(ranked.rbegin(), ranked.rend());
  int best = 0;
  for (size_t c = 0; c < ranked.size() && c < 8; ++c) {
    // Centre of the cell: cell 257 covers shifts 4..7 and gives 257 * 4 - 1024 + 2 = 6.
    int tx = ranked[c].second.first * 4 - 1024 + 2, ty = ranked[c].second.second * 4 - 1024 + 2;
    std::vector<bool> used(b.size(), false);
    int paired = 0;
    for (const Minutia& ma : a) {
      // Greedy pairing: each minutia of a takes the first unused one of b within 12 angle units
      // and 8 px (64 = 8²), so each minutia of b pairs at most once per candidate.
      for (size_t j = 0; j < b.size(); ++j) {
        if (used[j] || AngleDiff(ma.angle, b[j].angle) > 12) continue;
        int ex = ma.x + tx - b[j].x, ey = ma.y + ty - b[j].y;
        if (ex * ex + ey * ey > 64) continue;
        used[j] = true;
        ++paired;
        break;
      }
    }
    best = std::max(best, paired);
  }
  return best;
}

bool IsMatch(const std::vector<Minutia>& a, const std::vector<Minutia>& b, int farLevel) {
  int smaller = static_cast<int>(std::min(a.size(), b.size()));
  // An empty set never matches, rather than passing against a zero threshold.
  if (smaller == 0) return false;
  farLevel = std::max(1, std::min(farLevel, 10));
  // The pairs needed are ceil(smaller * (30 + 3 * farLevel) / 100), with a floor of 6, so levels
  // 1..10 ask for 33%..60%; e.g. 40 minutiae at level 5 give (40 * 45 + 99) / 100 = 18.
  int needed = std::max(6, (smaller * (30 + 3 * farLevel) + 99) / 100);
  return MatchScore(a, b) >= needed;
}

}  // namespace tavrik_sim
