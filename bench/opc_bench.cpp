// OPC tags at size, against the node-opcua server of tests/opc/peer:
// 1. CheckWriteBack per cycle with 100,000 tags of which 1,000 are OPC tags: the walk over
//    the whole registry comparing two texts per OPC tag (as it was), and the walk over the
//    OPC tags that ConfigureOPC listed, comparing values (as it is).
// 2. 2,000 and 10,000 OPC tags on one server at a 100 ms rate, every value changing each
//    publish: the CPU share of the process's threads (and of the server, which saturates
//    first), and the time from the server's change to the Modbus register a master reads.
// 3. Write-back latency: a master writes a register, another OPC UA client sees the item
//    change; p50 and p99 (target p99 <= 200 ms).

#include <dirent.h>
#include <modbus/modbus.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "BenchUtil.h"
#include "model/ModbusRegister.h"
#include "model/TagRegistry.h"
#include "opc/OpcPeer.h"
#include "opc/UaClient.h"
#include "project/Session.h"
#include "runtime/Log.h"

namespace velkor {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, size_t(p * double(v.size() - 1) + 0.5))];
}

// --- 1. CheckWriteBack ------------------------------------------------------------------

// The walk as it was: every registered tag, and for each OPC tag two texts compared.
size_t OldCheckWriteBack() {
  size_t changed = 0;
  Registry().ForEach([&](TModbusRegister* tag) {
    if (tag->WorkType != kWorkOPC) return;
    LockGuard lock(tag->Lock());
    if (tag->GetValue().ToString() != tag->LastOPCValue.ToString()) ++changed;
  });
  return changed;
}

void BenchCheckWriteBack() {
  Project project;
  auto server = std::make_unique<TModbusTCPServer>();
  server->SetName("S");
  std::vector<TDeviceClass*> devices;
  const uint16_t types[] = {18, 2, 3, 19, 4, 5, 20, 7, 11, 256};
  for (int d = 0; d < 100; ++d) {
    auto device = std::make_unique<TDeviceClass>();
    device->SetName(Named("D", d));
    TDeviceClass* raw = server->Devices().Add(std::move(device));
    devices.push_back(raw);
    for (int t = 0; t < 1000; ++t) {
      auto tag = std::make_unique<TModbusRegister>();
      tag->SetName(Named("T", t));
      tag->SetType(types[t % 10]);
      if (tag->Type() == VarType::String) tag->SetRegsCount(4);
      tag->Addr = uint16_t(t * 4);
      if (t % 100 == 0) {
        tag->WorkType = kWorkOPC;
        tag->ProgID = "opc.tcp://127.0.0.1:1/none";
        tag->OPCItem = Named("ns=1;s=Item.", t);
      }
      TModbusRegister* added = raw->AddTag(std::move(tag), nullptr);
      added->SetValue(t % 7);
      added->LastOPCValue = added->GetValue();
    }
  }
  project.Servers.Add(std::move(server));
  TOPCServersList list;
  list.ConfigureOPC(devices);

  const int cycles = 200;
  size_t sink = 0;
  auto t0 = Clock::now();
  for (int i = 0; i < cycles; ++i) sink += OldCheckWriteBack();
  const double oldUs = Ms(Clock::now() - t0) * 1000 / cycles;
  t0 = Clock::now();
  for (int i = 0; i < cycles; ++i) list.CheckWriteBack();
  const double newUs = Ms(Clock::now() - t0) * 1000 / cycles;
  std::printf("CheckWriteBack, %d tags of which %zu OPC, per cycle:\n", Registry().Count(),
              list.OPCTags().size());
  std::printf("  whole registry, texts compared: %8.1f us (%.2f%% of a core at 10 cycles/s)\n",
              oldUs, oldUs / 1000);
  std::printf("  OPC tags only, values compared: %8.1f us (%.2f%% of a core), %.0fx less\n", newUs,
              newUs / 1000, oldUs / std::max(newUs, 0.001));
  if (sink) std::printf("  (unexpected changes: %zu)\n", sink);
  list.ClearConfiguration();
}

// --- helpers for the live parts ----------------------------------------------------------

std::string ProjectOf(const std::string& url, int bulk) {
  std::string text =
      "<Servers><Server><Name>S</Name><Port>0</Port><Mode>true</Mode><Device><Name>D</Name>"
      "<Number>1</Number>";
  // Register 0: a Word on the writable UInt16 item, for the write-back.
  text +=
      "<Register><Name>W</Name><Addr>0</Addr><vType>18</vType><WorkType>6</WorkType>"
      "<ProgID>" +
      url +
      "</ProgID><OPCItem>ns=1;s=Tank.Count</OPCItem><Period>100</Period>"
      "</Register>";
  for (int k = 0; k < bulk; ++k)
    text += "<Register><Name>B" + std::to_string(k) + "</Name><Addr>" + std::to_string(1 + 4 * k) +
            "</Addr><vType>5</vType><WorkType>6</WorkType><ProgID>" + url +
            "</ProgID><OPCItem>ns=1;s=Bulk." + std::to_string(k) +
            "</OPCItem><Period>100</Period></Register>";
  return text + "</Device></Server></Servers>";
}

class Master {
 public:
  explicit Master(uint16_t port) : m_ctx(modbus_new_tcp("127.0.0.1", port)) {
    modbus_set_slave(m_ctx, 1);
    modbus_set_response_timeout(m_ctx, 2, 0);
    m_ok = modbus_connect(m_ctx) == 0;
  }
  ~Master() {
    modbus_close(m_ctx);
    modbus_free(m_ctx);
  }
  bool Ok() const { return m_ok; }
  // A Double tag in the default order: low word first.
  double ReadDouble(int addr) {
    uint16_t r[4];
    if (modbus_read_registers(m_ctx, addr, 4, r) != 4) return -1;
    const uint64_t bits = uint64_t(r[3]) << 48 | uint64_t(r[2]) << 32 | uint64_t(r[1]) << 16 | r[0];
    double d;
    std::memcpy(&d, &bits, sizeof d);
    return d;
  }
  bool Write(int addr, uint16_t v) { return modbus_write_register(m_ctx, addr, v) == 1; }

 private:
  modbus_t* m_ctx;
  bool m_ok = false;
};

// CPU seconds (utime + stime) of a /proc stat file: a process's or a thread's.
double StatCpu(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  const size_t close = line.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream rest(line.substr(close + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) stime = std::stoull(field);
  }
  return double(utime + stime) / double(sysconf(_SC_CLK_TCK));
}

double ProcessCpu(pid_t pid) { return StatCpu("/proc/" + std::to_string(pid) + "/stat"); }

// CPU seconds per thread of this process, with its name.
struct ThreadTime {
  std::string name;
  double seconds = 0;
};
std::map<int, ThreadTime> ThreadCpu() {
  std::map<int, ThreadTime> out;
  DIR* dir = opendir("/proc/self/task");
  if (!dir) return out;
  while (dirent* e = readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    const std::string task = std::string("/proc/self/task/") + e->d_name;
    std::string name;
    std::ifstream comm(task + "/comm");
    std::getline(comm, name);
    out[std::atoi(e->d_name)] = {name, StatCpu(task + "/stat")};
  }
  closedir(dir);
  return out;
}

bool WaitFor(std::chrono::milliseconds limit, const std::function<bool()>& pred) {
  const auto end = Clock::now() + limit;
  while (Clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return pred();
}

// --- 2. 10,000 changing tags -----------------------------------------------------------

void BenchManyTags(int bulk) {
  testing::OpcPeer peer(0, bulk);
  if (peer.Url().empty()) {
    std::printf("the OPC UA peer did not start: %s\n", peer.Errors().c_str());
    return;
  }
  Session session;
  LoadProjectText(session.GetProject(), ProjectOf(peer.Url(), bulk));
  session.Start(false);
  TOPCServer* link = session.OPCServers().FindServer(peer.Url(), false);
  Master master(session.Servers().Items(0)->ListeningPort());
  TModbusRegister* last = Registry().FindByFullName("S.D.B" + std::to_string(bulk - 1));
  const bool up = WaitFor(60s, [&] {
    if (!link->Connected()) return false;
    LockGuard lock(last->Lock());
    return last->GetValue().ToDouble() > 0;
  });
  if (!up || !master.Ok()) {
    std::printf("the %d tags did not come up\n", bulk);
    return;
  }
  std::printf("%d OPC tags at 100 ms, each changing every publish:\n", bulk);
  if (std::getenv("VELKOR_BENCH_VERBOSE"))
    for (int i = 0; i < 5; ++i) {
      TModbusRegister* first = Registry().FindByFullName("S.D.B0");
      std::printf("  B0 = %s, B%d = %s, register %.0f\n", first->GetValue().ToString().c_str(),
                  bulk - 1, last->GetValue().ToString().c_str(), master.ReadDouble(1));
      std::this_thread::sleep_for(1s);
    }

  // A quiet window: only the server's changes flowing in.
  const double peer0 = ProcessCpu(peer.Pid());
  const auto cpuThreads0 = ThreadCpu();
  const double cpu0 = CpuSeconds();
  const auto wall0 = Clock::now();
  std::this_thread::sleep_for(10s);
  const double wall = Ms(Clock::now() - wall0) / 1000;
  const double cpu = CpuSeconds() - cpu0;
  const auto cpuThreads1 = ThreadCpu();
  const double peerCpu = ProcessCpu(peer.Pid()) - peer0;
  std::vector<std::pair<double, std::string>> byThread;
  for (const auto& [tid, now] : cpuThreads1) {
    const auto before = cpuThreads0.find(tid);
    byThread.push_back(
        {now.seconds - (before == cpuThreads0.end() ? 0 : before->second.seconds), now.name});
  }
  std::sort(byThread.rbegin(), byThread.rend());
  std::printf("  process CPU %.1f%% of one core over %.1f s; busiest threads:", 100 * cpu / wall,
              wall);
  for (size_t i = 0; i < byThread.size() && i < 5; ++i)
    std::printf(" %s %.1f%%", byThread[i].second.c_str(), 100 * byThread[i].first / wall);
  std::printf(
      "\n  (opc-publish decodes the notifications and sets the tags; opc is the OPC thread's\n"
      "  connect and write-back check; update is the update pass)\n"
      "  the node-opcua server meanwhile: %.0f%% of one core%s\n",
      100 * peerCpu / wall, peerCpu / wall > 0.9 ? " (saturated: it, not we, sets the pace)" : "");

  // Change -> register: each value is the server's clock at the change, so the moment a
  // master sees the register move (polled every 2 ms) tells its age. The first and the
  // last item, 5 s each.
  std::vector<double> latencies;
  for (const int k : {0, bulk - 1}) {
    const int addr = 1 + 4 * k;
    double seen = master.ReadDouble(addr);
    const auto end = Clock::now() + 5s;
    while (Clock::now() < end) {
      const double now = master.ReadDouble(addr);
      if (now == seen) {
        std::this_thread::sleep_for(2ms);
        continue;
      }
      const int64_t atMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                               std::chrono::system_clock::now().time_since_epoch())
                               .count();
      seen = now;
      latencies.push_back(double(atMs) - now);
    }
  }
  std::printf(
      "  server change -> Modbus register: p50 %.0f ms, p99 %.0f ms, max %.0f ms "
      "(%zu changes)\n",
      Percentile(latencies, 0.5), Percentile(latencies, 0.99), Percentile(latencies, 1),
      latencies.size());
  session.Stop();
}

// --- 3. write-back ------------------------------------------------------------------------

void BenchWriteBack(int samples) {
  testing::OpcPeer peer;
  if (peer.Url().empty()) return;
  Session session;
  LoadProjectText(session.GetProject(), ProjectOf(peer.Url(), 0));
  session.Start(false);
  TOPCServer* link = session.OPCServers().FindServer(peer.Url(), false);
  Master master(session.Servers().Items(0)->ListeningPort());
  if (!WaitFor(30s, [&] { return link->Connected(); }) || !master.Ok()) {
    std::printf("write-back: the link did not come up\n");
    return;
  }
  std::this_thread::sleep_for(300ms);  // the first values are in
  opc::UaClient reader;
  reader.Connect(peer.Url());
  std::vector<double> latencies;
  int lost = 0, refused = 0;
  std::vector<int> lostValues;
  for (int i = 0; i < samples; ++i) {
    const uint16_t value = uint16_t(1000 + i);
    const auto t0 = Clock::now();
    if (!master.Write(0, value)) {
      ++refused;
      continue;
    }
    const bool seen = WaitFor(2s, [&] {
      const opc::DataValue v = reader.Read({opc::NodeId::String(1, "Tank.Count")})[0];
      return v.value && std::get<uint64_t>(v.value->value) == value;
    });
    if (seen)
      latencies.push_back(Ms(Clock::now() - t0));
    else
      ++lost, lostValues.push_back(value);
    // Writes land at every phase of the OPC thread's 100 ms cycle, each after the server's
    // echo of the one before (a master writing faster than the publishing interval may see
    // a write undone by the echo of its previous one, as the server's value wins).
    std::this_thread::sleep_for(std::chrono::milliseconds(150 + 7 * (i % 13)));
  }
  std::printf("write-back, master write -> server value (%zu writes, %d lost, %d refused):\n",
              latencies.size(), lost, refused);
  if (std::getenv("VELKOR_BENCH_VERBOSE"))
    for (int v : lostValues) std::printf("  lost %d\n", v);
  std::printf("  p50 %.0f ms, p99 %.0f ms, max %.0f ms (target: p99 <= 200 ms)\n",
              Percentile(latencies, 0.5), Percentile(latencies, 0.99), Percentile(latencies, 1));
  session.Stop();
}

}  // namespace
}  // namespace velkor

int main(int argc, char** argv) {
  using namespace velkor;
  if (const char* dir = std::getenv("VELKOR_BENCH_LOG")) LogStart(dir);
  // 2,000 changing tags the peer keeps up with on two cores; 10,000 it does not.
  std::vector<int> bulks = {2000, 10000};
  if (argc > 1) bulks = {std::atoi(argv[1])};
  if (!std::getenv("VELKOR_BENCH_ONLY_LIVE")) BenchCheckWriteBack();
  if (const std::string missing = testing::OpcPeer::Missing(); !missing.empty()) {
    std::printf("no OPC UA peer (%s): the live parts are skipped\n", missing.c_str());
    return 0;
  }
  if (!std::getenv("VELKOR_BENCH_ONLY_BULK")) BenchWriteBack(200);
  for (const int bulk : bulks)
    if (bulk > 0) BenchManyTags(bulk);
  if (std::getenv("VELKOR_BENCH_LOG")) LogStop();
  return 0;
}
