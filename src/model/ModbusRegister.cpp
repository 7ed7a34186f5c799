/*
 * Implements a tag whose value is held as a variant of the tag's type. Each SetValue converts the
 * value and writes it into the device's register space, and ReadTagFromSpace reads it back by
 * type, address, table and byte order. SetType and ConvertParams keep the value and the behaviour
 * parameters on one type, converting into copies first so a failed conversion leaves the tag
 * unchanged. Each name or place change is followed by a registry reindex, and the destructor
 * detaches the tag from the registry and from the scripts listed as its users. The rest supplies
 * address, type, value and OPC quality texts, once-only error reporting and cloning.
 */
#include "model/ModbusRegister.h"

#include <charconv>
#include <cstdio>
#include <iterator>

#include "model/Clock.h"
#include "model/DeviceClass.h"
#include "model/GroupClass.h"
#include "model/TagErrors.h"
#include "model/TagRegistry.h"

namespace velkor {
namespace {

// True for a Bool tag in the holding or input register table, whose address names one bit of a
// register and is written as "register.bit"; Bool tags in other tables use a plain address.
bool IsRegisterBit(const TModbusRegister& tag) {
  return tag.Type() == VarType::Bool && (tag.mSpace == kHoldingRegs || tag.mSpace == kInputRegs);
}

// A whole decimal number without sign or blanks, as the address field takes it.
uint32_t ParseUnsigned(const std::string& text, uint32_t max) {
  uint64_t value = 0;
  const char* end = text.data() + text.size();
  // from_chars reports invalid_argument for empty text or a leading sign, and ptr stops short of
  // the end on trailing characters: "12a" is a conversion error, while "70000" with max 65535 is
  // an overflow error.
  auto [ptr, ec] = std::from_chars(text.data(), end, value);
  if (text.empty() || ec == std::errc::invalid_argument || ptr != end)
    throw ConversionError("'" + text + "' - недопустимое целое число");
  if (ec == std::errc::result_out_of_range || value > max)
    throw OverflowError("Число " + text + " вне диапазона 0.." + std::to_string(max));
  return uint32_t(value);
}

}  // namespace

std::string QualityText(uint16_t quality) {
  // Substatus texts by the quality with its limit bits cleared, for Bad below 32 and for
  // Uncertain; Good has one.
  static const char* const kBad[8] = {"",
                                      "Config error ",
                                      "not connected ",
                                      "device failure ",
                                      "sensor failure ",
                                      "last known ",
                                      "comm failure ",
                                      "out of service "};
  static const char* const kUncertain[8] = {
      "", "last usable ", "", "", "sensor cal ", "egu exceeded ", "sub normal ", ""};
  static const char* const kLimits[4] = {"limit ok", "limit low", "limit high", "limit const"};
  const unsigned q = quality & 0xFF;
  // Quality 24 gives index 24 / 4 = 6, "comm failure "; quality 84 gives (84 - 64) / 4 = 5, "egu
  // exceeded ".
  const unsigned substatus = (q & 0xFC) - (q & 0xC0);  // bits 5-2, still shifted by 2
  std::string text;
  // Qualities 32 to 63 get "Bad " with no substatus, and 128 to 191 get no quality word, only the
  // limit text.
  if (q < 64)
    text = std::string("Bad ") + (q < 32 ? kBad[substatus / 4] : "");
  else if (q < 128)
    text = std::string("Uncertain ") + kUncertain[substatus / 4 < 8 ? substatus / 4 : 0];
  else if (q >= 192)
    text = q - (q & 3) == 216 ? "Good local override " : "Good ";
  // The low two bits always pick the limit text, so 192 gives "Good limit ok" and 24 gives "Bad
  // comm failure limit ok".
  return text + kLimits[q & 3];
}

TModbusRegister::TModbusRegister() : LastUpdate(NowMs()) {}

TModbusRegister::~TModbusRegister() {
  // Script variables are cleared first, then each user script forgets this tag; the loop walks a
  // copy of the users list, and registry removal comes last.
  if (m_script) m_script->ClearVariables();
  // Normally a used tag is never destroyed; when a whole project goes, the users' scripts
  // must not keep pointers to it.
  for (TModbusRegister* user : TModbusRegsList(m_scriptUsers)) user->Script().ForgetTag(this);
  Registry().Remove(this);
}

void TModbusRegister::ConvertParams(VarType type) {
  // DateTime and Bool tags leave the parameters as they are and only record the type.
  if (type == VarType::DateTime || type == VarType::Bool) {
    m_paramsType = type;
    return;
  }
  Variant* params[] = {&Min,        &Max, &IncDec, &Sin.Amplitude, &Sin.Offset, &Pila.Amplitude,
                       &Pila.Offset};
  // When every parameter already has the type, nothing is copied or converted.
  bool allMatch = true;
  for (const Variant* p : params) allMatch = allMatch && p->Type() == type;
  if (!allMatch) {
    // Convert into copies first, so a failure changes nothing.
    Variant converted[std::size(params)];
    for (size_t i = 0; i < std::size(params); ++i) converted[i] = params[i]->ConvertTo(type);
    // Reached only when all seven conversions succeeded; a throw from ConvertTo leaves both the
    // parameters and m_paramsType untouched.
    for (size_t i = 0; i < std::size(params); ++i) *params[i] = std::move(converted[i]);
  }
  m_paramsType = type;
}

void TModbusRegister::ConvertParams() { ConvertParams(m_type); }

void TModbusRegister::SetType(uint16_t code) {
  if (!IsTagType(code)) throw VelkorError("Неизвестный тип данных " + std::to_string(code));
  const VarType type = VarType(code);
  // The value is converted before anything is stored, and the parameters next; only after both
  // succeed are the type and value stored, so a throw from either leaves the tag as it was.
  Variant value = m_value.ConvertTo(type);
  ConvertParams(type);
  m_type = type;
  m_value = std::move(value);
}

void TModbusRegister::SetValue(const Variant& v) {
  // The conversion runs before the parameters are touched, so an unconvertible value changes
  // nothing; the deferred parameter conversion happens on the first set after a type change.
  if (v.Type() == m_type) {
    if (m_paramsType != m_type) ConvertParams(m_type);
    m_value = v;
  } else {
    Variant converted = v.ConvertTo(m_type);
    if (m_paramsType != m_type) ConvertParams(m_type);
    m_value = std::move(converted);
  }
  // Every successful set is mirrored into the device's registers; a tag without a device keeps the
  // value only in memory.
  if (m_device) m_device->WriteTagToSpace(*this);
}

void TModbusRegister::SetValueLocked(const Variant& v) {
  // Device lock before tag lock, the same order OnDataChange takes them in.
  if (m_device) {
    LockGuard device(m_device->DeviceLock());
    LockGuard tag(m_lock);
    SetValue(v);
  } else {
    LockGuard tag(m_lock);
    SetValue(v);
  }
}

uint32_t TModbusRegister::RegisterCount() const {
  // Counts by width: 16-bit types take 1 register, 32-bit types 2, and 64-bit types and DateTime
  // 4. A String takes its configured count, and a Bool or any other type takes 0.
  switch (m_type) {
    case VarType::Word:
    case VarType::ShortInt:
      return 1;
    case VarType::Integer:
    case VarType::DWord:
    case VarType::Float:
      return 2;
    case VarType::Int64:
    case VarType::Double:
    case VarType::DateTime:
      return 4;
    case VarType::String:
      return m_regsCount;
    default:
      return 0;
  }
}

void TModbusRegister::SetRegsCount(uint32_t count) {
  // Only a String keeps a chosen count, capped at kMaxStringRegs; any other type gets its width,
  // e.g. 2 for a Float whatever was asked.
  m_regsCount = m_type == VarType::String ? std::min(count, kMaxStringRegs) : RegisterCount();
}

Variant TModbusRegister::ReadTagFromSpace() const {
  // Without a device there is no register space, and the stored value is returned.
  if (!m_device) return m_value;
  const TModbusSpace& space = m_device->Space();
  switch (m_type) {
    case VarType::Word:
      return Variant::OfWord(space.ReadWord(Addr, mSpace, DataFormat));
    case VarType::ShortInt:
      return Variant::OfShortInt(int16_t(space.ReadWord(Addr, mSpace, DataFormat)));
    case VarType::Integer:
      return Variant::OfInteger(int32_t(space.ReadDWord(Addr, mSpace, DataFormat)));
    case VarType::DWord:
      return Variant::OfDWord(space.ReadDWord(Addr, mSpace, DataFormat));
    case VarType::Float:
      return Variant::OfFloat(space.ReadSingle(Addr, mSpace, DataFormat));
    case VarType::Double:
      return Variant::OfDouble(space.ReadDouble(Addr, mSpace, DataFormat));
    case VarType::DateTime:
      return Variant::OfDateTime(space.ReadDouble(Addr, mSpace, DataFormat));
    case VarType::Int64:
      return Variant::OfInt64(space.ReadInt64(Addr, mSpace, DataFormat));
    case VarType::Bool:
      return Variant(space.ReadBit(Addr, BitAddr, mSpace));
    case VarType::String:
      return Variant(space.ReadString(Addr, RegisterCount(), mSpace, DataFormat));
    default:
      return m_value;
  }
}

void TModbusRegister::SetName(std::string name) {
  m_name = std::move(name);
  // The registry is reindexed because it keys tags by full name, which the new name changes.
  Registry().Reindex(this);
}

void TModbusRegister::SetPlace(TGroupClass* group, TDeviceClass* device) {
  m_group = group;
  m_device = device;
  // A new group or device changes the full name, so the registry key follows.
  Registry().Reindex(this);
}

std::string TModbusRegister::GroupFullName() const {
  // A group's full name wins over the device's; a tag with neither gets an empty prefix, so
  // FullName gives ".name".
  if (m_group) return m_group->FullName();
  return m_device ? m_device->FullName() : std::string();
}

std::string TModbusRegister::FullName() const { return GroupFullName() + "." + m_name; }

bool TModbusRegister::IsInGroup(const TGroupClass* group, bool recursive) const {
  if (!m_group || !group) return false;
  // A tag outside any group, or a null group, is in none; without recursive, only the tag's own
  // group counts.
  return m_group == group || (recursive && group->IsSelfOrAncestorOf(m_group));
}

std::string TModbusRegister::AddressText() const {
  if (IsRegisterBit(*this)) return std::to_string(Addr) + "." + std::to_string(BitAddr);
  return std::to_string(Addr);
}

void TModbusRegister::ParseAddress(const std::string& text) {
  if (IsRegisterBit(*this)) {
    const size_t dot = text.find('.');
    if (dot == std::string::npos) throw VelkorError("Неверный формат адреса булевой переменной!");
    // Both parts are parsed before either field changes, so bad text leaves the address as it was.
    // An address above 65535 throws, while the bit may be any unsigned number and is clamped to
    // 15: "100.20" stores address 100, bit 15.
    const uint32_t addr = ParseUnsigned(text.substr(0, dot), 65535);
    const uint32_t bit = ParseUnsigned(text.substr(dot + 1), UINT32_MAX);
    Addr = uint16_t(addr);
    BitAddr = uint8_t(std::min<uint32_t>(bit, 15));
  } else {
    Addr = uint16_t(ParseUnsigned(text, 65535));
    // A plain address resets the bit number to 0.
    BitAddr = 0;
  }
}

std::string TModbusRegister::TypeName() const {
  // A String shows its register count, e.g. "String (10)".
  if (m_type == VarType::String) return "String (" + std::to_string(m_regsCount) + ")";
  return VarTypeName(m_type);
}

const char* TModbusRegister::ScriptTypeName() const {
  switch (m_type) {
    case VarType::Word:
      return "Word";
    case VarType::Float:
      return "Single";
    case VarType::ShortInt:
    // ShortInt and Integer both map to the script's Integer type.
    case VarType::Integer:
      return "Integer";
    case VarType::DWord:
      return "Cardinal";
    case VarType::Int64:
      return "Longint";
    case VarType::Bool:
      return "Boolean";
    case VarType::DateTime:
      return "TDateTime";
    case VarType::Double:
      return "Double";
    case VarType::String:
      return "String";
    default:
      return "Variant";
  }
}

std::string TModbusRegister::Caption() const {
  return m_name + " (" + AddressText() + ") - " + TypeName();
}

std::string TModbusRegister::ValueText() const {
  switch (m_type) {
    case VarType::Float:
      // Float passes 8 and Double passes 15 to FormatReal along with the raw real; other types use
      // the variant's own text.
      return FormatReal(m_value.RawReal(), 8);
    case VarType::Double:
      return FormatReal(m_value.RawReal(), 15);
    default:
      return m_value.ToString();
  }
}

std::string TModbusRegister::DisplayValue() const {
  std::string text = ValueText();
  if (DisplayMode == kDisplayHex) {
    std::string hex;
    // Bool tags and tags outside the register tables read no bytes, so the hex part stays empty
    // and the text becomes " (value)".
    const uint32_t regs = m_type == VarType::Bool ? 0 : RegisterCount();
    if (m_device && regs > 0 && (mSpace == kHoldingRegs || mSpace == kInputRegs)) {
      // The count is clamped to the end of the stored register area, so a String near the top
      // reads only the registers that exist.
      const uint32_t count = std::min<uint32_t>(regs, TModbusSpace::kStoreRegs - Addr);
      std::string bytes(size_t(count) * 2, '\0');
      {
        LockGuard lock(m_device->DeviceLock());
        // Count fits in 16 bits for every type but a long string, which reads in pieces.
        for (uint32_t done = 0; done < count;) {
          const uint16_t piece = uint16_t(std::min<uint32_t>(count - done, 0xFFFF));
          m_device->Space().ReadBlock(uint16_t(Addr + done), piece, mSpace,
                                      reinterpret_cast<uint8_t*>(bytes.data()) + done * 2);
          done += piece;
        }
      }
      char buf[4];
      for (unsigned char b : bytes) {
        // Each byte is printed as two hex digits, with a space between bytes, so a Word tag shows
        // two byte pairs before the value in parentheses.
        std::snprintf(buf, sizeof buf, hex.empty() ? "%02X" : " %02X", b);
        hex += buf;
      }
    }
    text = hex + " (" + text + ")";
  }
  // OPC tags add the text of their last quality, e.g. " (Good limit ok)".
  if (WorkType == kWorkOPC) text += " (" + QualityText(OPCQuality) + ")";
  return text;
}

TScriptClass& TModbusRegister::Script() {
  // Created on first non-const access and owned by the tag; HasScript tells whether that has
  // happened.
  if (!m_script) m_script = std::make_unique<TScriptClass>(this);
  return *m_script;
}

const TScriptClass& TModbusRegister::Script() const {
  // Tags without a script share this one default script, which has no owner.
  static const TScriptClass kDefault(nullptr);
  return m_script ? *m_script : kDefault;
}

void TModbusRegister::SetError(const std::string& message) {
  // The text and flag follow every error, but only the first error since the last ResetError is
  // queued, so a step failing on every cycle pushes one entry.
  m_errorText = message;
  m_errorFlag = true;
  if (m_errorQueued) return;
  m_errorQueued = true;
  TagErrors().Push({NowMs(), FullName(), message});
}

void TModbusRegister::ResetError() {
  m_errorText.clear();
  m_errorFlag = false;
  m_errorReported = false;
  m_errorQueued = false;
}

bool TModbusRegister::TakeError() {
  if (m_errorReported) return false;
  // After SetError, the first call returns true and marks the error reported; later calls return
  // false until ResetError. With no error it returns false and marks nothing.
  m_errorReported = m_errorFlag;
  return m_errorFlag;
}

std::unique_ptr<TModbusRegister> TModbusRegister::Clone(TDeviceClass* device,
                                                        TGroupClass* group) const {
  auto tag = std::make_unique<TModbusRegister>();
  // Given a device, the name is made unique in the destination group; without one it is copied as
  // is.
  tag->m_name = device ? device->UniqueTagName(group, m_name) : m_name;
  tag->Addr = Addr;
  tag->BitAddr = BitAddr;
  tag->mSpace = mSpace;
  tag->Description = Description;
  tag->WorkType = WorkType;
  tag->Min = Min;
  tag->Max = Max;
  tag->IncDec = IncDec;
  tag->Percent = Percent;
  tag->Period = Period;
  tag->Sin.Amplitude = Sin.Amplitude;
  tag->Sin.Period = Sin.Period;
  tag->Sin.Offset = Sin.Offset;
  tag->Pila.Amplitude = Pila.Amplitude;
  tag->Pila.Offset = Pila.Offset;
  tag->Pila.Period = Pila.Period;
  tag->Pila.pType = Pila.pType;
  // SetType follows the parameter copies so they are brought to the type along with the value; if
  // it throws, the unique_ptr destroys the half-built copy.
  tag->SetType(vType());  // the new value is 0 of the type
  tag->m_regsCount = m_regsCount;
  tag->DataFormat = DataFormat;
  tag->ProgID = ProgID;
  tag->OPCItem = OPCItem;
  tag->OPCUse = OPCUse;
  // Script texts and bindings are copied only when this tag has a script, so a clone of a tag
  // without a script has none either.
  if (m_script) {
    TScriptClass& script = tag->Script();
    script.StartText = m_script->StartText;
    script.ExecuteText = m_script->ExecuteText;
    script.StopText = m_script->StopText;
    // Bindings go by index, pairing each variable tag with the name at the same position.
    for (int i = 0; i < m_script->VariableCount(); ++i)
      script.BindVariable(m_script->VariableTags().Items(i), m_script->VariableNames()[i]);
  }
  return tag;
}

}  // namespace velkor
