// The Session methods for chat and plane services.
#include "session_data.hpp"

namespace quodra_sdk_shim::session {

std::span<const PyMethodDef> plane_methods() { return {}; }

}  // namespace quodra_sdk_shim::session
