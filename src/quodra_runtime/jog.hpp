// The local jog and what it reads.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

namespace quodra_runtime::jog {

// The latest joint positions per part ("" for a robot without parts).
class LatestJoints {
 public:
  // Keeps a stored entry whose stamp is later than `stamp`; otherwise
  // inserts or replaces.
  void publish(const std::string& part, std::int64_t stamp, std::vector<double> positions) {
    std::unique_lock lk(m_);
    auto it = map_.find(part);
    if (it != map_.end() && it->second.stamp > stamp) return;
    map_[part] = Entry{stamp, std::move(positions)};
  }
  std::optional<std::vector<double>> read(const std::string& part) const {
    std::shared_lock lk(m_);
    auto it = map_.find(part);
    if (it == map_.end()) return std::nullopt;
    return it->second.positions;
  }

 private:
  struct Entry {
    std::int64_t stamp = 0;
    std::vector<double> positions;
  };
  mutable std::shared_mutex m_;
  std::map<std::string, Entry> map_;
};

}  // namespace quodra_runtime::jog
