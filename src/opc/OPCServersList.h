#pragma once
// The OPC links of the whole program run and the thread that serves them.
//
// The list lives as long as the program (a new or loaded project keeps its links, which
// the tag editor offers as known servers). ConfigureOPC builds, at each start, one group
// per tag group from the OPC tags of the devices given, and the list of OPC tags that the
// write-back walks: only those, not the whole registry, so a big project of ordinary tags
// costs the OPC thread nothing.
//
// Lock order: the list's lock guards only the vector of links and is never held while a
// link or tag lock is taken. CheckWriteBack holds a tag lock only to compare and copy,
// never while it talks to a server; a returning value goes through SetValueLocked (device
// lock, then tag lock).

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "opc/OPCServer.h"

namespace velkor {

class TDeviceClass;
class TModbusRegister;

// The OPC group name of a tag: its group's full name with every "." replaced by "_".
std::string OPCGroupName(const TModbusRegister& tag);

class TOPCServersList {
 public:
  TOPCServersList() = default;
  TOPCServersList(const TOPCServersList&) = delete;
  TOPCServersList& operator=(const TOPCServersList&) = delete;

  // The first link of exactly that ProgID; with create, a new one is appended when none is.
  TOPCServer* FindServer(const std::string& progID, bool create);
  int Count() const;
  TOPCServer* Items(int i) const;
  std::vector<std::string> ProgIDs() const;
  // Links made from now on use these client options (tests shorten the time-outs).
  void SetClientOptions(const opc::ClientOptions& options);

  // While the thread is stopped: links and items from the OPC tags of the devices, in order.
  void ConfigureOPC(const std::vector<TDeviceClass*>& devices);
  void ClearConfiguration();
  const std::vector<TModbusRegister*>& OPCTags() const { return m_opcTags; }

  // Connect or Disconnect every link, in order.
  void ConnectAll();
  void DisconnectAll();

  // One write-back pass over tags (the OPC tags by default); stops early when stop is set.
  void CheckWriteBack(const std::atomic<bool>* stop = nullptr);
  void CheckWriteBack(const std::vector<TModbusRegister*>& tags,
                      const std::atomic<bool>* stop = nullptr);

 private:
  std::vector<TOPCServer*> Snapshot() const;

  mutable std::mutex m_listLock;
  std::vector<std::unique_ptr<TOPCServer>> m_servers;
  opc::ClientOptions m_options = TOPCServer::DefaultOptions();
  std::vector<TModbusRegister*> m_opcTags;
};

}  // namespace velkor
