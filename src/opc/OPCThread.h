#pragma once
// The OPC thread: while the emulation runs, every 100 ms it connects every link that is
// down (each link backs off on its own) and writes masters' changes of OPC tags back to
// their items; when stopped it disconnects every link. A stop wakes it from its pause.

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace velkor {

class TOPCServersList;

class TOPCThread {
 public:
  static constexpr int kPauseMs = 100;

  explicit TOPCThread(TOPCServersList& list) : m_list(list) {}
  ~TOPCThread() { Stop(); }
  TOPCThread(const TOPCThread&) = delete;
  TOPCThread& operator=(const TOPCThread&) = delete;

  void Start();
  // Requests termination, waits for the thread; the links are disconnected when it returns.
  void Stop();
  bool Running() const { return m_thread.joinable(); }

 private:
  void Execute();

  TOPCServersList& m_list;
  std::thread m_thread;
  std::atomic<bool> m_terminate{false};
  std::mutex m_pauseLock;
  std::condition_variable m_pause;
};

}  // namespace velkor
