/*
 * Turns OPC UA attribute values into display text, lists servers found through a discovery
 * endpoint, and browses and reads nodes for a browser window. OpcBrowser wraps one UaClient built
 * from OpcBrowserOptions; Children and Properties send their requests through the session that
 * Connect opens. Node ids arrive as text, and Parse throws OpcError on text it cannot read, so a
 * bad id fails the whole call. Values are formatted by OpcValueText, which the other text helpers
 * serve.
 */
#include "ui/OpcBrowser.h"

#include <cinttypes>
#include <cstdio>
#include <ctime>

namespace velkor {

using namespace opc;

namespace {

// OPC UA attribute ids that Properties reads besides the value.
constexpr uint32_t kAttributeNodeClass = 2, kAttributeBrowseName = 3, kAttributeDataType = 14,
                   kAttributeAccessLevel = 17;

// One timeout serves both opening the connection and each later request.
ClientOptions Options(const OpcBrowserOptions& o) {
  ClientOptions c;
  c.connectTimeout = c.requestTimeout = o.timeout;
  c.browsePageSize = o.browsePageSize;
  c.sessionName = "Velkor browser";
  return c;
}

NodeId Parse(const std::string& text) {
  const auto id = ParseNodeId(text);
  if (!id) throw OpcError("not a NodeId: " + text);
  return *id;
}

// A zero DateTime gives empty text. Seconds are floored, not truncated, so the millisecond part
// stays 0..999: ms = -1500 gives (-2499)/1000 = -2 seconds and -1500 + 2000 = 500 ms.
std::string DateText(DateTime t) {
  if (t == 0) return {};
  const int64_t ms = UnixMsFromDateTime(t);
  const time_t seconds = time_t(ms >= 0 ? ms / 1000 : (ms - 999) / 1000);
  tm utc{};
  gmtime_r(&seconds, &utc);
  char out[48];
  std::snprintf(out, sizeof out, "%04d-%02d-%02d %02d:%02d:%02d.%03d UTC", utc.tm_year + 1900,
                utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec,
                int(ms - int64_t(seconds) * 1000));
  return out;
}

// A Float is stored widened to double, so it gets 7 significant digits to hide widening noise:
// 0.1f prints "0.1", not "0.100000001490116".
std::string Number(double v, bool single) {
  char out[32];
  std::snprintf(out, sizeof out, single ? "%.7g" : "%.15g", v);
  return out;
}

// Shows at most the first 32 bytes as spaced uppercase pairs, e.g. 0x0A,0xFF gives "0A FF", then "
// ..." if more follow.
std::string Hex(const std::string& bytes) {
  static const char digits[] = "0123456789ABCDEF";
  std::string out;
  for (size_t k = 0; k < bytes.size() && k < 32; ++k) {
    if (k) out += ' ';
    out += digits[uint8_t(bytes[k]) >> 4];
    out += digits[uint8_t(bytes[k]) & 15];
  }
  if (bytes.size() > 32) out += " ...";
  return out;
}

const char* const kClassNames[] = {"Object",       "Variable",      "Method",   "ObjectType",
                                   "VariableType", "ReferenceType", "DataType", "View"};

// A node class is one bit, and its position picks the name: 2 is bit 1, "Variable". Zero or a mix
// of bits prints as a plain number.
std::string ClassText(uint32_t nodeClass) {
  for (int bit = 0; bit < 8; ++bit)
    if (nodeClass == (1u << bit)) return kClassNames[bit];
  return std::to_string(nodeClass);
}

}  // namespace

// Arrays show their first 20 elements, each formatted recursively, then ", ...". The switch runs
// first because DateTime, StatusCode and ByteString are stored as a plain int64, uint64 or string
// that the visitor would print raw.
std::string OpcValueText(const UaVariant& v) {
  if (v.isArray) {
    std::string out = "[";
    for (size_t k = 0; k < v.array.size() && k < 20; ++k) {
      if (k) out += ", ";
      out += OpcValueText(v.array[k]);
    }
    if (v.array.size() > 20) out += ", ...";
    return out + "]";
  }
  switch (v.type) {
    case BuiltinType::Null:
      return {};
    case BuiltinType::Boolean:
      return std::get<bool>(v.value) ? "true" : "false";
    case BuiltinType::DateTime:
      return DateText(std::get<int64_t>(v.value));
    case BuiltinType::StatusCode:
      return StatusText(StatusCode(std::get<uint64_t>(v.value)));
    case BuiltinType::ByteString:
      return Hex(std::get<std::string>(v.value));
    default:
      break;
  }
  return std::visit(
      [&](const auto& x) -> std::string {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, int64_t> || std::is_same_v<T, uint64_t>)
          return std::to_string(x);
        else if constexpr (std::is_same_v<T, double>)
          return Number(x, v.type == BuiltinType::Float);
        else if constexpr (std::is_same_v<T, std::string>)
          return x;
        else if constexpr (std::is_same_v<T, NodeId>)
          return NodeIdText(x);
        else if constexpr (std::is_same_v<T, ExpandedNodeId>)
          return NodeIdText(x.id);
        else if constexpr (std::is_same_v<T, QualifiedName>)
          return x.name;
        else if constexpr (std::is_same_v<T, LocalizedText>)
          return x.text;
        else if constexpr (std::is_same_v<T, ExtensionObject>)
          return "{" + NodeIdText(x.typeId) + "}";
        else if constexpr (std::is_same_v<T, bool>)
          return x ? "true" : "false";
        else
          return {};
      },
      v.value);
}

// Each of the seven low bits adds its name, comma separated; higher bits are ignored. For example,
// 3 gives "чтение, запись" and 0 gives "нет доступа".
std::string OpcAccessLevelText(uint32_t level) {
  static const char* const names[] = {
      "чтение",          "запись",         "чтение истории",      "запись истории",
      "смена семантики", "запись статуса", "запись метки времени"};
  std::string out;
  for (int bit = 0; bit < 7; ++bit)
    if (level & (1u << bit)) out += (out.empty() ? "" : ", ") + std::string(names[bit]);
  return out.empty() ? "нет доступа" : out;
}

// Each accepted discovery URL makes its own entry, so a server with two usable URLs is listed
// twice. The name falls back to the application URI.
std::vector<OpcServerEntry> DiscoverOpcServers(const std::string& discoveryUrl,
                                               std::chrono::milliseconds timeout) {
  OpcBrowserOptions options;
  options.timeout = timeout;
  UaClient client(Options(options));
  client.OpenChannel(discoveryUrl);
  std::vector<OpcServerEntry> out;
  for (const ApplicationDescription& app : client.FindServers()) {
    if (app.applicationType == 1 || app.applicationType == 3) continue;  // clients, discovery
    for (const std::string& url : app.discoveryUrls)
      if (ParseEndpointUrl(url))
        out.push_back(
            {app.applicationName.empty() ? app.applicationUri : app.applicationName, url});
  }
  client.Disconnect();
  return out;
}

OpcBrowser::OpcBrowser(OpcBrowserOptions options) : m_client(Options(options)) {}

void OpcBrowser::Connect(const std::string& endpointUrl) { m_client.Connect(endpointUrl); }

std::vector<OpcBrowseNode> OpcBrowser::Children(const std::string& nodeId) {
  std::vector<OpcBrowseNode> out;
  for (const ReferenceDescription& r : m_client.Browse(Parse(nodeId))) {
    // A node of another server cannot be read through this session.
    if (r.nodeId.serverIndex != 0) continue;
    // The display name is preferred, and the browse name fills in when the display text is empty.
    out.push_back({NodeIdText(r.nodeId.id),
                   r.displayName.text.empty() ? r.browseName.name : r.displayName.text,
                   r.nodeClass});
  }
  return out;
}

// Every attribute is a separate read. The lambda turns a bad status or a missing value into
// nullopt, so such rows are left out rather than shown empty.
std::vector<OpcNodeProperty> OpcBrowser::Properties(const std::string& nodeId) {
  const NodeId id = Parse(nodeId);
  std::vector<OpcNodeProperty> out{{"NodeId", NodeIdText(id)}};
  auto read = [&](uint32_t attribute) -> std::optional<UaVariant> {
    const DataValue v = m_client.Read({id}, attribute)[0];
    if (IsBad(v.status) || !v.value) return std::nullopt;
    return v.value;
  };
  if (const auto name = read(kAttributeBrowseName);
      name && std::holds_alternative<QualifiedName>(name->value)) {
    const auto& q = std::get<QualifiedName>(name->value);
    // A nonzero namespace prefixes the name, e.g. "2:Temperature".
    out.push_back({"BrowseName", q.ns ? std::to_string(q.ns) + ":" + q.name : q.name});
  }
  // An unreadable class stays 0 and prints "0", and the function then returns after NodeClass.
  uint32_t nodeClass = 0;
  if (const auto c = read(kAttributeNodeClass); c && std::holds_alternative<int64_t>(c->value))
    nodeClass = uint32_t(std::get<int64_t>(c->value));
  out.push_back({"NodeClass", ClassText(nodeClass)});
  if (nodeClass != kNodeClassVariable) return out;

  if (const auto type = read(kAttributeDataType);
      type && std::holds_alternative<NodeId>(type->value)) {
    const NodeId& typeId = std::get<NodeId>(type->value);
    std::string text = NodeIdText(typeId);
    // The type's own name, "Double (i=11)"; a server may not let us read it.
    const DataValue typeName = m_client.Read({typeId}, kAttributeBrowseName)[0];
    if (!IsBad(typeName.status) && typeName.value &&
        std::holds_alternative<QualifiedName>(typeName.value->value))
      text = std::get<QualifiedName>(typeName.value->value).name + " (" + text + ")";
    out.push_back({"DataType", text});
  }
  if (const auto level = read(kAttributeAccessLevel);
      level && std::holds_alternative<uint64_t>(level->value))
    out.push_back({"AccessLevel", OpcAccessLevelText(uint32_t(std::get<uint64_t>(level->value)))});
  // Read without the lambda so that a bad read still yields a Value row, left empty, and a
  // StatusCode row saying why.
  const DataValue value = m_client.Read({id}, kAttributeValue)[0];
  out.push_back({"Value", value.value ? OpcValueText(*value.value) : std::string()});
  out.push_back({"StatusCode", StatusText(value.status)});
  // The source time is preferred, then the server time; with neither there is no Timestamp row.
  const DateTime stamp = value.sourceTime ? value.sourceTime : value.serverTime;
  if (stamp) out.push_back({"Timestamp", DateText(stamp)});
  return out;
}

}  // namespace velkor
