// The Session methods for local controls, frames and reports.
#include "session_data.hpp"

namespace quodra_sdk_shim::session {

std::span<const PyMethodDef> local_methods() { return {}; }

}  // namespace quodra_sdk_shim::session
