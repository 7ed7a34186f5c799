/*
 * Runs a server's transport: either a listener whose accepted sockets each become a connection
 * thread, or one serial handler. A connection feeds each receive through its MbapStream, which
 * hands complete ADUs in order to ProcessRequest. Replies are queued in m_out with their end
 * offsets, and Flush sends them as one write at the end of the receive or before a reply delay.
 * The server's lock guards the client list, which loses its disconnected clients on each new
 * connection and is emptied at stop. Poll moves the transports' pending errors into the protocol.
 */
#include "serving/ModbusTCPServer.h"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "model/ModbusRegister.h"
#include "model/TextUtil.h"
#include "runtime/Log.h"

namespace velkor {

// --- stream ---

bool MbapStream::Feed(std::span<const uint8_t> bytes, const Serve& serve) {
  // When a tail is kept, the new bytes are appended to it and framing restarts at the tail's first
  // byte, so an ADU split across receives is seen whole.
  if (!m_tail.empty()) {
    m_tail.insert(m_tail.end(), bytes.begin(), bytes.end());
    bytes = m_tail;
  }
  bool whole = true;
  size_t offset = 0;
  while (offset < bytes.size()) {
    const size_t left = bytes.size() - offset;
    if (left < 6) break;  // not even the length field yet
    // Bytes 4 and 5 hold the big-endian MBAP length, which counts the bytes after it; adding the 6
    // bytes up to and including the field gives the ADU size, e.g. 00 06 gives 12 bytes.
    const size_t adu = size_t(bytes[offset + 4] << 8 | bytes[offset + 5]) + 6;
    if (adu > kMaxTcpAdu) {
      // Garbage, complete or not: serving it only when it happened to arrive whole would
      // make what is served depend on how the network cut the stream.
      offset = bytes.size();
      whole = false;
      break;
    }
    // A partial ADU ends the loop and is kept below as the tail.
    if (adu > left) break;
    // When serve refuses, this ADU and all after it stay unserved in the tail.
    if (!serve(bytes.subspan(offset, adu))) break;
    offset += adu;
  }
  // Keep the unfinished rest (it may point into m_tail itself, hence the copy).
  std::vector<uint8_t> rest(bytes.begin() + ptrdiff_t(offset), bytes.end());
  m_tail.swap(rest);
  return whole;
}

// --- connection ---

TModbusTCPClient::TModbusTCPClient(TModbusTCPServer& server, int socket, const sockaddr_in& peer)
    : TTCPServerClient(socket, peer), m_server(server) {
  m_traceSource = TraceSource{TraceSource::Kind::Tcp, &m_server};
  // Peer address and port are converted to host byte order for the tracer.
  m_traceSource.peerAddress = ntohl(peer.sin_addr.s_addr);
  m_traceSource.peerPort = ntohs(peer.sin_port);
  sockaddr_in local{};
  socklen_t size = sizeof local;
  // The local end is looked up only for a valid socket; if getsockname fails, those fields keep
  // what TraceSource set.
  if (socket >= 0 && ::getsockname(socket, reinterpret_cast<sockaddr*>(&local), &size) == 0) {
    m_traceSource.localAddress = ntohl(local.sin_addr.s_addr);
    m_traceSource.localPort = ntohs(local.sin_port);
  }
}

TModbusTCPClient::~TModbusTCPClient() { StopThread(); }

const TDevicesList& TModbusTCPClient::Devices() const { return m_server.Devices(); }

// Only queues the reply and records where it ends; the bytes go out in Flush, so this always
// returns true.
bool TModbusTCPClient::Send(const uint8_t* bytes, size_t length) {
  m_out.insert(m_out.end(), bytes, bytes + length);
  m_replies.push_back(m_out.size());
  return true;
}

bool TModbusTCPClient::Flush() {
  if (m_out.empty()) return true;
  // All queued replies go out in one socket write, and they are traced, using their end offsets,
  // only when that write succeeded.
  const bool sent = TTCPServerClient::Send(m_out.data(), m_out.size());
  if (sent) AddTraces(m_out.data(), m_replies, Source(), kTraceSent);
  // The queue is cleared even after a failed write, so those replies are never sent again.
  m_out.clear();
  m_replies.clear();
  return sent;
}

void TModbusTCPClient::Delay(uint32_t ms) {
  Flush();  // replies already made do not wait for this one's delay
  WakeEvent.Wait(std::chrono::milliseconds(ms));
  WakeEvent.ResetEvent();
}

void TModbusTCPClient::DataReceived(const uint8_t* bytes, size_t count) {
  const TraceReceiveStamp stamp;  // the requests of one receive share a clock read
  m_stream.Feed({bytes, count}, [this](std::span<const uint8_t> adu) {
    // Once the thread is stopping, the remaining ADUs are refused and stay in the stream's tail.
    if (Terminated()) return false;
    ProcessRequest(*this, adu);
    return true;
  });
  // The replies of this receive that no delay flushed earlier leave together here, after the last
  // ADU.
  Flush();
}

// --- server ---

TModbusTCPServer::TModbusTCPServer() {
  SetName("Сервер");
  LogMessage("TModbusTCPServer.Create - " + ThreadIdText());
}

TModbusTCPServer::~TModbusTCPServer() {
  LogMessage("TModbusTCPServer.Destroy - " + ThreadIdText());
  // A running server is stopped before it is destroyed, so its listener, serial handler and
  // connections are stopped and freed first.
  if (Running()) Stop();
}

void TModbusTCPServer::Start() {
  LogMessage("TModbusTCPServer.Start - " + ThreadIdText());
  LockGuard lock(m_lock);
  // A Start on a server that is already running does nothing.
  if (Running()) return;
  if (Mode) {
    m_listener = std::make_unique<TTCPAccept>(Port);
    m_listener->OnAccept = [this](TTCPAccept&, int socket, const sockaddr_in& peer) {
      ClientConnectEvent(socket, peer);
    };
    m_listener->Listen();  // ListeningPort is known when Start returns
    m_listener->Activate();
  } else {
    m_rtu = std::make_unique<TModbusRTUClient>(*this);
    m_rtu->BaudRate = BAUD;
    m_rtu->DataBits = BITS;
    m_rtu->Parity = PARITY;
    m_rtu->StopBits = STOPS;
    m_rtu->Interval = INTERVAL;
    m_rtu->PortName = COMMPORT;
    m_rtu->Open();  // a failure stays in LastError for Poll
  }
}

void TModbusTCPServer::RemoveDeadClients() {
  // Erasing a client destroys it; this runs under m_lock, taken by ClientConnectEvent.
  std::erase_if(m_clients, [](const std::unique_ptr<TModbusTCPClient>& client) {
    if (client->IsConnected()) return false;
    LogMessage("TModbusTCPServer.RemoveClient - " + ThreadIdText());
    return true;  // destroying it joins its (ended) thread
  });
}

void TModbusTCPServer::ClientConnectEvent(int socket, const sockaddr_in& peer) {
  LogMessage("TModbusTCPServer.ClientConnectEvent - " + ThreadIdText());
  LockGuard lock(m_lock);
  // Dead clients are removed first, so they do not count against MaxConnections.
  RemoveDeadClients();
  // E.g. with MaxConnections 256 and 256 connected clients, the 257th socket is refused.
  if (m_clients.size() >= MaxConnections) {
    const std::string text = "Подключение " + PeerText(peer) + " отклонено: открыто " +
                             std::to_string(MaxConnections) + " подключений";
    LogMessage("TModbusTCPServer.ClientConnectEvent - " + text);
    Protocol.Add(text);
    ::close(socket);
    return;
  }
  auto client = std::make_unique<TModbusTCPClient>(*this, socket, peer);
  // The handler only logs and clears itself under the client's thread lock; the client object
  // stays listed until the next connect or stop removes it.
  client->OnDisconnect = [](TTCPServerClient& sender, int) {
    LogMessage("TModbusTCPServer.OnClientDisconnect - " + ThreadIdText());
    LockGuard clientLock(sender.ThreadLock());
    sender.OnDisconnect = nullptr;  // Disconnect runs a copy, so this is safe
  };
  LogMessage("TModbusTCPServer.AddClient - " + ThreadIdText());
  // The pointer is taken before the move empties the unique_ptr; the client is listed before its
  // thread starts, all under m_lock, so a Stop waiting on that lock finds it.
  TModbusTCPClient* raw = client.get();
  m_clients.push_back(std::move(client));
  LogMessage("TModbusTCPClient.Start");
  raw->Activate();
}

void TModbusTCPServer::Stop() {
  LogMessage("TModbusTCPServer.Stop - " + ThreadIdText());
  // Transports are stopped before m_lock is taken, since the listener's accept callback itself
  // takes that lock.
  if (m_listener) {
    m_listener->StopThread();
    m_listener.reset();
  }
  if (m_rtu) {
    m_rtu->StopThread();
    m_rtu.reset();
  }
  LockGuard lock(m_lock);
  // Each client's disconnect handler is cleared under its thread lock, so the destructors below do
  // not call it.
  for (auto& client : m_clients) {
    LockGuard clientLock(client->ThreadLock());
    client->OnDisconnect = nullptr;
  }
  m_clients.clear();  // each destructor wakes a reply delay, closes and joins
}

bool TModbusTCPServer::Poll() {
  if (m_listener) {
    // exchange(0) reads and clears the error in one step, so each error is added to the protocol
    // once.
    if (const int error = m_listener->LastError.exchange(0)) Protocol.Add(SystemErrorText(error));
  }
  if (m_rtu) {
    if (const int error = m_rtu->LastError.exchange(0)) Protocol.Add(SystemErrorText(error));
  }
  return Running();
}

int TModbusTCPServer::ClientCount() const {
  LockGuard lock(m_lock);
  int count = 0;
  // Only connected clients count; dead ones still waiting to be removed are left out, unlike in
  // ConnectionObjects.
  for (const auto& client : m_clients) count += client->IsConnected();
  return count;
}

size_t TModbusTCPServer::ConnectionObjects() const {
  LockGuard lock(m_lock);
  return m_clients.size();
}

uint16_t TModbusTCPServer::ListeningPort() const {
  return m_listener ? m_listener->BoundPort() : 0;
}

std::string TModbusTCPServer::DisplayName() const {
  // E.g. a TCP server named S on port 503 shows as "S (503)"; an RTU server shows its COMMPORT
  // instead.
  return Name() + " (" + (Mode ? std::to_string(Port) : COMMPORT) + ")";
}

// Linear search by exact name; the first match wins, and null means no device has it.
TDeviceClass* TModbusTCPServer::FindDevice(const std::string& name) const {
  for (const auto& device : Devices())
    if (device->Name() == name) return device.get();
  return nullptr;
}

TModbusRegister* TModbusTCPServer::FindTag(const std::string& fullName) const {
  for (const auto& device : Devices())
    if (TModbusRegister* tag = device->Tags().FindByFullName(fullName)) return tag;
  return nullptr;
}

std::string TModbusTCPServer::UniqueDeviceName(const std::string& name) const {
  std::string candidate = name;
  // Suffixes _1, _2 and so on are tried until no device has the name, e.g. "Pump" and "Pump_1"
  // both taken gives "Pump_2"; a free name is returned unchanged.
  for (int k = 1; FindDevice(candidate); ++k) candidate = name + "_" + std::to_string(k);
  return candidate;
}

}  // namespace velkor
