#pragma once
// A link to one OPC UA server: what OPC tags need of it, built at each start (groups of
// items, each group tied to its device and each item to the device's tags), and the live
// client while connected: one UA subscription per group, publishing at the group's rate,
// with one monitored item per configured item (client handle = the item's index).
//
// ProgID is the server's endpoint URL, an item its NodeId text.
//
// Threads. Connect, Disconnect and WriteItem run on the OPC thread under the link's lock.
// OnDataChange runs on the client's publisher thread and takes no link lock: it reads only
// the configuration, which never changes while a client exists, so Disconnect may join that
// thread while holding the lock. The client's lost handler (OnServerShutdown) only marks the
// link down; the OPC thread drops the dead client at its next Connect.
//
// An outage is logged once: the first failed attempt logs the failure, later ones are
// silent, and a success is logged again. Attempts back off from 100 ms to 5 s.

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "model/Variant.h"
#include "opc/UaClient.h"

namespace velkor {

class TDeviceClass;
class TModbusRegister;

// The OPC DA quality word of a UA status: Good 192, GoodLocalOverride 216, Uncertain 64 (with
// its known substatus), Bad 0 (with its known substatus); the limit bits carried over.
uint16_t QualityFromStatus(opc::StatusCode status);
// The tag value of a UA scalar; throws ConversionError for what a tag cannot hold.
Variant VariantFromUa(const opc::UaVariant& value);
// value as a UA scalar of the given type (Null: the value's own type); throws the
// conversion's error when it does not fit.
opc::UaVariant UaFromVariant(const Variant& value, opc::BuiltinType type);
// Whether the texts of two values differ (how write-back tells a master's change), without
// making the texts where the values themselves tell.
bool OPCValuesDiffer(const Variant& a, const Variant& b);
// The built-in type a DataType attribute names, Null for a type that is not built in.
opc::BuiltinType BuiltinOfDataType(const opc::NodeId& dataType);

struct OPCItemConfig {
  std::string Item;
  // The tags of the group's device with this OPCItem, in list order (every behaviour and
  // ProgID, as a data change updates them all).
  std::vector<TModbusRegister*> Tags;
};

struct OPCGroupConfig {
  std::string Name;
  int64_t Rate = 0;
  TDeviceClass* Device = nullptr;
  std::vector<OPCItemConfig> Items;
};

class TOPCServer {
 public:
  static constexpr int64_t kInitialRate = 86400000;
  static constexpr std::chrono::milliseconds kFirstRetry{100};
  static constexpr std::chrono::milliseconds kLastRetry{5000};

  explicit TOPCServer(std::string progID, opc::ClientOptions options = DefaultOptions());
  ~TOPCServer();
  TOPCServer(const TOPCServer&) = delete;
  TOPCServer& operator=(const TOPCServer&) = delete;

  static opc::ClientOptions DefaultOptions();
  const std::string& ProgID() const { return m_progID; }

  // Configuration; only while the OPC thread does not run. The group is the one of that
  // name and device (appended with rate kInitialRate when new); its rate drops to a smaller
  // period; the item is appended even when the group has it already.
  void AddItem(const std::string& groupName, const std::string& item, int64_t rate,
               TDeviceClass* device = nullptr);
  // Fills each item's tags from its group's device.
  void ResolveTags();
  // Drops the client, if any, and empties the configuration.
  void ClearConfiguration();
  const std::vector<OPCGroupConfig>& Configuration() const { return m_config; }

  // OPC thread.
  void Connect();
  void Disconnect();
  bool Connected() const { return m_connected.load(); }
  // Writes value, converted to the item's type, to the item of the group of that name
  // (and device, when given). Returns false when nothing was written: the link is busy or
  // down, or has no such item. Throws with the server's answer when the write fails.
  bool WriteItem(const std::string& groupName, const std::string& item, const Variant& value,
                 const TDeviceClass* device = nullptr);

  // Client threads.
  void OnDataChange(size_t group, size_t item, const opc::DataValue& value);
  void OnServerShutdown(const std::string& reason);

 private:
  struct LiveItem {
    std::optional<opc::NodeId> Node;
    opc::BuiltinType Type = opc::BuiltinType::Null;
  };
  void Drop();  // under m_lock

  const std::string m_progID;
  const opc::ClientOptions m_options;
  std::vector<OPCGroupConfig> m_config;

  std::mutex m_lock;
  std::unique_ptr<opc::UaClient> m_client;
  std::vector<std::vector<LiveItem>> m_live;  // per group, per item
  std::atomic<bool> m_connected{false};
  std::atomic<bool> m_lost{false};
  bool m_failing = false;  // in an outage whose failure was logged
  std::chrono::milliseconds m_retry = kFirstRetry;
  std::chrono::steady_clock::time_point m_nextAttempt{};
};

}  // namespace velkor
