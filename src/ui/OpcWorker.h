#pragma once
// One worker thread per OPC dialog: the dialog's network calls run there, one after the
// other, on an OpcBrowser that lives on that thread; each call's answer is posted back to the
// window thread (QMetaObject::invokeMethod, queued), so the window never waits for a server.
//
// A dialog may close while a call is under way. The worker is then told to stop, forgets its
// receiver (answers are dropped) and is detached: it ends by itself once the call's own
// time-out has run out, and closes its session on its own thread. Tests wait for that with
// WaitForAll before they leave.

#include <QObject>
#include <chrono>
#include <functional>
#include <memory>

#include "ui/OpcBrowser.h"

namespace velkor {

class OpcWorker {
 public:
  // What runs on the worker: it returns what runs afterwards on the window thread (or
  // nothing). It must catch its own exceptions.
  using Job = std::function<std::function<void()>(OpcBrowser& browser)>;

  OpcWorker(QObject* receiver, OpcBrowserOptions options);
  ~OpcWorker();
  OpcWorker(const OpcWorker&) = delete;
  OpcWorker& operator=(const OpcWorker&) = delete;

  void Post(Job job);

  // True once every worker of the process has ended, false at the deadline.
  static bool WaitForAll(std::chrono::milliseconds deadline);

 private:
  struct State;
  std::shared_ptr<State> m_state;
};

}  // namespace velkor
