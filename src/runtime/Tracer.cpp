#include "runtime/Tracer.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstring>
#include <ctime>
#include <iterator>
#include <mutex>
#include <optional>
#include <thread>
#include <tuple>
#include <vector>

#include "model/OleDate.h"

namespace velkor {

std::atomic<bool> g_tracing{false};

namespace {

constexpr auto kRunWait = std::chrono::milliseconds(50);
constexpr auto kPassPause = std::chrono::milliseconds(10);
constexpr auto kBusyPassPause = std::chrono::milliseconds(1);

// The registry. Serving threads only read g_tracer; writers (SetTracer, SetEnabled) take
// g_registryLock so that g_tracing always follows the latest of them.
std::mutex g_registryLock;
std::atomic<TTracer*> g_tracer{nullptr};

// A thread's announcement that it is inside a tracer (a hazard pointer): one slot per
// thread that ever traced, reused by later threads once its thread has ended, never freed
// (there are as many as threads traced at once). A cache line each: every traced frame
// writes its thread's slot, and neighbours would make the serving threads share a line.
struct alignas(64) TraceUser {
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

int64_t RealtimeNs() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  return int64_t(now.tv_sec) * 1000000000 + now.tv_nsec;
}

// Time stamps. Where the kernel itself keeps time by the TSC (then a constant-rate counter
// shared by all cores), a serving thread only reads the counter, a few nanoseconds against
// several times that for clock_gettime in a virtual machine; the tracer thread turns ticks
// into UTC against a reading of both clocks it takes once per pass. Elsewhere a tick is a
// nanosecond of the real-time clock.
bool KernelKeepsTimeByTsc() {
#if defined(__x86_64__)
  std::FILE* file =
      std::fopen("/sys/devices/system/clocksource/clocksource0/current_clocksource", "r");
  if (!file) return false;
  char name[32] = {};
  const bool tsc = std::fgets(name, sizeof name, file) && std::strcmp(name, "tsc\n") == 0;
  std::fclose(file);
  return tsc;
#else
  return false;
#endif
}
const bool g_tscTicks = KernelKeepsTimeByTsc();

inline uint64_t Ticks() {
#if defined(__x86_64__)
  if (g_tscTicks) return __builtin_ia32_rdtsc();
#endif
  return uint64_t(RealtimeNs());
}

// The stamp of the receive this thread is serving (TraceReceiveStamp), 0 outside one.
thread_local uint64_t t_receiveTicks = 0;

// Nanoseconds per tick, measured against the real-time clock over a growing interval
// (restarted every 10 s so that a step of the clock does not linger). The first measure
// spins 200 us, once per process.
class TickRate {
 public:
  struct Pair {
    uint64_t ticks;
    int64_t ns;
  };
  // A fresh reading of both clocks and the rate that converts between them.
  std::pair<Pair, double> Now() {
    std::lock_guard<std::mutex> lock(m_lock);
    if (m_nsPerTick == 0) {
      m_base = Read();
      Pair later = Read();
      for (int reads = 0; reads < 1000000 && later.ns - m_base.ns < 200000; ++reads)
        later = Read();  // bounded: the real-time clock may be stepped back meanwhile
      m_nsPerTick = later.ticks > m_base.ticks && later.ns > m_base.ns
                        ? double(later.ns - m_base.ns) / double(later.ticks - m_base.ticks)
                        : 1.0;
    }
    const Pair now = Read();
    const int64_t span = now.ns - m_base.ns;
    if (span >= 1000000000 && now.ticks > m_base.ticks) {
      m_nsPerTick = double(span) / double(now.ticks - m_base.ticks);
      if (span >= 10000000000) m_base = now;
    }
    return {now, m_nsPerTick};
  }

 private:
  static Pair Read() {
    const uint64_t ticks = Ticks();
    return {ticks, RealtimeNs()};
  }
  std::mutex m_lock;
  Pair m_base{};
  double m_nsPerTick = 0;
};

// Converts the ticks of one pass's frames (all before `now`) to UTC microseconds.
class TickConverter {
 public:
  TickConverter() {
    if (!g_tscTicks) return;
    static TickRate rate;
    std::tie(m_now, m_nsPerTick) = rate.Now();
  }
  int64_t Us(uint64_t ticks) const {
    if (!g_tscTicks) return int64_t(ticks / 1000);
    const double back = double(int64_t(m_now.ticks - ticks)) * m_nsPerTick;
    return (m_now.ns - int64_t(std::llround(back))) / 1000;
  }

 private:
  TickRate::Pair m_now{};
  double m_nsPerTick = 1;
};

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

// One frame in the ring, as 64-bit words that producers write and the tracer thread reads
// with relaxed atomic accesses: a lapping producer may overwrite a slot while it is read,
// and the sequence number tells the reader afterwards (a sequence lock). Seq is 2p+1 while
// the producer of position p writes, 2p+2 when it is done; a producer claims a slot only
// from an even value below its own, so one slot never has two writers.
struct alignas(64) TTracer::Slot {
  static constexpr size_t kDataWords = (TTraceUnit::kKeep + 7) / 8;
  std::atomic<uint64_t> Seq{0};
  uint64_t Ticks = 0;
  uint64_t Server = 0;     // TraceSource::server
  uint64_t Addresses = 0;  // peer << 32 | local
  uint64_t Ports = 0;      // peer port, local port, kind, direction, to-file flag
  uint64_t Length = 0;
  uint64_t Data[kDataWords] = {};
};

namespace {

// Release and acquire (plain moves on x86) instead of fences: a reader that sees any word
// of a lapping writer then sees that writer's claim of the slot when it checks again.
void Put(uint64_t& word, uint64_t value) {
  std::atomic_ref<uint64_t>(word).store(value, std::memory_order_release);
}
uint64_t Get(uint64_t& word) {
  return std::atomic_ref<uint64_t>(word).load(std::memory_order_acquire);
}

int64_t SteadyMs() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

// How long a wanted frame may stay unwritten (its producer stopped halfway, or gave up its
// slot to an unfinished older one) before it counts as dropped.
constexpr int64_t kStuckMs = 20;

}  // namespace

TTracer::TTracer(size_t queueCapacity)
    : TAuxilThread("Tracer"),
      m_slots(std::make_unique<Slot[]>(RingSize(queueCapacity))),
      m_mask(RingSize(queueCapacity) - 1) {}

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
  const size_t end = length;
  AddTraces(bytes, {&end, 1}, source, direction);
}

void TTracer::AddTraces(const uint8_t* bytes, std::span<const size_t> ends,
                        const TraceSource& source, uint8_t direction) {
  if (!Enabled() || ends.empty()) return;
  uint64_t now = t_receiveTicks;
  if (direction != kTraceReceived || now == 0) {
    now = Ticks();
    if (direction != kTraceReceived) t_receiveTicks = 0;
  }
  const uint64_t first = m_head.fetch_add(ends.size(), std::memory_order_relaxed);
  const uint64_t server = uint64_t(reinterpret_cast<uintptr_t>(source.server));
  const uint64_t addresses = uint64_t(source.peerAddress) << 32 | source.localAddress;
  const uint64_t ports = uint64_t(source.peerPort) << 48 | uint64_t(source.localPort) << 32 |
                         uint64_t(source.kind) << 16 | uint64_t(direction) << 8 |
                         uint64_t(SaveToFile());
  size_t begin = 0;
  for (size_t i = 0; i < ends.size(); ++i) {
    WriteSlot(first + i, now, bytes + begin, ends[i] - begin, server, addresses, ports);
    begin = ends[i];
  }
}

void TTracer::WriteSlot(uint64_t pos, uint64_t ticks, const uint8_t* bytes, size_t length,
                        uint64_t server, uint64_t addresses, uint64_t ports) {
  Slot& slot = m_slots[pos & m_mask];
  uint64_t seq = slot.Seq.load(std::memory_order_relaxed);
  do {
    // Odd: an older producer, lapped, is still writing; above: a newer one was first. The
    // frame is then given up; the tracer thread counts it if it wanted it.
    if ((seq & 1) != 0 || seq > 2 * pos) return;
  } while (!slot.Seq.compare_exchange_weak(seq, 2 * pos + 1, std::memory_order_acquire,
                                           std::memory_order_relaxed));
  const size_t kept = std::min(length, TTraceUnit::kKeep);
  Put(slot.Ticks, ticks);
  Put(slot.Server, server);
  Put(slot.Addresses, addresses);
  Put(slot.Ports, ports);
  Put(slot.Length, std::min<uint64_t>(length, UINT32_MAX));
  for (size_t i = 0, word = 0; i < kept; i += 8, ++word) {
    uint64_t value = 0;
    std::memcpy(&value, bytes + i, std::min<size_t>(8, kept - i));
    Put(slot.Data[word], value);
  }
  slot.Seq.store(2 * pos + 2, std::memory_order_release);
}

size_t TTracer::DrainPending(bool trim) {
  const uint64_t head = m_head.load(std::memory_order_acquire);
  const uint64_t capacity = m_mask + 1;
  const bool saving = m_file != nullptr;
  // In a pass, frames the depth would trim at once never become records (on a busy line
  // that is most of them): unless saving, they are not even read. A depth of at least the
  // ring asks for every frame (a capture).
  const int32_t depth = Depth();
  uint64_t keepFrom = m_next;
  if (trim && depth > 0 && uint64_t(depth) < capacity && head - m_next > uint64_t(depth))
    keepFrom = head - uint64_t(depth);
  uint64_t pos = saving ? m_next : keepFrom;
  // Positions a full lap behind are overwritten already.
  if (head - pos > capacity) {
    m_lost.fetch_add(head - capacity - pos, std::memory_order_relaxed);
    pos = head - capacity;
  }
  size_t read = 0;
  bool wrote = false;
  TTraceUnit frame;
  const TickConverter clock;
  while (pos < head) {
    Slot& slot = m_slots[pos & m_mask];
    const uint64_t seq = slot.Seq.load(std::memory_order_acquire);
    if (seq < 2 * pos + 2) {
      // Not written yet: wait for it a little, then count it dropped.
      const int64_t nowMs = SteadyMs();
      if (m_stuckAt != pos) {
        m_stuckAt = pos;
        m_stuckSinceMs = nowMs;
      }
      if (nowMs - m_stuckSinceMs < kStuckMs) break;
      m_lost.fetch_add(1, std::memory_order_relaxed);
      ++pos;
      continue;
    }
    bool ok = seq == 2 * pos + 2;
    if (ok) {
      const uint64_t ticks = Get(slot.Ticks);
      frame.Connection.server = reinterpret_cast<const void*>(uintptr_t(Get(slot.Server)));
      const uint64_t addresses = Get(slot.Addresses), ports = Get(slot.Ports);
      frame.Connection.peerAddress = uint32_t(addresses >> 32);
      frame.Connection.localAddress = uint32_t(addresses);
      frame.Connection.peerPort = uint16_t(ports >> 48);
      frame.Connection.localPort = uint16_t(ports >> 32);
      frame.Connection.kind = TraceSource::Kind(uint8_t(ports >> 16));
      frame.Direction = uint8_t(ports >> 8);
      frame.Length = uint32_t(Get(slot.Length));
      const size_t kept = std::min<size_t>(frame.Length, TTraceUnit::kKeep);
      uint64_t words[Slot::kDataWords];
      for (size_t word = 0; word * 8 < kept; ++word) words[word] = Get(slot.Data[word]);
      ok = slot.Seq.load(std::memory_order_relaxed) == seq;  // not overwritten meanwhile
      if (ok) {
        std::memcpy(frame.Data, words, kept);
        std::memset(frame.Data + kept, 0, TTraceUnit::kKeep - kept);
        frame.TimeUs = clock.Us(ticks);
        frame.Time = LocalOleNow(frame.TimeUs / 1000);
        ++read;
        if ((ports & 1) != 0 && m_file) {
          const std::string line = frame.ToText() + "\n";
          std::fputs(line.c_str(), m_file);
          wrote = true;
        }
        if (pos >= keepFrom) m_records.push_back(std::make_shared<TTraceUnit>(frame));
      }
    }
    if (!ok) m_lost.fetch_add(1, std::memory_order_relaxed);  // a newer frame took the slot
    ++pos;
  }
  m_next = pos;
  if (wrote) std::fflush(m_file);
  return read;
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
  if (on) {
    Activate();
  } else {
    Pause();
    // The frames of the last moments before the switch are shown now, not at the next on.
    Pass(true);
  }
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

bool TTracer::Pass(bool wait) {
  std::vector<std::shared_ptr<const TTraceUnit>> fresh;
  std::vector<std::shared_ptr<TTraceUnit>> trimmed;
  Viewer viewer;
  bool busy = false;
  {
    // The window holding the lock (Clear, Records) means: the thread tries again next pass.
    TryLockGuard guard(ThreadLock());
    std::optional<LockGuard> waited;
    if (!guard.Owns()) {
      if (!wait) {
        std::this_thread::sleep_for(kPassPause);
        return false;
      }
      waited.emplace(ThreadLock());
    }
    // A pass that read more than a quarter of the ring runs again soon: only passes that
    // need every frame (saving, or a depth above the traffic) read that many.
    busy = DrainPending(true) > (m_mask + 1) / 4;
    const int32_t depth = Depth();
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
  return busy;
}

void TTracer::Execute() {
  LowerPriority();
  while (!Terminated()) {
    if (!RunEvent.Wait(kRunWait) || !Enabled()) continue;
    std::this_thread::sleep_for(Pass(false) ? kBusyPassPause : kPassPause);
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
  const size_t end = length;
  AddTracesSlow(bytes, {&end, 1}, source, direction);
}

void AddTracesSlow(const uint8_t* bytes, std::span<const size_t> ends, const TraceSource& source,
                   uint8_t direction) {
  TTracer* tracer = g_tracer.load(std::memory_order_relaxed);
  if (!tracer) return;
  // Announce, then check the tracer is still registered: an unregistering thread either
  // sees the announcement and waits, or this thread sees the change and leaves it alone.
  TraceUser& user = ThisThreadUser();
  user.inside.store(tracer, std::memory_order_seq_cst);
  if (g_tracer.load(std::memory_order_seq_cst) == tracer)
    tracer->AddTraces(bytes, ends, source, direction);
  user.inside.store(nullptr, std::memory_order_release);
}

void TraceReceiveStamp::Begin() {
  t_receiveTicks = Ticks();
  m_active = true;
}

void TraceReceiveStamp::End() { t_receiveTicks = 0; }

}  // namespace velkor
