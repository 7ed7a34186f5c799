/*
 * Implements the link list and the loop of the OPC thread. ConfigureOPC turns each OPC tag of the
 * given devices into an item of the link for its ProgID, creating links as needed, and keeps those
 * tags for the write-back. The thread repeats ConnectAll and one write-back pass every kPauseMs
 * until stopped, then disconnects every link. Bulk calls work on a Snapshot of the link pointers,
 * so no link runs under the list lock. Write-back sends a tag whose value differs from the last
 * OPC value to its server, and puts the server's value back into the tag when nothing was sent.
 */
#include "opc/OPCServersList.h"

#include <pthread.h>

#include <algorithm>

#include "model/DeviceClass.h"
#include "model/ModbusRegister.h"
#include "opc/OPCThread.h"
#include "runtime/Log.h"

namespace velkor {

// Example: a group full name "Plant.Line1" gives "Plant_Line1".
std::string OPCGroupName(const TModbusRegister& tag) {
  std::string name = tag.GroupFullName();
  std::replace(name.begin(), name.end(), '.', '_');
  return name;
}

// Matches ProgID exactly. A new link takes the options current at this moment, so SetClientOptions
// reaches only links made afterwards.
TOPCServer* TOPCServersList::FindServer(const std::string& progID, bool create) {
  std::lock_guard lock(m_listLock);
  for (const auto& server : m_servers)
    if (server->ProgID() == progID) return server.get();
  if (!create) return nullptr;
  m_servers.push_back(std::make_unique<TOPCServer>(progID, m_options));
  return m_servers.back().get();
}

int TOPCServersList::Count() const {
  std::lock_guard lock(m_listLock);
  return int(m_servers.size());
}

TOPCServer* TOPCServersList::Items(int i) const {
  std::lock_guard lock(m_listLock);
  // There is no bounds check, so i must lie in [0, Count()).
  return m_servers[size_t(i)].get();
}

std::vector<std::string> TOPCServersList::ProgIDs() const {
  std::lock_guard lock(m_listLock);
  std::vector<std::string> out;
  for (const auto& server : m_servers) out.push_back(server->ProgID());
  return out;
}

void TOPCServersList::SetClientOptions(const opc::ClientOptions& options) {
  std::lock_guard lock(m_listLock);
  m_options = options;
}

std::vector<TOPCServer*> TOPCServersList::Snapshot() const {
  std::lock_guard lock(m_listLock);
  std::vector<TOPCServer*> out;
  for (const auto& server : m_servers) out.push_back(server.get());
  return out;
}

// Link configurations are only appended to here; ClearConfiguration is what empties them between
// builds.
void TOPCServersList::ConfigureOPC(const std::vector<TDeviceClass*>& devices) {
  m_opcTags.clear();
  std::vector<TOPCServer*> used;
  for (TDeviceClass* device : devices)
    for (const auto& tag : device->Tags()) {
      if (tag->WorkType != kWorkOPC) continue;
      TOPCServer* link = FindServer(tag->ProgID, true);
      link->AddItem(OPCGroupName(*tag), tag->OPCItem, tag->Period, device);
      // used keeps each touched link once, in first-use order.
      if (std::find(used.begin(), used.end(), link) == used.end()) used.push_back(link);
      m_opcTags.push_back(tag.get());
    }
  // Runs after every item exists, so each item gets all of its device's tags for its OPCItem.
  for (TOPCServer* link : used) link->ResolveTags();
}

void TOPCServersList::ClearConfiguration() {
  for (TOPCServer* link : Snapshot()) link->ClearConfiguration();
  m_opcTags.clear();
}

void TOPCServersList::ConnectAll() {
  for (TOPCServer* link : Snapshot()) link->Connect();
}

void TOPCServersList::DisconnectAll() {
  for (TOPCServer* link : Snapshot()) link->Disconnect();
}

void TOPCServersList::CheckWriteBack(const std::atomic<bool>* stop) {
  CheckWriteBack(m_opcTags, stop);
}

void TOPCServersList::CheckWriteBack(const std::vector<TModbusRegister*>& tags,
                                     const std::atomic<bool>* stop) {
  for (TModbusRegister* tag : tags) {
    // Checked before each tag, so a stop ends the pass within one tag's work.
    if (stop && stop->load(std::memory_order_relaxed)) return;
    if (tag->WorkType != kWorkOPC) continue;
    Variant value, before;
    {
      LockGuard tagLock(tag->Lock());
      try {
        // This continue leaves the locked block, releasing the tag lock.
        if (!OPCValuesDiffer(tag->GetValue(), tag->LastOPCValue)) continue;
        value = tag->GetValue();
        LogMessage("Изменение значения тега " + tag->FullName() + " по Modbus: значение Modbus=" +
                   value.ToString() + ", значение OPC=" + tag->LastOPCValue.ToString() + "(" +
                   QualityText(tag->OPCQuality) + ")");
        // Taken as written before it is: the server's echo may come before the answer, and
        // must then be seen as the echo (OnDataChange), not as a newer value.
        before = tag->LastOPCValue;
        tag->LastOPCValue = value;
      } catch (const std::exception& e) {
        // On a failed comparison the current value is taken as the OPC one and nothing is written.
        tag->LastOPCValue = tag->GetValue();
        LogMessage(std::string("Ошибка при сравнении значений тега! - ") + e.what());
        continue;
      }
    }
    // The server is asked without the tag lock: a slow server must not stall the update
    // pass or a window reading the tag.
    bool written = false;
    try {
      // written is set when a link for the ProgID exists and WriteItem returns without throwing.
      if (TOPCServer* link = FindServer(tag->ProgID, false)) {
        link->WriteItem(OPCGroupName(*tag), tag->OPCItem, value, tag->Device());
        written = true;
      }
    } catch (const std::exception& e) {
      LogMessage(e.what());
    }
    if (written) continue;
    try {
      // Device lock before tag lock, the order the rest of the program uses for setting a value.
      LockGuard deviceLock(tag->Device()->DeviceLock());
      LockGuard tagLock(tag->Lock());
      // Back to the server's value: the one before, unless the server sent one since.
      if (tag->LastOPCValue.SameAs(value)) tag->LastOPCValue = before;
      tag->SetValue(tag->LastOPCValue);
    } catch (const std::exception& e) {
      LogMessage(std::string("Ошибка при сравнении значений тега! - ") + e.what());
    }
  }
}

void TOPCThread::Start() {
  if (m_thread.joinable()) return;
  // Cleared so a thread started again after Stop does not exit at once.
  m_terminate = false;
  m_thread = std::thread([this] {
    pthread_setname_np(pthread_self(), "opc");
    Execute();
  });
}

void TOPCThread::Stop() {
  if (!m_thread.joinable()) return;
  {
    // Set under m_pauseLock so the thread cannot test the flag and begin waiting between the store
    // and the notify, which would lose the wakeup.
    std::lock_guard lock(m_pauseLock);
    m_terminate = true;
  }
  m_pause.notify_all();
  m_thread.join();
}

void TOPCThread::Execute() {
  for (;;) {
    // Caught per pass, so one failing pass does not end the thread.
    try {
      m_list.ConnectAll();
      m_list.CheckWriteBack(&m_terminate);
    } catch (const std::exception& e) {
      LogMessage(std::string("TOPCThread.Execute - ") + e.what());
    }
    std::unique_lock lock(m_pauseLock);
    if (m_terminate) break;
    // The predicate covers spurious wakeups and a stop that came before the wait.
    m_pause.wait_for(lock, std::chrono::milliseconds(kPauseMs),
                     [this] { return m_terminate.load(); });
    if (m_terminate) break;
  }
  // Runs on this thread after the loop, so Stop returns only with every link disconnected.
  m_list.DisconnectAll();
}

}  // namespace velkor
