// The lease: the single-writer right on the robot, and its rules. Tokens are
// minted outside (the state machine has no randomness); the rules only apply
// them.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include "quodra_platform/tagged.hpp"
#include "quodra_types/ids.hpp"

namespace quodra_fsm::lease {

using quodra_types::ids::ClientId;
using quodra_types::ids::LeaseId;

struct HeldLease {
  LeaseId lease_id;
  ClientId holder;
  bool operator==(const HeldLease&) const = default;
};

// Absent: nobody holds the lease.
using LeaseState = std::optional<HeldLease>;

// The alternatives of LeaseCmd.
struct LeaseCmdCases {
  struct Acquire {
    ClientId client;
    LeaseId token;  // used only when a new lease is granted
  };
  struct Release {
    LeaseId lease_id;
  };
  struct Handoff {
    LeaseId from;
    ClientId to;
    LeaseId token;
  };
  struct RevokeAll {};
  using Variant = std::variant<Acquire, Release, Handoff, RevokeAll>;
};

class LeaseCmd : public quodra_platform::tagged::Tagged<LeaseCmdCases> {
 public:
  using Tagged::Tagged;
};

// The alternatives of LeaseOutcome.
struct LeaseOutcomeCases {
  // A new lease, or the holder's existing one when it re-acquires.
  struct Granted {
    LeaseId lease_id;
    ClientId holder;
    bool operator==(const Granted&) const = default;
  };
  struct HandedOff {
    LeaseId previous;
    LeaseId lease_id;
    ClientId holder;
    bool operator==(const HandedOff&) const = default;
  };
  struct Released {
    LeaseId lease_id;
    bool operator==(const Released&) const = default;
  };
  struct RevokedAll {
    std::optional<LeaseId> lease_id;  // absent when no lease was held
    bool operator==(const RevokedAll&) const = default;
  };
  struct Denied {
    std::string reason;
    bool operator==(const Denied&) const = default;
  };
  using Variant = std::variant<Granted, HandedOff, Released, RevokedAll, Denied>;
};

class LeaseOutcome : public quodra_platform::tagged::Tagged<LeaseOutcomeCases> {
 public:
  using Tagged::Tagged;

  bool operator==(const LeaseOutcome&) const = default;
};

struct LeaseStep {
  LeaseState state;
  LeaseOutcome outcome;
};

// Applies one command; a refusal is the Denied outcome, never a failure.
LeaseStep step(const LeaseState& state, const LeaseCmd& cmd);

}  // namespace quodra_fsm::lease
