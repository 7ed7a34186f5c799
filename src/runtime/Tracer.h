#pragma once
// The frame tracer. Serving threads hand it every request they take and every reply they
// send; while tracing is off that costs one relaxed atomic load. While it is on, a frame
// costs one clock read, one atomic increment and a copy into a slot of a preallocated ring:
// no allocation, no lock, and no wait, neither for the tracer thread nor for another
// serving thread, even one stopped halfway through its copy. The ring overwrites: a frame
// the tracer thread did not reach in time is replaced by a newer one (the oldest goes), so
// a starved tracer thread costs no memory, and it counts every frame it wanted and found
// gone. The tracer thread reads the ring into the record list (converting the time,
// writing the file lines) and hands new records to a viewer without blocking anyone: it
// only try-locks the list, collects the unshown records, and calls the viewer after
// releasing it.

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "runtime/AuxilThread.h"

namespace velkor {

// Who took or sent a frame: the viewer filters by server and tells TCP from RTU.
// The addresses let a capture file show each TCP frame on its own connection; they are
// copied from the connection once, so tracing a frame costs no system call. Zero: unknown.
struct TraceSource {
  enum class Kind : uint8_t { Tcp, Rtu };
  Kind kind = Kind::Tcp;
  const void* server = nullptr;  // identity only; never dereferenced by the tracer
  uint32_t peerAddress = 0;      // the master's IPv4 address, host byte order
  uint32_t localAddress = 0;     // the address the master reached, host byte order
  uint16_t peerPort = 0;         // the master's port
  uint16_t localPort = 0;        // the server's port
};

struct TTraceUnit {
  static constexpr size_t kKeep = 300;
  uint32_t Length = 0;
  uint8_t Data[kKeep] = {};
  uint8_t Direction = 0;  // 1 received (request), 0 sent (reply)
  bool Shown = false;
  double Time = 0;     // local OLE date-time
  int64_t TimeUs = 0;  // the same moment in microseconds since 1970-01-01 UTC (captures)
  TraceSource Connection;

  // "dd.MM.yyyy h:mm:ss - <Length> - <kept bytes as hex>"
  std::string ToText() const;
};

inline constexpr uint8_t kTraceReceived = 1;
inline constexpr uint8_t kTraceSent = 0;

class TTracer : public TAuxilThread {
 public:
  using Viewer = std::function<void(const std::shared_ptr<const TTraceUnit>&)>;

  // Frames the ring holds: 200 ms of a master polling at 10,000 frames/s, more than a
  // pass needs at any rate when it keeps only the newest `Depth` (100 by default). Small
  // on purpose: the slots the serving threads write stay in their caches, where a ring of
  // megabytes would push out their own data at every lap.
  static constexpr size_t kQueueCapacity = 2048;

  // queueCapacity is rounded up to a power of two (at least 2).
  explicit TTracer(size_t queueCapacity = kQueueCapacity);
  ~TTracer() override;

  void AddTrace(const uint8_t* bytes, size_t length, const TraceSource& source, uint8_t direction);
  // Frames of one connection laid end to end in `bytes`, frame i ending at ends[i]: one
  // clock read and one claim of ring positions for all of them.
  void AddTraces(const uint8_t* bytes, std::span<const size_t> ends, const TraceSource& source,
                 uint8_t direction);
  void Clear();
  bool Enabled() const { return m_enabled.load(std::memory_order_relaxed); }
  // On activates the thread, off pauses it.
  void SetEnabled(bool on);
  void SetOnTrace(Viewer viewer);
  int32_t Depth() const { return m_depth.load(); }
  void SetDepth(int32_t depth) { m_depth.store(depth); }
  size_t QueueCapacity() const { return m_mask + 1; }
  // Frames taken while tracing was on, and how many of them were dropped: overwritten (or
  // left unfinished by a stalled producer) before the tracer reached them, where it would
  // have kept them. A pass keeps the newest `Depth` frames and writes every frame to the
  // file while saving: older frames a pass passes over anyway are no loss. Both count
  // since the tracer was made.
  uint64_t FramesTraced() const { return m_head.load(); }
  uint64_t FramesDropped() const { return m_lost.load(); }
  size_t RecordCount() const;
  // The records held now, oldest first (a brief lock: pointers are copied, not frames).
  std::vector<std::shared_ptr<const TTraceUnit>> Records() const;

  std::string FileName;
  bool SaveToFile() const { return m_saveToFile.load(); }
  void SetSaveToFile(bool on);
  bool OpenTraceFile();
  void CloseTraceFile();

  void StopThread() override;

 protected:
  void Execute() override;

 private:
  struct Slot;
  void WriteSlot(uint64_t pos, uint64_t ticks, const uint8_t* bytes, size_t length, uint64_t server,
                 uint64_t addresses, uint64_t ports);
  // Reads the frames traced since the last call into m_records, oldest first; under
  // ThreadLock(). With `trim` (the thread's pass) frames beyond the depth are passed over
  // unread unless saving. Reads only what was there when it began, so a busy line cannot
  // keep it going. Returns how many frames it read.
  size_t DrainPending(bool trim = false);
  // One hand-over: drain the ring, trim to the depth, show what is new. Without wait a busy
  // lock skips the pass. True when the pass was busy (read much of the ring).
  bool Pass(bool wait);

  // The ring: producers take positions from m_head (its own cache line), each slot says by
  // its sequence number which position it holds and whether it is being written.
  std::unique_ptr<Slot[]> m_slots;
  const size_t m_mask;
  alignas(64) std::atomic<uint64_t> m_head{0};
  alignas(64) std::atomic<uint64_t> m_lost{0};  // written under ThreadLock()
  uint64_t m_next = 0;                          // the next position to read, under ThreadLock()
  // A wanted position whose frame is not written yet: since when (a stalled or given-up
  // producer's frame is counted lost after kStuckMs). Under ThreadLock().
  uint64_t m_stuckAt = UINT64_MAX;
  int64_t m_stuckSinceMs = 0;
  std::atomic<bool> m_enabled{false};
  std::atomic<bool> m_saveToFile{false};
  std::atomic<int32_t> m_depth{100};
  std::deque<std::shared_ptr<TTraceUnit>> m_records;  // oldest first, under ThreadLock()
  Viewer m_onTrace;                                   // under ThreadLock()
  std::FILE* m_file = nullptr;                        // under ThreadLock()
};

// The program's tracer, if one exists (the trace window or the runner creates it). Setting
// another returns once no thread is still inside the one it replaces.
TTracer* Tracer();
void SetTracer(TTracer* tracer);

// True while the registered tracer is enabled; kept in step by TTracer::SetEnabled and
// SetTracer so that the serving threads pay one relaxed load while tracing is off.
extern std::atomic<bool> g_tracing;
inline bool TracingOn() { return g_tracing.load(std::memory_order_relaxed); }
// Hands the frame to the registered tracer. A tracer being unregistered (SetTracer, its
// destructor) waits until no thread is inside it; the serving threads announce themselves
// in a slot of their own, so they share no lock or counter for that.
void AddTraceSlow(const uint8_t* bytes, size_t length, const TraceSource& source,
                  uint8_t direction);
void AddTracesSlow(const uint8_t* bytes, std::span<const size_t> ends, const TraceSource& source,
                   uint8_t direction);
// What serving threads call.
inline void AddTrace(const uint8_t* bytes, size_t length, const TraceSource& source,
                     uint8_t direction) {
  if (TracingOn()) AddTraceSlow(bytes, length, source, direction);
}
// The replies of one receive, sent together: one announcement, one clock read, one claim.
inline void AddTraces(const uint8_t* bytes, std::span<const size_t> ends, const TraceSource& source,
                      uint8_t direction) {
  if (TracingOn()) AddTracesSlow(bytes, ends, source, direction);
}

// While one lives on a thread, the frames it traces as received carry the time it was
// made: the requests of one receive arrived together, and one clock read serves them all.
// A sent frame reads the clock anew and ends the shared stamp, so that a request served
// after a reply (a reply delay flushes the replies before it) never goes back in time.
class TraceReceiveStamp {
 public:
  TraceReceiveStamp() {
    if (TracingOn()) Begin();
  }
  ~TraceReceiveStamp() {
    if (m_active) End();
  }
  TraceReceiveStamp(const TraceReceiveStamp&) = delete;
  TraceReceiveStamp& operator=(const TraceReceiveStamp&) = delete;

 private:
  void Begin();
  void End();
  bool m_active = false;
};

}  // namespace velkor
