#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "RuntimeFixture.h"
#include "model/OleDate.h"
#include "runtime/Tracer.h"

namespace velkor {
namespace {

using testing::kDeadline;
using testing::ReadLines;
using testing::WaitUntil;

// A frame that carries its number in its first four bytes.
std::vector<uint8_t> Frame(uint32_t id, size_t length = 8) {
  std::vector<uint8_t> bytes(length);
  for (size_t i = 0; i < length; ++i) bytes[i] = uint8_t(i < 4 ? id >> (8 * i) : i);
  return bytes;
}

uint32_t IdOf(const TTraceUnit& unit) {
  return uint32_t(unit.Data[0]) | uint32_t(unit.Data[1]) << 8 | uint32_t(unit.Data[2]) << 16 |
         uint32_t(unit.Data[3]) << 24;
}

void Trace(uint32_t id, const TraceSource& source = {}) {
  const std::vector<uint8_t> bytes = Frame(id);
  AddTrace(bytes.data(), bytes.size(), source, kTraceReceived);
}

// What the viewer was handed, in order.
class Seen {
 public:
  TTracer::Viewer Viewer() {
    return [this](const std::shared_ptr<const TTraceUnit>& unit) {
      std::lock_guard<std::mutex> lock(m_lock);
      m_units.push_back(unit);
    };
  }
  size_t Count() const {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_units.size();
  }
  std::vector<std::shared_ptr<const TTraceUnit>> Units() const {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_units;
  }
  std::vector<uint32_t> Ids() const {
    std::vector<uint32_t> ids;
    for (const auto& unit : Units()) ids.push_back(IdOf(*unit));
    return ids;
  }

 private:
  mutable std::mutex m_lock;
  std::vector<std::shared_ptr<const TTraceUnit>> m_units;
};

class TracerTest : public testing::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    m_tracer = std::make_unique<TTracer>();
    SetTracer(m_tracer.get());
  }
  // A tracer with a small ring, so that tests can fill it.
  void UseRing(size_t capacity) {
    m_tracer = std::make_unique<TTracer>(capacity);
    SetTracer(m_tracer.get());
  }
  void TearDown() override {
    m_tracer.reset();
    TempDirTest::TearDown();
  }
  TTracer& Tracer() { return *m_tracer; }
  void DestroyTracer() { m_tracer.reset(); }

  Seen seen;  // outlives the tracer thread, which may still be handing records over
  // Waits for a marker frame: the viewer gets frames in order, so every frame traced before
  // it has been handed over too, and nothing more can follow for them.
  bool Settle(uint32_t marker) {
    Trace(marker);
    return WaitUntil([&] { return !seen.Ids().empty() && seen.Ids().back() == marker; });
  }

 private:
  std::unique_ptr<TTracer> m_tracer;
};

TEST_F(TracerTest, RecordsAndSavesOnlyWhileEnabled) {
  Tracer().SetOnTrace(seen.Viewer());
  Tracer().FileName = (Dir() / "missing" / "trace.txt").string();
  Tracer().SetSaveToFile(true);
  EXPECT_FALSE(Tracer().SaveToFile());
  const auto file = Dir() / "trace.txt";
  Tracer().FileName = file.string();
  Tracer().SetSaveToFile(true);
  EXPECT_TRUE(Tracer().SaveToFile());

  Trace(1);
  const std::vector<uint8_t> bytes = Frame(2);
  Tracer().AddTrace(bytes.data(), bytes.size(), {}, kTraceSent);
  EXPECT_FALSE(g_tracing.load());
  EXPECT_EQ(Tracer().RecordCount(), 0u);
  EXPECT_TRUE(ReadLines(file).empty());

  Tracer().SetEnabled(true);
  EXPECT_TRUE(g_tracing.load());
  int server = 0;
  Trace(3, {TraceSource::Kind::Rtu, &server});
  Trace(4);
  ASSERT_TRUE(WaitUntil([&] { return seen.Count() == 2; }));
  const auto units = seen.Units();
  EXPECT_EQ(units[0]->Connection.kind, TraceSource::Kind::Rtu);
  EXPECT_EQ(units[0]->Connection.server, &server);
  EXPECT_EQ(units[0]->Direction, kTraceReceived);
  // The local time and the UTC microseconds name the same moment, to the millisecond.
  for (const auto& unit : units)
    EXPECT_NEAR(unit->Time, LocalOleOfUnixMs(unit->TimeUs / 1000), 1e-9) << unit->TimeUs;
  EXPECT_EQ(ReadLines(file), (std::vector<std::string>{units[0]->ToText(), units[1]->ToText()}));

  Tracer().SetSaveToFile(false);
  Trace(5);
  Tracer().SetEnabled(false);
  EXPECT_FALSE(g_tracing.load());
  Trace(6);
  EXPECT_EQ(Tracer().RecordCount(), 3u);
  EXPECT_EQ(ReadLines(file).size(), 2u);
}

TEST_F(TracerTest, TracingFlagFollowsRegistrationAndEnabling) {
  Tracer().SetEnabled(true);
  EXPECT_TRUE(g_tracing.load());
  SetTracer(nullptr);
  EXPECT_FALSE(g_tracing.load());
  Tracer().SetEnabled(false);
  Tracer().SetEnabled(true);
  EXPECT_FALSE(g_tracing.load());  // enabled but not the program's tracer
  SetTracer(&Tracer());
  EXPECT_TRUE(g_tracing.load());
  DestroyTracer();
  EXPECT_EQ(velkor::Tracer(), nullptr);
  EXPECT_FALSE(g_tracing.load());
  Trace(1);  // reaches no tracer
}

TEST_F(TracerTest, ViewerGetsEveryRecordOnceInOrder) {
  constexpr int kThreads = 4, kFrames = 250;
  Tracer().SetDepth(0);
  Tracer().SetOnTrace(seen.Viewer());
  Tracer().SetEnabled(true);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([t] {
      for (int i = 0; i < kFrames; ++i) Trace(uint32_t(t * kFrames + i));
    });
  for (auto& t : threads) t.join();
  constexpr uint32_t kMarker = 1u << 30;
  ASSERT_TRUE(Settle(kMarker));

  std::vector<int> next(kThreads, 0);
  const std::vector<uint32_t> ids = seen.Ids();
  ASSERT_EQ(ids.size(), size_t(kThreads * kFrames + 1));
  for (size_t i = 0; i + 1 < ids.size(); ++i) {
    const int thread = int(ids[i]) / kFrames;
    ASSERT_EQ(int(ids[i]) % kFrames, next[thread]++) << "frame " << ids[i];
  }
  EXPECT_EQ(Tracer().RecordCount(), ids.size());
  EXPECT_EQ(Tracer().FramesDropped(), 0u);
}

TEST_F(TracerTest, DepthKeepsTheNewestRecords) {
  Tracer().SetOnTrace(seen.Viewer());
  Tracer().SetDepth(100);
  Tracer().SetEnabled(true);
  {
    // Holding the list keeps the tracer thread out until all 250 are in (added straight to
    // the tracer: the registry lock comes before the list lock).
    LockGuard hold(Tracer().ThreadLock());
    for (uint32_t i = 0; i < 250; ++i) {
      const std::vector<uint8_t> bytes = Frame(i);
      Tracer().AddTrace(bytes.data(), bytes.size(), {}, kTraceReceived);
    }
  }
  ASSERT_TRUE(WaitUntil([&] { return seen.Count() >= 100; }));
  std::vector<uint32_t> expected;
  for (uint32_t i = 150; i < 250; ++i) expected.push_back(i);
  EXPECT_EQ(seen.Ids(), expected);
  ASSERT_TRUE(Settle(1000));
  EXPECT_EQ(Tracer().RecordCount(), 100u);
}

TEST_F(TracerTest, ALongFrameKeepsItsLengthAndThreeHundredBytes) {
  Tracer().SetOnTrace(seen.Viewer());
  Tracer().SetEnabled(true);
  const std::vector<uint8_t> bytes = Frame(7, 400);
  AddTrace(bytes.data(), bytes.size(), {}, kTraceSent);
  ASSERT_TRUE(WaitUntil([&] { return seen.Count() == 1; }));
  const TTraceUnit& unit = *seen.Units()[0];
  EXPECT_EQ(unit.Length, 400u);
  EXPECT_EQ(unit.Direction, kTraceSent);
  EXPECT_TRUE(std::equal(unit.Data, unit.Data + TTraceUnit::kKeep, bytes.begin()));
  const std::string text = unit.ToText();
  const std::string hex = text.substr(text.find(" - 400 - ") + 9);
  EXPECT_EQ(hex.size(), TTraceUnit::kKeep * 3 - 1);
  EXPECT_TRUE(hex.ends_with("2B"));  // byte 299
}

TEST_F(TracerTest, ASlowViewerDoesNotHoldUpTheServingThreads) {
  Event entered(Event::Reset::Manual), release(Event::Reset::Manual);
  std::atomic<int> viewed{0};
  Tracer().SetOnTrace([&](const std::shared_ptr<const TTraceUnit>&) {
    entered.Set();
    release.Wait(kDeadline);
    ++viewed;
  });
  Tracer().SetEnabled(true);
  Trace(0);
  ASSERT_TRUE(entered.Wait(kDeadline));
  auto serving = std::async(std::launch::async, [] {
    for (uint32_t i = 1; i <= 100; ++i) Trace(i);
  });
  const bool returned = serving.wait_for(kDeadline) == std::future_status::ready;
  release.Set();
  EXPECT_TRUE(returned);
  EXPECT_TRUE(WaitUntil([&] { return viewed == 101; }));
  DestroyTracer();  // before the events the viewer waits on go
}

// Serving threads stamp frames with a cheap counter that the tracer thread converts: the
// stamps must still be the wall clock's, to well under a millisecond.
TEST_F(TracerTest, TimeStampsAreTheWallClocks) {
  const auto nowUs = [] {
    using namespace std::chrono;
    return duration_cast<microseconds>(system_clock::now().time_since_epoch()).count();
  };
  Tracer().SetDepth(0);
  Tracer().SetOnTrace(seen.Viewer());
  Tracer().SetEnabled(true);
  std::vector<std::pair<int64_t, int64_t>> windows;
  for (uint32_t i = 0; i < 3; ++i) {
    const int64_t before = nowUs();
    Trace(i);
    windows.emplace_back(before, nowUs());
    std::this_thread::sleep_for(std::chrono::milliseconds(15));
  }
  ASSERT_TRUE(WaitUntil([&] { return seen.Count() == 3; }));
  const auto units = seen.Units();
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_GE(units[i]->TimeUs, windows[i].first - 200) << i;
    EXPECT_LE(units[i]->TimeUs, windows[i].second + 200) << i;
  }
}

// The requests of one receive share its stamp; replies sent together are one batch of
// frames in order, stamped when sent; a request after them reads the clock again.
TEST_F(TracerTest, ReceiveStampAndReplyBatch) {
  Tracer().SetDepth(0);
  Tracer().SetOnTrace(seen.Viewer());
  Tracer().SetEnabled(true);
  const auto pause = [] { std::this_thread::sleep_for(std::chrono::milliseconds(3)); };
  {
    const TraceReceiveStamp stamp;
    Trace(1);
    pause();
    Trace(2);
    pause();
    std::vector<uint8_t> replies = Frame(3);
    const std::vector<uint8_t> second = Frame(4, 12);
    replies.insert(replies.end(), second.begin(), second.end());
    const size_t ends[] = {8, 20};
    AddTraces(replies.data(), ends, {}, kTraceSent);
    pause();
    Trace(5);
  }
  ASSERT_TRUE(Settle(6));
  const auto units = seen.Units();
  ASSERT_EQ(seen.Ids(), (std::vector<uint32_t>{1, 2, 3, 4, 5, 6}));
  // One stamp, though frame 2 came 3 ms later (passes convert ticks to within some 10 us).
  EXPECT_LT(std::abs(units[1]->TimeUs - units[0]->TimeUs), 1000);
  EXPECT_LT(std::abs(units[3]->TimeUs - units[2]->TimeUs), 1000);
  EXPECT_GE(units[2]->TimeUs - units[1]->TimeUs, 4000);  // two pauses of at least 3 ms
  EXPECT_GE(units[4]->TimeUs - units[3]->TimeUs, 2000);
  EXPECT_EQ(units[2]->Length, 8u);
  EXPECT_EQ(units[3]->Length, 12u);
  EXPECT_EQ(units[3]->Direction, kTraceSent);
  EXPECT_EQ(units[4]->Direction, kTraceReceived);
}

// A starved tracer thread (the list held, as a busy window would) costs no memory: the ring
// keeps the newest frames, the older ones are overwritten, and every one of them is
// counted, from any number of threads at once. Each thread's frames still arrive in order.
TEST_F(TracerTest, AFullRingDropsTheOldestAndCountsThem) {
  constexpr int kThreads = 4, kFrames = 500;
  constexpr uint64_t kTotal = kThreads * kFrames;
  constexpr size_t kRing = 64;
  UseRing(kRing);
  ASSERT_EQ(Tracer().QueueCapacity(), kRing);
  Tracer().SetOnTrace(seen.Viewer());
  Tracer().SetEnabled(true);
  {
    LockGuard hold(Tracer().ThreadLock());
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
      threads.emplace_back([t] {
        for (int i = 0; i < kFrames; ++i) Trace(uint32_t(t * kFrames + i));
      });
    for (auto& t : threads) t.join();
    EXPECT_EQ(Tracer().FramesTraced(), kTotal);
  }
  ASSERT_TRUE(WaitUntil([&] { return seen.Count() + Tracer().FramesDropped() == kTotal; }));
  const std::vector<uint32_t> ids = seen.Ids();
  // A producer stopped halfway through its copy may cost its frame and the one that lapped it.
  EXPECT_LE(ids.size(), kRing);
  EXPECT_GE(ids.size(), kRing - kThreads);
  std::vector<int> last(kThreads, -1);
  for (uint32_t id : ids) {
    const int thread = int(id) / kFrames, index = int(id) % kFrames;
    EXPECT_GT(index, last[thread]) << "frame " << id;
    last[thread] = index;
  }
}

// Only the oldest go, and one thread's frames in the order they came.
TEST_F(TracerTest, AStarvedRingKeepsTheNewestFrames) {
  UseRing(16);
  Tracer().SetOnTrace(seen.Viewer());
  Tracer().SetEnabled(true);
  {
    LockGuard hold(Tracer().ThreadLock());
    for (uint32_t i = 0; i < 100; ++i) Trace(i);
  }
  // The marker only once the ring has room: otherwise it would push out the oldest frame.
  ASSERT_TRUE(WaitUntil([&] { return seen.Count() == 16; }));
  ASSERT_TRUE(Settle(1000));
  std::vector<uint32_t> expected;
  for (uint32_t i = 84; i < 100; ++i) expected.push_back(i);
  expected.push_back(1000);
  EXPECT_EQ(seen.Ids(), expected);
  EXPECT_EQ(Tracer().FramesDropped(), 84u);
  EXPECT_EQ(Tracer().FramesTraced(), 101u);
}

// Frames that a pass would pass over anyway (older than the newest Depth, no file) are no
// loss when the ring drops them; with a file every dropped frame is a missing line.
TEST_F(TracerTest, DropsCountOnlyWhatThePassWouldHaveKept) {
  struct Case {
    bool file;
    uint64_t lost;
  };
  for (const Case c : {Case{false, 0}, Case{true, 84}}) {
    SCOPED_TRACE(c.file ? "saving" : "not saving");
    UseRing(16);
    Tracer().SetDepth(8);
    Tracer().SetOnTrace(seen.Viewer());
    if (c.file) {
      Tracer().FileName = (Dir() / "lost.txt").string();
      Tracer().SetSaveToFile(true);
    }
    Tracer().SetEnabled(true);
    const size_t before = seen.Count();
    {
      LockGuard hold(Tracer().ThreadLock());
      for (uint32_t i = 0; i < 100; ++i) Trace(i);
    }
    ASSERT_TRUE(WaitUntil([&] { return seen.Count() >= before + 8; }));
    ASSERT_TRUE(Settle(1000 + c.file));
    EXPECT_EQ(Tracer().FramesDropped(), c.lost);
    Tracer().SetSaveToFile(false);
    if (c.file) {
      EXPECT_EQ(ReadLines(Dir() / "lost.txt").size(), 16u + 1);
    }
  }
}

// A ring far smaller than the traffic loses nothing while the tracer keeps up: frames are
// traced in bursts of half the ring, each waiting (bounded) until the viewer has it.
TEST_F(TracerTest, ASmallRingLosesNothingWhenNotOverloaded) {
  constexpr size_t kRing = 32;
  constexpr uint32_t kFrames = 1000;
  UseRing(kRing);
  Tracer().SetDepth(0);
  Tracer().SetOnTrace(seen.Viewer());
  Tracer().SetEnabled(true);
  for (uint32_t i = 0; i < kFrames; ++i) {
    Trace(i);
    if ((i + 1) % (kRing / 2) == 0) {
      ASSERT_TRUE(WaitUntil([&] { return seen.Count() == i + 1; })) << "frame " << i;
    }
  }
  ASSERT_TRUE(Settle(kFrames));
  const std::vector<uint32_t> ids = seen.Ids();
  ASSERT_EQ(ids.size(), size_t(kFrames) + 1);
  for (uint32_t i = 0; i <= kFrames; ++i) ASSERT_EQ(ids[i], i);
  EXPECT_EQ(Tracer().FramesDropped(), 0u);
  EXPECT_EQ(Tracer().FramesTraced(), uint64_t(kFrames) + 1);
}

// Unregistering waits for the threads inside the tracer, so it can be freed at once, even
// while other threads go on tracing.
TEST_F(TracerTest, ReplacingTheTracerWhileThreadsTraceIsSafe) {
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      for (uint32_t i = 0; i < 1'000'000 && !stop; ++i) Trace(i);
    });
  for (int round = 0; round < 50; ++round) {
    UseRing(64);
    Tracer().SetEnabled(true);
  }
  stop = true;
  for (auto& t : threads) t.join();
}

struct TextCase {
  std::vector<uint8_t> bytes;
  double time;
  const char* expected;
};

class TraceTextTest : public ::testing::TestWithParam<TextCase> {};

TEST_P(TraceTextTest, TimeLengthAndHexBytes) {
  const TextCase& c = GetParam();
  TTraceUnit unit;
  unit.Length = uint32_t(c.bytes.size());
  std::copy(c.bytes.begin(), c.bytes.end(), unit.Data);
  unit.Time = c.time;
  EXPECT_EQ(unit.ToText(), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Texts, TraceTextTest,
    ::testing::Values(
        TextCase{{0x00, 0x01, 0x00, 0x00, 0x00, 0x06, 0x01, 0x03, 0x00, 0x00, 0x00, 0x0A},
                 EncodeOleDate(2024, 12, 9, 14, 3, 7, 5),
                 "09.12.2024 14:03:07 - 12 - 00 01 00 00 00 06 01 03 00 00 00 0A"},
        TextCase{{0xFF, 0xab}, EncodeOleDate(2025, 1, 1), "01.01.2025 0:00:00 - 2 - FF AB"},
        TextCase{{}, EncodeOleDate(2025, 3, 4, 9, 5, 3), "04.03.2025 9:05:03 - 0 - "}));

}  // namespace
}  // namespace velkor
