// The chat inbox: one turn at a time per session. The plane pump pushes the
// events the plane streams back; API callers wait on them. A lost connection
// or shutdown closes the open turn with an UNAVAILABLE event so that a
// waiting caller learns of it.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quodra/v0/services.pb.h"
#include "quodra_runtime/clock.hpp"

namespace quodra_runtime::chat {

inline constexpr std::size_t MAX_EVENTS = 128;
inline constexpr std::size_t MAX_EVENT_TEXT = 16384;
inline constexpr std::size_t MAX_EVENT_DETAIL = 1024;
inline constexpr std::size_t MAX_REQUEST_ID = 128;
inline constexpr std::size_t MAX_REQUEST_TEXT = 4096;
// Longest wait of one event query.
inline constexpr std::int64_t MAX_WAIT_NS = 30'000'000'000;

// A turn the plane sends nothing for this long is closed, so that chat is
// usable again.
inline constexpr std::int64_t TURN_TIMEOUT_NS = 120'000'000'000;
inline constexpr std::string_view CHAT_LOG_TARGET = "quodra_runtime::chat";

inline constexpr std::string_view TURN_TIMED_OUT =
    "chat turn timed out: the plane sent nothing for it within 120 s; a new turn may begin";
inline constexpr std::string_view TURN_OUTSTANDING = "a chat turn is already outstanding for this session";
inline constexpr std::string_view CONNECTION_LOST = "chat connection lost; local controls remain available";
inline constexpr std::string_view SHUTTING_DOWN = "the SDK is shutting down; local controls are closing";

class ChatInbox {
 public:
  // Without a clock turns never time out.
  ChatInbox() = default;
  explicit ChatInbox(clock::RuntimeClock clock, std::int64_t turn_timeout_ns = TURN_TIMEOUT_NS)
      : clock_(std::move(clock)), turn_timeout_ns_(turn_timeout_ns) {}

  // Opens a turn for `request_id`; fails with TURN_OUTSTANDING while one is
  // open, and with no text when the connection changed since `connection`
  // was read: a turn opened after its connection was already declared lost
  // would stay open for good, its caller never hearing of it.
  std::expected<void, std::optional<std::string>> begin(std::uint64_t connection, std::string request_id);
  // Counts the `unavailable` calls; read before the status a turn relies on.
  std::uint64_t connection() const;
  // Accepts an event of the open turn whose sequence follows the last one
  // accepted and whose fields are within bounds; anything else is dropped.
  // Returns whether the event was kept.
  bool push(quodra::v0::ChatEvent event);
  // Closes the open turn, if any, with an UNAVAILABLE event carrying
  // `reason` as its detail; the connection count moves on either way.
  void unavailable(std::string_view reason);
  // The events of `request_id` after `after_sequence`, in queue order,
  // waiting up to `timeout_ns` on `clock` for at least one (0 returns at
  // once). The queue keeps them. Closes a turn that timed out.
  std::vector<quodra::v0::ChatEvent> wait(const clock::RuntimeClock& clock, std::string_view request_id,
                                          std::uint64_t after_sequence, std::int64_t timeout_ns);

  // The open turn's request id, if any.
  std::optional<std::string> turn() const;

 private:
  void append_locked(quodra::v0::ChatEvent event);
  // Closes the open turn with an UNAVAILABLE event carrying `reason`.
  void close_turn_locked(std::string_view reason);
  // Closes the open turn once the plane has sent nothing for it too long;
  // whether it did.
  bool expire_locked();
  // What a closed turn leaves to be said: the events dropped meanwhile.
  struct Said {
    std::string request_id;
    std::uint64_t dropped = 0;
    bool timed_out = false;
  };
  std::optional<Said> take_said_locked(bool timed_out);
  static void say(const std::optional<Said>& said);
  std::vector<quodra::v0::ChatEvent> matching_locked(std::string_view request_id, std::uint64_t after) const;

  mutable std::mutex m_;
  mutable std::condition_variable cv_;
  std::deque<quodra::v0::ChatEvent> events_;
  std::optional<std::string> turn_;
  std::uint64_t last_sequence_ = 0;
  std::uint64_t connection_ = 0;
  std::optional<clock::RuntimeClock> clock_;
  std::int64_t turn_timeout_ns_ = TURN_TIMEOUT_NS;
  std::int64_t turn_heard_ns_ = 0;  // the open turn's start or its last accepted event
  std::uint64_t dropped_unsaid_ = 0;
};

// Why a chat request is refused before anything is sent: the inner text of
// InvalidChatRequest, or none when the request is well formed.
std::optional<std::string_view> check_chat_request(std::string_view request_id, std::string_view text);

// `s` without Unicode white space at either end (invalid UTF-8 is kept).
std::string_view trim_unicode_space(std::string_view s) noexcept;

}  // namespace quodra_runtime::chat
