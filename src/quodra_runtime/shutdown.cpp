// Session shutdown: close the local controls, publish shutdown, stop the
// verb thread and join the session's threads in start order.
#include <utility>
#include <vector>

#include "quodra_runtime/session.hpp"

namespace quodra_runtime::session {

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
  // 6. The verb thread finishes its round and ends; it is joined with the
  // dispatcher, when the last handle goes.
  if (s.verbs) s.verbs->stop();
  // 7. Join in start order. The list is emptied under its lock but joined
  // outside it, so a second caller (a hook or a verb calling shutdown while
  // this one joins its thread) returns at once instead of waiting on us.
  std::vector<quodra_platform::thread::JoinHandle> handles;
  {
    std::lock_guard lk(s.threads.m);
    handles.swap(s.threads.handles);
  }
  // Threads that wait on something else than the status (the verb-outcome
  // pump behind a verb that never returns) are asked to stop as well.
  for (auto& h : handles) h.request_stop();
  // A thread never joins itself: on its own handle, join hands it to the
  // reaper and returns.
  for (auto& h : handles) h.join();
}

void Session::shutdown() const {
  if (inner_) shutdown_inner(*inner_);
}

}  // namespace quodra_runtime::session
