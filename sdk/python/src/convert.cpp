#include "convert.hpp"

#include "py.hpp"
#include "quodra_sidecar/json.hpp"

namespace quodra_sdk_shim::convert {

quodra::v0::RobotDescription parse_robot_json(std::string_view json) {
  auto msg = quodra_sidecar::json::message_from_json<quodra::v0::RobotDescription>(
      "quodra.v0.RobotDescription", json);
  if (!msg) py::raise(PyExc_ValueError, msg.error().display());
  return std::move(*msg);
}

}  // namespace quodra_sdk_shim::convert
