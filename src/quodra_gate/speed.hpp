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

// Relative slack on a declared maximum velocity, so that motion planned at
// exactly the limit is not refused for its rounding.
inline constexpr double SPEED_SLACK = 1e-9;

// Whether going from `from` to `to` in `dt_ns` is faster than `max`; a change
// with no time between (or a negative one) is.
bool too_fast(double from, double to, double dt_ns, double max) noexcept;

// "joint j1", or "joint 2" for an unnamed one: how refusals name a joint.
std::string joint_label(const quodra_types::space::JointDescriptor& j, std::size_t i);

// A joint-position space, or a composite's joint-position part, with at
// least one joint that declares a maximum velocity: the joints whose speed
// is checked. Points into the space it was found in.
struct PositionTrack {
  const std::vector<quodra_types::space::JointDescriptor>* joints = nullptr;
  std::optional<std::string_view> part;  // the part's name inside a composite
  std::size_t at = 0;                    // where its row starts in a whole row

  // Its row in a command (a whole row, or the row of the part `part`
  // names); empty when the command does not command it.
  std::span<const double> row_in(std::span<const double> values,
                                 std::optional<std::string_view> command_part) const noexcept {
    return row_in(values, command_part, joints->size());
  }
  std::span<const double> row_in(std::span<const double> values, std::optional<std::string_view> command_part,
                                 std::size_t n) const noexcept;
};
std::vector<PositionTrack> position_tracks(const quodra_types::space::ActionSpace& space);

// The part a step or action addresses, if any.
template <class Step>
std::optional<std::string_view> part_of(const Step& step) noexcept {
  if (step.part) return step.part->view();
  return std::nullopt;
}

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

    std::span<const double> row_in(std::span<const double> values,
                                   std::optional<std::string_view> command_part) const noexcept {
      return PositionTrack{nullptr, part, at}.row_in(values, command_part, joints.size());
    }
    // The slot with the newer command (null: none yet).
    const Slot* newest() const noexcept;
  };
  CommandTrack() = default;

  std::vector<std::unique_ptr<Track>> tracks_;
};

}  // namespace quodra_gate::speed
