// OPC tags in a running session against a real OPC UA server (node-opcua, tests/opc/peer):
// values, qualities and time stamps reach the tags, a master's writes reach the items, a
// refused write puts the server's value back, and a restarted server is found again with
// one log entry for the whole outage.

#include <gtest/gtest.h>
#include <modbus/modbus.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "../TestUtil.h"
#include "model/ModbusRegister.h"
#include "model/OleDate.h"
#include "model/TagRegistry.h"
#include "opc/OpcPeer.h"
#include "opc/UaClient.h"
#include "project/Session.h"
#include "runtime/Log.h"

namespace velkor {
namespace {

using namespace std::chrono_literals;
using velkor::testing::OpcPeer;
using velkor::testing::WaitUntil;

// Names with "_" on purpose: the group name sent to the server (S_1_D_1_G_2) cannot be
// split back into server, device and group, so values arrive only through the link kept in
// the configuration.
std::string ProjectText(const std::string& url) {
  auto tag = [&](const char* name, int addr, int type, const char* item, int use, int period,
                 const char* group) {
    return std::string("<Register><Name>") + name + "</Name><Addr>" + std::to_string(addr) +
           "</Addr><vType>" + std::to_string(type) + "</vType><WorkType>6</WorkType><ProgID>" +
           url + "</ProgID><OPCItem>" + item + "</OPCItem><OPCUse>" + std::to_string(use) +
           "</OPCUse><Period>" + std::to_string(period) + "</Period><Group>" + group +
           "</Group></Register>";
  };
  return std::string(
             "<Servers><Server><Name>S_1</Name><Port>0</Port><Mode>true</Mode>"
             "<Device><Name>D_1</Name><Number>1</Number>"
             "<Groups><Items><Name>Main</Name><Items><Name>G_2</Name></Items></Items></Groups>") +
         tag("Level", 0, 5, "ns=1;s=Tank.Level", 0, 500, "S_1.D_1.G_2") +
         tag("Quality", 4, 18, "ns=1;s=Tank.Level", 1, 200, "S_1.D_1.G_2") +
         tag("Stamp", 5, 7, "ns=1;s=Tank.Level", 2, 100, "") +
         tag("Count", 9, 18, "ns=1;s=Tank.Count", 0, 100, "") +
         tag("Small", 10, 2, "ns=1;s=Tank.Small", 0, 100, "") +
         tag("Counter", 11, 19, "ns=1;s=Tank.Counter", 0, 100, "") +
         tag("Odd", 13, 5, "ns=1;s=Tank.Odd", 0, 100, "") +
         tag("Flag", 20, 11, "ns=1;s=Tank.Flag", 0, 100, "") + "</Device></Server></Servers>";
}

std::filesystem::path LogDir() {
  return std::filesystem::temp_directory_path() / ("velkor-opclog-" + std::to_string(getpid()));
}

std::string LogText() {
  std::string all;
  std::error_code ignored;
  for (const auto& file : std::filesystem::directory_iterator(LogDir(), ignored)) {
    std::ifstream in(file.path());
    std::stringstream text;
    text << in.rdbuf();
    all += text.str();
  }
  return all;
}

size_t Occurrences(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

bool LogHas(const std::string& line, std::chrono::milliseconds limit = 10s) {
  return WaitUntil(limit, [&] { return LogText().find(line) != std::string::npos; });
}

bool PeerMissing() {
  const std::string missing = OpcPeer::Missing();
  if (missing.empty()) return false;
  if (std::getenv("VELKOR_OPC_PEER_REQUIRED")) ADD_FAILURE() << missing;
  return true;
}

// A master on the session's port, unit 1.
class Master {
 public:
  explicit Master(uint16_t port) : m_ctx(modbus_new_tcp("127.0.0.1", port)) {
    modbus_set_slave(m_ctx, 1);
    modbus_set_response_timeout(m_ctx, 2, 0);
    m_connected = modbus_connect(m_ctx) == 0;
  }
  ~Master() {
    modbus_close(m_ctx);
    modbus_free(m_ctx);
  }
  bool Connected() const { return m_connected; }
  bool WriteRegister(int addr, uint16_t value) {
    return modbus_write_register(m_ctx, addr, value) == 1;
  }

 private:
  modbus_t* m_ctx;
  bool m_connected = false;
};

class OPCSession : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::filesystem::remove_all(LogDir());
    LogStart(LogDir().string());
  }
  static void TearDownTestSuite() {
    LogStop();
    std::filesystem::remove_all(LogDir());
  }

  void StartWith(const std::string& url) {
    LoadProjectText(session.GetProject(), ProjectText(url));
    device = session.Servers().FindDevice("S_1.D_1");
    ASSERT_NE(device, nullptr);
    session.Start(false);
  }
  TModbusRegister* Tag(const std::string& name) {
    return Registry().FindByFullName(name.find('.') == std::string::npos ? "S_1.D_1." + name
                                                                         : name);
  }
  Variant ValueOf(TModbusRegister* tag) {
    LockGuard lock(tag->Lock());
    return tag->GetValue();
  }
  uint16_t QualityOf(TModbusRegister* tag) {
    LockGuard lock(tag->Lock());
    return tag->OPCQuality;
  }
  uint16_t Port() { return session.Servers().Items(0)->ListeningPort(); }

  Session session;
  TDeviceClass* device = nullptr;
};

TEST_F(OPCSession, GroupsTakeTheShortestPeriodOfTheirTags) {
  LoadProjectText(session.GetProject(), ProjectText("opc.tcp://127.0.0.1:1/x"));
  std::vector<TDeviceClass*> devices{session.Servers().FindDevice("S_1.D_1")};
  TOPCServersList& list = session.OPCServers();
  list.ConfigureOPC(devices);
  TOPCServer* link = list.FindServer("opc.tcp://127.0.0.1:1/x", false);
  ASSERT_NE(link, nullptr);
  const auto& groups = link->Configuration();
  ASSERT_EQ(groups.size(), 2u);
  EXPECT_EQ(groups[0].Name, "S_1_D_1_G_2");
  EXPECT_EQ(groups[0].Rate, 200);
  ASSERT_EQ(groups[0].Items.size(), 2u);
  EXPECT_EQ(groups[0].Items[0].Item, "ns=1;s=Tank.Level");
  EXPECT_EQ(groups[0].Items[1].Item, "ns=1;s=Tank.Level");
  // Every tag of the device on that item, whatever group it is in.
  EXPECT_EQ(groups[0].Items[0].Tags.size(), 3u);
  EXPECT_EQ(groups[1].Name, "S_1_D_1");
  EXPECT_EQ(groups[1].Rate, 100);
  EXPECT_EQ(groups[1].Items.size(), 6u);
  EXPECT_EQ(list.OPCTags().size(), 8u);
  list.ClearConfiguration();
  EXPECT_TRUE(link->Configuration().empty());
  EXPECT_TRUE(list.OPCTags().empty());
  // The links outlive the project.
  session.New();
  EXPECT_EQ(list.FindServer("opc.tcp://127.0.0.1:1/x", false), link);
}

class OPCSessionPeer : public OPCSession {
 protected:
  static void SetUpTestSuite() {
    OPCSession::SetUpTestSuite();
    if (OpcPeer::Missing().empty()) s_peer = new OpcPeer;
  }
  static void TearDownTestSuite() {
    delete s_peer;
    s_peer = nullptr;
    OPCSession::TearDownTestSuite();
  }
  void SetUp() override {
    if (PeerMissing()) GTEST_SKIP() << OpcPeer::Missing();
    ASSERT_FALSE(s_peer->Url().empty()) << "the OPC UA peer did not start: " << s_peer->Errors();
    StartWith(s_peer->Url());
    TOPCServer* link = session.OPCServers().FindServer(s_peer->Url(), false);
    ASSERT_TRUE(WaitUntil(10s, [&] { return link->Connected(); })) << LogText();
  }
  static OpcPeer* s_peer;
};
OpcPeer* OPCSessionPeer::s_peer = nullptr;

TEST_F(OPCSessionPeer, TagsTakeValueQualityAndTimeStamp) {
  TModbusRegister* level = Tag("S_1.D_1.G_2.Level");
  ASSERT_NE(level, nullptr);
  EXPECT_TRUE(WaitUntil(5s, [&] { return ValueOf(level).ToString() == "12.5"; }));
  EXPECT_EQ(QualityOf(level), 192);
  EXPECT_EQ(level->DisplayValue(), "12.5 (Good limit ok)");

  TModbusRegister* quality = Tag("S_1.D_1.G_2.Quality");
  EXPECT_TRUE(WaitUntil(5s, [&] { return ValueOf(quality).ToString() == "192"; }));

  // The time stamp is the item's source time stamp, as another client reads it.
  opc::UaClient reader;
  reader.Connect(s_peer->Url());
  const opc::DataValue read = reader.Read({opc::NodeId::String(1, "Tank.Level")})[0];
  ASSERT_NE(read.sourceTime, 0);
  const double expected = LocalOleOfUnixMs(opc::UnixMsFromDateTime(read.sourceTime));
  TModbusRegister* stamp = Tag("Stamp");
  EXPECT_TRUE(WaitUntil(5s, [&] { return ValueOf(stamp).SameAs(Variant::OfDateTime(expected)); }))
      << ValueOf(stamp).ToString() << " vs " << Variant::OfDateTime(expected).ToString();

  // A value that changes every 100 ms keeps moving in the tag and its registers.
  TModbusRegister* counter = Tag("Counter");
  uint32_t first = 0;
  ASSERT_TRUE(WaitUntil(5s, [&] { return (first = ValueOf(counter).ToUInt32()) > 0; }));
  EXPECT_TRUE(WaitUntil(5s, [&] { return ValueOf(counter).ToUInt32() > first; }));

  // An uncertain value with its substatus.
  TModbusRegister* odd = Tag("Odd");
  EXPECT_TRUE(WaitUntil(5s, [&] { return QualityOf(odd) == 84; }));
  EXPECT_EQ(odd->DisplayValue(), "1.5 (Uncertain egu exceeded limit ok)");

  for (const std::string& line : std::vector<std::string>{
           "Подключение к серверу - " + s_peer->Url(), "Добавление группы - S_1_D_1_G_2",
           std::string("Добавление тега - ns=1;s=Tank.Level"),
           "Подключение к серверу - " + s_peer->Url() + " выполнено успешно!"})
    EXPECT_TRUE(LogHas(line)) << line;
}

// master -> Modbus -> OPC UA -> another OPC UA client.
TEST_F(OPCSessionPeer, MastersWriteReachesTheItem) {
  TModbusRegister* count = Tag("Count");
  ASSERT_TRUE(WaitUntil(5s, [&] { return QualityOf(count) == 192; }));
  const uint16_t before = uint16_t(ValueOf(count).ToUInt32());
  const uint16_t written = before == 5 ? 6 : 5;
  Master master(Port());
  ASSERT_TRUE(master.Connected());
  ASSERT_TRUE(master.WriteRegister(9, written));

  opc::UaClient reader;
  reader.Connect(s_peer->Url());
  EXPECT_TRUE(WaitUntil(5s, [&] {
    const opc::DataValue v = reader.Read({opc::NodeId::String(1, "Tank.Count")})[0];
    return v.value && v.value->value == decltype(v.value->value)(uint64_t(written));
  }));
  EXPECT_TRUE(LogHas("Изменение значения тега S_1.D_1.Count по Modbus: значение Modbus=" +
                     std::to_string(written) + ", значение OPC=" + std::to_string(before) +
                     "(Good limit ok)"))
      << LogText();
  // The server's echo of the write changes nothing: the tag keeps the written value.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(ValueOf(count).ToUInt32(), written);
}

// A Boolean item both ways: the server's true reaches the tag, a master's 0 reaches the item.
TEST_F(OPCSessionPeer, BooleanItemFollowsAndTakesWrites) {
  TModbusRegister* flag = Tag("Flag");
  ASSERT_TRUE(WaitUntil(5s, [&] { return QualityOf(flag) == 192; })) << LogText();
  EXPECT_TRUE(ValueOf(flag).SameAs(Variant(true))) << ValueOf(flag).ToString();
  Master master(Port());
  ASSERT_TRUE(master.Connected());
  ASSERT_TRUE(master.WriteRegister(20, 0));
  opc::UaClient reader;
  reader.Connect(s_peer->Url());
  EXPECT_TRUE(WaitUntil(5s, [&] {
    const opc::DataValue v = reader.Read({opc::NodeId::String(1, "Tank.Flag")})[0];
    return v.value && v.value->value == decltype(v.value->value)(false);
  })) << LogText();
  reader.Write(
      {{opc::NodeId::String(1, "Tank.Flag"), opc::UaVariant::Of(opc::BuiltinType::Boolean, true)}});
}

TEST_F(OPCSessionPeer, RefusedWriteReturnsTheTagToTheServersValue) {
  TModbusRegister* small = Tag("Small");
  ASSERT_TRUE(WaitUntil(5s, [&] { return ValueOf(small).ToString() == "-5"; }));
  Master master(Port());
  ASSERT_TRUE(master.Connected());
  // 300 is no SByte: it goes as an Int16 and the server refuses the type.
  ASSERT_TRUE(master.WriteRegister(10, 300));
  EXPECT_TRUE(LogHas("ns=1;s=Tank.Small - BadTypeMismatch")) << LogText();
  EXPECT_TRUE(WaitUntil(5s, [&] { return ValueOf(small).ToString() == "-5"; }))
      << ValueOf(small).ToString();
}

TEST_F(OPCSession, RestartedServerIsFoundAgainWithOneLogEntryForTheOutage) {
  if (PeerMissing()) GTEST_SKIP() << OpcPeer::Missing();
  auto peer = std::make_unique<OpcPeer>();
  ASSERT_FALSE(peer->Url().empty()) << peer->Errors();
  const std::string url = peer->Url();
  const uint16_t port = uint16_t(std::stoi(url.substr(url.rfind(':') + 1)));
  StartWith(url);
  TOPCServer* link = session.OPCServers().FindServer(url, false);
  TModbusRegister* counter = Tag("Counter");
  ASSERT_TRUE(WaitUntil(10s, [&] { return ValueOf(counter).ToUInt32() > 0; })) << LogText();

  peer.reset();
  ASSERT_TRUE(WaitUntil(10s, [&] { return !link->Connected(); }));
  const std::string failed = "Подключение к серверу - " + url + " не выполнено!";
  ASSERT_TRUE(LogHas(failed));
  // A master's write while the link is down stays in the tag ...
  TModbusRegister* count = Tag("Count");
  {
    Master master(Port());
    ASSERT_TRUE(master.Connected());
    ASSERT_TRUE(master.WriteRegister(9, 5));
  }
  ASSERT_TRUE(WaitUntil(2s, [&] { return ValueOf(count).ToUInt32() == 5; }));
  // ... through several attempts while the server is away (100, 200, 400, 800 ms apart).
  std::this_thread::sleep_for(2s);
  EXPECT_EQ(ValueOf(count).ToUInt32(), 5u);
  peer = std::make_unique<OpcPeer>(port);
  ASSERT_EQ(peer->Url(), url) << peer->Errors();
  // ... and the link comes back by itself: the restarted counter moves in the tag again.
  ASSERT_TRUE(WaitUntil(15s, [&] { return link->Connected(); })) << LogText();
  const uint32_t first = ValueOf(counter).ToUInt32();
  EXPECT_TRUE(WaitUntil(5s, [&] { return ValueOf(counter).ToUInt32() != first; }));
  // Once connected, the tag and the item agree again.
  opc::UaClient reader;
  reader.Connect(url);
  EXPECT_TRUE(WaitUntil(5s, [&] {
    const opc::DataValue v = reader.Read({opc::NodeId::String(1, "Tank.Count")})[0];
    return v.value &&
           v.value->value == decltype(v.value->value)(uint64_t(ValueOf(count).ToUInt32()));
  })) << ValueOf(count).ToString();

  const std::string success = "Подключение к серверу - " + url + " выполнено успешно!";
  ASSERT_TRUE(WaitUntil(5s, [&] { return Occurrences(LogText(), success) == 2; })) << LogText();
  const std::string log = LogText();
  EXPECT_EQ(Occurrences(log, failed), 1u) << log;
  EXPECT_EQ(Occurrences(log, "OnServerShutdown"), 1u) << log;
  session.Stop();
  EXPECT_TRUE(LogHas("Отключение от сервера - " + url));
}

// A server that announces its shutdown is let go before it closes the connection.
TEST_F(OPCSession, AnnouncedShutdownEndsTheLink) {
  if (PeerMissing()) GTEST_SKIP() << OpcPeer::Missing();
  OpcPeer peer;
  ASSERT_FALSE(peer.Url().empty()) << peer.Errors();
  StartWith(peer.Url());
  TOPCServer* link = session.OPCServers().FindServer(peer.Url(), false);
  ASSERT_TRUE(WaitUntil(10s, [&] { return link->Connected(); })) << LogText();
  const size_t before = Occurrences(LogText(), "OnServerShutdown");
  ASSERT_EQ(::kill(peer.Pid(), SIGUSR1), 0);
  EXPECT_TRUE(LogHas("OPC UA server state: Shutdown", 8s)) << LogText();
  EXPECT_GT(Occurrences(LogText(), "OnServerShutdown"), before);
  session.Stop();
}

}  // namespace
}  // namespace velkor
