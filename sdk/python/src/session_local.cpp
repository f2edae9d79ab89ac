// The Session methods for local controls, frames and reports.
#include <array>
#include <cstdint>
#include <cstring>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "args.hpp"
#include "quodra_runtime/jog.hpp"
#include "quodra_runtime/media_uplink.hpp"
#include "quodra_types/text.hpp"
#include "session_data.hpp"

namespace quodra_sdk_shim::session {

namespace core = quodra_runtime::session;
namespace jog = quodra_runtime::jog;
namespace media_uplink = quodra_runtime::media_uplink;

namespace {

// An owned copy of a float vector argument (an array read in place is let go
// of as soon as it is copied).
std::vector<double> owned_f64s(PyObject* o) {
  convert::F64s values;
  convert::extract_f64s(o, values);
  const auto v = values.as_slice();
  return std::vector<double>(v.begin(), v.end());
}

// (False, code, detail)
py::Ref refusal_triple(const jog::JogRefusal& refusal) {
  py::Ref c = py::str(refusal.code());
  py::Ref d = py::str(refusal.display());
  return py::check(PyTuple_Pack(3, Py_False, c.get(), d.get()));
}

// (accepted, code, detail)
py::Ref jog_triple(const jog::JogResult& r) {
  if (r) return py::check(Py_BuildValue("(Oss)", Py_True, "accepted", "accepted"));
  return refusal_triple(r.error());
}

// A queued step: (True, "accepted", "accepted"), or (True, "clamped", what
// stopped it) when it stops at a declared position limit.
py::Ref jog_triple(const jog::JogStepResult& r) {
  if (!r) return refusal_triple(r.error());
  if (!r->clamped) return py::check(Py_BuildValue("(Oss)", Py_True, "accepted", "accepted"));
  py::Ref d = py::str(*r->clamped);
  py::Ref c = py::str("clamped");
  return py::check(PyTuple_Pack(3, Py_True, c.get(), d.get()));
}

// --- report_proprio ---------------------------------------------------------------

PyObject* session_report_proprio(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return py::guard([&]() -> py::Ref {
    static constexpr std::array<const char*, 6> NAMES = {"joint_vel", "ee_pose", "ee_pose_frame",
                                                         "gripper",   "part",    "joint_pos"};
    constexpr const char* F = "report_proprio";
    const auto a = args::parse(F, NAMES, 0, args, nargs, kwnames);
    const std::string_view frame = a[2] ? args::text(a[2], F, "ee_pose_frame") : std::string_view("ee");
    const std::optional<double> gripper = args::opt_f64(a[3], F, "gripper");
    const std::string_view part = a[4] ? args::text(a[4], F, "part") : std::string_view();

    core::ProprioReport report;
    if (a.given(0)) report.joint_velocities = owned_f64s(a[0]);
    if (a.given(5)) report.joint_positions = owned_f64s(a[5]);
    if (a.given(1)) {
      const std::vector<double> pose = owned_f64s(a[1]);
      if (pose.size() != 7) {
        py::raise(PyExc_ValueError, "ee_pose must have exactly 7 values (xyz position + wxyz orientation); got " +
                                        std::to_string(pose.size()));
      }
      if (frame.empty()) {
        py::raise(PyExc_ValueError, "frame_id must be non-empty (untagged geometry is rejected, never defaulted)");
      }
      // Taken as given: a pose is the caller's measurement, never normalised.
      report.ee_pose = core::Pose{pose[0], pose[1], pose[2], pose[4], pose[5], pose[6], pose[3], std::string(frame)};
    }
    report.gripper = gripper;
    report.part = std::string(part);

    SessionData& d = py::payload<SessionData>(self);
    if (auto r = d.core->report_proprio(std::move(report)); !r) convert::raise_runtime_err(r.error());
    return py::none();
  });
}

// --- jog, heartbeat, release, handoff ---------------------------------------------

PyObject* session_jog(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return py::guard([&]() -> py::Ref {
    static constexpr std::array<const char*, 5> NAMES = {"kind", "index", "direction", "step", "part"};
    constexpr const char* F = "jog";
    const auto a = args::parse(F, NAMES, 4, args, nargs, kwnames);
    const std::string_view kind_text = args::text(a[0], F, "kind");
    const std::uint64_t index = args::u64(a[1], F, "index", args::Negative::MustBeNonNegative);
    const std::int8_t direction = args::i8(a[2], F, "direction");
    const double step = args::f64(a[3], F, "step");
    const std::optional<std::string_view> part = args::opt_text(a[4], F, "part");

    jog::JogKind kind;
    if (kind_text == "joint") {
      kind = jog::JogKind::Joint;
    } else if (kind_text == "linear") {
      kind = jog::JogKind::Linear;
    } else if (kind_text == "angular") {
      kind = jog::JogKind::Angular;
    } else {
      // Refused here, before the core sees anything: the text stands alone.
      return py::check(Py_BuildValue("(Oss)", Py_False, "invalid_request", "kind must be joint, linear, or angular"));
    }
    jog::JogRequest request{kind, index, part ? std::optional<std::string>(std::string(*part)) : std::nullopt,
                            step, direction};

    SessionData& d = py::payload<SessionData>(self);
    // The engage may wait on the session and run the hold and send
    // callables on the verb thread.
    return jog_triple(wait::call_with(*d.core, "the jog", [request](const core::Session& h) { return h.jog(request); }));
  });
}

PyObject* session_jog_heartbeat(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return py::guard([&]() -> py::Ref {
    static constexpr std::array<const char*, 0> NAMES = {};
    (void)args::parse("jog_heartbeat", NAMES, 0, args, nargs, kwnames);
    return jog_triple(py::payload<SessionData>(self).core->jog_heartbeat());
  });
}

PyObject* session_jog_release(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return py::guard([&]() -> py::Ref {
    static constexpr std::array<const char*, 0> NAMES = {};
    (void)args::parse("jog_release", NAMES, 0, args, nargs, kwnames);
    (void)wait::call_with(*py::payload<SessionData>(self).core, "the jog release", [](const core::Session& h) {
      h.release_jog();
      return true;
    });
    return py::none();
  });
}

PyObject* session_handoff_remote_to_local(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                          PyObject* kwnames) {
  return py::guard([&]() -> py::Ref {
    static constexpr std::array<const char*, 0> NAMES = {};
    (void)args::parse("handoff_remote_to_local", NAMES, 0, args, nargs, kwnames);
    return jog_triple(wait::call_with(*py::payload<SessionData>(self).core, "the handoff",
                                      [](const core::Session& h) { return h.handoff_remote_to_local(); }));
  });
}

// --- priority requests ------------------------------------------------------------

PyObject* session_request_hold(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return py::guard([&]() -> py::Ref {
    static constexpr std::array<const char*, 1> NAMES = {"reason"};
    constexpr const char* F = "request_hold";
    const auto a = args::parse(F, NAMES, 1, args, nargs, kwnames);
    const std::string_view reason = args::text(a[0], F, "reason");
    if (auto r = py::payload<SessionData>(self).core->request_hold(reason); !r) convert::raise_runtime_err(r.error());
    return py::str("requested");
  });
}

PyObject* session_request_estop(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return py::guard([&]() -> py::Ref {
    static constexpr std::array<const char*, 0> NAMES = {};
    (void)args::parse("request_estop", NAMES, 0, args, nargs, kwnames);
    SessionData& d = py::payload<SessionData>(self);
    // Raised with the interpreter lock held: no `send` looks between.
    if (auto r = d.core->request_estop(); !r) convert::raise_runtime_err(r.error());
    {
      py::Unlocked unlocked;
      d.core->wait_estop_taken();
    }
    return py::str("requested");
  });
}

// --- frames -----------------------------------------------------------------------

// numpy.ndarray, once NumPy has been imported by someone (an array cannot
// exist before that). Kept for the interpreter's lifetime.
PyTypeObject* ndarray_type() {
  static PyTypeObject* cached = nullptr;
  if (cached != nullptr) return cached;
  py::Ref name = py::str("numpy");
  py::Ref numpy = py::Ref::steal(PyImport_GetModule(name.get()));
  if (!numpy) {
    if (PyErr_Occurred() != nullptr) throw py::ErrorAlreadySet{};
    return nullptr;
  }
  py::Ref type = py::Ref::steal(PyObject_GetAttrString(numpy.get(), "ndarray"));
  if (!type || !PyType_Check(type.get())) {
    PyErr_Clear();
    return nullptr;
  }
  cached = reinterpret_cast<PyTypeObject*>(type.release());
  return cached;
}

// The texts of one frame method's checks.
struct FrameTexts {
  const char* not_rgb8_array;
  const char* shape_prefix;
  const char* not_c_order;
  const char* not_one_slice;
};

constexpr FrameTexts FRAME_TEXTS = {
    "frame must be a numpy uint8 ndarray shaped (height, width, 3)",
    "frame must be shaped (height, width, 3); got ",
    "frame must be a C-contiguous (row-major) numpy array \xe2\x80\x94 a Fortran-ordered array passes numpy's own "
    "(layout-agnostic) contiguity check but would transpose the pixel bytes this method assumes; call "
    "numpy.ascontiguousarray(frame) first",
    "frame must be a contiguous numpy array",
};

constexpr FrameTexts DEPTH_TEXTS = {
    "depth preview must be a numpy uint8 ndarray shaped (height, width, 3)",
    "depth preview must be shaped (height, width, 3); got ",
    "depth preview must be a C-contiguous (row-major) numpy array; call numpy.ascontiguousarray(frame) first",
    "depth preview must be a contiguous numpy array",
};

// A read-only view of the caller's array for the length of the call.
class Borrowed {
 public:
  Borrowed() noexcept = default;
  Borrowed(const Borrowed&) = delete;
  Borrowed& operator=(const Borrowed&) = delete;
  ~Borrowed() {
    if (held_) PyBuffer_Release(&view_);
  }
  bool take(PyObject* o) noexcept {
    held_ = PyObject_GetBuffer(o, &view_, PyBUF_RECORDS_RO) == 0;
    if (!held_) PyErr_Clear();
    return held_;
  }
  const Py_buffer& view() const noexcept { return view_; }

 private:
  Py_buffer view_;
  bool held_ = false;
};

// The buffer holds unsigned bytes ("B", with any byte-order prefix).
bool is_u8(const Py_buffer& b) noexcept {
  if (b.itemsize != 1) return false;
  const char* f = b.format != nullptr ? b.format : "B";
  if (*f == '@' || *f == '=' || *f == '<' || *f == '>' || *f == '!' || *f == '|') ++f;
  return std::strcmp(f, "B") == 0;
}

// A frame that passed the checks: its buffer borrowed, nothing copied yet.
struct CheckedFrame {
  const std::uint8_t* data = nullptr;
  std::size_t size = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// Checks `frame` in the fixed order, borrowing its buffer into `borrow`.
CheckedFrame check_frame(PyObject* frame, const FrameTexts& texts, Borrowed& borrow) {
  PyTypeObject* ndarray = ndarray_type();
  if (ndarray == nullptr || !PyObject_TypeCheck(frame, ndarray)) py::raise(PyExc_TypeError, texts.not_rgb8_array);
  // An array NumPy cannot export as plain bytes has another element type.
  if (!borrow.take(frame)) py::raise(PyExc_TypeError, texts.not_rgb8_array);
  const Py_buffer& b = borrow.view();
  if (b.ndim != 3 || !is_u8(b)) py::raise(PyExc_TypeError, texts.not_rgb8_array);
  if (b.shape[2] != 3) {
    std::string msg = texts.shape_prefix;
    msg += "[" + std::to_string(b.shape[0]) + ", " + std::to_string(b.shape[1]) + ", " + std::to_string(b.shape[2]) +
           "]";
    py::raise(PyExc_TypeError, msg);
  }
  // The buffer protocol's C-order test, like NumPy's own flag, ignores the
  // strides of length-1 dimensions and of empty arrays.
  if (PyBuffer_IsContiguous(&b, 'C') == 0) py::raise(PyExc_TypeError, texts.not_c_order);
  if (b.buf == nullptr && b.len > 0) py::raise(PyExc_TypeError, texts.not_one_slice);

  CheckedFrame out;
  // Dimensions beyond 32 bits can never match a declaration; they reach the
  // core as a size it refuses rather than wrapping onto a valid one.
  constexpr Py_ssize_t U32 = 0xFFFFFFFF;
  out.height = static_cast<std::uint32_t>(b.shape[0] > U32 ? U32 : b.shape[0]);
  out.width = static_cast<std::uint32_t>(b.shape[1] > U32 ? U32 : b.shape[1]);
  out.data = static_cast<const std::uint8_t*>(b.buf);
  out.size = static_cast<std::size_t>(b.len);
  return out;
}

// The one copy of the pixels: the range constructor writes each byte once.
media_uplink::CameraFrame copy_pixels(const CheckedFrame& f) {
  media_uplink::CameraFrame out;
  out.width = f.width;
  out.height = f.height;
  out.pixels = f.size == 0 ? std::make_shared<const quodra_media::Bytes>()
                           : std::make_shared<const quodra_media::Bytes>(f.data, f.data + f.size);
  return out;
}

// A frame of the declared byte size but another shape (transposed, say):
// the core refuses it with a byte count alone, so the shapes are shown
// here, sizes written width x height as the core writes them.
std::optional<std::string> declared_shape_error(const CameraMap& cameras, std::string_view camera,
                                                const media_uplink::CameraFrame& frame, const char* what) {
  const auto it = cameras.find(std::string(camera));
  if (it == cameras.end()) return std::nullopt;  // the core refuses the camera
  const auto [w, h] = it->second;
  if ((frame.width == w && frame.height == h) ||
      std::uint64_t{frame.width} * frame.height != std::uint64_t{w} * h) {
    return std::nullopt;  // the right shape, or a size the core refuses by its byte count
  }
  // Appended, not concatenated: GCC 12 at -O3 reports a false -Wrestrict
  // on `"[" + std::string`.
  auto size = [](std::uint32_t width, std::uint32_t height) {
    std::string s(std::to_string(width));
    s.append("x").append(std::to_string(height)).append(" (array shape [");
    s.append(std::to_string(height)).append(", ").append(std::to_string(width)).append(", 3])");
    return s;
  };
  std::string msg("camera ");
  msg.append(quodra_types::text::quoted_debug(camera)).append(": ").append(what).append(" is ");
  msg.append(size(frame.width, frame.height)).append("; expected ").append(size(w, h));
  msg.append(" at its declared resolution");
  return msg;
}

// Why a frame was refused: the core's error, or the shape text.
using Refusal = std::variant<quodra_runtime::RuntimeError, std::string>;

[[noreturn]] void raise_refusal(const Refusal& r) {
  if (const auto* e = std::get_if<quodra_runtime::RuntimeError>(&r)) convert::raise_runtime_err(*e);
  py::raise(PyExc_RuntimeError, std::get<std::string>(r));
}

// From this size on a frame is copied with the interpreter lock let go of.
constexpr std::size_t UNLOCKED_COPY_MIN = 64 * 1024;

// publish_frame and publish_depth_preview: the checks with the interpreter
// lock held, then the copy and the core call with it let go of (the
// borrowed buffer keeps the array's memory alive meanwhile), so a large
// frame never stalls another Python thread (the control loop's).
py::Ref publish(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, bool depth) {
  static constexpr std::array<const char*, 2> NAMES = {"camera", "frame"};
  const char* const F = depth ? "publish_depth_preview" : "publish_frame";
  const auto a = args::parse(F, NAMES, 2, args, nargs, kwnames);
  const std::string camera(args::text(a[0], F, "camera"));
  Borrowed borrow;
  const CheckedFrame checked = check_frame(a[1], depth ? DEPTH_TEXTS : FRAME_TEXTS, borrow);
  SessionData& d = py::payload<SessionData>(self);
  // Handles of our own: nothing of the session object is read unlocked
  // but what never changes and the frames under their mutex.
  const core::Session core_handle = *d.core;
  const std::shared_ptr<const CameraMap> cameras = d.cameras;
  std::optional<Refusal> refused;
  {
    // A small frame costs less to copy than the lock's hand-over, which may
    // wait out another thread's turn.
    std::optional<py::Unlocked> unlocked;
    if (checked.size >= UNLOCKED_COPY_MIN) unlocked.emplace();
    media_uplink::CameraFrame frame = copy_pixels(checked);
    LatestRawFrame latest{frame.width, frame.height, frame.pixels};
    if (auto shape = declared_shape_error(*cameras, camera, frame, depth ? "depth preview" : "frame")) {
      refused = std::move(*shape);
    } else if (auto r = depth ? core_handle.publish_depth_preview(camera, std::move(frame))
                              : core_handle.publish_frame(camera, std::move(frame));
               !r) {
      refused = std::move(r.error());
    } else if (!depth) {
      std::lock_guard lk(d.frames_mutex);
      // The replaced frame changes places with the new one and is freed
      // after the lock is let go (and before the interpreter lock is
      // taken back).
      std::swap(d.frames[camera], latest);
    }
  }
  if (refused) raise_refusal(*refused);
  return py::none();
}

PyObject* session_publish_frame(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return py::guard([&]() -> py::Ref { return publish(self, args, nargs, kwnames, false); });
}

PyObject* session_publish_depth_preview(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                        PyObject* kwnames) {
  return py::guard([&]() -> py::Ref { return publish(self, args, nargs, kwnames, true); });
}

PyObject* session_ui_frame(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return py::guard([&]() -> py::Ref {
    static constexpr std::array<const char*, 1> NAMES = {"camera"};
    constexpr const char* F = "_ui_frame";
    const auto a = args::parse(F, NAMES, 1, args, nargs, kwnames);
    const std::string key(args::text(a[0], F, "camera"));
    SessionData& d = py::payload<SessionData>(self);
    std::optional<LatestRawFrame> held;
    {
      // The buffer is immutable: sharing it is the copy; the Python bytes
      // are made once the lock is let go.
      std::lock_guard lk(d.frames_mutex);
      if (auto it = d.frames.find(key); it != d.frames.end()) held = it->second;
    }
    if (!held || !held->bytes) return py::none();
    const auto& px = *held->bytes;
    py::Ref bytes = py::check(
        PyBytes_FromStringAndSize(reinterpret_cast<const char*>(px.data()), static_cast<Py_ssize_t>(px.size())));
    py::Ref w = py::unsigned_integer(held->width);
    py::Ref h = py::unsigned_integer(held->height);
    return py::check(PyTuple_Pack(3, w.get(), h.get(), bytes.get()));
  });
}

// --- the table --------------------------------------------------------------------

constexpr const char REPORT_PROPRIO_DOC[] =
    "report_proprio($self, joint_vel=None, ee_pose=None, ee_pose_frame=\"ee\", gripper=None, part=\"\", "
    "joint_pos=None)\n--\n\n"
    "Report a richer proprioceptive sample than the bare joint positions\n"
    "every gate call records.\n"
    "\n"
    "Every argument patches the core's latest known sample of the part: an\n"
    "omitted one (or None) leaves its previous value in place, and there is\n"
    "no way to clear one. The merged sample lands in every later gate tick's\n"
    "recorded observation and in the periodic observation uplink while a\n"
    "supervision plane is connected.\n"
    "\n"
    "`joint_vel` and `ee_pose` take a float64 NumPy array (zero-copy) or a\n"
    "plain list (one owned copy). `ee_pose` must hold exactly 7 values,\n"
    "position x y z followed by a w-first unit quaternion, expressed in\n"
    "`ee_pose_frame`; every reported pose names its frame.\n"
    "\n"
    "`part` names the declared part the sample describes (feature\n"
    "\"quodra.v0.parts\"); the empty part is the robot as declared and always\n"
    "legal; any other value must name a part of a Composite declaration.\n"
    "Each part is patched independently. `joint_pos` is required in practice\n"
    "for a named part, since a per-part sample cannot ride the gate's flat\n"
    "observation vector; for the empty part it competes, most recent wins,\n"
    "with the gate-tick stream.";

constexpr const char JOG_DOC[] =
    "jog($self, kind, index, direction, step, part=None)\n--\n\n"
    "One local jog step (`kind` \"joint\", \"linear\" or \"angular\").\n"
    "Returns (accepted, code, detail): (True, \"accepted\", \"accepted\"),\n"
    "(True, \"clamped\", detail) for a step stopped at a declared position\n"
    "limit, or (False, code, detail) for a refused one (\"position_limit\",\n"
    "\"speed_limit\", \"step_limit\", \"no_running_episode\", ...), never an\n"
    "exception. The engage may invoke the Python hold and send callables, so\n"
    "the call releases the GIL.";

constexpr const char JOG_HEARTBEAT_DOC[] =
    "jog_heartbeat($self)\n--\n\n"
    "Keep the jog's claim for another second (the deadman releases it 1 s\n"
    "after the last step or heartbeat). Returns (accepted, code, detail).";

constexpr const char JOG_RELEASE_DOC[] =
    "jog_release($self)\n--\n\n"
    "Release the jog's claim now; nothing to release is no error.";

constexpr const char HANDOFF_DOC[] =
    "handoff_remote_to_local($self)\n--\n\n"
    "Release an engaged remote claim through the core's state machine and\n"
    "wait for the authoritative lease hand-back before any local command is\n"
    "admitted. Returns (accepted, code, detail).";

constexpr const char REQUEST_HOLD_DOC[] =
    "request_hold($self, reason)\n--\n\n"
    "Queue the core's priority energized-hold path. Returns only\n"
    "\"requested\"; the registered owner callable runs on the core's dispatch\n"
    "thread. While it runs, every `Episode.gate` tick answers \"hold\"; once it\n"
    "returned, the gate passes the loop's actions again.";

constexpr const char REQUEST_ESTOP_DOC[] =
    "request_estop($self)\n--\n\n"
    "Queue the core's priority e-stop path. Returns only \"requested\".\n"
    "\n"
    "The live episode ends (\"abort\", unless its outcome was already given),\n"
    "and its `gate` answers \"hold\" from this call on, for good (also when no\n"
    "`estop` callable was given, which is logged as an error).";

constexpr const char PUBLISH_FRAME_DOC[] =
    "publish_frame($self, camera, frame)\n--\n\n"
    "Publish one raw video frame for a declared camera.\n"
    "\n"
    "The frame must be a NumPy uint8 array shaped (height, width, 3), packed\n"
    "row-major, 3 bytes a pixel in the camera's declared order (BGR8 for a\n"
    "CAMERA_ENCODING_BGR8 camera, RGB8 otherwise); a C-contiguous array is\n"
    "copied once into the frame the core queues and is never mutated. A\n"
    "frame of 64 KiB or more is copied with the interpreter lock released\n"
    "(the array is kept alive meanwhile; do not write to it until the call\n"
    "returns), so a large frame does not hold up other Python threads such\n"
    "as the control loop. The\n"
    "uplink's frame-rate schedule, the lazy track publication and the\n"
    "encoding all run in the core, on its own thread.\n"
    "\n"
    "Raises TypeError for a wrong element type, rank or shape, or an array\n"
    "that is not C-contiguous (NumPy's own contiguity test also accepts\n"
    "column-major order, which would silently transpose the row-major\n"
    "bytes, so the check is for C order specifically), and RuntimeError for\n"
    "an undeclared camera, a frame whose (height, width) differs from the\n"
    "camera's declaration, or a session that is shutting down.";

constexpr const char PUBLISH_DEPTH_DOC[] =
    "publish_depth_preview($self, camera, frame)\n--\n\n"
    "Publish one browser-compatible RGB8 visualization of a camera's aligned\n"
    "depth plane. The core validates it against the same declared camera\n"
    "dimensions and routes it onto the camera's \"/depth\" media track;\n"
    "metric depth never passes through this method. The pixels are copied\n"
    "with the interpreter lock released, as publish_frame does. Without a\n"
    "media plane the preview has nowhere to go and is dropped, which is\n"
    "logged once. Raises as publish_frame does.";

constexpr const char UI_FRAME_DOC[] =
    "_ui_frame($self, camera)\n--\n\n"
    "The latest accepted raw RGB8 frame for the local user interface:\n"
    "(width, height, bytes), or None before any.";

constexpr int FAST = METH_FASTCALL | METH_KEYWORDS;

const PyMethodDef LOCAL_METHODS[] = {
    {"report_proprio", py::method_ptr(session_report_proprio), FAST, REPORT_PROPRIO_DOC},
    {"jog", py::method_ptr(session_jog), FAST, JOG_DOC},
    {"jog_heartbeat", py::method_ptr(session_jog_heartbeat), FAST, JOG_HEARTBEAT_DOC},
    {"jog_release", py::method_ptr(session_jog_release), FAST, JOG_RELEASE_DOC},
    {"handoff_remote_to_local", py::method_ptr(session_handoff_remote_to_local), FAST, HANDOFF_DOC},
    {"request_hold", py::method_ptr(session_request_hold), FAST, REQUEST_HOLD_DOC},
    {"request_estop", py::method_ptr(session_request_estop), FAST, REQUEST_ESTOP_DOC},
    {"publish_frame", py::method_ptr(session_publish_frame), FAST, PUBLISH_FRAME_DOC},
    {"publish_depth_preview", py::method_ptr(session_publish_depth_preview), FAST, PUBLISH_DEPTH_DOC},
    {"_ui_frame", py::method_ptr(session_ui_frame), FAST, UI_FRAME_DOC},
};

}  // namespace

std::span<const PyMethodDef> local_methods() { return LOCAL_METHODS; }

}  // namespace quodra_sdk_shim::session
