// The classes Episode (one open episode and its per-tick gate) and GateInfo
// (what the last tick decided).
#pragma once

#include <memory>
#include <mutex>
#include <optional>

#include "convert.hpp"
#include "py.hpp"
#include "quodra_gate/gate.hpp"
#include "quodra_runtime/session.hpp"
#include "quodra_types/action.hpp"
#include "quodra_types/provenance.hpp"

namespace quodra_sdk_shim::episode {

// What one gate call decided, kept in C++ form; Python objects are made
// only when the caller reads it.
struct GateInfoData {
  enum class Kind : std::uint8_t { Pass, Substitute, Blend, Noop, Hold };
  Kind kind = Kind::Hold;
  std::optional<quodra_types::provenance::Provenance> provenance;
  std::optional<double> progress;
  std::optional<double> gripper;
  std::optional<quodra_types::action::Row> velocity_feedforward;
  std::optional<quodra_types::ids::SharedText> part;
};

// A new GateInfo object holding `info`.
py::Ref make_gate_info(GateInfoData info);

// A new Episode object.
py::Ref make_episode(quodra_runtime::session::Session session, quodra_runtime::session::Episode episode,
                     std::shared_ptr<const convert::PartsLayout> layout,
                     std::shared_ptr<const convert::RowForm> gate_form);

void register_episode(PyObject* module);
void register_gate_info(PyObject* module);

}  // namespace quodra_sdk_shim::episode
