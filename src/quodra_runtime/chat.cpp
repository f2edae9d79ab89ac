/*
 * Runs one chat turn at a time over a bounded event queue that callers and the plane side share.
 * Session::submit_chat checks the request, reads the connection count and then the status, opens
 * the turn with begin and sends last; replies enter through push and are read by wait, which
 * copies events and leaves them queued. A turn ends by a final event, by unavailable or by a
 * timeout, which has no timer of its own: begin, push and wait look for it when called. Methods
 * ending in _locked need m_ held; log lines and wakeups follow its release.
 */
#include "quodra_runtime/chat.hpp"

#include <algorithm>
#include <chrono>
#include <limits>
#include <utility>

#include <absl/strings/str_cat.h>

#include "quodra_platform/log.hpp"
#include "quodra_runtime/mirror.hpp"
#include "quodra_runtime/session.hpp"
#include "quodra_types/time.hpp"
#include "quodra_types/utf8.hpp"

namespace quodra_runtime::chat {

namespace {

constexpr std::chrono::nanoseconds RECHECK = std::chrono::milliseconds(50);

bool is_unicode_space(char32_t c) noexcept {
  return (c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0x85 || c == 0xa0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f || c == 0x205f ||
         c == 0x3000;
}

// Decodes the character starting at `i` (valid UTF-8 assumed by the caller's
// check of the lead byte); returns its length, 0 when malformed.
std::size_t decode_at(std::string_view s, std::size_t i, char32_t& out) noexcept {
  const auto b = static_cast<unsigned char>(s[i]);
  // The lead byte's high bits give the length; a continuation byte or an impossible lead gives 0.
  std::size_t n = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xe ? 3 : (b >> 3) == 0x1e ? 4 : 0;
  if (n == 0 || i + n > s.size() || !quodra_types::utf8::valid(s.substr(i, n))) return 0;
  // Keeps the lead byte's payload bits, then each further byte adds six: E3 80 80 starts as 0x3,
  // becomes 0xC0, then 0x3000, the ideographic space.
  out = n == 1 ? b : n == 2 ? (b & 0x1f) : n == 3 ? (b & 0x0f) : (b & 0x07);
  for (std::size_t k = 1; k < n; ++k) out = (out << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3f);
  return n;
}

// Length of the character that ends just before `end`, 0 when malformed.
std::size_t decode_before(std::string_view s, std::size_t end, char32_t& out) noexcept {
  for (std::size_t n = 1; n <= 4 && n <= end; ++n) {
    const auto b = static_cast<unsigned char>(s[end - n]);
    // Steps back over continuation bytes to a lead byte, whose own length must reach exactly to
    // `end`. For 'a' followed by a stray 0x80, the lead is found at n = 2 but decodes to length 1,
    // so the result is 0.
    if ((b & 0xc0) != 0x80) return decode_at(s, end - n, out) == n ? n : 0;
  }
  return 0;
}

}  // namespace

std::string_view trim_unicode_space(std::string_view s) noexcept {
  std::size_t begin = 0;
  std::size_t end = s.size();
  while (begin < end) {
    char32_t c = 0;
    const std::size_t n = decode_at(s, begin, c);
    if (n == 0 || !is_unicode_space(c)) break;
    begin += n;
  }
  // Stops at `begin`, so a string of nothing but white space gives an empty view. The result
  // points into `s` and must not outlive it.
  while (end > begin) {
    char32_t c = 0;
    const std::size_t n = decode_before(s, end, c);
    if (n == 0 || !is_unicode_space(c)) break;
    end -= n;
  }
  return s.substr(begin, end - begin);
}

std::optional<std::string_view> check_chat_request(std::string_view request_id, std::string_view text) {
  if (request_id.empty() || request_id.size() > MAX_REQUEST_ID || !quodra_types::utf8::valid(request_id)) {
    return "request_id must be 1..=128 UTF-8 bytes";
  }
  // Sizes count bytes, not characters. Trimming only decides whether anything visible is left;
  // submit_chat sends the text untrimmed.
  if (text.size() > MAX_REQUEST_TEXT || !quodra_types::utf8::valid(text) || trim_unicode_space(text).empty()) {
    return "text must be non-empty and at most 4096 UTF-8 bytes";
  }
  return std::nullopt;
}

std::expected<void, std::optional<std::string>> ChatInbox::begin(std::uint64_t connection, std::string request_id) {
  std::optional<Said> said;
  std::expected<void, std::optional<std::string>> out;
  {
    std::lock_guard lk(m_);
    // Expiry runs first, so a turn that has timed out does not block the new one with
    // TURN_OUTSTANDING.
    if (expire_locked()) said = take_said_locked(true);
    if (connection != connection_) {
      out = std::unexpected(std::nullopt);
    } else if (turn_) {
      out = std::unexpected(std::string(TURN_OUTSTANDING));
    } else {
      turn_ = std::move(request_id);
      // Sequences restart with each turn, and push wants one greater than this, so the first
      // acceptable sequence is 1. Queued events of earlier turns stay readable.
      last_sequence_ = 0;
      if (clock_) turn_heard_ns_ = clock_->now();
    }
  }
  if (said) {
    cv_.notify_all();
    say(said);
  }
  return out;
}

std::uint64_t ChatInbox::connection() const {
  std::lock_guard lk(m_);
  return connection_;
}

bool ChatInbox::push(quodra::v0::ChatEvent event) {
  std::optional<Said> said;
  bool kept = false;
  {
    std::lock_guard lk(m_);
    if (expire_locked()) said = take_said_locked(true);
    const int kind = event.kind();
    // Gaps in the sequence are allowed, repeats and steps back are not: after 3, 7 is kept and a
    // later 5 is dropped. A turn that expired just above leaves turn_ empty, so its late event is
    // dropped too.
    kept = turn_ && event.request_id() == *turn_ && event.sequence() > last_sequence_ &&
           event.text().size() <= MAX_EVENT_TEXT && event.detail().size() <= MAX_EVENT_DETAIL &&
           kind >= quodra::v0::CHAT_EVENT_KIND_ACCEPTED && kind <= quodra::v0::CHAT_EVENT_KIND_ERROR;
    if (kept) {
      last_sequence_ = event.sequence();
      if (clock_) turn_heard_ns_ = clock_->now();
      const bool ends = kind == quodra::v0::CHAT_EVENT_KIND_DONE || kind == quodra::v0::CHAT_EVENT_KIND_UNAVAILABLE ||
                        kind == quodra::v0::CHAT_EVENT_KIND_ERROR;
      // Copied before the event is moved into the queue.
      std::string id = event.request_id();
      if (ends) turn_.reset();
      append_locked(std::move(event));
      if (ends && !said) {
        said = take_said_locked(false);
        if (said) said->request_id = std::move(id);
      }
    }
  }
  // Even when this event was refused, an expiry above may have queued a closing event that waiters
  // need to see.
  if (kept || said) cv_.notify_all();
  say(said);
  return kept;
}

void ChatInbox::unavailable(std::string_view reason) {
  std::optional<Said> said;
  {
    std::lock_guard lk(m_);
    // Moves before the check for an open turn, so a submit_chat still between its count and begin
    // is refused: it read 4, the count is now 5, and begin(4) fails.
    ++connection_;
    if (!turn_) return;
    const std::string id = *turn_;
    close_turn_locked(reason);
    said = take_said_locked(false);
    if (said) said->request_id = id;
  }
  cv_.notify_all();
  say(said);
}

void ChatInbox::close_turn_locked(std::string_view reason) {
  quodra::v0::ChatEvent event;
  // Needs an open turn. Moving the string out leaves the optional engaged, hence the reset that
  // follows.
  event.set_request_id(std::move(*turn_));
  turn_.reset();
  const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  // One past the last accepted sequence, so a reader asking for events after 7 gets the closing
  // event as 8. At the maximum it stays put, since wrapping to 0 would match no reader.
  event.set_sequence(last_sequence_ == max ? max : last_sequence_ + 1);
  event.set_kind(quodra::v0::CHAT_EVENT_KIND_UNAVAILABLE);
  // Kept within the bound every accepted event respects.
  event.set_detail(mirror::cut_utf8(reason, MAX_EVENT_DETAIL));
  append_locked(std::move(event));
}

bool ChatInbox::expire_locked() {
  if (!turn_ || !clock_) return false;
  // Silence is measured from the turn's start or its last accepted event; refused events do not
  // extend it. Reaching the timeout exactly already expires the turn.
  if (quodra_types::time::sat_sub(clock_->now(), turn_heard_ns_) < turn_timeout_ns_) return false;
  close_turn_locked(TURN_TIMED_OUT);
  return true;
}

std::optional<ChatInbox::Said> ChatInbox::take_said_locked(bool timed_out) {
  if (!timed_out && dropped_unsaid_ == 0) return std::nullopt;
  Said said;
  // Relies on being called right after the closing event was appended, so the newest event names
  // the turn that ended.
  if (!events_.empty()) said.request_id = events_.back().request_id();
  // Reset on reading, so each dropped event is reported once.
  said.dropped = std::exchange(dropped_unsaid_, 0);
  said.timed_out = timed_out;
  return said;
}

void ChatInbox::say(const std::optional<Said>& said) {
  if (!said) return;
  constexpr quodra_platform::log::Logger log{CHAT_LOG_TARGET};
  if (said->timed_out) log.warn(TURN_TIMED_OUT, {{"request_id", said->request_id}});
  if (said->dropped > 0) {
    log.warn(absl::StrCat(said->dropped, " chat events were dropped before request \"", said->request_id,
                          "\" ended: the session keeps only the newest ", MAX_EVENTS,
                          " chat events; read them with chat_events while the turn runs"));
  }
}

std::optional<std::string> ChatInbox::turn() const {
  std::lock_guard lk(m_);
  return turn_;
}

void ChatInbox::append_locked(quodra::v0::ChatEvent event) {
  events_.push_back(std::move(event));
  // The limit covers the whole queue, not one request: the 129th event pushes out the oldest,
  // whichever turn it belongs to.
  while (events_.size() > MAX_EVENTS) {
    events_.pop_front();
    ++dropped_unsaid_;
  }
}

std::vector<quodra::v0::ChatEvent> ChatInbox::matching_locked(std::string_view request_id,
                                                              std::uint64_t after) const {
  std::vector<quodra::v0::ChatEvent> out;
  for (const auto& e : events_) {
    if (e.request_id() == request_id && e.sequence() > after) out.push_back(e);
  }
  return out;
}

std::vector<quodra::v0::ChatEvent> ChatInbox::wait(const clock::RuntimeClock& clock, std::string_view request_id,
                                                   std::uint64_t after_sequence, std::int64_t timeout_ns) {
  // Fixed before the lock is taken, so time spent waiting for the lock counts against the timeout.
  // A negative timeout acts as 0.
  const std::int64_t deadline = quodra_types::time::sat_add(clock.now(), timeout_ns < 0 ? 0 : timeout_ns);
  std::unique_lock lk(m_);
  // A turn the plane left unfinished ends here too, so that its reader
  // learns of it.
  const auto expire = [&] {
    // Releases and retakes the lock when a turn expires, so anything read from the queue before
    // the call may be out of date after it.
    if (!expire_locked()) return;
    auto said = take_said_locked(true);
    lk.unlock();
    cv_.notify_all();
    say(said);
    lk.lock();
  };
  expire();
  if (timeout_ns <= 0) return matching_locked(request_id, after_sequence);
  for (;;) {
    // Searched before the deadline is checked, so an event that arrived during the last sleep is
    // returned even if time has run out.
    auto found = matching_locked(request_id, after_sequence);
    if (!found.empty()) return found;
    // An event queued while this has the lock released can miss its wakeup; the sleep below is
    // capped at RECHECK, so the next round picks it up within about 50 ms.
    expire();
    const std::int64_t now = clock.now();
    if (now >= deadline) return {};
    // The clock is looked at again at least every RECHECK, so a deadline
    // on a clock that is not the steady one (a test's) is still kept.
    const auto left = std::min(std::chrono::nanoseconds(quodra_types::time::sat_sub(deadline, now)), RECHECK);
    cv_.wait_until(lk, std::chrono::steady_clock::now() + left);
  }
}

}  // namespace quodra_runtime::chat

// ---------------------------------------------------------------- the session's chat operations

namespace quodra_runtime::session {

std::expected<void, RuntimeError> Session::submit_chat(std::string request_id, std::string text) const {
  if (auto bad = chat::check_chat_request(request_id, text)) {
    return std::unexpected(RuntimeError(RuntimeError::InvalidChatRequest{std::string(*bad)}));
  }
  SessionInner& s = *inner_;
  // The inbox's connection count is read before the status it relies on: a
  // loss declared in between is then seen by begin.
  const std::uint64_t connection = s.chat->connection();
  const mirror::Status st = s.mirror->read();
  if (st.shutdown) return std::unexpected(RuntimeError(RuntimeError::ShuttingDown{}));
  static constexpr std::string_view unavailable =
      "the connection is unavailable or did not negotiate chat; local controls remain available";
  // Without a client the plane cannot have negotiated chat; checked here
  // too so that a status written by hand never opens a turn nobody carries.
  if (!st.chat_negotiated || !s.plane) {
    return std::unexpected(RuntimeError(RuntimeError::ChatUnavailable{std::string(unavailable)}));
  }
  // Opened before the request is sent, because push drops events that match no open turn and a
  // quick reply would be lost. The id is copied here since the message still needs it. An error
  // without text means the connection count moved, and gets the general wording.
  if (auto begun = s.chat->begin(connection, request_id); !begun) {
    return std::unexpected(RuntimeError(RuntimeError::ChatUnavailable{begun.error().value_or(std::string(unavailable))}));
  }
  quodra::v0::GateClientMessage msg;
  msg.mutable_chat_request()->set_request_id(std::move(request_id));
  msg.mutable_chat_request()->set_text(std::move(text));
  s.plane->send(quodra_controlplane::transport::ClientMsg::Gate{std::move(msg)});
  return {};
}

std::vector<quodra::v0::ChatEvent> Session::chat_events(std::string_view request_id, std::uint64_t after_sequence,
                                                        std::int64_t timeout_ns) const {
  // Caps one call at 30 s, so longer waits need repeated calls; negative values pass through and
  // return at once.
  const std::int64_t t = timeout_ns > chat::MAX_WAIT_NS ? chat::MAX_WAIT_NS : timeout_ns;
  return inner_->chat->wait(inner_->clock, request_id, after_sequence, t);
}

}  // namespace quodra_runtime::session
