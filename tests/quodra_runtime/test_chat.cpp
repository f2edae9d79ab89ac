// The chat inbox's acceptance rules, its closing notice and the checks of a
// chat request, without threads.
#include <gtest/gtest.h>

#include <limits>

#include "quodra_platform/log.hpp"
#include "quodra_runtime/chat.hpp"

namespace {

namespace pb = quodra::v0;
using quodra_runtime::chat::ChatInbox;

// The defaults give a small valid TEXT event, so a case names only the field it tests: ev("r1", 3)
// differs from an accepted event in nothing but its id and sequence.
pb::ChatEvent ev(std::string request_id, std::uint64_t seq, pb::ChatEventKind kind = pb::CHAT_EVENT_KIND_TEXT,
                 std::string text = "hi", std::string detail = "") {
  pb::ChatEvent e;
  e.set_request_id(std::move(request_id));
  e.set_sequence(seq);
  e.set_kind(kind);
  e.set_text(std::move(text));
  e.set_detail(std::move(detail));
  return e;
}

// Reads back what the inbox holds for one request, as sequence numbers only. The wait is given
// zero time, so it returns at once with what is already there, or with nothing. The bound `after`
// is exclusive: with 1 and 3 kept, after = 1 gives just 3.
std::vector<std::uint64_t> seqs(ChatInbox& inbox, const std::string& id, std::uint64_t after = 0) {
  quodra_runtime::clock::RuntimeClock c(quodra_ingest::clock::FakeClock(0));
  std::vector<std::uint64_t> out;
  for (const auto& e : inbox.wait(c, id, after, 0)) out.push_back(e.sequence());
  return out;
}

// Sizes are tested at the limit and one byte past it, so an off-by-one in either direction fails a
// case. A gap is fine, since the sequence has to rise but need not be contiguous.
TEST(ChatInbox, AcceptanceRules) {
  struct Case {
    const char* name;
    pb::ChatEvent event;
    // Both the result expected from push and whether the event can be read back afterwards.
    bool kept;
  };
  // Each case runs against a fresh turn "r1" whose last accepted sequence is 2.
  const std::vector<Case> cases = {
      {"next sequence", ev("r1", 3), true},
      {"a gap in the sequence", ev("r1", 9), true},
      {"the same sequence again", ev("r1", 2), false},
      {"an older sequence", ev("r1", 1), false},
      {"another request id", ev("r2", 3), false},
      {"text of 16384 bytes", ev("r1", 3, pb::CHAT_EVENT_KIND_TEXT, std::string(16384, 'x')), true},
      {"text of 16385 bytes", ev("r1", 3, pb::CHAT_EVENT_KIND_TEXT, std::string(16385, 'x')), false},
      {"detail of 1024 bytes", ev("r1", 3, pb::CHAT_EVENT_KIND_ERROR, "", std::string(1024, 'd')), true},
      {"detail of 1025 bytes", ev("r1", 3, pb::CHAT_EVENT_KIND_ERROR, "", std::string(1025, 'd')), false},
      {"kind unspecified", ev("r1", 3, pb::CHAT_EVENT_KIND_UNSPECIFIED), false},
      {"kind accepted", ev("r1", 3, pb::CHAT_EVENT_KIND_ACCEPTED), true},
      {"kind done", ev("r1", 3, pb::CHAT_EVENT_KIND_DONE), true},
      {"kind unavailable", ev("r1", 3, pb::CHAT_EVENT_KIND_UNAVAILABLE), true},
      {"kind 6", ev("r1", 3, static_cast<pb::ChatEventKind>(6)), false},
  };
  for (const auto& c : cases) {
    // A new inbox for each case keeps an accepted event, or the DONE and UNAVAILABLE kinds, from
    // affecting the next case.
    ChatInbox inbox;
    ASSERT_TRUE(inbox.begin(inbox.connection(), "r1").has_value());
    ASSERT_TRUE(inbox.push(ev("r1", 2)));
    EXPECT_EQ(inbox.push(c.event), c.kept) << c.name;
    // A refused event must leave no trace: the list is then still {2}, while an accepted sequence
    // 9 gives {2, 9}. This catches a push that returns false but stores the event anyway.
    const std::vector<std::uint64_t> want = c.kept ? std::vector<std::uint64_t>{2, c.event.sequence()}
                                                   : std::vector<std::uint64_t>{2};
    EXPECT_EQ(seqs(inbox, "r1"), want)
        << c.name;
  }
}

// One inbox is carried through the whole test, so each step relies on the state left by the one
// before it.
TEST(ChatInbox, Turns) {
  ChatInbox inbox;
  // No turn: nothing is accepted.
  EXPECT_FALSE(inbox.push(ev("r1", 1)));
  ASSERT_TRUE(inbox.begin(inbox.connection(), "r1").has_value());
  auto again = inbox.begin(inbox.connection(), "r2");
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error(), "a chat turn is already outstanding for this session");
  // 1, 3, 2 are kept as 1 and 3.
  EXPECT_TRUE(inbox.push(ev("r1", 1)));
  EXPECT_TRUE(inbox.push(ev("r1", 3)));
  // 2 is new to the inbox but lower than the last accepted 3, so it is refused: late events are
  // dropped, not sorted in.
  EXPECT_FALSE(inbox.push(ev("r1", 2)));
  EXPECT_EQ(seqs(inbox, "r1"), (std::vector<std::uint64_t>{1, 3}));
  EXPECT_EQ(seqs(inbox, "r1", 1), (std::vector<std::uint64_t>{3}));
  // DONE ends the turn; later events are refused, the old ones stay readable.
  EXPECT_TRUE(inbox.push(ev("r1", 4, pb::CHAT_EVENT_KIND_DONE)));
  // The end of a turn and the loss of its history are separate things: turn() is empty here, yet
  // the reads below still return r1's events.
  EXPECT_FALSE(inbox.turn().has_value());
  EXPECT_FALSE(inbox.push(ev("r1", 5)));
  EXPECT_EQ(seqs(inbox, "r1"), (std::vector<std::uint64_t>{1, 3, 4}));
  // A new turn starts its sequence again.
  ASSERT_TRUE(inbox.begin(inbox.connection(), "r2").has_value());
  // Sequence 1 is accepted although r1 had reached 4, because the last accepted sequence belongs
  // to the turn and not to the inbox.
  EXPECT_TRUE(inbox.push(ev("r2", 1)));
}

// A caller reads connection() first and hands that value to begin, which refuses it if a loss came
// in between. Without this check a turn could open on a connection that is already gone, after its
// closing notice had been given.
TEST(ChatInbox, ATurnBegunAfterItsConnectionWasLostIsRefused) {
  ChatInbox inbox;
  // A loss between the caller's status read and its begin, with and
  // without a turn open: either way the count moves on.
  const auto connection = inbox.connection();
  inbox.unavailable(quodra_runtime::chat::CONNECTION_LOST);
  auto begun = inbox.begin(connection, "r1");
  ASSERT_FALSE(begun.has_value());
  // The error is itself an optional. Empty means the connection value was stale, while a turn
  // already open gives a message, so callers can tell the two refusals apart.
  EXPECT_FALSE(begun.error().has_value());
  EXPECT_FALSE(inbox.turn().has_value());

  ASSERT_TRUE(inbox.begin(inbox.connection(), "r1").has_value());
  auto again = inbox.begin(inbox.connection(), "r2");
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error(), "a chat turn is already outstanding for this session");
  const auto with_turn = inbox.connection();
  inbox.unavailable(quodra_runtime::chat::CONNECTION_LOST);
  // The loss has already closed r1, so it is the stale value that refuses r3 here and not an
  // outstanding turn. The same id is accepted below with a fresh value.
  EXPECT_FALSE(inbox.begin(with_turn, "r3").has_value());
  EXPECT_FALSE(inbox.turn().has_value());
  EXPECT_TRUE(inbox.begin(inbox.connection(), "r3").has_value());
}

TEST(ChatInbox, KeepsTheNewest128) {
  ChatInbox inbox;
  ASSERT_TRUE(inbox.begin(inbox.connection(), "r").has_value());
  for (std::uint64_t i = 1; i <= 200; ++i) ASSERT_TRUE(inbox.push(ev("r", i)));
  const auto got = seqs(inbox, "r");
  // The size is asserted before front() and back() are used, since both are undefined on an empty
  // vector. Of 200 events the first 72 go, which leaves 73 to 200.
  ASSERT_EQ(got.size(), 128u);
  EXPECT_EQ(got.front(), 73u);
  EXPECT_EQ(got.back(), 200u);
}

// What a turn that overflowed the bound says when it ends, by how it ends.
TEST(ChatInbox, EventsDroppedPastTheBoundAreSaidWithTheirCount) {
  namespace log = quodra_platform::log;
  struct Case {
    const char* name;
    std::uint64_t events;  // TEXT events before the turn ends
    bool lost;             // ended by a lost connection instead of DONE
    std::optional<std::string> said;
  };
  // The closing event takes a place too and so pushes out one more. 127 events and DONE make
  // exactly 128, so nothing is dropped; 300 and DONE make 301, which drops 173; 200 and the
  // lost-connection notice make 201, which drops 73.
  const Case cases[] = {
      {"within the bound: nothing said", 127, false, std::nullopt},
      {"300 and DONE: the first 173 go",
       300, false,
       "173 chat events were dropped before request \"r\" ended: the session keeps only the newest 128 chat "
       "events; read them with chat_events while the turn runs"},
      {"a lost connection says it too", 200, true,
       "73 chat events were dropped before request \"r\" ended: the session keeps only the newest 128 chat "
       "events; read them with chat_events while the turn runs"},
  };
  for (const auto& c : cases) {
    auto capture = std::make_shared<log::CaptureSink>();
    log::ScopedSink scoped(capture);
    ChatInbox inbox;
    ASSERT_TRUE(inbox.begin(inbox.connection(), "r").has_value());
    for (std::uint64_t i = 1; i <= c.events; ++i) ASSERT_TRUE(inbox.push(ev("r", i)));
    // Overflow alone is silent. The count is reported once, at the end of the turn, so a long turn
    // does not log a line for each dropped event.
    EXPECT_TRUE(capture->records().empty()) << c.name << ": said before the turn ended";
    if (c.lost) {
      inbox.unavailable(quodra_runtime::chat::CONNECTION_LOST);
    } else {
      ASSERT_TRUE(inbox.push(ev("r", c.events + 1, pb::CHAT_EVENT_KIND_DONE)));
    }
    const auto records = capture->take();
    if (!c.said) {
      EXPECT_TRUE(records.empty()) << c.name;
      continue;
    }
    ASSERT_EQ(records.size(), 1u) << c.name;
    EXPECT_EQ(records[0].level, log::Level::Warn) << c.name;
    EXPECT_EQ(records[0].message, *c.said) << c.name;
    EXPECT_EQ(seqs(inbox, "r").size(), 128u) << c.name;
  }
}

TEST(ChatInbox, ATurnThePlaneLeavesUnfinishedTimesOut) {
  namespace log = quodra_platform::log;
  namespace chat = quodra_runtime::chat;
  auto capture = std::make_shared<log::CaptureSink>();
  log::ScopedSink scoped(capture);
  quodra_ingest::clock::FakeClock fake(1'000);
  // The runtime clock is built from `fake` and follows its later advances, so this one handle
  // drives both the inbox's time limit and the waits below.
  const quodra_runtime::clock::RuntimeClock c(fake);
  // The second argument is the silence allowed in a turn, in nanoseconds.
  ChatInbox inbox(c, 10'000);
  ASSERT_TRUE(inbox.begin(inbox.connection(), "r1").has_value());
  fake.advance(9'000);
  ASSERT_TRUE(inbox.push(ev("r1", 1)));  // heard: the silence starts again
  fake.advance(9'999);
  // 18,999 ns have passed since begin but only 9,999 since the last event, so the turn is still
  // open: the limit measures silence, not age. This refused begin must not count as activity
  // either, or the single nanosecond added next would not reach the limit.
  EXPECT_EQ(inbox.begin(inbox.connection(), "r2").error(), std::string(chat::TURN_OUTSTANDING));
  fake.advance(1);
  // Ten microseconds of silence: the next turn may begin, and the reader of
  // the first learns why it ended.
  ASSERT_TRUE(inbox.begin(inbox.connection(), "r2").has_value());
  // The begin above closed r1 by itself and stored its notice. That notice stays readable under r1
  // although r2 is now the open turn, and it is numbered 2, one past the last accepted event.
  const auto events = inbox.wait(c, "r1", 1, 0);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].sequence(), 2u);
  EXPECT_EQ(events[0].kind(), pb::CHAT_EVENT_KIND_UNAVAILABLE);
  EXPECT_EQ(events[0].detail(), chat::TURN_TIMED_OUT);
  const auto records = capture->take();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].message, chat::TURN_TIMED_OUT);
  EXPECT_EQ(records[0].field("request_id"), "r1");
  // A late event of the ended turn is not taken.
  EXPECT_FALSE(inbox.push(ev("r1", 3, pb::CHAT_EVENT_KIND_DONE)));

  // A reader waiting on an unfinished turn hears of its end.
  fake.advance(10'000);
  // r2 never had an event, so its silence runs from its begin. Nothing moves the fake clock during
  // this call, so the one-second wait can return only because the wait itself finds the turn
  // overdue and closes it.
  const auto waited = inbox.wait(c, "r2", 0, 1'000'000'000);
  ASSERT_EQ(waited.size(), 1u);
  EXPECT_EQ(waited[0].detail(), chat::TURN_TIMED_OUT);
  EXPECT_FALSE(inbox.turn().has_value());
}

TEST(ChatInbox, UnavailableClosesTheTurnWithANotice) {
  ChatInbox inbox;
  inbox.unavailable("nothing open");  // no turn: nothing happens
  EXPECT_TRUE(seqs(inbox, "r").empty());
  ASSERT_TRUE(inbox.begin(inbox.connection(), "r").has_value());
  ASSERT_TRUE(inbox.push(ev("r", 7)));
  inbox.unavailable(quodra_runtime::chat::CONNECTION_LOST);
  quodra_runtime::clock::RuntimeClock c(quodra_ingest::clock::FakeClock(0));
  // Reading after 7 skips the pushed event and leaves just the notice, numbered 7 + 1.
  const auto events = inbox.wait(c, "r", 7, 0);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].sequence(), 8u);
  EXPECT_EQ(events[0].kind(), pb::CHAT_EVENT_KIND_UNAVAILABLE);
  EXPECT_EQ(events[0].text(), "");
  EXPECT_EQ(events[0].detail(), "chat connection lost; local controls remain available");
  EXPECT_FALSE(inbox.turn().has_value());

  // The sequence saturates; a long reason is cut on a character boundary.
  ASSERT_TRUE(inbox.begin(inbox.connection(), "s").has_value());
  // One past the largest value would wrap to 0 and place the notice before everything else, so it
  // repeats the maximum instead.
  ASSERT_TRUE(inbox.push(ev("s", std::numeric_limits<std::uint64_t>::max())));
  std::string reason(1023, 'a');
  reason += "\u00e9";  // two bytes: 1025 in all
  // The 1024-byte limit on detail falls between the two bytes of the last character. Cutting there
  // would leave invalid UTF-8, so the whole character goes and 1023 bytes remain.
  inbox.unavailable(reason);
  const auto last = inbox.wait(c, "s", 0, 0);
  ASSERT_EQ(last.size(), 2u);
  EXPECT_EQ(last[1].sequence(), std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(last[1].detail(), std::string(1023, 'a'));
}

TEST(ChatRequest, Checks) {
  using quodra_runtime::chat::check_chat_request;
  const std::string id_text = "request_id must be 1..=128 UTF-8 bytes";
  const std::string text_text = "text must be non-empty and at most 4096 UTF-8 bytes";
  struct Case {
    const char* name;
    std::string id, text;
    std::optional<std::string> refusal;
  };
  // An empty refusal means the request is acceptable. Lengths count bytes, not characters. Text
  // made up only of white space counts as empty, Unicode spaces included, but spaces around real
  // text are allowed. In the last case both fields are bad and the id's message is the one
  // returned.
  const std::vector<Case> cases = {
      {"1-byte id", "r", "hello", {}},
      {"128-byte id", std::string(128, 'r'), "hello", {}},
      {"empty id", "", "hello", id_text},
      {"129-byte id", std::string(129, 'r'), "hello", id_text},
      {"id not UTF-8", "r\xff", "hello", id_text},
      {"4096-byte text", "r", std::string(4096, 't'), {}},
      {"4097-byte text", "r", std::string(4097, 't'), text_text},
      {"empty text", "r", "", text_text},
      {"spaces only", "r", "   \t\n ", text_text},
      {"Unicode spaces only", "r", "\u3000\u00a0\u2003", text_text},
      {"text inside spaces", "r", "  hi  ", {}},
      {"id checked first", "", "", id_text},
  };
  for (const auto& c : cases) {
    const auto r = check_chat_request(c.id, c.text);
    // The refusal is copied into a std::string so that both sides are optionals of the same type,
    // and a missing refusal compares equal to an empty expectation.
    EXPECT_EQ(r ? std::optional<std::string>(std::string(*r)) : std::nullopt, c.refusal) << c.name;
  }
}

}  // namespace
