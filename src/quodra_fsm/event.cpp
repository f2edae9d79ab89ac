/*
 * Gives events and refusals their readable form: a tag is looked up in a name table, a refusal
 * reason becomes one detail text, and an event's time is read from whichever alternative it holds.
 * The table is indexed by the variant's index, so its order must follow
 * SessionEventCases::Variant. Nothing here changes an event.
 */
#include "quodra_fsm/event.hpp"

#include <array>

#include <absl/strings/str_cat.h>

namespace quodra_fsm::event {

namespace {

// Too many names fail to compile, but a missing one leaves an empty name at the end, and swapped
// names go unnoticed.
constexpr std::array<std::string_view, SessionEvent::COUNT> TAG_NAMES = {
    "OpenEpisode",          "ResetResult",
    "ResetVerification",    "Start",
    "FirstGatedAction",     "ClaimRequest",
    "ClaimGranted",         "ClaimRelease",
    "Engage",               "ChunkBoundaryReached",
    "Release",              "Retake",
    "ClutchEngage",         "VerbOutcome",
    "LeaseResult",          "EStop",
    "Terminate",            "JudgmentEvent",
    "Mark",                 "ProxySignals",
    "GrantChange",          "ControlPlaneLost",
    "ControlPlaneReconnected", "DeadlineExpired",
    "CallerStalled",        "CallerResumed",
    "DualWriteDetected",    "InterventionRejected",
    "PostResetResult",      "ResetWindowEngage",
    "ResetWindowComplete",  "AgentUpdateDenied",
    "PlaneSessionChanged",
};

}  // namespace

std::string RejectionReason::detail() const {
  if (auto* d = std::get_if<DimMismatch>(&v_)) {
    return absl::StrCat("action carried ", d->carried, " dims; declared action space wants ", d->wanted);
  }
  if (auto* r = std::get_if<Refused>(&v_)) return absl::StrCat("chunk refused: ", r->text);
  if (auto* f = std::get_if<IntakeFull>(&v_)) {
    return absl::StrCat("dropped ", f->dropped, " of ", f->total, " steps: the intake was full (", f->capacity,
                        " steps)");
  }
  // The three branches above leave only SkippedNoop; a further alternative without its own branch
  // would make std::get throw.
  const auto& s = std::get<SkippedNoop>(v_);
  return absl::StrCat("skipped ", s.skipped, " of ", s.total,
                      " steps carrying nothing to dispatch (NOOP marker with no gripper command); the rest "
                      "executed");
}

std::optional<std::int64_t> SessionEvent::time() const noexcept {
  return std::visit(
      [](const auto& e) -> std::optional<std::int64_t> {
        // Decided at compile time for each alternative, so an event whose time had another member
        // name would report none.
        if constexpr (requires { e.t; }) {
          return e.t;
        } else {
          return std::nullopt;
        }
      },
      v_);
}

std::string_view SessionEvent::name() const noexcept { return tag_name(tag()); }

std::string_view tag_name(std::uint8_t tag) noexcept { return tag < TAG_NAMES.size() ? TAG_NAMES[tag] : "?"; }

}  // namespace quodra_fsm::event
