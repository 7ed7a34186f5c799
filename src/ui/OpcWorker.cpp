#include "ui/OpcWorker.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace velkor {

namespace {
std::mutex s_liveMutex;
std::condition_variable s_liveChanged;
int s_live = 0;
}  // namespace

struct OpcWorker::State {
  std::mutex mutex;
  std::condition_variable cv;
  std::deque<Job> jobs;
  bool stop = false;
  QObject* receiver = nullptr;  // null once the dialog is gone
  OpcBrowserOptions options;
};

OpcWorker::OpcWorker(QObject* receiver, OpcBrowserOptions options)
    : m_state(std::make_shared<State>()) {
  m_state->receiver = receiver;
  m_state->options = options;
  {
    std::lock_guard lock(s_liveMutex);
    ++s_live;
  }
  std::thread([state = m_state]() mutable {
    {
      OpcBrowser browser(state->options);
      std::unique_lock lock(state->mutex);
      for (;;) {
        state->cv.wait(lock, [&] { return state->stop || !state->jobs.empty(); });
        if (state->stop) break;
        Job job = std::move(state->jobs.front());
        state->jobs.pop_front();
        lock.unlock();
        std::function<void()> answer = job(browser);
        job = nullptr;
        lock.lock();
        // Posted under the lock: the receiver cannot be destroyed in between (its owner
        // clears it under this lock first), and Qt drops events of a deleted receiver.
        if (answer && state->receiver && !state->stop)
          QMetaObject::invokeMethod(state->receiver, std::move(answer), Qt::QueuedConnection);
      }
      lock.unlock();
      state.reset();
    }  // the browser's session closes here, on this thread
    std::lock_guard lock(s_liveMutex);
    --s_live;
    s_liveChanged.notify_all();
  }).detach();
}

OpcWorker::~OpcWorker() {
  std::deque<Job> dropped;
  {
    std::lock_guard lock(m_state->mutex);
    m_state->stop = true;
    m_state->receiver = nullptr;
    dropped.swap(m_state->jobs);
  }
  m_state->cv.notify_all();
}

void OpcWorker::Post(Job job) {
  {
    std::lock_guard lock(m_state->mutex);
    m_state->jobs.push_back(std::move(job));
  }
  m_state->cv.notify_all();
}

bool OpcWorker::WaitForAll(std::chrono::milliseconds deadline) {
  std::unique_lock lock(s_liveMutex);
  return s_liveChanged.wait_for(lock, deadline, [] { return s_live == 0; });
}

}  // namespace velkor
