#pragma once

// What the robot was last commanded, per joint-position space or part whose
// joints declare a maximum velocity, and whether a new command would move a
// joint faster than that over the time the robot has to follow it: the
// planned spacing from the step commanded before it in the same chunk, else
// one control period (1/rateHz). Never the time since the last command:
// during a pause the robot stands at it and follows a new one within its
// control period. Two writers each keep their own copy, so neither waits
// for the other: the gate's ticks (the loop's own actions and the
// takeover's steps it returns) and the verb thread (the steps `send` gets).
// The newer of the two is the robot's last command. Each copy is double
// buffered: noting is lock-free and allocation-free, and a reader never
// waits on a writer that lost its CPU (it reads the published buffer; when
// the writer published again meanwhile it retries once, then answers
// Unread, which callers take as "not now").

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <limits>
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

// Where a part's row starts in a whole row when a part before it declares
// no width: unknown, so whole rows do not command it.
inline constexpr std::size_t UNKNOWN_OFFSET = std::numeric_limits<std::size_t>::max();

// The `n` values from `at` in a whole row; empty when the row is too short
// or `at` is unknown.
inline std::span<const double> slice_of_row(std::span<const double> values, std::size_t at, std::size_t n) noexcept {
  if (at == UNKNOWN_OFFSET) return {};
  return at + n <= values.size() ? values.subspan(at, n) : std::span<const double>();
}

// A joint-position space, or a composite's joint-position part, with at
// least one joint that declares a maximum velocity: the joints whose speed
// is checked. Points into the space it was found in.
struct PositionTrack {
  const std::vector<quodra_types::space::JointDescriptor>* joints = nullptr;
  std::optional<std::string_view> part;  // the part's name inside a composite
  std::size_t at = 0;                    // where its row starts in a whole row (or UNKNOWN_OFFSET)

  // Its row in a command (a whole row, or the row of the part `part`
  // names); empty when the command does not command it.
  std::span<const double> row_in(std::span<const double> values,
                                 std::optional<std::string_view> command_part) const noexcept {
    return row_in(values, command_part, joints->size());
  }
  std::span<const double> row_in(std::span<const double> values, std::optional<std::string_view> command_part,
                                 std::size_t n) const noexcept;
};
// Offsets count each part by its declared width; the parts after one that
// declares none get UNKNOWN_OFFSET.
std::vector<PositionTrack> position_tracks(const quodra_types::space::ActionSpace& space);
// The first composite part that declares no width while a checked part
// follows it (whose whole-row speed then goes unchecked), or nothing.
std::optional<std::string_view> unknown_offsets_from(const quodra_types::space::ActionSpace& space);

// The part a step or action addresses, if any.
template <class Step>
std::optional<std::string_view> part_of(const Step& step) noexcept {
  if (step.part) return step.part->view();
  return std::nullopt;
}

// Where a takeover's step sits on its chunk's timeline: its lane, its
// chunk (none outside any) and its planned session time. Two steps of one
// chunk are judged over their planned spacing.
struct Planned {
  std::uint8_t lane = 0;
  bool in_chunk = false;
  std::uint64_t chunk_seq = 0;
  std::int64_t chunk_emitted_ns = 0;
  std::int64_t time = 0;

  bool same_chunk(const Planned& o) const noexcept {
    return lane == o.lane && in_chunk == o.in_chunk && chunk_seq == o.chunk_seq &&
           chunk_emitted_ns == o.chunk_emitted_ns;
  }
};

// What the check found: nothing to say, a joint too fast, a last command
// that is not finite (the robot's position is unknown), or no consistent
// read of the last command this time (a writer published twice meanwhile).
// Plain data: judging allocates nothing; the text comes later (describe).
struct Verdict {
  enum class Kind : std::uint8_t { Ok, TooFast, NotFinite, Unread };
  Kind kind = Kind::Ok;
  std::uint32_t track = 0;
  std::uint32_t joint = 0;
  double from = 0;
  double to = 0;
  double dt_ns = 0;

  bool ok() const noexcept { return kind == Kind::Ok; }
};

class CommandTrack {
 public:
  enum class Writer : std::uint8_t { Gate = 0, Send = 1 };

  // Null when no joint of a joint-position space, or of a composite's
  // joint-position part, declares a maximum velocity: nothing to check.
  static std::shared_ptr<CommandTrack> make(const quodra_types::space::ActionSpace& space);

  CommandTrack(const CommandTrack&) = delete;
  CommandTrack& operator=(const CommandTrack&) = delete;

  // The robot's control period, 1/rateHz.
  std::int64_t period_ns() const noexcept { return period_ns_; }

  // The robot got `values` at `t_ns` (session-monotonic) from `w`: a whole
  // row in the declared flat layout (no part), or one part's own row;
  // `planned` for a takeover's step, none for anything else (the loop's
  // action, a blend). One thread per writer.
  void note(Writer w, std::span<const double> values, std::optional<std::string_view> part, std::int64_t t_ns,
            const Planned* planned = nullptr) noexcept;
  // The same for a whole row that is not a takeover's step (the loop's
  // action on every pass-through tick): no part to match, nothing planned.
  // Inline: it runs on every tick.
  void note_row(Writer w, std::span<const double> values, std::int64_t t_ns) noexcept {
    for (Track& track : tracks_) {
      const auto row = slice_of_row(values, track.at, track.width);
      if (!row.empty()) publish(track.slots[static_cast<std::size_t>(w)], row, t_ns, nullptr);
    }
  }

  // Whether commanding `values` (as for note) next would move a joint
  // faster than declared: over the planned spacing from the last command
  // when both are steps of one chunk, else over one control period. Ok
  // when the robot has had no command yet.
  Verdict judge(std::span<const double> values, std::optional<std::string_view> part,
                const Planned* planned = nullptr) const noexcept;

  // Moves each checked joint of `values` no further from the robot's last
  // command than judge allows (a blend's answer). False when
  // the last command could not be read or is not
  // finite (`values` may then be partly moved; the caller drops them). The
  // gate's thread only.
  bool bound(std::span<double> values, std::optional<std::string_view> part,
             const Planned* planned = nullptr) const noexcept;

  // The refusal's text for a verdict that is not Ok: "joint j1 would move
  // 2.5 in 10 ms after the robot's last command: speed 250 beyond its
  // declared maximum velocity 1".
  std::string describe(const Verdict& v) const;

  // judge and describe in one (not on the tick).
  std::optional<std::string> refusal(std::span<const double> values, std::optional<std::string_view> part,
                                     const Planned* planned = nullptr) const;

 private:
  struct Joint {
    std::string label;          // "joint j1", or "joint 2" when unnamed
    std::optional<double> max;  // rad/s or m/s as declared
  };
  // One published command.
  struct Buffer {
    std::atomic<std::int64_t> t_ns{0};
    std::atomic<bool> planned{false};
    std::atomic<std::uint8_t> lane{0};
    std::atomic<bool> in_chunk{false};
    std::atomic<std::uint64_t> chunk_seq{0};
    std::atomic<std::int64_t> chunk_emitted_ns{0};
    std::atomic<std::int64_t> time{0};
    std::unique_ptr<std::atomic<double>[]> values;
  };
  // One writer's copy: it writes the buffer not published, then publishes
  // it by moving `gen` on (0: nothing noted yet).
  struct Slot {
    std::atomic<std::uint64_t> gen{0};
    Buffer buffers[2];
  };
  struct Track {
    std::optional<std::string> part;  // the part's name inside a composite
    std::size_t at = 0;               // where its row starts in a whole row
    std::size_t width = 0;            // joints.size(), read on every tick
    std::vector<Joint> joints;
    Slot slots[2];

    std::span<const double> row_in(std::span<const double> values,
                                   std::optional<std::string_view> command_part) const noexcept {
      return PositionTrack{nullptr, part, at}.row_in(values, command_part, width);
    }
  };
  enum class Read : std::uint8_t { None, Done, Unread };
  CommandTrack() = default;

  // Runs `f` on the published buffer of `s`, the robot's last command from
  // that writer, until it ran on one no write touched meanwhile (twice at
  // most: Unread then).
  template <class F>
  static Read read_slot(const Slot& s, F&& f) noexcept;
  // Writes `row` into the buffer of `s` not published, then publishes it.
  // Each store releases (a plain store on x86): a reader whose acquire load
  // sees any of them also sees the publication before it, which is how it
  // tells a read that overlapped this write without a fence.
  static void publish(Slot& s, std::span<const double> row, std::int64_t t_ns, const Planned* planned) noexcept {
    const std::uint64_t g = s.gen.load(std::memory_order_relaxed) + 1;
    Buffer& b = s.buffers[g & 1];
    std::atomic<double>* const out = b.values.get();
    for (std::size_t i = 0; i < row.size(); ++i) out[i].store(row[i], std::memory_order_release);
    b.t_ns.store(t_ns, std::memory_order_release);
    b.planned.store(planned != nullptr, std::memory_order_release);
    if (planned) {
      b.lane.store(planned->lane, std::memory_order_release);
      b.in_chunk.store(planned->in_chunk, std::memory_order_release);
      b.chunk_seq.store(planned->chunk_seq, std::memory_order_release);
      b.chunk_emitted_ns.store(planned->chunk_emitted_ns, std::memory_order_release);
      b.time.store(planned->time, std::memory_order_release);
    }
    s.gen.store(g, std::memory_order_release);
  }
  // The time the robot has to follow `planned` from the command in `b`.
  double follow_ns(const Buffer& b, const Planned* planned) const noexcept;
  // The slot of the two writers with the newer command (null: none yet).
  const Slot* newest(const Track& track, bool& unread) const noexcept;

  // Built once, in place (a Track cannot move).
  std::vector<Track> tracks_;
  std::int64_t period_ns_ = 0;
};

}  // namespace quodra_gate::speed
