// Python values into the runtime's configuration and data types.
#pragma once

#include <string_view>

#include "quodra/v0/descriptors.pb.h"

namespace quodra_sdk_shim::convert {

// Reads the proto3 JSON of a quodra.v0.RobotDescription (unknown fields
// dropped). Raises ValueError with the recording error's text.
quodra::v0::RobotDescription parse_robot_json(std::string_view json);

}  // namespace quodra_sdk_shim::convert
