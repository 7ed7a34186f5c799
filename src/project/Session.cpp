/*
 * Owns the project and its run: loading, saving, compiling scripts, starting and stopping the
 * servers, the OPC configuration and the OPC thread, and telling subscribed hosts what changed.
 * Trace records, script messages, tag errors and protocol totals are collected under their own
 * locks and turned into host notifications by DispatchPending. The runner calls DispatchPending
 * after polling, and Start and Stop call it too. Trace and tag-error wake-ups are sent once, until
 * the host drains them with the Take methods; a Subscription unregisters its host through Reset.
 */
#include "project/Session.h"

#include "model/Clock.h"
#include "model/Error.h"
#include "model/ModbusRegister.h"
#include "model/OleDate.h"

namespace velkor {
namespace {

// Past this count, the oldest queued script message is dropped without a count.
constexpr size_t kMaxMessages = 256;
// Past this count, the oldest trace record is dropped and counted in m_tracesDropped.
constexpr size_t kMaxTraces = 10000;

}  // namespace

const char* RunStateName(RunState state) {
  switch (state) {
    case RunState::Stopped: return "stopped";
    case RunState::Starting: return "starting";
    case RunState::Running: return "running";
    case RunState::Stopping: return "stopping";
  }
  return "?";
}

struct Session::Subscriber {
  HostEvents* host;
};

// Releases this handle's own subscriber first, then empties the other handle so its Reset does
// nothing.
Session::Subscription& Session::Subscription::operator=(Subscription&& other) noexcept {
  if (this != &other) {
    Reset();
    m_session = other.m_session;
    m_subscriber = other.m_subscriber;
    other.m_session = nullptr;
    other.m_subscriber = nullptr;
  }
  return *this;
}

void Session::Subscription::Reset() {
  if (m_session && m_subscriber) m_session->Unsubscribe(m_subscriber);
  m_session = nullptr;
  m_subscriber = nullptr;
}

Session::Session() {
  SetTracer(&m_tracer);
  // Each record is queued under m_traceLock; only the first record since the last TakeTraceRecords
  // sends TraceRecordsReady, and that notification is sent after the lock is released.
  m_tracer.SetOnTrace([this](const std::shared_ptr<const TTraceUnit>& unit) {
    bool wake = false;
    {
      std::lock_guard<std::mutex> lock(m_traceLock);
      if (m_traces.size() >= kMaxTraces) {
        m_traces.pop_front();
        ++m_tracesDropped;
      }
      m_traces.push_back(unit);
      wake = !m_traceWoken;
      m_traceWoken = true;
    }
    if (wake) Notify([](HostEvents& host) { host.TraceRecordsReady(); });
  });
  m_scripts.SetShowMessageHandler([this](const std::string& text) { QueueShowMessage(text); });
}

Session::~Session() {
  try {
    Stop();
  } catch (...) {
    // A failing stop event must not end the program from a destructor.
  }
  // The callback captures this, so it is cleared before the tracer thread stops and the tracer is
  // detached.
  m_tracer.SetOnTrace(nullptr);
  m_tracer.StopThread();
  SetTracer(nullptr);
  m_project.Reset();
}

Session::Subscription Session::Subscribe(HostEvents& host) {
  // The raw pointer lives in m_subscribers and is deleted only by Unsubscribe.
  auto* subscriber = new Subscriber{&host};  // owned by m_subscribers until unsubscribed
  std::unique_lock<std::shared_mutex> lock(m_subscribersLock);
  m_subscribers.push_back(subscriber);
  return Subscription(this, subscriber);
}

void Session::Unsubscribe(Subscriber* subscriber) {
  std::unique_lock<std::shared_mutex> lock(m_subscribersLock);
  // The exclusive lock waits out any Notify holding the shared lock, so no notification is still
  // using the subscriber when it is deleted.
  std::erase(m_subscribers, subscriber);
  delete subscriber;
}

template <typename F>
void Session::Notify(F&& call) {
  std::shared_lock<std::shared_mutex> lock(m_subscribersLock);
  // Notifications take the shared lock, so several may run at once, but none while a subscriber is
  // added or removed.
  for (Subscriber* subscriber : m_subscribers) call(*subscriber->host);
}

void Session::SetState(RunState state) {
  m_state.store(state);
  Notify([state](HostEvents& host) { host.RunStateChanged(state); });
}

void Session::QueueShowMessage(const std::string& text) {
  std::lock_guard<std::mutex> lock(m_messagesLock);
  if (m_messages.size() >= kMaxMessages) m_messages.pop_front();
  m_messages.push_back(text);
}

void Session::New() {
  // Clears the project, the tag errors, the path and the protocol totals only while stopped.
  if (State() != RunState::Stopped) throw VelkorError("the project cannot change while it runs");
  m_project.Reset();
  TagErrors().Clear();
  m_path.clear();
  std::lock_guard<std::mutex> lock(m_dispatchLock);
  m_protocolSeen.clear();
}

void Session::Load(const std::string& path) {
  // A load also requires a stopped session and starts from an empty project; m_path is set only
  // once LoadProject returns.
  New();
  LoadProject(m_project, path);
  m_path = path;
}

void Session::Save(const std::string& path) {
  SaveProject(m_project, path);
  m_path = path;
}

std::vector<Session::ScriptFailure> Session::CompileScripts() {
  // Built once and passed to every script tag's compile, so failures are collected per tag rather
  // than thrown.
  const std::vector<std::string> functions = m_project.Functions.ScriptLines();
  std::vector<ScriptFailure> failures;
  for (const auto& server : m_project.Servers)
    for (const auto& device : server->Devices())
      for (const auto& tag : device->Tags()) {
        if (tag->WorkType != kWorkScript) continue;
        ScriptCompileResult result = m_scripts.Compile(*tag, functions);
        if (!result.Ok) failures.push_back({tag.get(), std::move(result)});
      }
  return failures;
}

void Session::Start(bool zeroRegs, bool /*automatic*/) {
  // A second Start while starting, running or stopping is ignored.
  if (State() != RunState::Stopped) return;
  SetState(RunState::Starting);
  TagErrors().Clear();
  {
    std::lock_guard<std::mutex> lock(m_dispatchLock);
    // One zeroed total per server, so the first dispatch reports every server that already has
    // protocol entries.
    m_protocolSeen.assign(size_t(m_project.Servers.Count()), 0);
  }
  m_runner = std::make_unique<ProjectRunner>(&m_scripts, m_project.Functions.ScriptLines());
  m_runner->SetAfterPoll([this] { DispatchPending(); });
  m_project.Servers.SetHooks(m_runner.get());
  try {
    std::vector<TDeviceClass*> devices;
    for (const auto& server : m_project.Servers)
      for (const auto& device : server->Devices()) devices.push_back(device.get());
    m_opc.ConfigureOPC(devices);
    m_project.Servers.Start(zeroRegs);
    m_opcThread.Start();
  } catch (...) {
    // The server list has stopped whatever it started.
    m_opc.ClearConfiguration();
    m_project.Servers.SetHooks(nullptr);
    m_runner.reset();
    // Hosts receive whatever was queued during the failed start before the state returns to
    // Stopped and the exception is rethrown.
    DispatchPending();
    SetState(RunState::Stopped);
    throw;
  }
  DispatchPending();
  SetState(RunState::Running);
}

void Session::Stop() {
  // Only a running session stops; a session still Starting or Stopping is left alone.
  if (State() != RunState::Running) return;
  SetState(RunState::Stopping);
  std::exception_ptr failure;
  m_opcThread.Stop();
  try {
    m_project.Servers.Stop();
  } catch (...) {
    // A failing server stop is kept so the teardown still completes; it is rethrown once the state
    // is Stopped.
    failure = std::current_exception();
  }
  m_opc.ClearConfiguration();
  m_project.Servers.SetHooks(nullptr);
  m_runner.reset();
  DispatchPending();
  SetState(RunState::Stopped);
  if (failure) std::rethrow_exception(failure);
}

std::vector<TagErrorReport> Session::TakeTagErrors(uint64_t* dropped) {
  // Cleared before draining, so an error queued after the drain brings a fresh TagErrorsReady on
  // the next dispatch.
  m_tagErrorsWoken.store(false);
  std::vector<TagErrorEvent> events = TagErrors().Drain(dropped);
  std::vector<TagErrorReport> reports;
  reports.reserve(events.size());
  for (auto& event : events)
    reports.push_back(
        {LocalOleOfUnixMs(event.TimeMs - kEpoch1601To1970Ms), event.TimeMs, std::move(event.FullName), std::move(event.Text)});
  return reports;
}

std::vector<std::shared_ptr<const TTraceUnit>> Session::TakeTraceRecords(uint64_t* dropped) {
  std::lock_guard<std::mutex> lock(m_traceLock);
  std::vector<std::shared_ptr<const TTraceUnit>> out(m_traces.begin(), m_traces.end());
  m_traces.clear();
  // Adds to *dropped rather than setting it; a null pointer skips the count.
  if (dropped) *dropped += m_tracesDropped;
  m_tracesDropped = 0;
  // The next record after this take sends TraceRecordsReady again.
  m_traceWoken = false;
  return out;
}

void Session::DispatchPending() {
  std::lock_guard<std::mutex> dispatch(m_dispatchLock);
  // Protocols: a wake-up per server whose running total moved.
  const int count = m_project.Servers.Count();
  // Grows the list for servers added since Start, with new entries at zero.
  if (m_protocolSeen.size() != size_t(count)) m_protocolSeen.resize(size_t(count), 0);
  for (int i = 0; i < count; ++i) {
    const TModbusTCPServer* server = m_project.Servers.Items(i);
    const uint64_t total = server->Protocol.TotalAdded();
    // A server whose total moved from 37 to 40 gets a single ProtocolChanged, not three.
    if (total == m_protocolSeen[size_t(i)]) continue;
    m_protocolSeen[size_t(i)] = total;
    Notify([server](HostEvents& host) { host.ProtocolChanged(server); });
  }
  // One wake-up until the host takes the errors, not one per pass.
  if (TagErrors().Pending() && !m_tagErrorsWoken.exchange(true))
    Notify([](HostEvents& host) { host.TagErrorsReady(); });
  std::deque<std::string> messages;
  {
    std::lock_guard<std::mutex> lock(m_messagesLock);
    // Swapped out under the message lock, so ShowMessage callbacks run without holding it and
    // messages queued meanwhile wait for the next dispatch.
    messages.swap(m_messages);
  }
  for (const std::string& text : messages)
    Notify([&text](HostEvents& host) { host.ShowMessage(text); });
}

}  // namespace velkor
