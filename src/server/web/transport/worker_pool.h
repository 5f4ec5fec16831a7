// WorkerPoolT: the threads that run command work, so that a long read never
// holds an I/O thread. Tasks run in the order they were posted. The queue is
// bounded by its callers: a session has at most a few requests posted at a
// time.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace server::web {

class WorkerPoolT {
 public:
  explicit WorkerPoolT(int threads);
  ~WorkerPoolT();  // Stop
  WorkerPoolT(const WorkerPoolT&) = delete;
  WorkerPoolT& operator=(const WorkerPoolT&) = delete;

  // False once stopped (the task is not run).
  bool Post(std::function<void()> task);
  // Runs the tasks already posted, then joins the threads.
  void Stop();

 private:
  void Run();

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> tasks_;  // guarded by mu_
  bool stopping_ = false;                    // guarded by mu_
  std::vector<std::thread> threads_;
};

}  // namespace server::web
