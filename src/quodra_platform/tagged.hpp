// A value that is exactly one of a fixed set of alternatives, with the
// accessors the tree's tagged types share.
//
// `Cases` is a struct that declares the alternatives, `Variant` (a
// std::variant of them) and, where kind() is wanted, `Kind` (an enum in the
// order of the alternatives). Tagged derives from it, so a type built on
// Tagged still names its alternatives as `Type::Alternative`:
//
//   struct ShapeCases {
//     struct Circle { double r; };
//     struct Square { double side; };
//     enum class Kind : std::uint8_t { Circle, Square };
//     using Variant = std::variant<Circle, Square>;
//   };
//   class Shape : public quodra_platform::tagged::Tagged<ShapeCases> {
//    public:
//     using Tagged::Tagged;
//   };
#pragma once

#include <concepts>
#include <type_traits>
#include <utility>
#include <variant>

namespace quodra_platform::tagged {

namespace detail {
template <class V>
inline constexpr bool all_comparable = false;
template <class... A>
inline constexpr bool all_comparable<std::variant<A...>> = (std::equality_comparable<A> && ...);
}  // namespace detail

template <class Cases>
class Tagged : public Cases {
 public:
  using Variant = typename Cases::Variant;

  template <class V>
    requires std::is_constructible_v<Variant, V&&>
  Tagged(V&& v) : v_(std::forward<V>(v)) {}  // NOLINT: implicit from each alternative

  auto kind() const noexcept
    requires requires { typename Cases::Kind; }
  {
    return static_cast<typename Cases::Kind>(v_.index());
  }
  const Variant& variant() const noexcept { return v_; }
  template <class V>
  const V* get_if() const noexcept {
    return std::get_if<V>(&v_);
  }
  template <class V>
  V* get_if() noexcept {
    return std::get_if<V>(&v_);
  }
  template <class V>
  bool is() const noexcept {
    return std::holds_alternative<V>(v_);
  }

  // Only where every alternative compares; Cases itself holds no state.
  bool operator==(const Tagged& o) const
    requires detail::all_comparable<Variant>
  {
    return v_ == o.v_;
  }

 protected:
  Variant v_;
};

}  // namespace quodra_platform::tagged
