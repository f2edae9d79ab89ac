/*
 * Checks a new joint command against the last one the robot got, and either judges it or pulls it
 * within reach. `make` turns the joints with declared limits into tracks once; after that `note`
 * publishes rows into each writer's slot, and `judge` and `bound` read them back through `newest`
 * and `read_slot`. A command has to be judged or bounded before it is noted, or it would be
 * compared with itself. Tracks and limits stay fixed after `make`, so the threads share changing
 * data only through the slots' atomics.
 */
#include "quodra_gate/speed.hpp"

#include <algorithm>
#include <cmath>

#include <absl/strings/str_cat.h>

#include "quodra_types/text.hpp"

namespace quodra_gate::speed {

namespace {

using quodra_types::space::ActionSpace;
using quodra_types::space::JointDescriptor;
using quodra_types::space::SpaceSpec;
using quodra_types::text::number_display;

// One limited joint is enough to track the whole row; its joints without a limit are stored too,
// and the checks skip them.
bool checked(const std::vector<JointDescriptor>& joints) {
  return std::any_of(joints.begin(), joints.end(), [](const auto& j) { return j.max_velocity.has_value(); });
}

}  // namespace

bool too_fast(double from, double to, double dt_ns, double max) noexcept {
  // Standing still passes whatever the time, so repeating a command with zero spacing is not
  // refused.
  if (from == to) return false;
  // With max 1, going from 0 to 0.01 in 10 ms is speed 1 and passes; 0 to 0.02 is speed 2 and does
  // not. The time test comes first, so the division never sees zero.
  return !(dt_ns > 0) || std::abs(to - from) / (dt_ns * 1e-9) > max * (1 + SPEED_SLACK);
}

std::string joint_label(const JointDescriptor& j, std::size_t i) {
  return j.name.empty() ? absl::StrCat("joint ", i) : absl::StrCat("joint ", j.name);
}

std::span<const double> PositionTrack::row_in(std::span<const double> values,
                                              std::optional<std::string_view> command_part,
                                              std::size_t n) const noexcept {
  if (command_part) {
    // A part's row must match in both name and length. A track without a part, the plain
    // joint-position space, ignores any command that names one.
    const bool ours = part && *command_part == *part && values.size() == n;
    return ours ? values : std::span<const double>();
  }
  return slice_of_row(values, at, n);
}

// The result holds pointers and name views into `space`, which must outlive it; `make` copies what
// it keeps.
std::vector<PositionTrack> position_tracks(const ActionSpace& space) {
  std::vector<PositionTrack> out;
  if (const auto* jp = space.get_if<SpaceSpec::JointPosition>()) {
    if (checked(jp->joints)) out.push_back({&jp->joints, std::nullopt, 0});
  } else if (const auto* parts = space.parts()) {
    std::size_t at = 0;
    for (const auto& p : *parts) {
      const auto* pj = p.space.get_if<SpaceSpec::JointPosition>();
      if (pj && checked(pj->joints)) out.push_back({&pj->joints, p.name.view(), at});
      const auto width = p.space.dims();
      // Widths 6, 1, undeclared, 3 give offsets 0, 6, 7 and unknown. Once unknown, the offset
      // stays so, since no later width can restore it.
      if (at != UNKNOWN_OFFSET) at = width ? at + *width : UNKNOWN_OFFSET;
    }
  }
  return out;
}

std::optional<std::string_view> unknown_offsets_from(const ActionSpace& space) {
  const auto* parts = space.parts();
  if (!parts) return std::nullopt;
  std::optional<std::string_view> undeclared;
  for (const auto& p : *parts) {
    const auto* pj = p.space.get_if<SpaceSpec::JointPosition>();
    // Tested before the current part can become `undeclared`, so a checked part without a width
    // does not count as following itself.
    if (undeclared && pj && checked(pj->joints)) return undeclared;
    if (!undeclared && !p.space.dims()) undeclared = p.name.view();
  }
  return std::nullopt;
}

std::shared_ptr<CommandTrack> CommandTrack::make(const ActionSpace& space) {
  const auto found = position_tracks(space);
  if (found.empty()) return nullptr;
  std::shared_ptr<CommandTrack> out(new CommandTrack());
  // A validated top-level space has a positive rate; guard anyway.
  out->period_ns_ = space.rate_hz > 0 ? static_cast<std::int64_t>(std::llround(1e9 / space.rate_hz)) : 0;
  // Sized in one go because a Track holds atomics and cannot be moved, which rules out growing the
  // vector.
  out->tracks_ = std::vector<Track>(found.size());
  for (std::size_t k = 0; k < found.size(); ++k) {
    const PositionTrack& t = found[k];
    Track& track = out->tracks_[k];
    if (t.part) track.part = std::string(*t.part);
    track.at = t.at;
    track.width = t.joints->size();
    for (std::size_t i = 0; i < t.joints->size(); ++i) {
      track.joints.push_back(Joint{joint_label((*t.joints)[i], i), (*t.joints)[i].max_velocity});
    }
    for (Slot& s : track.slots) {
      // Both buffers of both writers are allocated here at full joint count, so that publishing
      // later only stores into them.
      for (Buffer& b : s.buffers) b.values = std::make_unique<std::atomic<double>[]>(t.joints->size());
    }
  }
  return out;
}

// A sequence check without fences: every store of a command releases the
// publication of the buffer before it, and every load here acquires, so a
// read that overlapped a write of its buffer sees `gen` moved. A writer
// that stops half way through writes the other buffer: nothing waits on it.
template <class F>
CommandTrack::Read CommandTrack::read_slot(const Slot& s, F&& f) noexcept {
  // `f` can run twice, and the first run may have seen a mix of two commands, so it must reset
  // whatever it sets. Example: at gen 4 the reader uses buffer 0. Publication 5 fills buffer 1 and
  // does no harm; publication 6 rewrites buffer 0, but only after gen became 5, so the second load
  // differs from 4 and the read is repeated.
  for (int attempt = 0; attempt < 2; ++attempt) {
    const std::uint64_t g = s.gen.load(std::memory_order_acquire);
    if (g == 0) return Read::None;
    f(s.buffers[g & 1]);
    if (s.gen.load(std::memory_order_acquire) == g) return Read::Done;
  }
  return Read::Unread;
}

// `unread` can be set even when a slot is returned: the unreadable writer might hold the newer
// command, so callers test it before using the result. On equal times the Gate slot wins, being
// first.
const CommandTrack::Slot* CommandTrack::newest(const Track& track, bool& unread) const noexcept {
  const Slot* out = nullptr;
  std::int64_t newest_t = 0;
  for (const Slot& s : track.slots) {
    std::int64_t t = 0;
    const Read r = read_slot(s, [&](const Buffer& b) { t = b.t_ns.load(std::memory_order_acquire); });
    if (r == Read::Unread) unread = true;
    if (r == Read::Done && (!out || t > newest_t)) {
      out = &s;
      newest_t = t;
    }
  }
  return out;
}

void CommandTrack::note(Writer w, std::span<const double> values, std::optional<std::string_view> part,
                        std::int64_t t_ns, const Planned* planned) noexcept {
  for (Track& track : tracks_) {
    const auto row = track.row_in(values, part);
    // A track this command does not cover keeps its earlier row as the last command.
    if (!row.empty()) publish(track.slots[static_cast<std::size_t>(w)], row, t_ns, planned);
  }
}

double CommandTrack::follow_ns(const Buffer& b, const Planned* planned) const noexcept {
  // The robot follows a step of the chunk it is playing over their planned
  // spacing; anything else over one control period.
  if (planned && b.planned.load(std::memory_order_acquire)) {
    const Planned last{b.lane.load(std::memory_order_acquire), b.in_chunk.load(std::memory_order_acquire),
                       b.chunk_seq.load(std::memory_order_acquire), b.chunk_emitted_ns.load(std::memory_order_acquire),
                       b.time.load(std::memory_order_acquire)};
    // Steps planned at 20 ms and 50 ms of one chunk give 30 ms, even with a 10 ms control period.
    // The result can be zero or negative when steps repeat or go back; `judge` then refuses any
    // change and `bound` allows none.
    if (last.same_chunk(*planned)) return static_cast<double>(planned->time) - static_cast<double>(last.time);
  }
  return static_cast<double>(period_ns_);
}

Verdict CommandTrack::judge(std::span<const double> values, std::optional<std::string_view> part,
                            const Planned* planned) const noexcept {
  for (std::uint32_t k = 0; k < tracks_.size(); ++k) {
    const Track& track = tracks_[k];
    const auto row = track.row_in(values, part);
    if (row.empty()) continue;
    bool unread = false;
    const Slot* from = newest(track, unread);
    if (unread) return Verdict{Verdict::Kind::Unread, k};
    if (!from) continue;
    Verdict v;
    const Read r = read_slot(*from, [&](const Buffer& b) {
      // Starts afresh on each run, so a finding from a torn read does not survive the retry.
      v = Verdict{};
      v.track = k;
      v.dt_ns = follow_ns(b, planned);
      for (std::uint32_t i = 0; i < row.size(); ++i) {
        const auto& max = track.joints[i].max;
        if (!max) continue;
        const double f = b.values[i].load(std::memory_order_acquire);
        // Tested before the speed, because a comparison with NaN is false and would let the joint
        // pass.
        if (!std::isfinite(f)) {
          v = Verdict{Verdict::Kind::NotFinite, k, i, f, row[i], v.dt_ns};
          return;
        }
        if (too_fast(f, row[i], v.dt_ns, *max)) {
          v = Verdict{Verdict::Kind::TooFast, k, i, f, row[i], v.dt_ns};
          return;
        }
      }
    });
    if (r == Read::Unread) return Verdict{Verdict::Kind::Unread, k};
    // The first track with a finding ends the check; later tracks are not looked at.
    if (!v.ok()) return v;
  }
  return Verdict{};
}

bool CommandTrack::bound(std::span<double> values, std::optional<std::string_view> part,
                         const Planned* planned) const noexcept {
  for (const Track& track : tracks_) {
    const auto whole = track.row_in(std::span<const double>(values.data(), values.size()), part);
    if (whole.empty()) continue;
    // `whole` is a read-only view into `values`; its offset gives the same row as writable memory.
    double* row = values.data() + (whole.data() - values.data());
    bool unread = false;
    const Slot* from = newest(track, unread);
    if (unread) return false;
    if (!from) continue;
    bool finite = true;
    // A read that turns out torn is run again on the right values: a value
    // clamped twice still lies within the second, right, bound.
    const Read r = read_slot(*from, [&](const Buffer& b) {
      finite = true;
      // A negative spacing would put the lower bound above the upper one, which std::clamp does
      // not allow; at zero the joint is held at its last command.
      const double dt_ns = std::max(follow_ns(b, planned), 0.0);
      for (std::size_t i = 0; i < whole.size(); ++i) {
        const auto& max = track.joints[i].max;
        if (!max) continue;
        const double f = b.values[i].load(std::memory_order_acquire);
        if (!std::isfinite(f)) {
          finite = false;
          return;
        }
        const double reach = *max * dt_ns * 1e-9;
        // With the last command at 1.0, max 2 and 10 ms, reach is 0.02, so a requested 1.5 becomes
        // 1.02.
        row[i] = std::clamp(row[i], f - reach, f + reach);
      }
    });
    if (r != Read::Done || !finite) return false;
  }
  return true;
}

// The verdict must come from this same object, since it carries only indexes into its tracks and
// joints.
std::string CommandTrack::describe(const Verdict& v) const {
  if (v.ok() || v.track >= tracks_.size()) return {};
  const Track& track = tracks_[v.track];
  const std::string where = track.part ? absl::StrCat(" of part \"", *track.part, "\"") : std::string();
  // Handled before the joint is looked up, because an Unread verdict sets only the track.
  if (v.kind == Verdict::Kind::Unread) {
    return absl::StrCat("the robot's last command", where, " could not be read");
  }
  const Joint& j = track.joints[v.joint];
  if (v.kind == Verdict::Kind::NotFinite) {
    return absl::StrCat(j.label, where, " has no finite last command: the robot's position is unknown");
  }
  const double moved = std::abs(v.to - v.from);
  // Kept apart because the speed below divides by this time. The limit can be dereferenced in both
  // texts, as `judge` reports TooFast only for joints that have one.
  if (!(v.dt_ns > 0)) {
    return absl::StrCat(j.label, where, " would move ", number_display(moved),
                        " with no time since the robot's last command, beyond its declared maximum velocity ",
                        number_display(*j.max));
  }
  return absl::StrCat(j.label, where, " would move ", number_display(moved), " in ", number_display(v.dt_ns / 1e6),
                      " ms after the robot's last command: speed ", number_display(moved / (v.dt_ns * 1e-9)),
                      " beyond its declared maximum velocity ", number_display(*j.max));
}

// An unreadable or non-finite last command also yields a text, so nothing returned means the check
// passed or had no earlier command to compare with.
std::optional<std::string> CommandTrack::refusal(std::span<const double> values, std::optional<std::string_view> part,
                                                 const Planned* planned) const {
  const Verdict v = judge(values, part, planned);
  if (v.ok()) return std::nullopt;
  return describe(v);
}

}  // namespace quodra_gate::speed
