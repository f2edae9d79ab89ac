/*
 * Builds actions and timed steps, and wires a complete gate that a test can drive by hand on a
 * fake clock. Steps enter through push into the intake, tick asks the gate for a decision, and
 * next_record drains what the gate wrote to its record ring. The gate and the intake producer are
 * tied by one shared state, which the rig keeps reachable for tests.
 */
#pragma once

// Small builders shared by the gate suites.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include "quodra_gate/gate.hpp"
#include "quodra_ingest/clock.hpp"

namespace gate_fixture {

using quodra_gate::gate::OwnedAction;
using quodra_gate::jitter::Epoch;
using quodra_gate::jitter::TimedAction;
using quodra_types::action::Row;

// An action whose first value names it in the tests.
inline OwnedAction action(Row values, std::optional<double> gripper = std::nullopt,
                          std::optional<std::string_view> part = std::nullopt,
                          std::optional<Row> feedforward = std::nullopt) {
  OwnedAction a;
  a.values = std::move(values);
  a.gripper = gripper;
  // Without a part the field stays empty, which the blend tests treat as the whole robot.
  if (part) a.part = quodra_types::ids::SharedText(*part);
  a.velocity_feedforward = std::move(feedforward);
  return a;
}

// A chunk-lane step (lane 1) unless told otherwise.
inline TimedAction timed(std::uint64_t seq, std::int64_t time, OwnedAction a, std::uint8_t lane = 1,
                         std::optional<Epoch> epoch = std::nullopt) {
  return TimedAction{std::move(a), epoch, seq, time, lane};
}

// The first value of an action, the tests' name for it.
inline double id_of(const OwnedAction& a) { return a.values.empty() ? -1.0 : a.values.front(); }

// The actor is held through a shared pointer to const, so it cannot be altered through the tag.
inline quodra_types::provenance::ProvenanceTag claim_tag(std::string_view actor_id = "op-7") {
  using namespace quodra_types::provenance;
  auto actor = std::make_shared<const ActorRef>(ActorRef{std::string(actor_id), "Operator", ActorKind::Teleoperator});
  return ProvenanceTag{Provenance::teleop(), std::move(actor), true};
}

// A gate over a FakeClock with its shared state, intake producer and the
// consumer end of its record ring.
struct GateRig {
  using Gate = quodra_gate::gate::Gate<quodra_ingest::clock::FakeClock>;

  quodra_ingest::clock::FakeClock clock;
  std::shared_ptr<quodra_gate::gate::GateShared> shared;
  quodra_gate::gate::IntakeProducer intake;
  quodra_gate::record::RecordConsumer records;
  // Optional because the gate needs the shared state and the ring's producer end, which exist only
  // once the constructor body has run; emplace then builds it in place.
  std::optional<Gate> gate;

  explicit GateRig(std::int64_t delay_ns = 0,
                   quodra_types::space::ReplanPolicy replan = quodra_types::space::ReplanPolicy::Immediate,
                   std::size_t record_capacity = quodra_gate::record::RECORD_RING_CAPACITY,
                   std::int64_t start_ns = 1'000'000'000)
      : clock(start_ns, 1'700'000'000'000'000'000) {
    // Starts with the Passthrough plan. Both factories return pairs, so the members are filled by
    // moves here and not in the initializer list.
    auto [s, p] = quodra_gate::gate::GateShared::make(quodra_gate::plan::GatePlan::Passthrough{}, 1024,
                                                      delay_ns, replan);
    shared = std::move(s);
    intake = std::move(p);
    auto [tx, rx] = quodra_gate::record::make_record_ring(record_capacity);
    records = std::move(rx);
    gate.emplace(clock, shared, std::move(tx));
  }

  // A full intake throws, so a test cannot go on with a step silently lost.
  void push(TimedAction t) {
    if (!intake.try_push(std::move(t))) throw std::runtime_error("intake full");
  }

  quodra_gate::gate::GateDecision tick(std::span<const double> values = {},
                                       std::optional<double> gripper = std::nullopt,
                                       std::optional<std::span<const double>> obs = std::nullopt) {
    return gate->gate(values, gripper, obs);
  }

  // Empty when no record is waiting.
  std::optional<quodra_gate::record::GateRecord> next_record() { return records.try_pop(); }
};

}  // namespace gate_fixture
