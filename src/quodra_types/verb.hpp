// A request for the runtime's verb-dispatch thread.
#pragma once

#include <cstdint>
#include <memory>
#include <type_traits>
#include <utility>
#include <variant>

#include "quodra_types/action.hpp"
#include "quodra_types/grants.hpp"

namespace quodra_types::verb {

class VerbRequest {
 public:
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

  template <class V>
    requires std::is_constructible_v<Variant, V&&>
  VerbRequest(V&& v) : v_(std::forward<V>(v)) {}  // NOLINT: implicit from each member

  const Variant& variant() const noexcept { return v_; }
  template <class V>
  const V* get_if() const noexcept {
    return std::get_if<V>(&v_);
  }
  // The verb this request invokes.
  grants::Verb verb() const noexcept;

  bool operator==(const VerbRequest&) const = default;

 private:
  Variant v_;
};

}  // namespace quodra_types::verb
