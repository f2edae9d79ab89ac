#include "quodra_gate/speed.hpp"

#include <algorithm>
#include <cmath>

#include <absl/strings/str_cat.h>

#include "quodra_types/text.hpp"
#include "quodra_types/time.hpp"

namespace quodra_gate::speed {

namespace {

using quodra_types::space::ActionSpace;
using quodra_types::space::JointDescriptor;
using quodra_types::space::SpaceSpec;
using quodra_types::text::number_display;

// Runs `read` until it ran while no write of the slot was under way. A
// sequence lock without fences: each store of a command releases the odd
// count before it, and each load here acquires, so a read that overlapped a
// write sees the count moved.
template <class Slot, class Read>
void read_whole(const Slot& s, Read&& read) {
  for (;;) {
    const std::uint64_t a = s.seq.load(std::memory_order_acquire);
    if (a & 1) continue;
    read();
    if (s.seq.load(std::memory_order_acquire) == a) return;
  }
}

}  // namespace

bool too_fast(double from, double to, double dt_ns, double max) noexcept {
  if (from == to) return false;
  return !(dt_ns > 0) || std::abs(to - from) / (dt_ns * 1e-9) > max * (1 + SPEED_SLACK);
}

std::string joint_label(const JointDescriptor& j, std::size_t i) {
  return j.name.empty() ? absl::StrCat("joint ", i) : absl::StrCat("joint ", j.name);
}

std::span<const double> PositionTrack::row_in(std::span<const double> values,
                                              std::optional<std::string_view> command_part,
                                              std::size_t n) const noexcept {
  if (command_part) {
    const bool ours = part && *command_part == *part && values.size() == n;
    return ours ? values : std::span<const double>();
  }
  return at + n <= values.size() ? values.subspan(at, n) : std::span<const double>();
}

std::vector<PositionTrack> position_tracks(const ActionSpace& space) {
  std::vector<PositionTrack> out;
  const auto add = [&](const std::vector<JointDescriptor>& joints, std::optional<std::string_view> part,
                       std::size_t at) {
    if (std::any_of(joints.begin(), joints.end(), [](const auto& j) { return j.max_velocity.has_value(); })) {
      out.push_back({&joints, part, at});
    }
  };
  if (const auto* jp = space.get_if<SpaceSpec::JointPosition>()) {
    add(jp->joints, std::nullopt, 0);
  } else if (const auto* parts = space.parts()) {
    std::size_t at = 0;
    for (const auto& p : *parts) {
      if (const auto* pj = p.space.get_if<SpaceSpec::JointPosition>()) add(pj->joints, p.name.view(), at);
      at += p.space.dims().value_or(0);
    }
  }
  return out;
}

std::shared_ptr<CommandTrack> CommandTrack::make(const ActionSpace& space) {
  const auto found = position_tracks(space);
  if (found.empty()) return nullptr;
  std::shared_ptr<CommandTrack> out(new CommandTrack());
  for (const auto& t : found) {
    auto track = std::make_unique<Track>();
    if (t.part) track->part = std::string(*t.part);
    track->at = t.at;
    for (std::size_t i = 0; i < t.joints->size(); ++i) {
      track->joints.push_back(Joint{joint_label((*t.joints)[i], i), (*t.joints)[i].max_velocity});
    }
    for (Slot& s : track->slots) s.values = std::make_unique<std::atomic<double>[]>(t.joints->size());
    out->tracks_.push_back(std::move(track));
  }
  return out;
}

const CommandTrack::Slot* CommandTrack::Track::newest() const noexcept {
  const Slot* out = nullptr;
  std::int64_t newest_t = 0;
  for (const Slot& s : slots) {
    bool set = false;
    std::int64_t t = 0;
    read_whole(s, [&] {
      set = s.set.load(std::memory_order_acquire);
      t = s.t_ns.load(std::memory_order_acquire);
    });
    if (set && (!out || t > newest_t)) {
      out = &s;
      newest_t = t;
    }
  }
  return out;
}

void CommandTrack::note(Writer w, std::span<const double> values, std::optional<std::string_view> part,
                        std::int64_t t_ns) noexcept {
  for (const auto& track : tracks_) {
    const auto row = track->row_in(values, part);
    if (row.empty()) continue;
    // The odd count first; every store after it releases it (see read_whole).
    Slot& s = track->slots[static_cast<std::size_t>(w)];
    const std::uint64_t seq = s.seq.load(std::memory_order_relaxed);
    s.seq.store(seq + 1, std::memory_order_relaxed);
    for (std::size_t i = 0; i < row.size(); ++i) s.values[i].store(row[i], std::memory_order_release);
    s.t_ns.store(t_ns, std::memory_order_release);
    s.set.store(true, std::memory_order_release);
    s.seq.store(seq + 2, std::memory_order_release);
  }
}

std::optional<std::int64_t> CommandTrack::earliest(std::span<const double> values,
                                                   std::optional<std::string_view> part) const noexcept {
  std::optional<std::int64_t> out;
  for (const auto& track : tracks_) {
    const auto row = track->row_in(values, part);
    const Slot* from = row.empty() ? nullptr : track->newest();
    if (!from) continue;
    std::optional<std::int64_t> at;
    read_whole(*from, [&] {
      at.reset();
      const std::int64_t t = from->t_ns.load(std::memory_order_acquire);
      for (std::size_t i = 0; i < row.size(); ++i) {
        const auto& max = track->joints[i].max;
        if (!max || !(*max > 0)) continue;
        const double moved = std::abs(row[i] - from->values[i].load(std::memory_order_acquire));
        const double need_ns = std::ceil(moved / (*max * (1 + SPEED_SLACK)) * 1e9);
        if (!(need_ns < 9e18)) continue;  // never: the refusal says so
        const std::int64_t when = quodra_types::time::sat_add(t, static_cast<std::int64_t>(need_ns));
        if (!at || when > *at) at = when;
      }
    });
    if (at && (!out || *at > *out)) out = at;
  }
  return out;
}

std::optional<std::string> CommandTrack::refusal(std::span<const double> values, std::optional<std::string_view> part,
                                                 std::int64_t t_ns) const {
  for (const auto& track : tracks_) {
    const auto row = track->row_in(values, part);
    // The newer of the two writers' last commands is the robot's.
    const Slot* from_slot = row.empty() ? nullptr : track->newest();
    if (!from_slot) continue;
    std::size_t fast = row.size();  // the first joint too fast; row.size(): none
    double from = 0;
    double dt_ns = 0;
    read_whole(*from_slot, [&] {
      fast = row.size();
      dt_ns = static_cast<double>(t_ns) - static_cast<double>(from_slot->t_ns.load(std::memory_order_acquire));
      for (std::size_t i = 0; i < row.size() && fast == row.size(); ++i) {
        const auto& max = track->joints[i].max;
        from = from_slot->values[i].load(std::memory_order_acquire);
        if (max && too_fast(from, row[i], dt_ns, *max)) fast = i;
      }
    });
    if (fast == row.size()) continue;
    const Joint& j = track->joints[fast];
    const double moved = std::abs(row[fast] - from);
    const std::string where = track->part ? absl::StrCat(" of part \"", *track->part, "\"") : std::string();
    if (!(dt_ns > 0)) {
      return absl::StrCat(j.label, where, " would move ", number_display(moved),
                          " with no time since the robot's last command, beyond its declared maximum velocity ",
                          number_display(*j.max));
    }
    return absl::StrCat(j.label, where, " would move ", number_display(moved), " in ", number_display(dt_ns / 1e6),
                        " ms after the robot's last command: speed ", number_display(moved / (dt_ns * 1e-9)),
                        " beyond its declared maximum velocity ", number_display(*j.max));
  }
  return std::nullopt;
}

}  // namespace quodra_gate::speed
