/*
 * Builds the session events that answer effects and keeps no state of its own. A minted token goes
 * back through lease_result, while a session's reset spec is first reduced by post_reset_defaults
 * and then carried into the successor's opening.
 */
#include "quodra_runtime/followup.hpp"

#include "quodra_platform/uuid.hpp"

namespace quodra_runtime::followup {

using E = SessionEvent;

LeaseId mint_lease_token() { return LeaseId(quodra_platform::uuid::Uuid::new_v4().hyphenated()); }

SessionEvent lease_result(LeaseId token, std::int64_t now) { return E::LeaseResult{std::move(token), now}; }

PostResetDefaults post_reset_defaults(const std::optional<session::ResetSpec>& spec) {
  PostResetDefaults out;
  if (!spec) return out;
  // A spec sets just one of the two fields; without a spec both stay unset, and the opening
  // carries no post-reset phase.
  if (const auto* w = spec->get_if<session::ResetSpec::Window>()) {
    out.window = quodra_fsm::episode::ResetWindowSpec{w->prompt, w->timeout_ns, w->kind};
  } else {
    out.hook = true;
  }
  return out;
}

SessionEvent successor_opening(const Effect::OpenSuccessor& effect, const PostResetDefaults& post_reset,
                               std::int64_t now) {
  E::OpenEpisode open;
  open.post_reset_window = post_reset.window;
  open.post_reset_hook = post_reset.hook;
  open.episode_id = effect.successor;
  open.parent_episode_id = effect.predecessor;
  open.t = now;
  open.verification_mode = effect.verification_mode;
  open.born_claimed = true;
  return open;
}

}  // namespace quodra_runtime::followup
