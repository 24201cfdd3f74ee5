// Points the simulated sensor at a control file of the test's own and fetches library buffers.
#ifndef TAVRIK_TESTS_DEVICE_API_SIM_FIXTURE_H_
#define TAVRIK_TESTS_DEVICE_API_SIM_FIXTURE_H_

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

#include "TAVRIK_SDK_Sim.h"
#include "device_api/Tavrik_API.h"

namespace tavrik_test {

inline uint64_t BigEndian(const std::vector<uint8_t>& b, size_t at, size_t bytes) {
  uint64_t v = 0;
  for (size_t i = 0; i < bytes; ++i) v = (v << 8) | b.at(at + i);
  return v;
}

class SimSensorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = ::testing::TempDir() + "tavrik_sim_" + std::to_string(getpid()) + ".txt";
    setenv("TAVRIK_SIM", path_.c_str(), 1);
    Sim("");
    tavrik_sim::ResetSensors();
    // Leave no capture state of an earlier test behind: an empty FF header, nothing held.
    int q = 0;
    ASSERT_EQ(0, CaptureSampleWithFF(0, "", 0, 0, 0, 0, &q, 0));
    TakeTemplate();
    TakeImage(0);
  }
  void TearDown() override {
    unlink(path_.c_str());
    unsetenv("TAVRIK_SIM");
  }

  // Rewrites the control file; captures take no time unless the lines say so.
  void Sim(const std::string& lines) {
    std::ofstream f(path_, std::ios::trunc);
    f << "capture_ms: 0\n" << lines;
  }

  static std::vector<uint8_t> TakeTemplate(int* rc = nullptr) {
    unsigned char* p = nullptr;
    int n = -1;
    int r = GetCapturedTemplate(&p, &n);
    if (rc != nullptr) *rc = r;
    std::vector<uint8_t> out;
    if (p != nullptr) {
      out.assign(p, p + n);
      EXPECT_EQ(0, FreeMemory(p));
    }
    return out;
  }

  static std::vector<uint8_t> TakeImage(int format, bool jpeg = false) {
    unsigned char* p = nullptr;
    int n = -1;
    EXPECT_EQ(0, jpeg ? GetCapturedJPEGImage(&p, &n, format) : GetCapturedImage(&p, &n, format));
    std::vector<uint8_t> out;
    if (p != nullptr) {
      out.assign(p, p + n);
      FreeMemory(p);
    } else {
      EXPECT_EQ(0, n);
    }
    return out;
  }

  std::string path_;
};

}  // namespace tavrik_test

#endif  // TAVRIK_TESTS_DEVICE_API_SIM_FIXTURE_H_
