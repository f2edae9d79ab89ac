// Identifiers of the domain model: immutable texts shared by reference
// count. Any text is a valid identifier, the empty one included; identifiers
// compare by text and display as the text unchanged.
#pragma once

#include <atomic>
#include <compare>
#include <cstddef>
#include <functional>
#include <iosfwd>
#include <string>
#include <string_view>
#include <utility>

#include <absl/strings/string_view.h>

namespace quodra_types::ids {

// An immutable text shared by reference count: one allocation holds the
// count, the length and the bytes (NUL-terminated). Copies share the
// allocation; the count changes atomically, so copies may be made and
// dropped on any thread. The empty text holds no allocation.
class SharedText {
 public:
  SharedText() noexcept = default;
  explicit SharedText(std::string_view s);
  explicit SharedText(const char* s) : SharedText(std::string_view(s)) {}
  static SharedText make(std::string_view s) { return SharedText(s); }

  SharedText(const SharedText& o) noexcept : rep_(o.rep_) { retain(); }
  SharedText(SharedText&& o) noexcept : rep_(std::exchange(o.rep_, nullptr)) {}
  SharedText& operator=(const SharedText& o) noexcept {
    if (rep_ != o.rep_) {
      SharedText tmp(o);
      std::swap(rep_, tmp.rep_);
    }
    return *this;
  }
  SharedText& operator=(SharedText&& o) noexcept {
    if (this != &o) {
      SharedText tmp(std::move(o));
      std::swap(rep_, tmp.rep_);
    }
    return *this;
  }
  ~SharedText() { release(); }

  std::string_view view() const noexcept {
    return rep_ ? std::string_view(bytes(), rep_->size) : std::string_view();
  }
  absl::string_view absl_view() const noexcept {
    auto v = view();
    return absl::string_view(v.data(), v.size());
  }
  const char* c_str() const noexcept { return rep_ ? bytes() : ""; }
  std::size_t size() const noexcept { return rep_ ? rep_->size : 0; }
  bool empty() const noexcept { return size() == 0; }
  std::string str() const { return std::string(view()); }
  // Display form: the text unchanged.
  std::string display() const { return str(); }

  // Whether both hold the very same allocation (both empty counts as true).
  bool shares_with(const SharedText& o) const noexcept { return rep_ == o.rep_; }
  // Number of holders of this allocation (0 for the empty text).
  std::size_t use_count() const noexcept {
    return rep_ ? rep_->count.load(std::memory_order_relaxed) : 0;
  }

  friend bool operator==(const SharedText& a, const SharedText& b) noexcept {
    return a.rep_ == b.rep_ || a.view() == b.view();
  }
  friend bool operator==(const SharedText& a, std::string_view b) noexcept {
    return a.view() == b;
  }
  friend std::strong_ordering operator<=>(const SharedText& a, const SharedText& b) noexcept {
    return a.view() <=> b.view();
  }
  template <class H>
  friend H AbslHashValue(H h, const SharedText& t) {
    return H::combine(std::move(h), t.absl_view());
  }

 private:
  struct Rep {
    std::atomic<std::size_t> count;
    std::size_t size;
  };
  const char* bytes() const noexcept { return reinterpret_cast<const char*>(rep_ + 1); }
  void retain() noexcept {
    if (rep_) rep_->count.fetch_add(1, std::memory_order_relaxed);
  }
  void release() noexcept;

  Rep* rep_ = nullptr;
};

std::ostream& operator<<(std::ostream& os, const SharedText& t);

// One identifier type per tag: distinct types that cannot be mixed up, all
// with the behaviour of SharedText.
template <class Tag>
class Id {
 public:
  Id() noexcept = default;
  explicit Id(std::string_view s) : text_(s) {}
  explicit Id(const char* s) : text_(s) {}
  explicit Id(SharedText t) noexcept : text_(std::move(t)) {}
  static Id make(std::string_view s) { return Id(s); }

  const SharedText& text() const noexcept { return text_; }
  std::string_view view() const noexcept { return text_.view(); }
  absl::string_view absl_view() const noexcept { return text_.absl_view(); }
  const char* c_str() const noexcept { return text_.c_str(); }
  std::size_t size() const noexcept { return text_.size(); }
  bool empty() const noexcept { return text_.empty(); }
  std::string str() const { return text_.str(); }
  std::string display() const { return text_.str(); }

  friend bool operator==(const Id& a, const Id& b) noexcept { return a.text_ == b.text_; }
  friend bool operator==(const Id& a, std::string_view b) noexcept { return a.text_ == b; }
  friend std::strong_ordering operator<=>(const Id& a, const Id& b) noexcept {
    return a.text_ <=> b.text_;
  }
  template <class H>
  friend H AbslHashValue(H h, const Id& id) {
    return H::combine(std::move(h), id.text_);
  }
  friend std::ostream& operator<<(std::ostream& os, const Id& id) { return os << id.text_; }

 private:
  SharedText text_;
};

struct EpisodeIdTag;
struct ClaimIdTag;
struct SessionIdTag;
struct RobotIdTag;
struct CellIdTag;
struct LeaseIdTag;
struct SourceIdTag;
struct FrameIdTag;
struct ClientIdTag;

using EpisodeId = Id<EpisodeIdTag>;  // one episode of the session
using ClaimId = Id<ClaimIdTag>;      // one claim on an episode
using SessionId = Id<SessionIdTag>;  // the session
using RobotId = Id<RobotIdTag>;      // the robot (robot description's robot_id)
using CellId = Id<CellIdTag>;        // the robot's cell (cell_id)
using LeaseId = Id<LeaseIdTag>;      // one lease token
using SourceId = Id<SourceIdTag>;    // one stream of action chunks
using FrameId = Id<FrameIdTag>;      // a declared coordinate frame
using ClientId = Id<ClientIdTag>;    // the client holding a lease

}  // namespace quodra_types::ids

template <>
struct std::hash<quodra_types::ids::SharedText> {
  std::size_t operator()(const quodra_types::ids::SharedText& t) const noexcept {
    return std::hash<std::string_view>{}(t.view());
  }
};

template <class Tag>
struct std::hash<quodra_types::ids::Id<Tag>> {
  std::size_t operator()(const quodra_types::ids::Id<Tag>& id) const noexcept {
    return std::hash<std::string_view>{}(id.view());
  }
};
