// Session shutdown: close the local controls, publish shutdown, stop the
// verb thread and wait for it, join the session's threads in start order,
// then close the control-plane connection.
#include <algorithm>
#include <chrono>
#include <thread>
#include <utility>
#include <vector>

#include "quodra_runtime/session.hpp"

namespace quodra_runtime::session {

namespace {

// How long the control-plane connection may take to send what the session
// queued for it and end.
constexpr std::chrono::seconds PLANE_CLOSE_FLUSH{1};

bool listed_locked(const ThreadList& list) {
  using quodra_platform::thread::JoinHandle;
  const auto current = [](const JoinHandle& h) { return h.is_current(); };
  return std::ranges::find(list.taken, std::this_thread::get_id()) != list.taken.end() ||
         std::ranges::any_of(list.handles, current) || std::ranges::any_of(list.left, current);
}

bool listed(ThreadList& list) {
  std::lock_guard lk(list.m);
  return listed_locked(list);
}

// True when the threads of the list (but a calling session thread) have
// been joined and no other caller is still joining (a caller on a session
// thread does not wait for those).
bool join_session_threads(ThreadList& list) {
  using quodra_platform::thread::JoinHandle;
  std::unique_lock lk(list.m);
  const bool on_session_thread = listed_locked(list);
  for (;;) {
    // Threads another caller is joining have ended when it is done.
    if (!on_session_thread) list.joined.wait(lk, [&] { return list.joining == 0; });
    std::vector<JoinHandle> batch;
    for (auto& h : list.handles) {
      if (h.is_current()) {
        list.left.push_back(std::move(h));
      } else {
        batch.push_back(std::move(h));
      }
    }
    list.handles.clear();
    if (!on_session_thread) {
      for (auto& h : list.left) batch.push_back(std::move(h));
      list.left.clear();
    }
    if (batch.empty()) return list.joining == 0;
    // Known while they are being joined (an id may be reused afterwards).
    std::vector<std::thread::id> ids;
    for (const auto& h : batch) ids.push_back(h.id());
    list.taken.insert(list.taken.end(), ids.begin(), ids.end());
    ++list.joining;
    lk.unlock();
    // Threads that wait on something else than the status (the verb-outcome
    // pump behind a verb that never returns) are asked to stop as well.
    for (auto& h : batch) h.request_stop();
    for (auto& h : batch) h.join();
    lk.lock();
    std::erase_if(list.taken, [&](const std::thread::id& id) { return std::ranges::find(ids, id) != ids.end(); });
    --list.joining;
    list.joined.notify_all();
    if (on_session_thread) return list.joining == 0;
  }
}

}  // namespace

void shutdown_inner(SessionInner& s) {
  // 1. End a local jog: its claim is released through the reducer while the
  // reducer still runs (waits up to 2 s for the claim to clear).
  // 2. Then close the deadman, so that nothing re-arms or expires later.
  if (s.jog_deadman) {
    if (s.injected && s.mirror && s.latest_joints && s.stream_state && s.gate_intake && s.action_space) {
      jog::release_jog(local_jog_parts(s));
    }
    s.jog_deadman->stop();
  }
  // 3. From here every wait on the mirror returns at once and every pass of
  // a pump or of the reducer sees the flag.
  if (s.mirror) s.mirror->update([](mirror::Status& st) { st.shutdown = true; });
  // 4. Wake chat waiters with the closing notice. After the flag: a chat
  // request that read the connection count after this notice then sees the
  // flag and is refused, instead of opening a turn nothing would close.
  if (s.chat) s.chat->unavailable(chat::SHUTTING_DOWN);
  // 5. Tripwire evaluator.
  s.tripwire_token.shutdown();
  // 6. The verb thread finishes the verb in progress, calls an e-stop or a
  // hold raised before it ends, and ends. Callers wait for that, so that no
  // verb runs once shutdown has returned; not on a session thread, though
  // (the verb thread itself included): the verb thread may be shutting down
  // too and joining that very thread. There the verb thread is joined by a
  // later caller, or with the dispatcher when the last handle goes.
  if (s.verbs) {
    if (s.verbs->on_verb_thread() || listed(s.threads)) {
      s.verbs->stop();
    } else {
      s.verbs->stop_and_join();
    }
  }
  // 7. Join in start order. Every caller returns only once the threads have
  // ended, except on a session thread: there the caller's own thread is left
  // in the list (for a later caller, or the last handle, to join) and it
  // never waits for other callers, who may be joining it.
  const bool all_joined = join_session_threads(s.threads);
  // 8. The control plane: once the reducer and the pumps are gone, what
  // they queued for it (the closed episode's events) goes out, the
  // connection's streams end and the client's worker is joined, within
  // about a second; nothing of the connection outlives the shutdown, and
  // its end is not reported as a lost connection. A caller on a session
  // thread leaves this to another caller still joining, which may be
  // joining the reducer.
  if (s.plane && all_joined) s.plane->close(PLANE_CLOSE_FLUSH);
}

void Session::shutdown() const {
  if (inner_) shutdown_inner(*inner_);
}

}  // namespace quodra_runtime::session
