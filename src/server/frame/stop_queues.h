// StopQueuesT: what the main task waits on once the server runs. Two slots
// of one value each: the signal queue (fed by the signal thread and the
// console stop reader) and the state queue (fed once by a service frame),
// plus the failure of a part that could not start, which ends the wait with
// the exit code it asks for. Made once by start-up and never destroyed, so
// a detached reader that outlives main never touches a dead object.
#pragma once

#include <condition_variable>
#include <mutex>
#include <optional>

namespace server::frame {

struct StopEventT {
  enum Source { kSignal, kState, kFailure };
  Source source = kSignal;
  int value = 0;  // the signal number, the state, or the exit code
};

class StopQueuesT {
 public:
  StopQueuesT() = default;
  StopQueuesT(const StopQueuesT&) = delete;
  StopQueuesT& operator=(const StopQueuesT&) = delete;

  // Waits while the signal slot is full; false once closed.
  bool PushSignal(int sig);
  // Never waits: false when the slot is full or the queues are closed (a
  // signal arriving then is dropped, as the first one already stops).
  bool TryPushSignal(int sig);
  // Never waits; false when full or closed.
  bool TryPushState(int state);
  // A part of the server cannot run: ends the wait with `exit_code`. The
  // first failure is kept.
  void Fail(int exit_code);

  // The first event of any source; a failure comes before the others.
  StopEventT Wait();

  // Wakes every waiting pusher; later pushes fail.
  void Close();

 private:
  std::optional<StopEventT> TakeLocked();

  std::mutex mu_;
  std::condition_variable changed_;
  bool closed_ = false;         // guarded by mu_
  std::optional<int> signal_;   // guarded by mu_
  std::optional<int> state_;    // guarded by mu_
  std::optional<int> failure_;  // guarded by mu_
};

}  // namespace server::frame
