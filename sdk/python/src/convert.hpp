// Python values into the runtime's configuration and data types, runtime
// errors into Python exceptions. Everything here runs on the calling Python
// thread with the interpreter lock held, and nothing blocks.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <absl/container/inlined_vector.h>

#include "py.hpp"
#include "quodra/v0/descriptors.pb.h"
#include "quodra_fsm/config.hpp"
#include "quodra_fsm/episode.hpp"
#include "quodra_runtime/error.hpp"
#include "quodra_runtime/session.hpp"
#include "quodra_types/space.hpp"

namespace quodra_sdk_shim::convert {

// What parse_robot_json does with the keys the schema does not define.
enum class UnknownKeys {
  Dropped,
  // Dropped, each with a warning on the "quodra_sdk" logger naming its path
  // (and the key it most likely meant): a misspelt optional key would
  // otherwise leave its field, a limit perhaps, silently unset.
  Warned,
};

// Reads the proto3 JSON of a quodra.v0.RobotDescription (unknown fields
// dropped, since stored descriptions and planes may carry a newer schema's).
// Raises ValueError with the recording error's text.
quodra::v0::RobotDescription parse_robot_json(std::string_view json, UnknownKeys unknown = UnknownKeys::Dropped);

// "immediate" (blend window handoff_ns), "chunk_boundary" (maximum wait
// handoff_ns) or "hold_first", exactly; else ValueError.
quodra_fsm::config::HandoffPolicy parse_handoff(std::string_view kind, std::int64_t handoff_ns);
// "advisory" or "enforced" in any letter case; else ValueError.
quodra_fsm::config::LeaseEnforcement parse_enforcement(std::string_view text);
// "blocking" or "optimistic", exactly; else ValueError.
quodra_fsm::episode::VerificationMode parse_verification_mode(std::string_view text);
// "success", "failure" or "abort" in any letter case; else ValueError.
quodra_fsm::episode::Outcome parse_outcome(std::string_view text);

// One reset phase from its kind ("none", "hook", "teleop", "agent"), the
// hook object (borrowed, may be null or None), the prompt and the time-out.
// `phase` ("pre_reset" or "post_reset") only shapes the messages. A hook
// given with another kind is ignored.
std::optional<quodra_runtime::session::ResetSpec> parse_reset_spec(std::string_view phase, std::string_view kind,
                                                                   PyObject* hook,
                                                                   std::optional<std::string_view> prompt,
                                                                   std::int64_t timeout_ns);

// The description's action space, when it has one that converts (a failing
// one is reported by the session build).
std::shared_ptr<const quodra_types::space::ActionSpace> declared_space(const quodra::v0::RobotDescription& pb);

// The row layout of a composite action space.
struct PartsLayout {
  std::vector<std::pair<std::string, std::size_t>> parts;  // declaration order
  std::size_t total = 0;

  // A layout for a composite space whose every part has a row count.
  static std::shared_ptr<const PartsLayout> of(const quodra_types::space::ActionSpace& space);

  // A dict from part name to a fresh float64 array: the named part's whole
  // row, or (no part) the row cut into the declared parts (ValueError when
  // its width is not `total`), or (no part, empty row) every part empty.
  py::Ref by_part(std::span<const double> row, std::optional<std::string_view> part) const;
};

// What a call that takes one flat row says it takes, made once (the
// refusals that use it are off the per-tick path).
struct RowForm {
  // "<who> takes one flat row of N float values[ in the declared part order
  // (name: rows, ...)]"; N is left out when the space cannot be flattened.
  std::string text;
  bool composite = false;

  static RowForm of(std::string_view who, const quodra_types::space::ActionSpace* space);
};

// A float64 vector read from Python: a one-dimensional native float64
// buffer in place (while this value lives), anything else copied.
class F64s {
 public:
  F64s() noexcept = default;
  F64s(const F64s&) = delete;
  F64s& operator=(const F64s&) = delete;
  ~F64s() { reset(); }

  std::span<const double> as_slice() const noexcept { return view_; }
  bool borrowed() const noexcept { return borrowed_; }

 private:
  friend void extract_f64s(PyObject* o, F64s& out, const RowForm* form);
  void reset() noexcept;

  Py_buffer buffer_;  // valid only while borrowed_ (left unset: it sits on the tick's path)
  bool borrowed_ = false;
  absl::InlinedVector<double, 16> owned_;
  std::span<const double> view_;
};

// Fills `out` from `o`: a NumPy float64 vector (or any one-dimensional
// native float64 buffer) in place when it is contiguous and aligned,
// otherwise a copy; a str raises TypeError "Can't extract `str` to `Vec`";
// any other object is copied through the sequence protocol. Given `form`,
// a mapping, an array of two or more dimensions and a nested sequence raise
// TypeError with the form's text and what was given instead.
void extract_f64s(PyObject* o, F64s& out, const RowForm* form = nullptr);

// A fresh one-dimensional float64 NumPy array holding `values` (NumPy is
// imported on the first call).
py::Ref f64_array(std::span<const double> values);

// A list of Python floats.
py::Ref float_list(std::span<const double> values);

// Raises the Python exception for a runtime error: ValueError for bad
// input, RuntimeError otherwise, with the display text.
[[noreturn]] void raise_runtime_err(const quodra_runtime::RuntimeError& e);

// "success", "failure", "abort", "aborted_retake".
std::string_view outcome_text(quodra_fsm::episode::Outcome o) noexcept;

}  // namespace quodra_sdk_shim::convert
