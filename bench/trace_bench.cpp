// What tracing costs the serving threads: 8 masters pipelining 8 reads each against our TCP
// server, with the trace window open and tracing off, then on (its batching as it runs in
// the program), in alternating order so drift and other work on the machine hit both
// alike. The load runs on its own thread while this thread runs the window's event loop,
// as the program does. Targets: tracing on costs at most 10% of the requests per second
// (medians, and the median of each round's on/off ratio); the window thread's event loop
// is never late by 100 ms; the process memory stays bounded over a minute of tracing at
// full load. Also printed: frames traced per second (every request and reply passes
// AddTrace), records handed to the window, rows inserted, batches, frames dropped.

#include <unistd.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTimer>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "BenchUtil.h"
#include "model/DeviceClass.h"
#include "project/Session.h"
#include "serving/ModbusTCPServer.h"
#include "tcp_load.h"
#include "ui/QtHost.h"
#include "ui/TraceLogForm.h"

namespace velkor {
namespace {

struct Run {
  TLoadResult Load;
  double CpuUsPerRequest = 0;  // the whole process: servers, tracer, window and the load
  uint64_t Traced = 0, Taken = 0, Shown = 0, Dropped = 0;
  int Batches = 0;
  double MaxLateMs = 0;  // the window thread's worst event-loop lateness
};

// The resident set of this process in MiB.
double RssMiB() {
  std::ifstream statm("/proc/self/statm");
  long pages = 0, resident = 0;
  statm >> pages >> resident;
  return double(resident) * double(sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

// How late a 10 ms timer on the window thread fires: the event loop's latency.
class LatencyProbe {
 public:
  LatencyProbe() {
    m_timer.setTimerType(Qt::PreciseTimer);
    QObject::connect(&m_timer, &QTimer::timeout, [this] {
      const double late = double(m_clock.nsecsElapsed()) / 1e6 - kTickMs;
      m_maxLateMs = std::max(m_maxLateMs, late);
      m_clock.restart();
    });
  }
  void Start() {
    m_maxLateMs = 0;
    m_clock.start();
    m_timer.start(int(kTickMs));
  }
  void Pause() { m_timer.stop(); }
  double Stop() {
    m_timer.stop();
    return m_maxLateMs;
  }

 private:
  static constexpr double kTickMs = 10;
  QTimer m_timer;
  QElapsedTimer m_clock;
  double m_maxLateMs = 0;
};

// Runs the load on a thread while this thread serves the window's events; `tick`, if set,
// runs once a second meanwhile.
TLoadResult LoadWithEvents(const TLoadConfig& config, LatencyProbe& probe,
                           const std::function<void()>& tick = {}) {
  TLoadResult result;
  std::atomic<bool> done{false};
  std::thread load([&] {
    result = RunLoad(config);
    done = true;
  });
  QEventLoop loop;
  QTimer poll, second;
  QObject::connect(&poll, &QTimer::timeout, &loop, [&] {
    if (done) loop.quit();
  });
  poll.start(5);
  if (tick) {
    QObject::connect(&second, &QTimer::timeout, &loop, tick);
    second.start(1000);
  }
  probe.Start();
  loop.exec();
  probe.Pause();
  load.join();
  return result;
}

Run Measure(Session& session, TTraceLogForm& form, bool tracing, double seconds,
            const std::function<void()>& tick = {}) {
  if (session.Tracer().Enabled() != tracing) form.OnOffButtonClick();
  const uint64_t taken = form.RecordsTaken(), shown = form.RowsShown();
  const uint64_t dropped = form.DroppedShown(), traced = session.Tracer().FramesTraced();
  const int batches = form.BatchCount();
  TLoadConfig config;
  config.Port = session.Servers().Items(0)->ListeningPort();
  config.Connections = 8;
  config.Pipeline = 8;
  config.Function = 3;
  config.Seconds = seconds;
  config.KeepLatencies = false;
  config.MaxRequests = 1'000'000'000;  // far beyond a minute at full load: time ends a run
  Run run;
  const double cpu = CpuSeconds();
  LatencyProbe probe;
  run.Load = LoadWithEvents(config, probe, tick);
  run.MaxLateMs = probe.Stop();
  if (run.Load.Sent > 0) run.CpuUsPerRequest = (CpuSeconds() - cpu) * 1e6 / double(run.Load.Sent);
  // Let the last batch arrive before counting.
  QEventLoop settle;
  QTimer::singleShot(100, &settle, &QEventLoop::quit);
  settle.exec();
  run.Taken = form.RecordsTaken() - taken;
  run.Shown = form.RowsShown() - shown;
  run.Dropped = form.DroppedShown() - dropped;
  run.Traced = session.Tracer().FramesTraced() - traced;
  run.Batches = form.BatchCount() - batches;
  return run;
}

int g_rounds = 5;

// AddTrace alone from 8 threads (a reply-sized frame each call), with the tracer handing
// records to the window as in the program: wall nanoseconds per frame and frames/s.
void MeasureAddTrace(Session& session, TTraceLogForm& form) {
  constexpr int kThreads = 8;
  constexpr int kFrames = 200000;  // per thread
  if (!session.Tracer().Enabled()) form.OnOffButtonClick();
  const TModbusTCPServer* server = session.Servers().Items(0);
  std::atomic<int> running{kThreads};
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      uint8_t frame[29] = {0, 1, 0, 0, 0, 23, 1, 3, 20};
      TraceSource source{TraceSource::Kind::Tcp, server, 0x7F000001, 0x7F000001,
                         uint16_t(40000 + t),    502};
      for (int i = 0; i < kFrames; ++i) {
        frame[1] = uint8_t(i);
        AddTrace(frame, sizeof frame, source, kTraceSent);
      }
      --running;
    });
  QEventLoop loop;
  QTimer poll;
  QObject::connect(&poll, &QTimer::timeout, &loop, [&] {
    if (running == 0) loop.quit();
  });
  poll.start(2);
  loop.exec();
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  for (auto& thread : threads) thread.join();
  form.OnOffButtonClick();
  const double frames = double(kThreads) * kFrames;
  std::printf("AddTrace from %d threads: %.0f ns per frame (wall), %.2f M frames/s\n", kThreads,
              seconds * 1e9 / frames, frames / seconds / 1e6);
}

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? 0 : values[values.size() / 2];
}

}  // namespace
}  // namespace velkor

int main(int argc, char** argv) {
  using namespace velkor;
  double seconds = 1, soak = 60;
  std::string only;
  for (int i = 1; i < argc; ++i) {
    if (!std::strcmp(argv[i], "--quick")) {
      g_rounds = 3;
      soak = 5;
    }
    if (!std::strcmp(argv[i], "--seconds") && i + 1 < argc) seconds = std::atof(argv[++i]);
    if (!std::strcmp(argv[i], "--rounds") && i + 1 < argc) g_rounds = std::atoi(argv[++i]);
    if (!std::strcmp(argv[i], "--soak") && i + 1 < argc) soak = std::atof(argv[++i]);
    // For profiling one side: every run of the rounds traces (on) or not (off).
    if (!std::strcmp(argv[i], "--only") && i + 1 < argc) only = argv[++i];
  }
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);

  Session session;
  auto server = std::make_unique<TModbusTCPServer>();
  server->SetName("Bench");
  server->Port = 0;
  TDeviceClass* device = server->Devices().Add(std::make_unique<TDeviceClass>());
  device->SetName("Plc");
  session.Servers().Add(std::move(server));
  TQtHost host(session);
  TTraceLogForm form(session);
  QObject::connect(&host, &TQtHost::traceRecordsReady, &form, &TTraceLogForm::RecordsReady);
  form.show();
  session.Start(false, true);

  std::printf(
      "trace window cost, 8 connections x 8 pipelined reads of 10 registers, %.1f s per run, "
      "%d rounds, depth %d, ring %zu frames\n",
      seconds, g_rounds, session.Tracer().Depth(), session.Tracer().QueueCapacity());
  std::printf("%-6s %11s %10s %12s %12s %9s %9s %8s %8s\n", "trace", "requests/s", "cpu us/req",
              "traced fr/s", "to window/s", "rows/s", "batches/s", "dropped", "late ms");
  // A warm-up run (not counted), then rounds of one run each way, the order alternating;
  // medians compared, so a burst of other work on the machine during one run does not
  // decide the figure.
  Measure(session, form, false, std::min(seconds, 1.0));
  std::vector<double> off, on, offCpu, onCpu, ratios;
  uint64_t failures = 0, dropped = 0;
  double maxLate = 0, tracedRate = 0, shownRate = 0;
  for (int round = 0; round < g_rounds; ++round) {
    double rps[2] = {0, 0};
    for (bool tracing : {round % 2 == 1, round % 2 == 0}) {
      if (!only.empty()) tracing = only == "on";
      const Run run = Measure(session, form, tracing, seconds);
      const double s = run.Load.Seconds > 0 ? run.Load.Seconds : seconds;
      rps[tracing] = run.Load.RequestsPerSecond;
      failures += run.Load.Failures;
      maxLate = std::max(maxLate, run.MaxLateMs);
      (tracing ? on : off).push_back(rps[tracing]);
      (tracing ? onCpu : offCpu).push_back(run.CpuUsPerRequest);
      if (tracing) {
        dropped += run.Dropped;
        tracedRate += double(run.Traced) / s / g_rounds;
        shownRate += double(run.Shown) / s / g_rounds;
      }
      std::printf("%-6s %11.0f %10.2f %12.0f %12.0f %9.0f %9.1f %8llu %8.1f\n",
                  tracing ? "on" : "off", rps[tracing], run.CpuUsPerRequest, double(run.Traced) / s,
                  double(run.Taken) / s, double(run.Shown) / s, double(run.Batches) / s,
                  static_cast<unsigned long long>(run.Dropped), run.MaxLateMs);
      std::fflush(stdout);
    }
    if (rps[0] > 0) ratios.push_back(rps[1] / rps[0]);
  }

  // A minute of tracing at full load with the window showing: the resident set, sampled
  // once a second, must level off (the ring, the records and the rows are all bounded).
  double rssMin = 1e18, rssMax = 0, firstHalfMax = 0, secondHalfMax = 0;
  int samples = 0;
  const int halfway = int(soak / 2);
  Run soakRun;
  if (soak > 0) {
    soakRun = Measure(session, form, true, soak, [&] {
      const double rss = RssMiB();
      rssMin = std::min(rssMin, rss);
      rssMax = std::max(rssMax, rss);
      (samples < halfway ? firstHalfMax : secondHalfMax) =
          std::max(samples < halfway ? firstHalfMax : secondHalfMax, rss);
      ++samples;
    });
    failures += soakRun.Load.Failures;
    maxLate = std::max(maxLate, soakRun.MaxLateMs);
  }

  if (session.Tracer().Enabled()) form.OnOffButtonClick();
  MeasureAddTrace(session, form);
  session.Stop();

  const double cpuCost = Median(offCpu) > 0 ? (Median(onCpu) / Median(offCpu) - 1) * 100 : 0;
  std::printf("median CPU per request (whole process): %.2f us on vs %.2f us off: +%.1f%%\n",
              Median(onCpu), Median(offCpu), cpuCost);
  if (off.empty() || on.empty() || ratios.empty()) return failures == 0 ? 0 : 1;  // --only
  const auto [offMin, offMax] = std::minmax_element(off.begin(), off.end());
  const auto [onMin, onMax] = std::minmax_element(on.begin(), on.end());
  std::printf("requests/s off: median %.0f (%.0f..%.0f); on: median %.0f (%.0f..%.0f)\n",
              Median(off), *offMin, *offMax, Median(on), *onMin, *onMax);
  const auto [ratioMin, ratioMax] = std::minmax_element(ratios.begin(), ratios.end());
  const double offMedian = Median(off), onMedian = Median(on);
  const double cost = offMedian > 0 ? (offMedian - onMedian) / offMedian * 100 : 0;
  const double pairCost = (1 - Median(ratios)) * 100;
  std::printf(
      "tracing on costs %.1f%% of the median throughput, %.1f%% as the median of %zu rounds' "
      "on/off ratios (%.2f..%.2f) (target <= 10%%): %s\n",
      cost, pairCost, ratios.size(), *ratioMin, *ratioMax,
      std::max(cost, pairCost) <= 10 ? "met" : "MISSED");
  std::printf("traced %.0f frames/s, %.0f rows/s shown (mean of the on runs), %llu dropped\n",
              tracedRate, shownRate, static_cast<unsigned long long>(dropped));
  std::printf("window event loop: worst lateness of a 10 ms timer %.1f ms (target < 100 ms): %s\n",
              maxLate, maxLate < 100 ? "met" : "MISSED");
  if (soak > 0)
    std::printf(
        "%.0f s tracing at load (%.0f requests/s, %.0f frames/s traced, %llu dropped): RSS "
        "%.1f..%.1f MiB, highest in the first half %.1f, in the second %.1f: %s\n",
        soak, soakRun.Load.RequestsPerSecond, double(soakRun.Traced) / soak,
        static_cast<unsigned long long>(soakRun.Dropped), rssMin, rssMax, firstHalfMax,
        secondHalfMax, secondHalfMax <= firstHalfMax * 1.05 + 1 ? "bounded" : "STILL GROWING");
  std::printf("failed requests: %llu\n", static_cast<unsigned long long>(failures));
  return failures == 0 ? 0 : 1;
}
