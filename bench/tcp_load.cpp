/*
 * Drives a Modbus TCP server on the loopback address with many non-blocking connections from one
 * epoll loop and reports throughput, latency percentiles and failures. Each request reads or
 * writes 10 registers at address 0 on unit 1. In closed-loop mode each connection keeps a fixed
 * pipeline full, and in paced mode it sends one request per interval. Each reply is checked
 * against the oldest pending request on its connection. Only replies that arrive after the warm-up
 * and before the window ends count. Once sending stops, the loop drains for up to 2 s and then
 * closes everything.
 */
#include "tcp_load.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <deque>
#include <vector>

namespace velkor {
namespace {

using Nanos = int64_t;

constexpr Nanos kMs = 1'000'000;
// This limit serves both the periodic per-request timeout scan and the drain period after sending
// stops.
constexpr Nanos kReplyTimeout = 2000 * kMs;
constexpr int kConnectTimeoutMs = 10000;
constexpr Nanos kTimeoutScanEvery = 100 * kMs;
// The largest frame accepted is the 6-byte MBAP header plus its length field, which is the Modbus
// TCP maximum.
constexpr size_t kMaxAdu = 260;
constexpr uint8_t kUnit = 1;
constexpr uint16_t kQuantity = 10;
// 7 + 2 + 20 = 29 bytes for a read of 10 registers.
constexpr size_t kReadReply = 7 + 2 + 2 * kQuantity;  // MBAP, function, count, data
// A partial frame kept for the next pass is shorter than kMaxAdu, so at least 3,836 bytes stay
// free and recv never gets a zero-size buffer whose 0 return would look like a close.
constexpr size_t kReadSize = 4096;

Nanos Now() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

uint16_t Be16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }

void PutBe16(std::vector<uint8_t>& out, uint16_t value) {
  out.push_back(uint8_t(value >> 8));
  out.push_back(uint8_t(value));
}

// For example, bytes 0x00 0x1f give "00 1f"; past 40 bytes the rest is replaced by " ...".
std::string Hex(const uint8_t* bytes, size_t length) {
  static const char kDigits[] = "0123456789abcdef";
  std::string text;
  for (size_t i = 0; i < std::min<size_t>(length, 40); ++i) {
    if (i) text += ' ';
    text += kDigits[bytes[i] >> 4];
    text += kDigits[bytes[i] & 15];
  }
  return length > 40 ? text + " ..." : text;
}

struct TPending {
  uint16_t Tid;
  uint8_t Function;
  Nanos Sent;
};

struct TConnection {
  int Fd = -1;
  uint16_t NextTid = 0;
  std::deque<TPending> Pending;  // oldest first: replies come back in request order
  std::vector<uint8_t> In = std::vector<uint8_t>(kReadSize);
  size_t InLength = 0;
  std::vector<uint8_t> Out;
  // Counts the bytes of Out already written; Out is cleared only once all of it has gone.
  size_t OutSent = 0;
  // True while EPOLLOUT is registered for this socket.
  bool WantWrite = false;
  // Used only in paced mode: the earliest time the next request may go out.
  Nanos NextDue = 0;
};

class TLoadRun {
 public:
  explicit TLoadRun(const TLoadConfig& config) : m_config(config) {}
  TLoadResult Run();

 private:
  bool Connect(TConnection& c);
  void Enqueue(TConnection& c);
  void Flush(TConnection& c);
  void Readable(TConnection& c);
  bool Check(TConnection& c, const uint8_t* adu, size_t length, Nanos now);
  // Closes a connection; its requests in flight are lost, and so is the connection
  // itself when it had none and the closing is a failure.
  void Drop(TConnection& c, const std::string& why, bool countIdle);
  void Note(const std::string& why);
  void Watch(TConnection& c, uint32_t events);
  bool MaySend() const { return m_sending; }

  const TLoadConfig m_config;
  TLoadResult m_result;
  std::vector<TConnection> m_connections;
  std::vector<uint32_t> m_latencies;  // ns
  int m_epoll = -1;
  // Gates new requests; cleared at the window end or when MaxRequests is reached.
  bool m_sending = false;
  Nanos m_windowBegin = 0;
  Nanos m_windowEnd = 0;
};

void TLoadRun::Note(const std::string& why) {
  // Only the first failure text is kept, so the report shows the cause rather than its
  // consequences.
  if (m_result.FirstFailure.empty()) m_result.FirstFailure = why;
}

bool TLoadRun::Connect(TConnection& c) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    Note(std::string("socket: ") + strerror(errno));
    return false;
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(m_config.Port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int error = 0;
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    error = errno;
    // A non-blocking connect returns EINPROGRESS; once the socket is writable within 10 s,
    // SO_ERROR holds the outcome, and a poll timeout or poll error is reported as ETIMEDOUT.
    if (error == EINPROGRESS) {
      pollfd wait{fd, POLLOUT, 0};
      socklen_t size = sizeof error;
      if (poll(&wait, 1, kConnectTimeoutMs) != 1)
        error = ETIMEDOUT;
      else if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0)
        error = errno;
    }
  }
  if (error != 0) {
    Note(std::string("connect: ") + strerror(error));
    close(fd);
    return false;
  }
  const int one = 1;
  // Without this, Nagle's algorithm could hold back a small request and add delay to the measured
  // latency.
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  c.Fd = fd;
  return true;
}

void TLoadRun::Watch(TConnection& c, uint32_t events) {
  epoll_event event{};
  event.events = events;
  // The epoll data is an index into m_connections, so the vector must not be resized after the
  // first registration.
  event.data.u32 = uint32_t(&c - m_connections.data());
  epoll_ctl(m_epoll, EPOLL_CTL_MOD, c.Fd, &event);
}

void TLoadRun::Enqueue(TConnection& c) {
  const uint16_t tid = c.NextTid++;
  // With no function configured, tids alternate: even tids read (3) and odd tids write (16); tid
  // wraps from 65535 to 0.
  const uint8_t function = m_config.Function ? m_config.Function : (tid & 1 ? 16 : 3);
  auto& out = c.Out;
  PutBe16(out, tid);
  PutBe16(out, 0);
  // The MBAP length counts from the unit byte on: 6 for a read (unit, function, address,
  // quantity), 27 for a write (those, a byte count and 20 data bytes).
  PutBe16(out, function == 3 ? 6 : 7 + 2 * kQuantity);
  out.push_back(kUnit);
  out.push_back(function);
  PutBe16(out, 0);
  PutBe16(out, kQuantity);
  if (function == 16) {
    out.push_back(2 * kQuantity);
    for (uint16_t i = 0; i < kQuantity; ++i) PutBe16(out, uint16_t(tid + i));
  }
  // The send time is stamped at queueing, so latency includes any wait in Out.
  c.Pending.push_back({tid, function, Now()});
  // The window end is pulled to now but never before its start, so a cap reached during warm-up
  // leaves an empty window and Seconds 0.
  if (++m_result.Sent >= m_config.MaxRequests && m_sending) {
    m_sending = false;
    m_result.CapReached = true;
    m_windowEnd = std::max(m_windowBegin, Now());
  }
}

void TLoadRun::Flush(TConnection& c) {
  while (c.Fd >= 0 && c.OutSent < c.Out.size()) {
    // MSG_NOSIGNAL makes a closed peer give EPIPE instead of raising SIGPIPE.
    const ssize_t n = send(c.Fd, c.Out.data() + c.OutSent, c.Out.size() - c.OutSent, MSG_NOSIGNAL);
    if (n > 0) {
      c.OutSent += size_t(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // When blocked, EPOLLOUT is registered once and the unsent bytes are kept; the loop calls
      // Flush again when the socket is writable.
      if (!c.WantWrite) Watch(c, EPOLLIN | EPOLLOUT);
      c.WantWrite = true;
      return;
    } else {
      Drop(c, std::string("send: ") + strerror(errno), true);
      return;
    }
  }
  c.Out.clear();
  c.OutSent = 0;
  // Back to EPOLLIN only once drained, so a writable socket does not wake the loop on every pass.
  if (c.WantWrite && c.Fd >= 0) Watch(c, EPOLLIN);
  c.WantWrite = false;
}

void TLoadRun::Drop(TConnection& c, const std::string& why, bool countIdle) {
  if (c.Fd < 0) return;
  if (!why.empty()) Note(why);
  // Every request in flight counts as one failure; a connection with none counts as one only when
  // countIdle is set.
  m_result.Failures += c.Pending.empty() && countIdle ? 1 : c.Pending.size();
  c.Pending.clear();
  close(c.Fd);  // also leaves the epoll set
  c.Fd = -1;
}

bool TLoadRun::Check(TConnection& c, const uint8_t* adu, size_t length, Nanos now) {
  if (c.Pending.empty()) {
    ++m_result.Failures;
    Drop(c, "reply to no request: " + Hex(adu, length), false);
    return false;
  }
  const TPending request = c.Pending.front();
  c.Pending.pop_front();
  // Both the bad reply's own request, already popped, and a reply to nothing are counted just
  // above; Drop then adds only the rest, with countIdle false so nothing is counted twice. An
  // exception reply carries function | 0x80 and fails here.
  bool good = Be16(adu) == request.Tid && Be16(adu + 2) == 0 && adu[6] == kUnit &&
              adu[7] == request.Function;
  if (request.Function == 3) {
    good = good && length == kReadReply && adu[8] == 2 * kQuantity;
  } else {
    // A write reply must be an exact echo: tid, protocol 0, length 6, unit, 16, address 0,
    // quantity 10.
    const uint8_t echo[12] = {
        uint8_t(request.Tid >> 8), uint8_t(request.Tid), 0, 0, 0, 6, kUnit, 16, 0, 0, 0, kQuantity};
    good = good && length == sizeof echo && std::memcmp(adu, echo, sizeof echo) == 0;
  }
  if (!good) {
    ++m_result.Failures;
    Drop(c,
         "function " + std::to_string(request.Function) + " tid " + std::to_string(request.Tid) +
             ": wrong reply " + Hex(adu, length),
         false);
    return false;
  }
  // Replies in the warm-up or the drain are still validated but are not counted.
  if (now >= m_windowBegin && now < m_windowEnd) {
    ++m_result.Completed;
    if (m_config.KeepLatencies)
      m_latencies.push_back(uint32_t(std::min<Nanos>(now - request.Sent, UINT32_MAX)));
  }
  // In closed-loop mode each good reply queues one more request, keeping Pipeline requests in
  // flight; Readable flushes them after parsing.
  if (m_config.IntervalMs == 0 && MaySend()) Enqueue(c);
  return true;
}

void TLoadRun::Readable(TConnection& c) {
  while (c.Fd >= 0) {
    const ssize_t n = recv(c.Fd, c.In.data() + c.InLength, c.In.size() - c.InLength, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    if (n <= 0) {
      Drop(c, n == 0 ? "connection closed by the server" : std::string("recv: ") + strerror(errno),
           true);
      return;
    }
    // One timestamp per recv chunk, shared by every reply parsed from it.
    const Nanos now = Now();
    c.InLength += size_t(n);
    size_t offset = 0;
    while (c.InLength - offset >= 6) {
      const uint8_t* adu = c.In.data() + offset;
      const size_t length = 6 + Be16(adu + 4);
      // A reply's length field is at least 2 (unit and function); outside 8..260 the stream cannot
      // be re-framed, so the connection is dropped.
      if (length < 8 || length > kMaxAdu) {
        Drop(c,
             "reply with length field " + std::to_string(length - 6) + ": " +
                 Hex(adu, c.InLength - offset),
             true);
        return;
      }
      if (c.InLength - offset < length) break;
      if (!Check(c, adu, length, now)) return;
      offset += length;
    }
    // Moves the partial frame, if any, to the front for the next recv.
    std::memmove(c.In.data(), c.In.data() + offset, c.InLength - offset);
    c.InLength -= offset;
  }
  // Sends whatever Check queued.
  Flush(c);
}

TLoadResult TLoadRun::Run() {
  m_connections.resize(size_t(m_config.Connections));
  // 1 << 20 entries, 4 MiB, so growth rarely reallocates during the run.
  if (m_config.KeepLatencies) m_latencies.reserve(1 << 20);
  m_epoll = epoll_create1(EPOLL_CLOEXEC);
  const Nanos connectStart = Now();
  for (auto& c : m_connections) {
    if (!Connect(c)) {
      // A failed slot keeps Fd -1 and is skipped from then on.
      ++m_result.Failures;
      continue;
    }
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.u32 = uint32_t(&c - m_connections.data());
    epoll_ctl(m_epoll, EPOLL_CTL_ADD, c.Fd, &event);
  }

  const Nanos start = Now();
  m_result.ConnectSeconds = double(start - connectStart) / 1e9;
  const Nanos interval = Nanos(m_config.IntervalMs * double(kMs));
  m_windowBegin = start + Nanos(m_config.WarmupSeconds * 1e9);
  m_windowEnd = m_windowBegin + Nanos(m_config.Seconds * 1e9);
  m_sending = true;
  for (auto& c : m_connections) {
    if (c.Fd < 0) continue;
    if (interval > 0) {
      // Spread over one interval, so the connections do not fire together.
      c.NextDue = start + interval * (&c - m_connections.data()) / m_config.Connections;
      continue;
    }
    for (int i = 0; i < m_config.Pipeline && MaySend(); ++i) Enqueue(c);
    Flush(c);
  }

  std::vector<epoll_event> events(std::max<size_t>(m_connections.size(), 16));
  Nanos drainUntil = 0;
  Nanos nextScan = start + kTimeoutScanEvery;
  for (;;) {
    Nanos now = Now();
    if (m_sending && now >= m_windowEnd) m_sending = false;
    if (!m_sending) {
      // The drain deadline is set only once, 2 s after sending stops.
      if (drainUntil == 0) drainUntil = now + kReplyTimeout;
      const bool idle = std::all_of(m_connections.begin(), m_connections.end(),
                                    [](const TConnection& c) { return c.Pending.empty(); });
      if (idle || now >= drainUntil) break;
    }
    // 1 ms in paced mode so due times are met closely; 10 ms otherwise.
    const int n = epoll_wait(m_epoll, events.data(), int(events.size()), interval > 0 ? 1 : 10);
    for (int i = 0; i < n; ++i) {
      TConnection& c = m_connections[events[i].data.u32];
      if (c.Fd < 0) continue;
      // Errors and hang-ups go through Readable, so recv reports them and Drop counts the loss.
      if (events[i].events & (EPOLLIN | EPOLLERR | EPOLLHUP)) Readable(c);
      if (c.Fd >= 0 && (events[i].events & EPOLLOUT)) Flush(c);
    }
    now = Now();
    if (interval > 0 && MaySend()) {
      for (auto& c : m_connections) {
        // Paced mode keeps at most one request in flight per connection.
        if (c.Fd < 0 || !c.Pending.empty() || c.NextDue > now) continue;
        Enqueue(c);
        Flush(c);
        // Falling behind does not cause a burst: if due at 100 with interval 100 and now is 250,
        // the next due time is 250, not 200.
        c.NextDue = std::max(c.NextDue + interval, now);
        if (!MaySend()) break;
      }
    }
    if (now >= nextScan) {
      nextScan = now + kTimeoutScanEvery;
      for (auto& c : m_connections)
        if (c.Fd >= 0 && !c.Pending.empty() && now - c.Pending.front().Sent > kReplyTimeout)
          Drop(c, "no reply within 2 s", true);
    }
  }

  for (auto& c : m_connections) {
    // Requests still unanswered after the drain count as failures.
    if (c.Fd >= 0 && !c.Pending.empty()) Drop(c, "no reply before the end of the run", true);
    if (c.Fd >= 0) close(c.Fd);
    c.Fd = -1;
  }
  close(m_epoll);

  // The window length, shortened if the cap was reached; the rate is Completed over it.
  m_result.Seconds = double(m_windowEnd - m_windowBegin) / 1e9;
  if (m_result.Seconds > 0)
    m_result.RequestsPerSecond = double(m_result.Completed) / m_result.Seconds;
  if (!m_latencies.empty()) {
    auto at = [this](double q) {
      // The index is floor(q × (n − 1)): for 1,000 samples p99 is index 989. nth_element works on
      // any order, so the second call is still correct after the first. Values are converted from
      // ns to µs.
      auto nth = m_latencies.begin() + ptrdiff_t(q * double(m_latencies.size() - 1));
      std::nth_element(m_latencies.begin(), nth, m_latencies.end());
      return double(*nth) / 1000.0;
    };
    m_result.P50Us = at(0.50);
    m_result.P99Us = at(0.99);
  }
  return m_result;
}

}  // namespace

// A fresh run object for each call, so no counts carry over between runs.
TLoadResult RunLoad(const TLoadConfig& config) { return TLoadRun(config).Run(); }

}  // namespace velkor
