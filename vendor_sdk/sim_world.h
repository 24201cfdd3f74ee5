// Process-wide state of the simulated sensors: what each sensor keeps between opens (its loaded
// key, configuration and user database) and the counters the tests observe.
#ifndef TAVRIK_VENDOR_SDK_SIM_WORLD_H_
#define TAVRIK_VENDOR_SDK_SIM_WORLD_H_

#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <vector>

namespace tavrik_sim {

struct UserRecord {
  std::string id;
  std::vector<std::string> fields;  // the extra fields, in descriptor order
  std::vector<std::vector<uint8_t>> templates;
};

struct SensorDatabase {
  bool exists = false;
  uint32_t maxRecords = 0;
  std::vector<std::pair<std::string, uint16_t>> fields;  // name, maximum size
  std::vector<UserRecord> users;
};

struct SensorState {
  bool keyLoaded = false;  // by LoadKs in this process
  std::array<uint8_t, 24> key{};
  std::map<uint16_t, uint32_t> config;
  SensorDatabase db;
};

class SimWorld {
 public:
  // Every access to sensors() and rng() holds this lock.
  std::mutex& mutex() { return mutex_; }
  SensorState& sensor(const std::string& name) { return sensors_[name]; }
  std::mt19937_64& rng() { return rng_; }
  void Reset() { sensors_.clear(); }

  std::atomic<int> openHandles{0};
  std::atomic<uint64_t> opens{0};
  std::atomic<bool> cancelRequested{false};
  // A real sensor runs one acquisition at a time; the simulation notes when callers overlap them.
  std::atomic<int> acquisitions{0};
  std::atomic<uint64_t> overlaps{0};

 private:
  std::mutex mutex_;
  std::map<std::string, SensorState> sensors_;
  std::mt19937_64 rng_{std::random_device{}()};
};

SimWorld& World();

}  // namespace tavrik_sim

#endif  // TAVRIK_VENDOR_SDK_SIM_WORLD_H_
