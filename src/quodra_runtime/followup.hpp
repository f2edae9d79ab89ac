// The events the reducer sends itself in answer to two effects: a minted
// lease token (MintLease) and the opening of a retake's successor
// (OpenSuccessor). Shared with the state machine's reference driver so the
// driver exercises the same code.
#pragma once

#include <cstdint>
#include <optional>

#include "quodra_fsm/effect.hpp"
#include "quodra_fsm/episode.hpp"
#include "quodra_fsm/event.hpp"
#include "quodra_runtime/session.hpp"
#include "quodra_types/ids.hpp"

namespace quodra_runtime::followup {

using quodra_fsm::effect::Effect;
using quodra_fsm::event::SessionEvent;
using quodra_types::ids::LeaseId;

// A fresh lease token: a random UUID version 4 in its hyphenated lowercase
// form (36 characters). Episode ids use the form without hyphens; tokens do
// not. Throws std::system_error only when the system has no randomness.
LeaseId mint_lease_token();

// The answer to a MintLease: LeaseResult {token, now}.
SessionEvent lease_result(LeaseId token, std::int64_t now);

// The session's default post-reset phase as an opening carries it.
struct PostResetDefaults {
  std::optional<quodra_fsm::episode::ResetWindowSpec> window;  // a remote window
  bool hook = false;                                          // a local hook
};
PostResetDefaults post_reset_defaults(const std::optional<session::ResetSpec>& spec);

// The successor's opening: born claimed, linked to its predecessor, the
// effect's verification mode, no pre-reset window and no agent invite, the
// session's default post-reset phase, timed `now`.
SessionEvent successor_opening(const Effect::OpenSuccessor& effect, const PostResetDefaults& post_reset,
                               std::int64_t now);

}  // namespace quodra_runtime::followup
