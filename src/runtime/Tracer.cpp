#include "runtime/Tracer.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstring>
#include <ctime>
#include <iterator>
#include <mutex>
#include <thread>
#include <vector>

#include "model/OleDate.h"

namespace velkor {

std::atomic<bool> g_tracing{false};

namespace {

constexpr auto kRunWait = std::chrono::milliseconds(50);
constexpr auto kPassPause = std::chrono::milliseconds(10);
constexpr auto kBusyPassPause = std::chrono::milliseconds(1);
// A producer that finds the ring full frees the oldest slot at most this often before it
// drops its own frame instead (other producers may take the freed slots first).
constexpr int kDropTries = 4;

// The registry. Serving threads only read g_tracer; writers (SetTracer, SetEnabled) take
// g_registryLock so that g_tracing always follows the latest of them.
std::mutex g_registryLock;
std::atomic<TTracer*> g_tracer{nullptr};

// A thread's announcement that it is inside a tracer (a hazard pointer): one slot per
// thread that ever traced, reused by later threads once its thread has ended, never freed
// (a slot is a few bytes; there are as many as threads traced at once).
struct TraceUser {
  std::atomic<TTracer*> inside{nullptr};
  std::atomic<bool> owned{true};
  TraceUser* next = nullptr;
};
std::atomic<TraceUser*> g_users{nullptr};  // push-only list

struct ThreadUser {
  TraceUser* user = nullptr;
  ~ThreadUser() {
    if (user) user->owned.store(false, std::memory_order_release);
  }
};
thread_local ThreadUser t_user;

TraceUser& ThisThreadUser() {
  if (t_user.user) return *t_user.user;
  for (TraceUser* u = g_users.load(std::memory_order_acquire); u; u = u->next) {
    bool free = false;
    if (!u->owned.load(std::memory_order_relaxed) &&
        u->owned.compare_exchange_strong(free, true, std::memory_order_acquire))
      return *(t_user.user = u);
  }
  auto* user = new TraceUser;  // owned by g_users for the rest of the process
  user->next = g_users.load(std::memory_order_relaxed);
  while (!g_users.compare_exchange_weak(user->next, user, std::memory_order_release,
                                        std::memory_order_relaxed)) {
  }
  return *(t_user.user = user);
}

// After g_tracer stopped naming `tracer`: waits until no thread is inside it.
void WaitUntilUnused(const TTracer* tracer) {
  if (!tracer) return;
  for (TraceUser* u = g_users.load(std::memory_order_acquire); u; u = u->next)
    while (u->inside.load(std::memory_order_seq_cst) == tracer) std::this_thread::yield();
}

// Microseconds since 1970-01-01 UTC: one clock read (vDSO, no system call).
int64_t NowUs() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  return int64_t(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
}

// The local date-time of a moment: one localtime_r per second and thread, because glibc's
// takes a process-wide lock. Called on the tracer thread, not the serving threads.
double LocalOleNow(int64_t unixMs) {
  constexpr double kMsPerDay = 86400000.0;
  thread_local int64_t cachedSecond = INT64_MIN;
  thread_local double cachedDays = 0, cachedMsOfDay = 0;
  const int64_t second = unixMs / 1000;
  if (second != cachedSecond) {
    const double ole = LocalOleOfUnixMs(second * 1000);
    cachedDays = std::floor(ole);
    cachedMsOfDay = std::round((ole - cachedDays) * kMsPerDay);
    cachedSecond = second;
  }
  return cachedDays + (cachedMsOfDay + double(unixMs % 1000)) / kMsPerDay;
}

size_t RingSize(size_t capacity) {
  size_t size = 2;
  while (size < capacity) size *= 2;
  return size;
}

}  // namespace

std::string TTraceUnit::ToText() const {
  static constexpr char kHex[] = "0123456789ABCDEF";
  const size_t kept = std::min<size_t>(Length, kKeep);
  std::string hex;
  hex.reserve(kept * 3);
  for (size_t i = 0; i < kept; ++i) {
    if (i > 0) hex += ' ';
    hex += kHex[Data[i] >> 4];
    hex += kHex[Data[i] & 0xF];
  }
  return FormatDateTime(Time, true) + " - " + std::to_string(Length) + " - " + hex;
}

// One frame in the ring. Seq says whose turn the slot is: equal to a position, the producer
// that claims that position may write it; one more, the frame is written and waits for the
// consumer; a position plus the capacity, the consumer (or a dropping producer) is done.
struct alignas(64) TTracer::Slot {
  std::atomic<uint64_t> Seq{0};
  int64_t TimeUs = 0;
  TraceSource Connection;
  uint32_t Length = 0;
  uint8_t Direction = 0;
  bool ToFile = false;  // saving was on when the frame came
  uint8_t Data[TTraceUnit::kKeep];
};

TTracer::TTracer(size_t queueCapacity)
    : TAuxilThread("Tracer"),
      m_slots(std::make_unique<Slot[]>(RingSize(queueCapacity))),
      m_mask(RingSize(queueCapacity) - 1) {
  for (size_t i = 0; i <= m_mask; ++i) m_slots[i].Seq.store(i, std::memory_order_relaxed);
}

TTracer::~TTracer() {
  {
    std::lock_guard<std::mutex> lock(g_registryLock);
    TTracer* self = this;
    if (g_tracer.compare_exchange_strong(self, nullptr)) {
      g_tracing.store(false);
      WaitUntilUnused(this);
    }
  }
  StopThread();
  CloseTraceFile();
}

void TTracer::AddTrace(const uint8_t* bytes, size_t length, const TraceSource& source,
                       uint8_t direction) {
  if (!Enabled()) return;
  const int64_t now = NowUs();
  uint64_t pos = m_head.load(std::memory_order_relaxed);
  Slot* slot = nullptr;
  for (int tries = 0;;) {
    slot = &m_slots[pos & m_mask];
    const uint64_t seq = slot->Seq.load(std::memory_order_acquire);
    const auto lag = int64_t(seq - pos);
    if (lag == 0) {
      if (m_head.compare_exchange_weak(pos, pos + 1, std::memory_order_relaxed)) break;
    } else if (lag < 0) {
      // Full: the oldest waiting frame goes, unless it is still being written.
      if (tries++ == kDropTries || !DropOldest()) {
        m_droppedNew.fetch_add(1, std::memory_order_relaxed);
        return;
      }
      pos = m_head.load(std::memory_order_relaxed);
    } else {
      pos = m_head.load(std::memory_order_relaxed);  // another producer took it
    }
  }
  slot->TimeUs = now;
  slot->Connection = source;
  slot->Length = uint32_t(std::min<size_t>(length, UINT32_MAX));
  slot->Direction = direction;
  slot->ToFile = SaveToFile();
  const size_t kept = std::min(length, TTraceUnit::kKeep);
  std::memcpy(slot->Data, bytes, kept);
  slot->Seq.store(pos + 1, std::memory_order_release);
}

bool TTracer::DropOldest() {
  uint64_t pos = m_tail.load(std::memory_order_relaxed);
  Slot& slot = m_slots[pos & m_mask];
  if (slot.Seq.load(std::memory_order_acquire) != pos + 1) return false;
  // Losing the race means the consumer or another producer freed it: room either way.
  if (!m_tail.compare_exchange_strong(pos, pos + 1, std::memory_order_relaxed)) return true;
  slot.Seq.store(pos + m_mask + 1, std::memory_order_release);
  m_droppedOld.fetch_add(1, std::memory_order_relaxed);
  return true;
}

size_t TTracer::DrainPending(bool trim) {
  const uint64_t droppedOld = m_droppedOld.load(std::memory_order_relaxed);
  const uint64_t end = m_head.load(std::memory_order_acquire);
  uint64_t pos = m_tail.load(std::memory_order_relaxed);
  const uint64_t begin = pos;
  // In a pass, frames the depth would trim at once never become records (on a busy line
  // that is most of them): only their file lines are written.
  const int32_t depth = Depth();
  const uint64_t keepFrom =
      trim && depth > 0 && end - pos > uint64_t(depth) ? end - uint64_t(depth) : 0;
  // Dropped frames were older than every waiting one: when this pass passes over some of
  // those anyway (and writes no file), nothing it would keep was lost.
  if (keepFrom == 0 || m_file) m_lost.fetch_add(droppedOld - m_droppedOldJudged);
  m_droppedOldJudged = droppedOld;
  bool wrote = false;
  while (pos < end) {
    Slot& slot = m_slots[pos & m_mask];
    if (slot.Seq.load(std::memory_order_acquire) != pos + 1) break;  // being written: later
    if (!m_tail.compare_exchange_weak(pos, pos + 1, std::memory_order_relaxed))
      continue;  // a full ring's producer dropped it; pos is the tail now
    const bool keep = pos >= keepFrom;
    if (keep || (slot.ToFile && m_file)) {
      auto unit = std::make_shared<TTraceUnit>();
      unit->Length = slot.Length;
      std::memcpy(unit->Data, slot.Data, std::min<size_t>(slot.Length, TTraceUnit::kKeep));
      unit->Direction = slot.Direction;
      unit->TimeUs = slot.TimeUs;
      unit->Time = LocalOleNow(slot.TimeUs / 1000);
      unit->Connection = slot.Connection;
      if (slot.ToFile && m_file) {
        const std::string line = unit->ToText() + "\n";
        std::fputs(line.c_str(), m_file);
        wrote = true;
      }
      if (keep) m_records.push_back(std::move(unit));
    }
    slot.Seq.store(pos + m_mask + 1, std::memory_order_release);
    ++pos;
  }
  if (wrote) std::fflush(m_file);
  return size_t(pos - begin);
}

void TTracer::Clear() {
  LockGuard guard(ThreadLock());
  DrainPending();
  m_records.clear();
}

void TTracer::SetEnabled(bool on) {
  m_enabled.store(on);
  {
    std::lock_guard<std::mutex> lock(g_registryLock);
    if (g_tracer.load() == this) g_tracing.store(Enabled());  // the latest value, whoever set it
  }
  if (on)
    Activate();
  else
    Pause();
}

void TTracer::SetOnTrace(Viewer viewer) {
  LockGuard guard(ThreadLock());
  m_onTrace = std::move(viewer);
}

size_t TTracer::RecordCount() const {
  LockGuard guard(ThreadLock());
  const_cast<TTracer*>(this)->DrainPending();
  return m_records.size();
}

std::vector<std::shared_ptr<const TTraceUnit>> TTracer::Records() const {
  LockGuard guard(ThreadLock());
  const_cast<TTracer*>(this)->DrainPending();
  return {m_records.begin(), m_records.end()};
}

void TTracer::SetSaveToFile(bool on) {
  if (on) {
    LockGuard guard(ThreadLock());
    m_saveToFile.store(OpenTraceFile());
  } else {
    m_saveToFile.store(false);
    CloseTraceFile();
  }
}

bool TTracer::OpenTraceFile() {
  LockGuard guard(ThreadLock());
  if (!m_file) m_file = std::fopen(FileName.c_str(), "a");
  return m_file != nullptr;
}

void TTracer::CloseTraceFile() {
  LockGuard guard(ThreadLock());
  DrainPending();  // lines of frames that came while saving was on
  if (m_file) std::fclose(m_file);
  m_file = nullptr;
}

void TTracer::StopThread() {
  Halt();
  WaitFor();
}

void TTracer::Execute() {
  LowerPriority();
  std::vector<std::shared_ptr<const TTraceUnit>> fresh;
  std::vector<std::shared_ptr<TTraceUnit>> trimmed;
  bool busy = false;
  while (!Terminated()) {
    if (!RunEvent.Wait(kRunWait) || !Enabled()) continue;
    Viewer viewer;
    {
      // The window holding the lock (Clear, Records) means: try again next pass.
      TryLockGuard guard(ThreadLock());
      if (!guard.Owns()) {
        std::this_thread::sleep_for(kPassPause);
        continue;
      }
      // A ring filling up between passes while every frame counts (a file, or a depth the
      // pass never trims at once) is drained again soon.
      const size_t taken = DrainPending(true);
      const int32_t depth = Depth();
      busy = taken > (m_mask + 1) / 4 && (m_file || depth <= 0 || size_t(depth) >= taken);
      // Trimmed records are freed after the lock is released: on a busy line thousands
      // go per pass, and the serving threads must not wait for their deallocation.
      if (depth > 0 && m_records.size() > size_t(depth)) {
        const auto end = m_records.end() - depth;
        trimmed.assign(std::make_move_iterator(m_records.begin()), std::make_move_iterator(end));
        m_records.erase(m_records.begin(), end);
      }
      // Shown records form a prefix: every pass shows all the unshown ones.
      auto first = m_records.end();
      while (first != m_records.begin() && !(*std::prev(first))->Shown) --first;
      for (auto it = first; it != m_records.end(); ++it) {
        (*it)->Shown = true;
        fresh.push_back(*it);
      }
      viewer = m_onTrace;
    }
    trimmed.clear();
    if (viewer)
      for (const auto& unit : fresh) viewer(unit);
    fresh.clear();
    std::this_thread::sleep_for(busy ? kBusyPassPause : kPassPause);
  }
}

TTracer* Tracer() { return g_tracer.load(); }

void SetTracer(TTracer* tracer) {
  std::lock_guard<std::mutex> lock(g_registryLock);
  TTracer* old = g_tracer.exchange(tracer);
  g_tracing.store(tracer != nullptr && tracer->Enabled());
  if (old != tracer) WaitUntilUnused(old);
}

void AddTraceSlow(const uint8_t* bytes, size_t length, const TraceSource& source,
                  uint8_t direction) {
  TTracer* tracer = g_tracer.load(std::memory_order_relaxed);
  if (!tracer) return;
  // Announce, then check the tracer is still registered: an unregistering thread either
  // sees the announcement and waits, or this thread sees the change and leaves it alone.
  TraceUser& user = ThisThreadUser();
  user.inside.store(tracer, std::memory_order_seq_cst);
  if (g_tracer.load(std::memory_order_seq_cst) == tracer)
    tracer->AddTrace(bytes, length, source, direction);
  user.inside.store(nullptr, std::memory_order_release);
}

}  // namespace velkor
