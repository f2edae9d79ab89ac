// Chat on a running session: the request checks in their order, a turn
// reaching the plane client, waits woken by events, the 30 s clamp on a
// session clock we drive, and the closing notice at shutdown.
#include <gtest/gtest.h>

#include <future>

#include "session_fixture.hpp"

namespace stest {
namespace {

Session chat_session(std::shared_ptr<quodra_controlplane::transport::ControlTransport> transport,
                     std::optional<quodra_ingest::clock::FakeClock> fake = {}) {
  auto log = std::make_shared<CallLog>();
  SessionBuilder b("chat");
  b.robot(arm7()).control(fake_robot(log));
  if (transport) b.transport(std::move(transport));
  if (fake) b.clock_for_tests = clock::RuntimeClock(*fake);
  auto s = std::move(b).build();
  if (!s) throw std::runtime_error(s.error().display());
  return *s;
}

pb::ChatEvent ev(const std::string& id, std::uint64_t seq, pb::ChatEventKind kind) {
  pb::ChatEvent e;
  e.set_request_id(id);
  e.set_sequence(seq);
  e.set_kind(kind);
  return e;
}

TEST(SubmitChat, ChecksInOrder) {
  Session bare = chat_session(nullptr);
  struct Case {
    const char* name;
    std::string id, text;
    std::string display;
  };
  const std::string unavailable =
      "chat unavailable: the connection is unavailable or did not negotiate chat; local controls remain available";
  const std::vector<Case> cases = {
      {"empty id", "", "hi", "invalid chat request: request_id must be 1..=128 UTF-8 bytes"},
      {"blank text", "r", " \t ", "invalid chat request: text must be non-empty and at most 4096 UTF-8 bytes"},
      {"well formed, no transport", "r", "hi", unavailable},
      {"128-byte id and 4096-byte text, no transport", std::string(128, 'r'), std::string(4096, 't'), unavailable},
  };
  for (const auto& c : cases) {
    auto r = bare.submit_chat(c.id, c.text);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().display(), c.display) << c.name;
  }
  EXPECT_FALSE(bare.inner()->chat->turn().has_value());
  bare.shutdown();
  auto after = bare.submit_chat("r", "hi");
  ASSERT_FALSE(after.has_value());
  EXPECT_TRUE(after.error().is<RuntimeError::ShuttingDown>());
}

TEST(SubmitChat, OneTurnAtATimeAndShutdownClosesIt) {
  auto transport = std::make_shared<SilentTransport>();
  Session s = chat_session(transport);
  // Let the client's pending attempt end before the session goes, whatever
  // happens below.
  struct Release {
    SilentTransport& t;
    ~Release() { t.release(); }
  } release{*transport};
  // Not negotiated yet.
  EXPECT_TRUE(s.submit_chat("r1", "hello").error().is<RuntimeError::ChatUnavailable>());
  // What the plane pump writes once the plane accepted chat.
  s.inner()->mirror->update([](mirror::Status& st) { st.chat_negotiated = true; });
  ASSERT_TRUE(s.submit_chat("r1", "  hello  ").has_value());
  auto second = s.submit_chat("r2", "again");
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().display(), "chat unavailable: a chat turn is already outstanding for this session");

  // A waiter is woken by the plane's events.
  auto waiter = std::async(std::launch::async, [&s] { return s.chat_events("r1", 0, 20 * S); });
  s.inner()->chat->push(ev("r1", 1, pb::CHAT_EVENT_KIND_ACCEPTED));
  const auto got = waiter.get();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].kind(), pb::CHAT_EVENT_KIND_ACCEPTED);

  // Shutdown closes the open turn with its notice.
  auto closing = std::async(std::launch::async, [&s] { return s.chat_events("r1", 1, 20 * S); });
  s.shutdown();
  const auto notice = closing.get();
  ASSERT_EQ(notice.size(), 1u);
  EXPECT_EQ(notice[0].sequence(), 2u);
  EXPECT_EQ(notice[0].kind(), pb::CHAT_EVENT_KIND_UNAVAILABLE);
  EXPECT_EQ(notice[0].detail(), "the SDK is shutting down; local controls are closing");
}

TEST(ChatEvents, ZeroReturnsAtOnceAndLongWaitsAreClampedTo30s) {
  quodra_ingest::clock::FakeClock fake(S);
  Session s = chat_session(nullptr, fake);
  EXPECT_TRUE(s.chat_events("r", 0, 0).empty());
  std::promise<void> started;
  auto waiter = std::async(std::launch::async, [&s, &started] {
    started.set_value();
    return s.chat_events("r", 0, 60 * S);
  });
  started.get_future().wait();
  // Drive the session clock a second at a time until the wait is over: it
  // ends 30 s on (give or take the steps taken before it looked again),
  // though 60 s were asked.
  std::int64_t advanced = 0;
  while (waiter.wait_for(std::chrono::milliseconds(20)) != std::future_status::ready && advanced < 70 * S) {
    fake.advance(S);
    advanced += S;
  }
  EXPECT_GE(advanced, 30 * S);
  EXPECT_LT(advanced, 45 * S);  // far from the 60 s asked
  EXPECT_TRUE(waiter.get().empty());
  s.shutdown();
}

}  // namespace
}  // namespace stest
