// A request for the runtime's verb-dispatch thread.
#pragma once

#include <cstdint>
#include <memory>
#include <type_traits>
#include <utility>
#include <variant>

#include "quodra_platform/tagged.hpp"
#include "quodra_types/action.hpp"
#include "quodra_types/grants.hpp"

namespace quodra_types::verb {

// The alternatives of VerbRequest.
struct VerbRequestCases {
  struct Hold {
    bool operator==(const Hold&) const = default;
  };
  struct Resume {
    bool operator==(const Resume&) const = default;
  };
  struct Home {
    bool operator==(const Home&) const = default;
  };
  struct Estop {
    bool operator==(const Estop&) const = default;
  };
  struct Send {
    // Shared: the chunk reaches the verb thread without its steps being copied.
    std::shared_ptr<const action::ActionChunk> chunk;
    bool operator==(const Send&) const = default;  // same chunk object
  };
  using Variant = std::variant<Hold, Resume, Home, Estop, Send>;
};

class VerbRequest : public quodra_platform::tagged::Tagged<VerbRequestCases> {
 public:
  using Tagged::Tagged;

  // The verb this request invokes.
  grants::Verb verb() const noexcept;

  bool operator==(const VerbRequest&) const = default;
};

}  // namespace quodra_types::verb
