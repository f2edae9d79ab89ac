#include "quodra_gate/speed.hpp"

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

// Relative slack on a declared maximum velocity, so that commands at exactly
// the limit are not refused for their rounding.
constexpr double kSpeedSlack = 1e-9;

// A snapshot of one slot, read consistently.
struct Last {
  bool set = false;
  std::int64_t t_ns = 0;
};

}  // namespace


std::shared_ptr<CommandTrack> CommandTrack::make(const ActionSpace& space) {
  std::shared_ptr<CommandTrack> out(new CommandTrack());
  const auto add = [&](const std::vector<JointDescriptor>& joints, std::optional<std::string> part, std::size_t at) {
    bool limited = false;
    auto track = std::make_unique<Track>();
    track->part = std::move(part);
    track->at = at;
    for (std::size_t i = 0; i < joints.size(); ++i) {
      const auto& j = joints[i];
      track->joints.push_back(
          Joint{j.name.empty() ? absl::StrCat("joint ", i) : absl::StrCat("joint ", j.name), j.max_velocity});
      limited = limited || j.max_velocity.has_value();
    }
    if (!limited) return;
    for (Slot& s : track->slots) {
      s.values = std::make_unique<std::atomic<double>[]>(joints.size());
    }
    out->tracks_.push_back(std::move(track));
  };
  if (const auto* jp = space.get_if<SpaceSpec::JointPosition>()) {
    add(jp->joints, std::nullopt, 0);
  } else if (const auto* parts = space.parts()) {
    std::size_t at = 0;
    for (const auto& p : *parts) {
      if (const auto* pj = p.space.get_if<SpaceSpec::JointPosition>()) {
        add(pj->joints, std::string(p.name.view()), at);
      }
      at += p.space.dims().value_or(0);
    }
  }
  if (out->tracks_.empty()) return nullptr;
  return out;
}

std::span<const double> CommandTrack::row_of(const Track& track, std::span<const double> values,
                                             std::optional<std::string_view> part) noexcept {
  const std::size_t n = track.joints.size();
  if (part) {
    const bool ours = track.part && *part == *track.part && values.size() == n;
    return ours ? values : std::span<const double>();
  }
  return track.at + n <= values.size() ? values.subspan(track.at, n) : std::span<const double>();
}

void CommandTrack::note(Writer w, std::span<const double> values, std::optional<std::string_view> part,
                        std::int64_t t_ns) noexcept {
  for (const auto& track : tracks_) {
    const auto row = row_of(*track, values, part);
    if (row.empty()) continue;
    // A sequence lock without fences: each store of the command releases
    // the odd count before it, so a reader that sees any of them sees the
    // count moved.
    Slot& s = track->slots[static_cast<std::size_t>(w)];
    const std::uint64_t seq = s.seq.load(std::memory_order_acquire);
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
    const auto row = row_of(*track, values, part);
    if (row.empty()) continue;
    for (const Slot& s : track->slots) {
      for (;;) {
        const std::uint64_t a = s.seq.load(std::memory_order_acquire);
        if (a & 1) continue;
        std::optional<std::int64_t> at;
        if (s.set.load(std::memory_order_acquire)) {
          const std::int64_t t = s.t_ns.load(std::memory_order_acquire);
          for (std::size_t i = 0; i < row.size(); ++i) {
            const auto& max = track->joints[i].max;
            if (!max || !(*max > 0)) continue;
            const double moved = std::abs(row[i] - s.values[i].load(std::memory_order_acquire));
            const double need_ns = std::ceil(moved / (*max * (1 + kSpeedSlack)) * 1e9);
            if (!(need_ns < 9e18)) continue;  // never: the refusal says so
            const std::int64_t when = quodra_types::time::sat_add(t, static_cast<std::int64_t>(need_ns));
            if (!at || when > *at) at = when;
          }
        }
                if (s.seq.load(std::memory_order_acquire) != a) continue;
        if (at && (!out || *at > *out)) out = at;
        break;
      }
    }
  }
  return out;
}

std::optional<std::string> CommandTrack::refusal(std::span<const double> values, std::optional<std::string_view> part,
                                                 std::int64_t t_ns) const {
  for (const auto& track : tracks_) {
    const auto row = row_of(*track, values, part);
    if (row.empty()) continue;
    // The newer of the two writers' last commands is the robot's; each is
    // read whole, retrying while its writer is half way.
    struct Found {
      std::size_t joint = 0;
      double from = 0;
      bool fast = false;
    };
    Last newest;
    const Slot* from_slot = nullptr;
    for (const Slot& s : track->slots) {
      Last l;
      for (;;) {
        const std::uint64_t a = s.seq.load(std::memory_order_acquire);
        if (a & 1) continue;
        l.set = s.set.load(std::memory_order_acquire);
        l.t_ns = s.t_ns.load(std::memory_order_acquire);
                if (s.seq.load(std::memory_order_acquire) == a) break;
      }
      if (l.set && (!newest.set || l.t_ns > newest.t_ns)) {
        newest = l;
        from_slot = &s;
      }
    }
    if (!from_slot) continue;
    Found found;
    double dt_ns = 0;
    for (;;) {
      const std::uint64_t a = from_slot->seq.load(std::memory_order_acquire);
      if (a & 1) continue;
      found = Found{};
      dt_ns = static_cast<double>(t_ns) -
              static_cast<double>(from_slot->t_ns.load(std::memory_order_acquire));
      for (std::size_t i = 0; i < row.size() && !found.fast; ++i) {
        const auto& max = track->joints[i].max;
        if (!max) continue;
        const double from = from_slot->values[i].load(std::memory_order_acquire);
        if (from == row[i]) continue;
        const double moved = std::abs(row[i] - from);
        if (!(dt_ns > 0) || moved / (dt_ns * 1e-9) > *max * (1 + kSpeedSlack)) found = Found{i, from, true};
      }
            if (from_slot->seq.load(std::memory_order_acquire) == a) break;
    }
    if (!found.fast) continue;
    const Joint& j = track->joints[found.joint];
    const double moved = std::abs(row[found.joint] - found.from);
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
