#pragma once

// What the robot was last commanded, per joint-position space or part whose
// joints declare a maximum velocity, and whether a new command would move a
// joint faster than that over the real time since. Two writers each keep
// their own copy, so neither waits for the other: the gate's ticks (the
// loop's own actions and the takeover's steps it returns) and the verb
// thread (the steps `send` gets). The newer of the two is the robot's last
// command. Noting is lock-free and allocation-free; a reader retries while a
// writer is half way.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "quodra_types/space.hpp"

namespace quodra_gate::speed {

class CommandTrack {
 public:
  enum class Writer : std::uint8_t { Gate = 0, Send = 1 };

  // Null when no joint of a joint-position space, or of a composite's
  // joint-position part, declares a maximum velocity: nothing to check.
  static std::shared_ptr<CommandTrack> make(const quodra_types::space::ActionSpace& space);

  CommandTrack(const CommandTrack&) = delete;
  CommandTrack& operator=(const CommandTrack&) = delete;

  // The robot got `values` at `t_ns` (session-monotonic) from `w`: a whole
  // row in the declared flat layout (no part), or one part's own row. One
  // thread per writer.
  void note(Writer w, std::span<const double> values, std::optional<std::string_view> part,
            std::int64_t t_ns) noexcept;

  // The earliest session time at which commanding `values` would move no
  // joint faster than declared since the robot's last command (none when
  // nothing was commanded yet, or nothing moves).
  std::optional<std::int64_t> earliest(std::span<const double> values,
                                       std::optional<std::string_view> part) const noexcept;

  // Why commanding `values` (as for note) at `t_ns` would move a joint
  // faster than its declared maximum velocity since the robot's last
  // command, or nothing (also when the robot has had no command yet).
  std::optional<std::string> refusal(std::span<const double> values, std::optional<std::string_view> part,
                                     std::int64_t t_ns) const;

 private:
  struct Joint {
    std::string label;          // "joint j1", or "joint 2" when unnamed
    std::optional<double> max;  // rad/s or m/s as declared
  };
  struct Slot {
    std::atomic<std::uint64_t> seq{0};  // odd while written
    std::atomic<std::int64_t> t_ns{0};
    std::atomic<bool> set{false};
    std::unique_ptr<std::atomic<double>[]> values;
  };
  struct Track {
    std::optional<std::string> part;  // the part's name inside a composite
    std::size_t at = 0;               // where its row starts in a whole row
    std::vector<Joint> joints;
    Slot slots[2];
  };
  CommandTrack() = default;

  // The track's row in a command, or an empty span when it does not command it.
  static std::span<const double> row_of(const Track& track, std::span<const double> values,
                                        std::optional<std::string_view> part) noexcept;

  std::vector<std::unique_ptr<Track>> tracks_;
};

}  // namespace quodra_gate::speed
