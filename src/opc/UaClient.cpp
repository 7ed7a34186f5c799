/*
 * Runs an OPC UA client over plain TCP with no message security. Open connects within a deadline,
 * reads the Hello/Acknowledge and OpenSecureChannel replies itself through ReceiveOne, and then
 * starts a receiver thread and a keep-alive thread. Every later request goes through Exchange.
 * Exchange registers a Pending under its request id in m_pending, sends the chunks under
 * m_sendMutex, and waits on m_cv until the receiver completes the request or the connection is
 * lost. Lose is the one place that marks the connection lost, shuts the socket, wakes all waiters
 * and reports once. Connect adds a session on top of Open, CreateSubscription starts a publisher
 * thread, and Disconnect undoes all of it and joins the threads.
 */
#include "opc/UaClient.h"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <random>

namespace velkor::opc {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// These are the Publish results after which the publisher waits briefly and asks again, instead of
// ending the connection.
constexpr StatusCode kBadNoSubscription = 0x80790000;
constexpr StatusCode kBadTooManyPublishRequests = 0x80780000;

// The message text is copied into the returned string before the local buffer goes out of scope.
std::string Errno(int error) {
  char buffer[256];
  return strerror_r(error, buffer, sizeof buffer);
}

// Gives the milliseconds left for poll. The result is 0 once the deadline has passed and is capped
// at 2^30 so the int cannot overflow. For example, a deadline 1500.7 ms away gives 1500, because
// duration_cast truncates.
int MsLeft(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now()).count();
  return left < 0 ? 0 : int(std::min<int64_t>(left, 1 << 30));
}

// Each byte is the low 8 bits of one random_device draw. Connect uses this for the 32-byte session
// nonce.
std::string RandomBytes(size_t n) {
  std::random_device device;
  std::string out(n, '\0');
  for (char& c : out) c = char(device());
  return out;
}

// ServerStatus.State values after which the server serves no more: Failed and Shutdown.
std::string StoppingState(const std::vector<DataValue>& state) {
  // A server counts as running when the result is empty, when the DataValue has no value, when the
  // value is not held as int64_t, or when the state is anything other than 1 or 4.
  if (state.empty() || !state[0].value) return {};
  const int64_t* code = std::get_if<int64_t>(&state[0].value->value);
  if (code && *code == 1) return "Failed";
  if (code && *code == 4) return "Shutdown";
  return {};
}
}  // namespace

std::optional<EndpointAddress> ParseEndpointUrl(std::string_view url) {
  constexpr std::string_view kScheme = "opc.tcp://";
  if (url.substr(0, kScheme.size()) != kScheme) return std::nullopt;
  std::string_view rest = url.substr(kScheme.size());
  // Only the authority before the first slash is parsed.
  rest = rest.substr(0, rest.find('/'));
  EndpointAddress out;
  std::string_view port;
  if (!rest.empty() && rest[0] == '[') {
    const size_t close = rest.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    // Takes the close - 1 bytes between the brackets. "[]" gives an empty host, which is rejected
    // below.
    out.host = rest.substr(1, close - 1);
    rest.remove_prefix(close + 1);
    // After the closing bracket only the end of the text or a ':' may follow, so "[::1]x" fails.
    if (!rest.empty() && rest[0] != ':') return std::nullopt;
    if (!rest.empty())
      port = rest.substr(1);
    else
      port = {};
  } else {
    // Without brackets the first ':' splits host from port. So "a:b:c" leaves "b:c" as the port,
    // which then fails the digit check.
    const size_t colon = rest.find(':');
    out.host = rest.substr(0, colon);
    if (colon != std::string_view::npos) port = rest.substr(colon + 1);
    // A "host:" with nothing after the colon is refused.
    if (colon != std::string_view::npos && port.empty()) return std::nullopt;
  }
  if (out.host.empty()) return std::nullopt;
  // Refuses spaces, control characters and characters that would give the URL another shape, such
  // as a user part or a query.
  for (char c : out.host)
    if (c <= ' ' || c == '/' || c == '?' || c == '#' || c == '@') return std::nullopt;
  if (!port.empty()) {
    // Six or more digits can never be a port, and this cap keeps value far from uint32 overflow.
    // "65536" passes this length check but fails the range check below.
    if (port.size() > 5) return std::nullopt;
    uint32_t value = 0;
    for (char c : port) {
      if (c < '0' || c > '9') return std::nullopt;
      value = value * 10 + uint32_t(c - '0');
    }
    if (value == 0 || value > 65535) return std::nullopt;
    out.port = uint16_t(value);
  }
  return out;
}

// Holds one outstanding request. The receiver fills body, or error and code for an Abort, then
// sets done; Exchange reads these under m_mutex. The shared_ptr lets the map entry be erased while
// the waiter still holds the result.
struct UaClient::Pending {
  bool done = false;
  std::vector<uint8_t> body;
  std::string error;
  StatusCode code = 0;
};

// The assembler is built from m_options.limits, so this relies on m_options being initialised
// first, which means it is declared before m_assembler in the class.
UaClient::UaClient(ClientOptions options)
    : m_options(std::move(options)), m_assembler(m_options.limits) {}

// Destruction runs the full Disconnect, which closes a live session and channel and joins every
// thread.
UaClient::~UaClient() { Disconnect(); }

// After Lose the socket stays open until Disconnect closes it, so m_lost must be checked as well
// as m_fd.
bool UaClient::Connected() const {
  std::lock_guard lock(m_mutex);
  return m_fd >= 0 && !m_lost;
}

std::string UaClient::LostReason() const {
  std::lock_guard lock(m_mutex);
  return m_lostReason;
}

// The token id is guarded by m_sendMutex rather than m_mutex, because chunk encoding reads it
// under that lock and Renew swaps it there.
uint32_t UaClient::TokenId() const {
  std::lock_guard lock(m_sendMutex);
  return m_tokenId;
}

size_t UaClient::Renewals() const {
  std::lock_guard lock(m_mutex);
  return m_renewals;
}

// Makes the same checks Exchange makes before sending. A client never opened, or already
// disconnected, reports "not connected"; a lost one reports its recorded reason.
void UaClient::ThrowIfLost() const {
  std::lock_guard lock(m_mutex);
  if (m_fd < 0) throw OpcError("OPC UA client is not connected", status::kBadConnectionClosed);
  if (m_lost) throw OpcError(m_lostReason, status::kBadConnectionClosed);
}

// Loops because send may accept only part of the bytes. MSG_NOSIGNAL turns a peer reset into an
// error instead of SIGPIPE. Every failure throws kBadConnectionClosed, which Exchange turns into
// Lose.
void UaClient::SendAll(std::span<const uint8_t> bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(m_fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    // A return of 0 is also treated as a lost connection, so the loop cannot spin.
    if (n <= 0)
      throw OpcError("OPC UA connection lost: " + Errno(errno), status::kBadConnectionClosed);
    bytes = bytes.subspan(size_t(n));
  }
}

// Before the receiver runs: the handshake reads its replies itself, with a deadline.
ServerMessage UaClient::ReceiveOne(Clock::time_point deadline) {
  // Polls with the time left, then feeds each received byte to the assembler. The callback fires
  // when a whole message is complete. A second message in the same feed throws, because the
  // handshake expects exactly one reply at a time.
  std::optional<ServerMessage> got;
  uint8_t buffer[4096];
  while (!got) {
    pollfd p{m_fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, MsLeft(deadline));
    if (ready < 0 && errno == EINTR) continue;
    // poll returns 0 once the deadline passes, which includes the case where MsLeft is already 0.
    if (ready == 0) throw OpcError("OPC UA server did not answer in time", status::kBadTimeout);
    // Read only what is there, at most up to the next message, so nothing is read ahead.
    const ssize_t n = ::recv(m_fd, buffer, 1, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0)
      throw OpcError(n == 0 ? "OPC UA server closed the connection"
                            : "OPC UA connection failed: " + Errno(errno),
                     status::kBadConnectionClosed);
    // The assembler may throw on malformed input. The exception propagates to Open's handler,
    // which closes the socket.
    m_assembler.Feed({buffer, size_t(n)}, [&](ServerMessage&& m) {
      if (got) throw OpcError("OPC UA transport error: an unexpected message");
      got = std::move(m);
    });
  }
  return std::move(*got);
}

// Sends one MSG request and decodes its body, using requestTimeout unless a timeout is given. A
// decoding error ends the connection. Other OpcErrors thrown by decode, such as failed service
// results, only fail this call.
template <class Decode>
auto UaClient::Call(const Encoder& encode, Decode decode, std::optional<milliseconds> timeout) {
  const std::vector<uint8_t> body =
      Exchange("MSG", encode, timeout.value_or(m_options.requestTimeout));
  UaReader r(body);
  try {
    return decode(r);
  } catch (const OpcError& e) {
    // A response that does not decode is a broken peer; a failed service is not.
    if (e.Status() == status::kBadDecodingError) Lose(e.what());
    throw;
  }
}

// Disconnect runs first, so a reused client stops the previous connection's threads before the
// shared state below is reset.
void UaClient::Open(const std::string& endpointUrl) {
  Disconnect();
  const auto address = ParseEndpointUrl(endpointUrl);
  if (!address) throw OpcError("not an opc.tcp:// endpoint URL: " + endpointUrl);
  m_url = endpointUrl;
  {
    std::lock_guard lock(m_mutex);
    // These fields are reset under m_mutex because Connected, LostReason and Lose read them.
    m_lost = m_stopping = m_lostReported = m_session = false;
    m_lostReason.clear();
    m_renewals = 0;
    m_authToken = {};
  }
  // A fresh assembler drops any partial chunk left from a previous connection.
  m_assembler = MessageAssembler(m_options.limits);
  // Chunk sequence numbering starts again at 1 for the new channel.
  m_sequence = 1;
  // One deadline covers the TCP connect and both handshake replies. getaddrinfo is not bounded by
  // it.
  const auto deadline = Clock::now() + m_options.connectTimeout;

  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const std::string port = std::to_string(address->port);
  if (const int rc = ::getaddrinfo(address->host.c_str(), port.c_str(), &hints, &found); rc != 0)
    throw OpcError("cannot resolve " + address->host + ": " + gai_strerror(rc),
                   status::kBadCommunicationError);
  std::string failure = "no address";
  int fd = -1;
  // Tries each resolved address in turn until one connects. failure keeps the text of the last
  // error for the exception.
  for (addrinfo* a = found; a && fd < 0; a = a->ai_next) {
    // The socket is non-blocking so that connect can be bounded by the deadline. The flag is
    // cleared again once the socket is connected.
    fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol);
    if (fd < 0) continue;
    int rc = ::connect(fd, a->ai_addr, a->ai_addrlen);
    if (rc < 0 && errno == EINPROGRESS) {
      pollfd p{fd, POLLOUT, 0};
      // Waits for the socket to become writable and retries on EINTR. A timeout leaves rc at 0, so
      // error keeps ETIMEDOUT.
      while ((rc = ::poll(&p, 1, MsLeft(deadline))) < 0 && errno == EINTR) {
      }
      int error = ETIMEDOUT;
      socklen_t len = sizeof error;
      // Once the socket is writable, SO_ERROR holds the outcome of the connect.
      if (rc > 0) ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len);
      // Setting errno lets the failure branch below print the real connect error.
      rc = error == 0 ? 0 : -1;
      errno = error;
    }
    if (rc < 0) {
      failure = Errno(errno);
      ::close(fd);
      fd = -1;
    }
  }
  ::freeaddrinfo(found);
  if (fd < 0)
    throw OpcError("cannot connect to " + endpointUrl + ": " + failure,
                   status::kBadCommunicationError);
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  {
    std::lock_guard lock(m_mutex);
    // m_fd is published under m_mutex so that Lose, Connected and ThrowIfLost see the socket.
    m_fd = fd;
  }
  try {
    // Hello must be answered by Acknowledge before anything else. The decoded server limits in
    // m_server shape every chunk sent later.
    SendAll(EncodeHello(m_options.limits, endpointUrl));
    ServerMessage ack = ReceiveOne(deadline);
    if (ack.kind != MessageKind::Acknowledge)
      throw OpcError("OPC UA transport error: no Acknowledge to Hello");
    m_server = DecodeAcknowledge(ack.body);

    UaWriter request;
    // The first OpenSecureChannel goes out with channel id 0, token 0 and an empty header, and
    // false marks it as an issue rather than a renewal.
    EncodeOpenSecureChannel(request, {{}, m_nextRequestId, 0}, false, m_options.channelLifetimeMs);
    for (const auto& chunk : EncodeChunks("OPN", 0, 0, m_sequence, m_nextRequestId++, request.Out(),
                                          m_options.limits, m_server))
      SendAll(chunk);
    ServerMessage reply = ReceiveOne(deadline);
    if (reply.kind != MessageKind::Open)
      throw OpcError("OPC UA transport error: no OpenSecureChannel response");
    UaReader r(reply.body);
    const auto opened = DecodeOpenSecureChannel(r);
    // A channel id of 0, or one that differs from the id in the chunk header, means a broken peer.
    if (opened.channelId == 0 || opened.channelId != reply.channelId)
      throw OpcError("OPC UA transport error: secure channel id " +
                     std::to_string(opened.channelId) + " in a chunk of " +
                     std::to_string(reply.channelId));
    m_channelId = opened.channelId;
    m_assembler.SetChannelId(m_channelId);
    {
      std::lock_guard lock(m_sendMutex);
      m_tokenId = opened.tokenId;
    }
    // The lifetime is floored at 1000 ms, so the renewal in Keeper (at 3/4 of it) never comes
    // sooner than 750 ms. For example, a revised lifetime of 0 gives 1000.
    m_lifetimeMs = std::max<uint32_t>(opened.revisedLifetimeMs, 1000);
  } catch (...) {
    std::lock_guard lock(m_mutex);
    ::close(m_fd);
    m_fd = -1;
    throw;
  }
  // Keeper measures its first ping from this time.
  m_lastTraffic = Clock::now();
  // Named, so top -H and the OPC benchmark tell where the time goes.
  m_receiver = std::thread([this] {
    pthread_setname_np(pthread_self(), "opc-receive");
    Receiver();
  });
  m_keeper = std::thread([this] {
    pthread_setname_np(pthread_self(), "opc-keepalive");
    Keeper();
  });
}

// Opens a channel without a session. Keeper then pings with GetEndpoints instead of reading the
// server state.
void UaClient::OpenChannel(const std::string& endpointUrl) {
  m_wantSession = false;
  Open(endpointUrl);
}

// m_wantSession is set before Open, so the already running Keeper does not ping while the session
// is being created.
void UaClient::Connect(const std::string& endpointUrl) {
  m_wantSession = true;
  Open(endpointUrl);
  try {
    const std::string nonce = RandomBytes(32);
    const auto session = Call(
        [&](UaWriter& w, const RequestHeader& h) {
          EncodeCreateSession(w, h, m_url, m_options.sessionName, nonce,
                              m_options.sessionTimeoutMs);
        },
        DecodeCreateSession, m_options.connectTimeout);
    {
      std::lock_guard lock(m_mutex);
      // The token is stored before ActivateSession, so Exchange puts it in that request's header
      // and in every request after it.
      m_authToken = session.authenticationToken;
    }
    // The anonymous policy of a None endpoint; "anonymous" when the server lists none.
    std::string policyId = "anonymous";
    // Among the endpoints with securityMode 1, the last policy of tokenType 0 that is found wins.
    for (const EndpointDescription& e : session.endpoints) {
      if (e.securityMode != 1) continue;
      for (const UserTokenPolicy& p : e.userIdentityTokens)
        if (p.tokenType == 0) policyId = p.policyId;
    }
    Call([&](UaWriter& w, const RequestHeader& h) { EncodeActivateSession(w, h, policyId); },
         DecodeActivateSession, m_options.connectTimeout);
    // A server on its way out still accepts sessions until it goes: no connection to it.
    // (A server that will not tell its state is taken as running.)
    std::string stopping;
    try {
      // m_session is still false here, so Keeper is not yet reading the state on its own schedule.
      stopping = StoppingState(Read({NodeId::Numeric(0, 2259)}));
    } catch (const OpcError& e) {
      // Only a dead connection or a timeout aborts Connect. Any other service error leaves the
      // state unknown, and the server is taken as running.
      if (e.Status() == status::kBadConnectionClosed || e.Status() == status::kBadTimeout) throw;
    }
    if (!stopping.empty())
      throw OpcError("OPC UA server state: " + stopping, status::kBadServerHalted);
    std::lock_guard lock(m_mutex);
    // From now on Keeper reads the server state every keepAliveInterval.
    m_session = true;
  } catch (...) {
    // Any failure after Open tears the connection down, including its threads.
    Disconnect();
    throw;
  }
}

std::vector<uint8_t> UaClient::Exchange(const char* type, const Encoder& encode,
                                        milliseconds timeout) {
  // The Pending is shared with m_pending so the receiver can complete it. The request id also
  // serves as the requestHandle.
  auto pending = std::make_shared<Pending>();
  RequestHeader header;
  {
    std::lock_guard lock(m_mutex);
    if (m_fd < 0) throw OpcError("OPC UA client is not connected", status::kBadConnectionClosed);
    if (m_lost) throw OpcError(m_lostReason, status::kBadConnectionClosed);
    header.requestHandle = m_nextRequestId++;
    // Id 0 is skipped on wrap-around, so after 4294967295 comes 1. The CLO message in Disconnect
    // is sent with id 0.
    if (m_nextRequestId == 0) m_nextRequestId = 1;
    header.authenticationToken = m_authToken;
    header.timeoutHintMs = uint32_t(timeout.count());
    // The entry is registered before sending, so a reply that arrives before the wait begins still
    // finds it.
    m_pending[header.requestHandle] = pending;
  }
  const uint32_t requestId = header.requestHandle;
  try {
    UaWriter body;
    encode(body, header);
    // m_sendMutex keeps the chunks of concurrent requests from interleaving on the socket and
    // holds m_tokenId steady while they are encoded.
    std::lock_guard lock(m_sendMutex);
    for (const auto& chunk : EncodeChunks(type, m_channelId, m_tokenId, m_sequence, requestId,
                                          body.Out(), m_options.limits, m_server))
      SendAll(chunk);
  } catch (const OpcError& e) {
    {
      std::lock_guard lock(m_mutex);
      m_pending.erase(requestId);
    }
    // A send failure ends the connection. Other errors from the encoder only fail this call.
    if (e.Status() == status::kBadConnectionClosed) Lose(e.what());
    throw;
  } catch (...) {  // an encoder that cannot encode: nothing was sent
    std::lock_guard lock(m_mutex);
    m_pending.erase(requestId);
    throw;
  }
  std::unique_lock lock(m_mutex);
  // Waits at most timeout, until the receiver completes this request or the connection is lost.
  const bool answered = m_cv.wait_for(lock, timeout, [&] { return pending->done || m_lost; });
  // Once the entry is erased, a late reply is dropped by the receiver.
  m_pending.erase(requestId);
  // A completed reply wins over a loss recorded at the same moment.
  if (pending->done && pending->error.empty()) return std::move(pending->body);
  if (pending->done) throw OpcError(pending->error, pending->code);
  if (m_lost) throw OpcError(m_lostReason, status::kBadConnectionClosed);
  (void)answered;
  lock.unlock();
  const std::string reason =
      "OPC UA server did not answer within " + std::to_string(timeout.count()) + " ms";
  // A missing answer is treated as a dead server, so the whole connection ends, not just this
  // call.
  Lose(reason);
  throw OpcError(reason, status::kBadTimeout);
}

// Only the first call per connection records the reason, shuts the socket and reports. Calls made
// before Open, or after Disconnect has closed the socket, do nothing.
void UaClient::Lose(const std::string& reason) {
  LostHandler report;
  {
    std::lock_guard lock(m_mutex);
    if (m_lost || m_fd < 0) return;
    m_lost = true;
    m_lostReason = reason;
    ::shutdown(m_fd, SHUT_RDWR);  // wakes the receiver
    // Nothing is reported while Disconnect or StopThreads is stopping the client, and nothing is
    // reported twice.
    if (!m_stopping && !m_lostReported) {
      m_lostReported = true;
      report = m_onLost;
    }
  }
  m_cv.notify_all();
  // The handler runs with m_mutex released.
  if (report) report(reason);
}

// Blocks in recv until the peer closes or the shutdown in Lose or StopThreads makes recv return 0
// or fail; either ends the loop.
void UaClient::Receiver() {
  std::vector<uint8_t> buffer(65536);
  try {
    for (;;) {
      const ssize_t n = ::recv(m_fd, buffer.data(), buffer.size(), 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        Lose(n == 0 ? "OPC UA server closed the connection"
                    : "OPC UA connection failed: " + Errno(errno));
        return;
      }
      m_assembler.Feed({buffer.data(), size_t(n)}, [&](ServerMessage&& m) {
        // Each completed message refreshes m_lastTraffic, so any reply pushes back Keeper's ping
        // on a channel without a session.
        std::lock_guard lock(m_mutex);
        m_lastTraffic = Clock::now();
        // This throw leaves Feed and reaches the catch below, which ends the connection.
        if (m.kind == MessageKind::Acknowledge)
          throw OpcError("OPC UA transport error: an Acknowledge on an open channel");
        auto it = m_pending.find(m.requestId);
        if (it == m_pending.end()) return;  // a reply to a request that timed out
        Pending& p = *it->second;
        p.done = true;
        // An Abort body is a status code followed by a reason string. Both go into the error that
        // Exchange throws.
        if (m.kind == MessageKind::Abort) {
          UaReader r(m.body);
          p.code = r.U32();
          p.error = "OPC UA server aborted the request: " + StatusText(p.code) + " " + r.String();
        } else {
          p.body = std::move(m.body);
        }
        m_cv.notify_all();
      });
    }
  } catch (const std::exception& e) {
    // Any exception ends the connection with its message, such as a malformed chunk from the
    // assembler or a too-short Abort body.
    Lose(e.what());
  }
}

// The renewal goes out as OPN through Exchange, so the receiver matches its reply by request id
// like any service call. The authentication token is cleared because the channel request carries
// none.
void UaClient::Renew() {
  const auto body = Exchange(
      "OPN",
      [&](UaWriter& w, const RequestHeader& h) {
        RequestHeader plain = h;
        plain.authenticationToken = {};
        EncodeOpenSecureChannel(w, plain, true, m_options.channelLifetimeMs);
      },
      m_options.requestTimeout);
  UaReader r(body);
  OpenSecureChannelResponse renewed;
  try {
    renewed = DecodeOpenSecureChannel(r);
  } catch (const OpcError& e) {
    Lose(e.what());
    throw;
  }
  // A renewal that names another channel ends the connection without throwing. The Keeper loop
  // then sees m_lost and exits.
  if (renewed.channelId != m_channelId) {
    Lose("OPC UA transport error: renewal for another secure channel");
    return;
  }
  {
    std::lock_guard lock(m_sendMutex);
    m_tokenId = renewed.tokenId;
  }
  std::lock_guard lock(m_mutex);
  m_lifetimeMs = std::max<uint32_t>(renewed.revisedLifetimeMs, 1000);
  ++m_renewals;
}

void UaClient::Keeper() {
  // Keeper wakes at whichever comes first, channel renewal or the next ping. Renewal is due at 3/4
  // of the revised lifetime; for example, 600000 ms gives 450000 ms.
  auto renewAt = Clock::now() + milliseconds(m_lifetimeMs * 3 / 4);
  // With a session the server's state is read every interval even while data flows: a
  // server that announces its shutdown still publishes until it goes.
  auto stateAt = Clock::now() + m_options.keepAliveInterval;
  std::unique_lock lock(m_mutex);
  while (!m_lost && !m_stopping) {
    // Without a session, the ping is due keepAliveInterval after the last message received, so
    // steady traffic postpones it. With a session it runs on a fixed schedule.
    const auto pingAt = m_session ? stateAt : m_lastTraffic + m_options.keepAliveInterval;
    m_cv.wait_until(lock, std::min(renewAt, pingAt), [&] { return m_lost || m_stopping; });
    if (m_lost || m_stopping) return;
    const auto now = Clock::now();
    const bool session = m_session;
    const bool renew = now >= renewAt;
    const bool ping = now >= (session ? stateAt : m_lastTraffic + m_options.keepAliveInterval);
    // Reached on early wake-ups from notify_all, or when traffic has moved the ping time forward.
    if (!renew && !ping) continue;
    // While the session is being made, its own requests show that the server lives.
    if (!renew && m_wantSession && !session) {
      m_lastTraffic = now;
      continue;
    }
    // m_mutex is released for the request, because Exchange and the receiver both take it.
    lock.unlock();
    try {
      if (renew) {
        Renew();
        // The next renewal uses the lifetime the server just revised.
        renewAt = Clock::now() + milliseconds(m_lifetimeMs * 3 / 4);
      } else if (session) {
        // The next state read is scheduled from the wake time, before this read runs.
        stateAt = now + m_options.keepAliveInterval;
        const std::string stopping = StoppingState(Read({NodeId::Numeric(0, 2259)}));
        if (!stopping.empty()) Lose("OPC UA server state: " + stopping);
      } else {
        // Any answer counts as a sign of life; a failure ends the connection below.
        GetEndpoints();
      }
    } catch (const OpcError& e) {
      // Time-outs and broken replies already ended the connection; a failed service on a
      // ping means the session is gone.
      Lose(e.what());
    }
    lock.lock();
    // std::max keeps a newer time that the receiver may have set during the request.
    m_lastTraffic = std::max(m_lastTraffic, now);
  }
}

// Sends one Publish at a time while any subscription exists. Each Publish carries the
// acknowledgements gathered from earlier responses.
void UaClient::Publisher() {
  std::unique_lock lock(m_mutex);
  while (!m_lost && !m_stopping) {
    if (m_subscriptions.empty()) {
      m_cv.wait(lock, [&] { return m_lost || m_stopping || !m_subscriptions.empty(); });
      continue;
    }
    // Long enough for the slowest subscription's keep-alive, then some.
    double keepAliveMs = 0;
    // The wait covers the slowest keep-alive plus requestTimeout. For example, 500 ms times a
    // maxKeepAliveCount of 10 gives 5000 ms plus requestTimeout.
    for (const auto& [id, s] : m_subscriptions)
      keepAliveMs = std::max(keepAliveMs, s.params.publishingIntervalMs *
                                              std::max<uint32_t>(s.params.maxKeepAliveCount, 1));
    const auto timeout = milliseconds(int64_t(keepAliveMs)) + m_options.requestTimeout;
    // The acks handed to this request are moved out, so the next Publish does not repeat them.
    std::vector<Acknowledgement> acks = std::move(m_acks);
    m_acks.clear();
    lock.unlock();
    PublishResponse response;
    try {
      response = Call([&](UaWriter& w, const RequestHeader& h) { EncodePublish(w, h, acks); },
                      DecodePublish, timeout);
    } catch (const OpcError& e) {
      lock.lock();
      // For these two statuses the publisher waits 100 ms, or less if the client is lost or
      // stopping, and asks again.
      if (e.Status() == kBadNoSubscription || e.Status() == kBadTooManyPublishRequests) {
        m_cv.wait_for(lock, milliseconds(100), [&] { return m_lost || m_stopping; });
        continue;
      }
      // Other failures end the connection. Lose is called with m_mutex released because it takes
      // the lock itself.
      if (!m_lost && !m_stopping) {
        lock.unlock();
        Lose(e.what());
        lock.lock();
      }
      continue;
    }
    lock.lock();
    auto it = m_subscriptions.find(response.subscriptionId);
    // Every notification that is not a keep-alive is acknowledged in the next Publish, even one
    // for a subscription no longer known here.
    if (!response.keepAlive) m_acks.push_back({response.subscriptionId, response.sequenceNumber});
    // A subscription deleted in the meantime gets no callbacks.
    if (it == m_subscriptions.end()) continue;
    // The handlers are copied so that they run with m_mutex released.
    const DataChangeHandler onChange = it->second.onChange;
    const StatusHandler onStatus = m_onStatus;
    lock.unlock();
    for (const ItemChange& change : response.changes)
      if (onChange) onChange(change.clientHandle, change.value);
    for (StatusCode s : response.statusChanges)
      if (onStatus) onStatus(response.subscriptionId, s);
    lock.lock();
  }
}

std::vector<EndpointDescription> UaClient::GetEndpoints() {
  return Call([&](UaWriter& w, const RequestHeader& h) { EncodeGetEndpoints(w, h, m_url); },
              DecodeGetEndpoints);
}

std::vector<ApplicationDescription> UaClient::FindServers() {
  return Call([&](UaWriter& w, const RequestHeader& h) { EncodeFindServers(w, h, m_url); },
              DecodeFindServers);
}

// The first page comes from Browse and later pages from BrowseNext on the continuation point, for
// at most 10000 pages. The references from all pages are concatenated in order.
std::vector<ReferenceDescription> UaClient::Browse(const NodeId& node) {
  auto results =
      Call([&](UaWriter& w,
               const RequestHeader& h) { EncodeBrowse(w, h, {node}, m_options.browsePageSize); },
           [](UaReader& r) { return DecodeBrowse(r, false); });
  std::vector<ReferenceDescription> out;
  // A server that keeps handing out continuation points is cut off at this many pages.
  for (int page = 0; page < 10000; ++page) {
    // Exactly one node is browsed, so any other result count is a broken answer.
    if (results.size() != 1)
      throw OpcError(
          "OPC UA decoding error: a Browse answer for " + std::to_string(results.size()) + " nodes",
          status::kBadDecodingError);
    BrowseResult& result = results[0];
    if (IsBad(result.status))
      throw OpcError("OPC UA browse failed: " + StatusText(result.status), result.status);
    out.insert(out.end(), std::make_move_iterator(result.references.begin()),
               std::make_move_iterator(result.references.end()));
    if (result.continuationPoint.empty()) return out;
    const std::string point = result.continuationPoint;
    results =
        Call([&](UaWriter& w, const RequestHeader& h) { EncodeBrowseNext(w, h, {point}, false); },
             [](UaReader& r) { return DecodeBrowse(r, true); });
  }
  throw OpcError("OPC UA browse did not end", status::kBadUnexpectedError);
}

// A result count that differs from the request count ends the connection, and the loss reason is
// thrown.
std::vector<DataValue> UaClient::Read(const std::vector<NodeId>& nodes, uint32_t attributeId) {
  auto values =
      Call([&](UaWriter& w, const RequestHeader& h) { EncodeRead(w, h, nodes, attributeId); },
           DecodeRead);
  if (values.size() != nodes.size()) {
    Lose("OPC UA decoding error: a Read answer of the wrong length");
    throw OpcError(LostReason(), status::kBadDecodingError);
  }
  return values;
}

std::vector<StatusCode> UaClient::Write(const std::vector<WriteValue>& values) {
  auto results =
      Call([&](UaWriter& w, const RequestHeader& h) { EncodeWrite(w, h, values); }, DecodeWrite);
  if (results.size() != values.size()) {
    Lose("OPC UA decoding error: a Write answer of the wrong length");
    throw OpcError(LostReason(), status::kBadDecodingError);
  }
  return results;
}

// maxKeepAliveCount is 10000 divided by the interval, clamped to 1..10, and the lifetime is 3
// times that. For example, 1000 ms gives 10 and 30, 5000 ms gives 2 and 6, and 20000 ms gives 1
// and 3.
uint32_t UaClient::CreateSubscription(double publishingIntervalMs, DataChangeHandler onChange) {
  SubscriptionParams wanted;
  wanted.publishingIntervalMs = publishingIntervalMs;
  // Keep-alive at least every 10 s or 10 intervals; the server gives up after 3 of those.
  wanted.maxKeepAliveCount =
      uint32_t(std::clamp(10000.0 / std::max(publishingIntervalMs, 1.0), 1.0, 10.0));
  wanted.lifetimeCount = wanted.maxKeepAliveCount * 3;
  const auto created =
      Call([&](UaWriter& w, const RequestHeader& h) { EncodeCreateSubscription(w, h, wanted); },
           DecodeCreateSubscription);
  {
    std::lock_guard lock(m_mutex);
    // The server's revised parameters are stored, and Publisher sizes its Publish timeout from
    // them.
    m_subscriptions[created.subscriptionId] = {std::move(onChange), created.revised};
    // The first subscription starts the publisher thread, which then runs until StopThreads joins
    // it.
    if (!m_publisher.joinable())
      m_publisher = std::thread([this] {
        pthread_setname_np(pthread_self(), "opc-publish");
        Publisher();
      });
  }
  // Wakes a Publisher that is waiting for its first subscription.
  m_cv.notify_all();
  return created.subscriptionId;
}

std::vector<MonitoredItemResult> UaClient::CreateMonitoredItems(
    uint32_t subscriptionId, const std::vector<MonitoredItemRequest>& items, double samplingMs) {
  auto results = Call(
      [&](UaWriter& w, const RequestHeader& h) {
        EncodeCreateMonitoredItems(w, h, subscriptionId, items, samplingMs);
      },
      DecodeCreateMonitoredItems);
  if (results.size() != items.size()) {
    Lose("OPC UA decoding error: a CreateMonitoredItems answer of the wrong length");
    throw OpcError(LostReason(), status::kBadDecodingError);
  }
  return results;
}

void UaClient::DeleteSubscription(uint32_t subscriptionId) {
  {
    std::lock_guard lock(m_mutex);
    // The subscription is removed locally first, so publish responses for it get no callbacks
    // while the delete is under way.
    m_subscriptions.erase(subscriptionId);
  }
  Call([&](UaWriter& w,
           const RequestHeader& h) { EncodeDeleteSubscriptions(w, h, {subscriptionId}); },
       DecodeDeleteSubscriptions);
}

// Marks the client lost and stopping, shuts the socket so recv returns, wakes every waiter, and
// then joins the publisher, keeper and receiver threads. The socket itself is left for Disconnect
// to close.
void UaClient::StopThreads() {
  {
    std::lock_guard lock(m_mutex);
    m_stopping = true;
    // Wakes every caller still waiting, the publisher's outstanding Publish among them.
    if (!m_lost) m_lostReason = "OPC UA client disconnected";
    m_lost = true;
    // m_fd is checked because StopThreads may run when no socket is open.
    if (m_fd >= 0) ::shutdown(m_fd, SHUT_RDWR);
  }
  m_cv.notify_all();
  for (std::thread* t : {&m_publisher, &m_keeper, &m_receiver})
    if (t->joinable()) t->join();
}

// Runs in order: stop publishing, delete subscriptions, close the session, send CLO, stop the
// threads, then close the socket. Each of these steps is skipped when the connection is already
// gone.
void UaClient::Disconnect() {
  bool open;
  std::vector<uint32_t> subscriptions;
  bool session;
  {
    std::lock_guard lock(m_mutex);
    // The farewell requests below are sent only over a live connection.
    open = m_fd >= 0 && !m_lost;
    session = m_session;
    for (const auto& [id, s] : m_subscriptions) subscriptions.push_back(id);
    m_subscriptions.clear();
    m_stopping = true;  // the publisher stops asking; no lost report from here on
  }
  m_cv.notify_all();
  // With a live connection, StopThreads joins the publisher later, after the session close has
  // ended its wait.
  if (m_publisher.joinable()) {
    // The outstanding Publish is answered by the session's close below at the latest.
    if (!open) m_publisher.join();
  }
  // Each farewell request waits at most 2 s, or requestTimeout if that is shorter. For example, a
  // requestTimeout of 5000 ms gives 2000 ms.
  const auto shortly = std::min(m_options.requestTimeout, milliseconds(2000));
  if (open) {
    try {
      if (!subscriptions.empty())
        Call([&](UaWriter& w,
                 const RequestHeader& h) { EncodeDeleteSubscriptions(w, h, subscriptions); },
             DecodeDeleteSubscriptions, shortly);
      if (session)
        Call([](UaWriter& w, const RequestHeader& h) { EncodeCloseSession(w, h, true); },
             DecodeCloseSession, shortly);
      UaWriter close;
      // CloseSecureChannel gets no reply, so it is sent directly with request id 0 instead of
      // through Exchange.
      BeginRequest(close, typeid_::kCloseSecureChannelRequest, {});
      std::lock_guard lock(m_sendMutex);
      for (const auto& chunk : EncodeChunks("CLO", m_channelId, m_tokenId, m_sequence, 0,
                                            close.Out(), m_options.limits, m_server))
        SendAll(chunk);
    } catch (const OpcError&) {
      // Leaving anyway: the server drops what it holds when the socket closes.
    }
  }
  // StopThreads runs even when the farewell failed, so the client always ends with no thread
  // running.
  StopThreads();
  std::lock_guard lock(m_mutex);
  if (m_fd >= 0) ::close(m_fd);
  m_fd = -1;
  m_session = false;
  // Any caller still waiting was already woken through m_lost, so the pending entries can be
  // dropped.
  m_pending.clear();
  m_acks.clear();
}

}  // namespace velkor::opc
