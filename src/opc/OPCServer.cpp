/*
 * Links device tags to the items of an OPC UA server. AddItem builds groups keyed by name and
 * device, ResolveTags links each item to the tags whose OPCItem matches it, and Connect creates
 * one subscription per group with a monitored item per parsable node, then reads each item's data
 * type for later writes. Incoming changes reach OnDataChange, which converts them and sets the
 * tags under the device and tag locks, while WriteItem converts a value to the item's type and
 * writes it. m_lock guards the client and the live item state. A lost-server report only marks the
 * connection, and the next Connect drops it and retries with a growing delay.
 */
#include "opc/OPCServer.h"

#include <cmath>
#include <ctime>
#include <limits>
#include <unordered_map>

#include "model/DeviceClass.h"
#include "model/ModbusRegister.h"
#include "model/OleDate.h"
#include "runtime/Log.h"

namespace velkor {

using opc::BuiltinType;
using opc::StatusCode;
using opc::UaVariant;

namespace {

// Standard OPC UA attribute ids: Connect reads DataType in its first pass and Value in its second.
constexpr uint32_t kAttributeDataType = 14;
constexpr uint32_t kAttributeValue = 13;
// Items per CreateMonitoredItems or Read request.
constexpr size_t kBatch = 500;

// A local OLE date-time as UA time (UTC).
opc::DateTime UaTimeOfLocalOle(double ole) {
  // The OLE date is split into civil fields, and mktime treats them as local time, with tm_isdst
  // -1 letting the library decide daylight saving; milliseconds are added back after the whole
  // seconds.
  const CivilTime c = DecodeOleDate(ole);
  std::tm t{};
  t.tm_year = c.year - 1900;
  t.tm_mon = c.month - 1;
  t.tm_mday = c.day;
  t.tm_hour = c.hour;
  t.tm_min = c.minute;
  t.tm_sec = c.second;
  t.tm_isdst = -1;
  const time_t seconds = std::mktime(&t);
  return opc::DateTimeFromUnixMs(int64_t(seconds) * 1000 + c.millisecond);
}

int64_t InRange(const Variant& v, int64_t lo, int64_t hi) {
  // The value is converted to a 64-bit integer first, then checked against the bounds: 300 for an
  // SByte throws OverflowError, while 127 passes.
  const int64_t n = v.ToInt64();
  if (n < lo || n > hi)
    throw OverflowError(v.ToString() + " вне диапазона " + std::to_string(lo) + ".." +
                        std::to_string(hi));
  return n;
}

BuiltinType NaturalType(VarType type) {
  // Gives the OPC UA type a tag type maps to when an item's own type is unknown; String and any
  // other type fall back to String.
  switch (type) {
    case VarType::ShortInt:
      return BuiltinType::Int16;
    case VarType::Integer:
      return BuiltinType::Int32;
    case VarType::Word:
      return BuiltinType::UInt16;
    case VarType::DWord:
      return BuiltinType::UInt32;
    case VarType::Int64:
      return BuiltinType::Int64;
    case VarType::Float:
      return BuiltinType::Float;
    case VarType::Double:
      return BuiltinType::Double;
    case VarType::DateTime:
      return BuiltinType::DateTime;
    case VarType::Bool:
      return BuiltinType::Boolean;
    default:
      return BuiltinType::String;
  }
}

}  // namespace

uint16_t QualityFromStatus(StatusCode status) {
  // Only the high 16 bits choose the substatus, using the numbers of QualityText's tables; e.g.
  // NoCommunication gives 24, shown as "Bad comm failure".
  const uint32_t code = status & 0xFFFF0000u;
  uint16_t quality = 0;
  if (opc::IsGood(status)) {
    // One Good code maps to 216, which QualityText shows as local override; every other Good code
    // maps to 192.
    quality = code == 0x00960000u ? 216 : 192;
  } else if (opc::IsUncertain(status)) {
    switch (code) {
      case 0x40900000u:
        quality = 68;
        break;  // LastUsableValue
      case 0x40930000u:
        quality = 80;
        break;  // SensorNotAccurate
      case 0x40940000u:
        quality = 84;
        break;  // EngineeringUnitsExceeded
      case 0x40950000u:
        quality = 88;
        break;  // SubNormal
      default:
        quality = 64;
    }
  } else {
    switch (code) {
      case 0x80890000u:
        quality = 4;
        break;  // ConfigurationError
      case 0x808A0000u:
        quality = 8;
        break;  // NotConnected
      case 0x808B0000u:
        quality = 12;
        break;  // DeviceFailure
      case 0x808C0000u:
        quality = 16;
        break;           // SensorFailure
      case 0x80050000u:  // CommunicationError
      case 0x80310000u:
        quality = 24;
        break;  // NoCommunication
      case 0x808D0000u:
        quality = 28;
        break;  // OutOfService
      default:
        quality = 0;
    }
  }
  // Status bits 9-8 become limit bits 1-0: a Good status with 0x100 set gives 193, "Good limit
  // low".
  return uint16_t(quality | ((status >> 8) & 3));
}

Variant VariantFromUa(const UaVariant& v) {
  // Arrays are refused because a tag holds a single value.
  if (v.isArray) throw ConversionError("Массив OPC UA не может быть значением тега");
  switch (v.type) {
    case BuiltinType::Boolean:
      return Variant(std::get<bool>(v.value));
    case BuiltinType::SByte:
    case BuiltinType::Int16:
      // Types without a tag counterpart take the nearest one: SByte becomes ShortInt, Byte becomes
      // Word, and StatusCode becomes DWord.
      return Variant::OfShortInt(int16_t(std::get<int64_t>(v.value)));
    case BuiltinType::Int32:
      return Variant::OfInteger(int32_t(std::get<int64_t>(v.value)));
    case BuiltinType::Int64:
      return Variant::OfInt64(std::get<int64_t>(v.value));
    case BuiltinType::Byte:
    case BuiltinType::UInt16:
      return Variant::OfWord(uint16_t(std::get<uint64_t>(v.value)));
    case BuiltinType::UInt32:
    case BuiltinType::StatusCode:
      return Variant::OfDWord(uint32_t(std::get<uint64_t>(v.value)));
    case BuiltinType::UInt64: {
      const uint64_t n = std::get<uint64_t>(v.value);
      // A UInt64 that fits an Int64 stays integral; above that it becomes a Double and may lose
      // low digits.
      if (n <= uint64_t(std::numeric_limits<int64_t>::max())) return Variant::OfInt64(int64_t(n));
      return Variant::OfDouble(double(n));
    }
    case BuiltinType::Float:
      return Variant::OfFloat(float(std::get<double>(v.value)));
    case BuiltinType::Double:
      return Variant::OfDouble(std::get<double>(v.value));
    case BuiltinType::String:
    case BuiltinType::XmlElement:
      return Variant(std::get<std::string>(v.value));
    case BuiltinType::LocalizedText:
      return Variant(std::get<opc::LocalizedText>(v.value).text);
    case BuiltinType::DateTime:
      // UA time is UTC and is turned into a local OLE date, the reverse direction of
      // UaTimeOfLocalOle.
      return Variant::OfDateTime(
          LocalOleOfUnixMs(opc::UnixMsFromDateTime(std::get<int64_t>(v.value))));
    default:
      throw ConversionError("Тип OPC UA " + std::to_string(int(v.type)) +
                            " не может быть значением тега");
  }
}

UaVariant UaFromVariant(const Variant& value, BuiltinType type) {
  // A Null type, used when the item's type is unknown or the value failed to convert to it, is
  // replaced by the type natural to the value's own kind.
  if (type == BuiltinType::Null) type = NaturalType(value.Type());
  constexpr int64_t kMax64 = std::numeric_limits<int64_t>::max();
  switch (type) {
    case BuiltinType::Boolean:
      return UaVariant::Of(type, value.ToBool());
    case BuiltinType::SByte:
      // Narrow types are range checked so an out-of-range value throws instead of wrapping; Int32
      // and UInt32 rely on the Variant's own conversions.
      return UaVariant::Of(type, InRange(value, -128, 127));
    case BuiltinType::Int16:
      return UaVariant::Of(type, InRange(value, -32768, 32767));
    case BuiltinType::Int32:
      return UaVariant::Of(type, int64_t(value.ToInt32()));
    case BuiltinType::Int64:
      return UaVariant::Of(type, value.ToInt64());
    case BuiltinType::Byte:
      return UaVariant::Of(type, uint64_t(InRange(value, 0, 255)));
    case BuiltinType::UInt16:
      return UaVariant::Of(type, uint64_t(InRange(value, 0, 65535)));
    case BuiltinType::UInt32:
      return UaVariant::Of(type, uint64_t(value.ToUInt32()));
    case BuiltinType::UInt64:
      // UInt64 accepts only 0 up to the Int64 maximum, because the value passes through ToInt64.
      return UaVariant::Of(type, uint64_t(InRange(value, 0, kMax64)));
    case BuiltinType::Float: {
      const double d = value.ToDouble();
      // Finite values beyond the float range throw, while NaN and infinities pass; the value is
      // rounded to float precision and then stored as a double.
      if (std::isfinite(d) && std::fabs(d) > std::numeric_limits<float>::max())
        throw OverflowError(value.ToString() + " вне диапазона Float");
      return UaVariant::Of(type, double(float(d)));
    }
    case BuiltinType::Double:
      return UaVariant::Of(type, value.ToDouble());
    case BuiltinType::String:
      return UaVariant::Of(type, value.ToString());
    case BuiltinType::DateTime: {
      // Any value is first brought to a DateTime, then turned from local OLE time into UA time.
      const Variant date = value.ConvertTo(VarType::DateTime);
      return UaVariant::Of(type, int64_t(UaTimeOfLocalOle(date.RawReal())));
    }
    default:
      throw ConversionError("Тип OPC UA " + std::to_string(int(type)) +
                            " не поддерживается для записи");
  }
}

bool OPCValuesDiffer(const Variant& a, const Variant& b) {
  // Equal payloads of one kind give equal texts, and for whole numbers, booleans and texts
  // of one kind unequal payloads give unequal texts; only reals, dates and mixed kinds need
  // the texts.
  if (a.SameAs(b)) return false;
  // A Float 1.5 against a Double 1.5 falls through to the texts, which compare equal when both
  // format alike.
  if (a.Type() == b.Type() && (a.IsIntegral() || a.IsString() || a.Type() == VarType::Bool))
    return true;
  return a.ToString() != b.ToString();
}

BuiltinType BuiltinOfDataType(const opc::NodeId& dataType) {
  // Built-in types are the numeric ids 1 to 15 in namespace 0. Anything else, such as an
  // enumeration, yields Null, and Connect then reads the item's value to learn its type.
  if (dataType.ns == 0 && dataType.kind == opc::NodeId::Kind::Numeric && dataType.numeric >= 1 &&
      dataType.numeric <= 15)
    return BuiltinType(dataType.numeric);
  return BuiltinType::Null;
}

TOPCServer::TOPCServer(std::string progID, opc::ClientOptions options)
    : m_progID(std::move(progID)), m_options(std::move(options)) {}

TOPCServer::~TOPCServer() {
  // Drop runs under m_lock here, as in every other place that calls it.
  std::lock_guard lock(m_lock);
  Drop();
}

opc::ClientOptions TOPCServer::DefaultOptions() {
  opc::ClientOptions options;
  // The OPC thread waits for these; a dead server must not hold it long.
  options.requestTimeout = std::chrono::milliseconds(3000);
  options.connectTimeout = std::chrono::milliseconds(3000);
  options.keepAliveInterval = std::chrono::milliseconds(2000);
  return options;
}

void TOPCServer::AddItem(const std::string& groupName, const std::string& item, int64_t rate,
                         TDeviceClass* device) {
  OPCGroupConfig* group = nullptr;
  // Groups match on both name and device, so two devices may use one group name. An item already
  // listed is appended again.
  for (OPCGroupConfig& g : m_config)
    if (g.Name == groupName && g.Device == device) {
      group = &g;
      break;
    }
  if (!group) {
    m_config.push_back({groupName, kInitialRate, device, {}});
    group = &m_config.back();
  }
  // Each item can only lower the group rate: items at 1000 and 250 leave 250, provided
  // kInitialRate is not below that.
  if (rate < group->Rate) group->Rate = rate;
  group->Items.push_back({item, {}});
}

void TOPCServer::ResolveTags() {
  std::unordered_map<const TDeviceClass*,
                     std::unordered_map<std::string, std::vector<TModbusRegister*>>>
      byDevice;
  // Each device's tags are indexed by OPCItem once, when its first group is met. Every item of
  // that device's groups then copies the list of matching tags, or gets an empty list; groups
  // without a device are left alone.
  for (OPCGroupConfig& group : m_config) {
    if (!group.Device) continue;
    auto [it, added] = byDevice.try_emplace(group.Device);
    if (added)
      for (const auto& tag : group.Device->Tags())
        if (!tag->OPCItem.empty()) it->second[tag->OPCItem].push_back(tag.get());
    for (OPCItemConfig& item : group.Items) {
      auto found = it->second.find(item.Item);
      item.Tags = found == it->second.end() ? std::vector<TModbusRegister*>{} : found->second;
    }
  }
}

void TOPCServer::ClearConfiguration() {
  {
    std::lock_guard lock(m_lock);
    Drop();
  }
  m_config.clear();
}

void TOPCServer::Drop() {
  // Callers hold m_lock. Clearing m_lost means a loss already reported for the dropped client
  // causes no second drop.
  m_connected = false;
  if (m_client) m_client->Disconnect();
  m_client.reset();
  m_live.clear();
  m_lost = false;
}

void TOPCServer::Connect() {
  std::lock_guard lock(m_lock);
  // m_lost is set by the client's handlers; the stale client is dropped here before a new attempt.
  if (m_client && m_lost) Drop();  // the server went away since the last cycle
  if (m_connected) return;
  const auto now = std::chrono::steady_clock::now();
  // Until m_nextAttempt, which a failure below sets, Connect returns without trying.
  if (now < m_nextAttempt) return;
  // Only the first attempt of an outage is logged.
  if (!m_failing) LogMessage("Подключение к серверу - " + m_progID);
  try {
    // Cleared before the new client is created, so only reports about this client count.
    m_lost = false;
    m_client = std::make_unique<opc::UaClient>(m_options);
    m_client->SetLostHandler([this](const std::string& reason) { OnServerShutdown(reason); });
    m_client->SetStatusHandler([this](uint32_t, StatusCode status) {
      if (opc::IsBad(status)) OnServerShutdown(opc::StatusText(status));
    });
    m_client->Connect(m_progID);
    // m_live mirrors m_config: m_live[g][i] belongs to m_config[g].Items[i], and the monitored
    // item's client handle is i, which OnDataChange receives back as its item index.
    m_live.assign(m_config.size(), {});
    // During an outage the attempts are silent, these lines too.
    const bool quiet = m_failing;
    for (size_t g = 0; g < m_config.size(); ++g) {
      const OPCGroupConfig& group = m_config[g];
      const uint32_t id = m_client->CreateSubscription(
          double(group.Rate), [this, g](uint32_t handle, const opc::DataValue& value) {
            OnDataChange(g, handle, value);
          });
      if (!quiet) LogMessage("Добавление группы - " + group.Name);
      std::vector<opc::MonitoredItemRequest> requests;
      m_live[g].resize(group.Items.size());
      for (size_t i = 0; i < group.Items.size(); ++i) {
        if (!quiet) LogMessage("Добавление тега - " + group.Items[i].Item);
        m_live[g][i].Node = opc::ParseNodeId(group.Items[i].Item);
        // An item that does not parse as a NodeId keeps an empty Node and gets no monitored item;
        // WriteItem later refuses it.
        if (m_live[g][i].Node)
          requests.push_back({*m_live[g][i].Node, uint32_t(i)});
        else if (!quiet)
          LogMessage("Тег " + group.Items[i].Item + " - не NodeId");
      }
      // In pieces: a server takes long over thousands of items in one request.
      for (size_t from = 0; from < requests.size(); from += kBatch) {
        const std::vector<opc::MonitoredItemRequest> part(
            requests.begin() + ptrdiff_t(from),
            requests.begin() + ptrdiff_t(std::min(requests.size(), from + kBatch)));
        const auto results = m_client->CreateMonitoredItems(id, part, double(group.Rate));
        // Refused items are only logged, and the connection still counts as made.
        for (size_t k = 0; k < results.size() && k < part.size(); ++k)
          if (opc::IsBad(results[k].status) && !quiet)
            LogMessage("Тег " + group.Items[part[k].clientHandle].Item + " - " +
                       opc::StatusText(results[k].status));
      }
    }
    // The items' data types, once per connection: written values are converted to them.
    // A type that is not built in (an enumeration, a subtype) is taken from the value.
    std::vector<LiveItem*> items, untyped;
    for (auto& group : m_live)
      for (LiveItem& item : group)
        if (item.Node) items.push_back(&item);
    // Pass 0 reads the DataType of every item and collects the items whose type is not built in
    // into untyped as it goes. Pass 1 then reads those items' Value and takes the type of that
    // value.
    for (int pass = 0; pass < 2; ++pass) {
      const std::vector<LiveItem*>& asked = pass == 0 ? items : untyped;
      for (size_t from = 0; from < asked.size(); from += kBatch) {
        const size_t to = std::min(asked.size(), from + kBatch);
        std::vector<opc::NodeId> nodes;
        for (size_t k = from; k < to; ++k) nodes.push_back(*asked[k]->Node);
        const auto read = m_client->Read(nodes, pass == 0 ? kAttributeDataType : kAttributeValue);
        for (size_t k = from; k < to && k - from < read.size(); ++k) {
          const opc::DataValue& v = read[k - from];
          // An item whose read returns no value or an array keeps the Type it had.
          if (!v.value || v.value->isArray) continue;
          if (pass == 0 && v.value->type == BuiltinType::NodeId)
            asked[k]->Type = BuiltinOfDataType(std::get<opc::NodeId>(v.value->value));
          else if (pass == 1)
            asked[k]->Type = v.value->type;
          if (pass == 0 && asked[k]->Type == BuiltinType::Null) untyped.push_back(asked[k]);
        }
      }
    }
    // Success resets the outage state, so the next failure is logged again and its wait starts
    // from kFirstRetry.
    m_connected = true;
    m_failing = false;
    m_retry = kFirstRetry;
    LogMessage("Подключение к серверу - " + m_progID + " выполнено успешно!");
  } catch (const std::exception& e) {
    // Any exception drops the partial client and defers the next try; each failure doubles the
    // wait, up to kLastRetry.
    Drop();
    m_nextAttempt = now + m_retry;
    m_retry = std::min(m_retry * 2, kLastRetry);
    if (!m_failing) {
      LogMessage(e.what());
      LogMessage("Подключение к серверу - " + m_progID + " не выполнено!");
      m_failing = true;
    }
  }
}

void TOPCServer::Disconnect() {
  LogMessage("Отключение от сервера - " + m_progID);
  std::lock_guard lock(m_lock);
  Drop();
  // A deliberate disconnect also clears the backoff, so the next Connect tries at once and logs
  // again.
  m_failing = false;
  m_retry = kFirstRetry;
  m_nextAttempt = {};
}

bool TOPCServer::WriteItem(const std::string& groupName, const std::string& item,
                           const Variant& value, const TDeviceClass* device) {
  // While another call holds m_lock, e.g. a Connect in progress, the write returns false instead
  // of waiting.
  std::unique_lock lock(m_lock, std::try_to_lock);
  if (!lock.owns_lock() || !m_connected || !m_client) return false;
  for (size_t g = 0; g < m_config.size() && g < m_live.size(); ++g) {
    const OPCGroupConfig& group = m_config[g];
    // A null device matches a group of any device, and the first item with the name wins.
    if (group.Name != groupName || (device && group.Device != device)) continue;
    for (size_t i = 0; i < group.Items.size(); ++i) {
      if (group.Items[i].Item != item) continue;
      const LiveItem& live = m_live[g][i];
      if (!live.Node) return false;
      UaVariant ua;
      try {
        ua = UaFromVariant(value, live.Type);
      } catch (const std::exception&) {
        // The server judges a value that does not convert, and says why it refuses it.
        ua = UaFromVariant(value, BuiltinType::Null);
      }
      const std::vector<StatusCode> result = m_client->Write({{*live.Node, ua}});
      // A bad status throws OpcError carrying the server's text. True means the server accepted
      // the write, and false means nothing was sent.
      if (!result.empty() && opc::IsBad(result[0]))
        throw opc::OpcError(item + " - " + opc::StatusText(result[0]), result[0]);
      return true;
    }
  }
  return false;
}

void TOPCServer::OnDataChange(size_t group, size_t item, const opc::DataValue& value) {
  // The item index is the client handle set in Connect; indexes outside the configuration are
  // ignored.
  if (group >= m_config.size() || item >= m_config[group].Items.size()) return;
  const OPCGroupConfig& config = m_config[group];
  if (!config.Device) return;
  const uint16_t quality = QualityFromStatus(value.status);
  for (TModbusRegister* tag : config.Items[item].Tags) {
    try {
      // Device lock before tag lock, the order SetValueLocked also uses.
      LockGuard deviceLock(config.Device->DeviceLock());
      LockGuard tagLock(tag->Lock());
      // OPCUse picks what the tag receives: 1 takes the quality word, 2 takes the source time (or
      // the server time when there is none) as a local date, and anything else takes the value.
      switch (tag->OPCUse) {
        case 1:
          tag->SetValue(Variant::OfWord(quality));
          break;
        case 2: {
          const opc::DateTime stamp = value.sourceTime ? value.sourceTime : value.serverTime;
          tag->SetValue(Variant::OfDateTime(LocalOleOfUnixMs(opc::UnixMsFromDateTime(stamp))));
          break;
        }
        default:
          // A bad value may come without one: the tag keeps its value and takes the quality.
          if (value.value && value.value->type != BuiltinType::Null) {
            const Variant incoming = VariantFromUa(*value.value);
            // The server repeating the value we last exchanged (the echo of a write) must
            // not undo a master's newer write, whether the OPC thread has yet to send it or
            // the update pass has yet to read it from the registers.
            if (!OPCValuesDiffer(incoming.ConvertTo(tag->Type()), tag->LastOPCValue) &&
                (OPCValuesDiffer(tag->GetValue(), tag->LastOPCValue) ||
                 OPCValuesDiffer(tag->ReadTagFromSpace(), tag->LastOPCValue))) {
              tag->OPCQuality = quality;
              continue;
            }
            tag->SetValue(incoming);
          }
      }
      // Records the value just exchanged with the server, which the echo test above compares
      // against.
      tag->LastOPCValue = tag->GetValue();
      tag->OPCQuality = quality;
    } catch (const std::exception&) {
      // A failed conversion or set is logged with the tag's name, and the loop goes on to the next
      // tag.
      LogMessage(m_progID + " исключение при обработке " + tag->FullName());
    }
  }
}

void TOPCServer::OnServerShutdown(const std::string& reason) {
  // Once per live connection: a client that fails while connecting is the attempt's failure.
  if (!m_connected.exchange(false)) {
    m_lost = true;
    return;
  }
  m_lost = true;
  LogMessage("OnServerShutdown");
  LogMessage(reason);
}

}  // namespace velkor
