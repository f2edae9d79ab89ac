/*
 * Counts latency samples per grant and turns long runs of them into status changes. observe keeps
 * two opposing counters; a re-promotion takes effect at once, but a demotion is only stored as a
 * reason text. Ctx::apply_pending_demotions later turns each stored reason into the Demoted status
 * and an event, at a moment its caller chooses.
 */
#include "quodra_fsm/granthealth.hpp"

#include <algorithm>
#include <utility>
#include <vector>

#include <absl/strings/str_format.h>

#include "quodra_fsm/emit.hpp"
#include "quodra_fsm/session.hpp"
#include "quodra_types/time.hpp"

namespace quodra_fsm::granthealth {

std::string_view debug_name(GrantStatus s) noexcept {
  switch (s) {
    case GrantStatus::Active: return "Active";
    case GrantStatus::Demoted: return "Demoted";
    case GrantStatus::Revoked: return "Revoked";
  }
  return "?";
}

GrantHealthEntry GrantHealthEntry::for_grant(const quodra_types::grants::Grant& g) {
  GrantHealthEntry e;
  e.declared_latency_bound_ns = g.declared_latency_bound_ns;
  e.verb = g.verb;
  return e;
}

ObserveResult GrantHealthEntry::observe(ProxySample sample, std::uint32_t demote_after,
                                        std::uint32_t repromote_after, double hysteresis_ratio) {
  if (!declared_latency_bound_ns) return ObserveResult::NoChange;
  const std::int64_t s = std::max(sample.a, sample.b);
  const std::int64_t bound = *declared_latency_bound_ns;
  // Counters wrap on purpose: a run that long has long since decided.
  if (s > bound) {
    over_bound += 1;
    under_band = 0;
    // With demote_after 3, the third sample in a row above the bound decides the demotion; later
    // ones keep the first reason.
    if (status == GrantStatus::Active && over_bound >= demote_after && !pending_demotion) {
      pending_demotion = absl::StrFormat("proxy signal %dns exceeded declared bound %dns", s, bound);
      return ObserveResult::DemotionPending;
    }
    return ObserveResult::NoChange;
  }
  // With a bound of 1000 and a ratio of 0.5 the threshold is 500: 499 counts as recovery, 500 to
  // 1000 is the band.
  const std::int64_t threshold =
      quodra_types::time::sat_from_f64(hysteresis_ratio * static_cast<double>(bound));
  if (s < threshold) {
    under_band += 1;
    over_bound = 0;
    // One sample below the band withdraws a demotion not yet applied.
    pending_demotion.reset();
    if (under_band >= repromote_after && status == GrantStatus::Demoted && !partition_demoted) {
      status = GrantStatus::Active;
      under_band = 0;
      return ObserveResult::Repromoted;
    }
    return ObserveResult::NoChange;
  }
  // Inside the hysteresis band: a decided demotion stays decided.
  over_bound = 0;
  under_band = 0;
  return ObserveResult::NoChange;
}

}  // namespace quodra_fsm::granthealth

namespace quodra_fsm::session {

void Ctx::apply_pending_demotions(std::int64_t t) {
  for (auto& e : s.grant_health) {
    if (!e.pending_demotion) continue;
    // Moving the text out leaves the optional engaged, so it must also be reset.
    std::string reason = std::move(*e.pending_demotion);
    e.pending_demotion.reset();
    e.status = granthealth::GrantStatus::Demoted;
    e.under_band = 0;
    emit(emit::grant_change(t, eid_opt(), e.verb, granthealth::GrantStatus::Active,
                            granthealth::GrantStatus::Demoted, reason, t));
  }
}

}  // namespace quodra_fsm::session
