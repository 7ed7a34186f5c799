/*
 * Converts between host Variants and the interpreter's Value slots, and drives a compilation from
 * the joined text lines through Parser, CompileProgram and the Vm. Globals live in two parallel
 * vectors in Impl: info holds the name, type and whether the host declared the global, and values
 * holds its content, both indexed by the same slot number that the program and VariableIndex use.
 * Compile first strips the previous program's globals while keeping the host's in their order, so
 * host slots come first and the compiler can append the program's own after them. A successful
 * Compile runs the init function once, and each later call starts with a fresh step budget.
 */
#include "script/ScriptEngine.h"

#include <algorithm>

#include "script/Compiler.h"
#include "script/Lexer.h"
#include "script/Parser.h"
#include "script/Vm.h"

namespace velkor {
namespace {

// A host value stored in a variable of type t, converted as an assignment would.
void StoreAs(Value& slot, const Type* t, const Variant& v) {
  // Integers are range-checked instead of wrapped: a type whose range is 0..255 rejects 300 with
  // OverflowError.
  switch (t->kind) {
    case TypeKind::Int: {
      const int64_t x = v.ToInt64();
      const IntRange r = RangeOf(t->scalar);
      if (x < r.low || x > r.high)
        throw OverflowError("Value " + std::to_string(x) + " is outside " + t->name);
      SetInt(slot, x);
      return;
    }
    case TypeKind::Real:
      SetReal(slot, t->scalar == Scalar::Single     ? v.ConvertTo(VarType::Float).RawReal()
                    : t->scalar == Scalar::DateTime ? v.ConvertTo(VarType::DateTime).RawReal()
                                                    : v.ToDouble());
      return;
    case TypeKind::Bool:
      SetBool(slot, v.ToBool());
      return;
    case TypeKind::Char: {
      const std::string text = v.ToString();
      // A Char takes exactly one byte of text; an empty or longer string throws.
      if (text.size() != 1) throw ConversionError("'" + text + "' is not one character");
      SetChar(slot, static_cast<unsigned char>(text[0]));
      return;
    }
    case TypeKind::Str:
      SetStr(slot, std::string_view(v.ConvertTo(VarType::String).RawText()));
      return;
    case TypeKind::Variant:
      FromVariant(slot, v);
      return;
    default:
      throw VelkorError("A value cannot be assigned to a variable of type " + t->name);
  }
}

// Picks the Variant kind from the declared scalar so the host sees a value of that width; the
// narrowing casts assume StoreAs or the program kept the value in range.
Variant LoadAs(const Value& slot, const Type* t) {
  switch (t->kind) {
    case TypeKind::Int:
      switch (t->scalar) {
        case Scalar::Word:
          return Variant::OfWord(uint16_t(slot.i));
        case Scalar::UInt32:
          return Variant::OfDWord(uint32_t(slot.i));
        case Scalar::Int8:
        case Scalar::Int16:
          return Variant::OfShortInt(int16_t(slot.i));
        case Scalar::Byte:
        case Scalar::Int32:
          return Variant::OfInteger(int32_t(slot.i));
        default:
          return Variant::OfInt64(slot.i);
      }
    case TypeKind::Real:
      if (t->scalar == Scalar::Single) return Variant::OfFloat(float(slot.d));
      if (t->scalar == Scalar::DateTime) return Variant::OfDateTime(slot.d);
      return Variant::OfDouble(slot.d);
    case TypeKind::Bool:
      return Variant(slot.i != 0);
    case TypeKind::Char:
      return Variant(std::string(1, char(slot.i)));
    case TypeKind::Str:
      return Variant(TextOf(slot));
    case TypeKind::Variant:
      return ToVariant(slot);
    default:
      return Variant::Null();
  }
}

// Gives each kind its zero: 0, 0.0, false, character 0 or a null string; any other kind is left
// empty.
void DefaultOf(Value& slot, const Type* t) {
  switch (t->kind) {
    case TypeKind::Int:
      SetInt(slot, 0);
      return;
    case TypeKind::Real:
      SetReal(slot, 0.0);
      return;
    case TypeKind::Bool:
      SetBool(slot, false);
      return;
    case TypeKind::Char:
      SetChar(slot, 0);
      return;
    case TypeKind::Str:
      SetStr(slot, nullptr);
      return;
    default:
      SetEmpty(slot);
      return;
  }
}

}  // namespace

// info and values must stay the same length except between a compilation that declared globals and
// the padding in Compile; initFunction is -1 until a compilation succeeds.
struct ScriptEngine::Impl {
  std::vector<std::string> lines;
  std::vector<GlobalVar> info;
  std::vector<Value> values;
  std::unique_ptr<Program> program;
  int initFunction = -1;
  bool compiled = false;
  std::string errorMsg;
  int errorLine = 0, errorColumn = 0;
  std::vector<ScriptMessage> errors;
  Vm vm;
  int64_t budget = kDefaultStepBudget;
  std::shared_ptr<const std::atomic<bool>> stop;

  ~Impl() { ClearValues(); }

  // Release is called on every slot so whatever it holds is given back before the vectors are
  // emptied.
  void ClearValues() {
    for (Value& v : values) Release(v);
    values.clear();
    info.clear();
  }

  // Names are compared in lower case, so "Count" and "COUNT" find the same slot; the search is
  // linear over all globals.
  int Find(const std::string& name) const {
    const std::string lower = ToLowerAscii(name);
    for (size_t k = 0; k < info.size(); ++k)
      if (info[k].name == lower) return int(k);
    return -1;
  }

  // Returns the new slot, which already holds the default of its type.
  int Declare(const std::string& name, const Type* type, bool fromHost) {
    GlobalVar g;
    g.name = ToLowerAscii(name);
    g.display = name;
    g.type = type;
    g.fromHost = fromHost;
    info.push_back(std::move(g));
    values.push_back(Value{});
    DefaultOf(values.back(), type);
    return int(values.size()) - 1;
  }

  // Drops the globals of the previous program, keeping the host's in their order.
  void DropProgramGlobals() {
    values.resize(info.size(), Value{});  // a failed compilation declared without values
    size_t out = 0;
    // Compacts in place: info [hostA, progX, hostB] becomes [hostA, hostB], with progX released
    // and hostB moved from slot 2 to slot 1.
    for (size_t k = 0; k < info.size(); ++k) {
      if (!info[k].fromHost) {
        Release(values[k]);
        continue;
      }
      if (out != k) {
        info[out] = std::move(info[k]);
        // The value is copied without Release because the source slot is cut off by the final
        // resize, so its content now belongs only to slot out.
        values[out] = values[k];
      }
      ++out;
    }
    info.resize(out);
    values.resize(out);
  }

  // The vm is detached before the program is freed so it never holds a pointer to released code.
  void Forget() {
    compiled = false;
    vm.Attach(nullptr, nullptr);
    program.reset();
  }
};

ScriptEngine::ScriptEngine() : m_impl(std::make_unique<Impl>()) {}
ScriptEngine::~ScriptEngine() = default;

const std::string& ScriptEngine::Dialect() const {
  static const std::string kDialect = "PascalScript";
  return kDialect;
}

void ScriptEngine::Clear() {
  m_impl->Forget();
  m_impl->ClearValues();
  m_impl->lines.clear();
  m_impl->errorMsg.clear();
  m_impl->errorLine = m_impl->errorColumn = 0;
  m_impl->errors.clear();
}

void ScriptEngine::AddVariable(const std::string& name, const std::string& typeName,
                               const Variant& value) {
  // An existing name keeps its type and value; the new value is ignored.
  if (m_impl->Find(name) >= 0) return;
  const Type* type = HostVariableType(typeName);
  const int k = m_impl->Declare(name, type, true);
  try {
    StoreAs(m_impl->values[size_t(k)], type, value);
  } catch (const VelkorError&) {
    DefaultOf(m_impl->values[size_t(k)], type);  // a value that does not fit starts at zero
  }
}

void ScriptEngine::SetLines(std::vector<std::string> lines) { m_impl->lines = std::move(lines); }

bool ScriptEngine::Compile() {
  Impl& d = *m_impl;
  d.Forget();
  d.errorMsg.clear();
  d.errorLine = d.errorColumn = 0;
  d.errors.clear();
  // Done before parsing so the compiler sees only the host's globals and appends the program's
  // after them.
  d.DropProgramGlobals();
  std::string text;
  // Each line gets its own "\n" so a line number in an error matches the index in lines plus one.
  for (const std::string& line : d.lines) text.append(line).append("\n");
  std::vector<CompileError> errors;
  try {
    Parser parser(text);
    const ProgramAst ast = parser.ParseProgram();
    errors = parser.Errors();
    // A tree with parse errors has holes the compiler would trip over.
    if (errors.empty()) {
      CompiledProgram compiled = CompileProgram(ast, d.info, errors);
      d.program = std::move(compiled.program);
      d.initFunction = compiled.initFunction;
    }
  } catch (const CompileError& e) {
    errors.push_back(e);
  } catch (const CompileStop&) {
  } catch (const VelkorError& e) {
    // A failure with no position is reported at 1:1.
    errors.push_back({e.what(), {1, 1}});
  }
  if (!errors.empty()) {
    for (const CompileError& e : errors) d.errors.push_back({e.message, e.pos.line, e.pos.column});
    d.errorMsg = errors.front().message;
    d.errorLine = errors.front().pos.line;
    d.errorColumn = errors.front().pos.column;
    // Both the code and any globals the compiler declared are dropped, so a failed compilation
    // leaves only the host's globals.
    d.program.reset();
    d.DropProgramGlobals();
    return false;
  }
  while (d.values.size() < d.info.size()) d.values.push_back(Value{});
  d.vm.Attach(d.program.get(), &d.values);
  d.vm.SetBudget(d.budget);
  try {
    Value ignored{};
    // Runs the initialisation once, before any call; a run-time error there fails the compilation
    // and detaches the program.
    d.vm.Call(d.initFunction, ignored);
    Release(ignored);
  } catch (const ScriptError& e) {
    d.errorMsg = e.what();
    d.errorLine = e.Line();
    // ScriptError carries only a line, so the column is 1.
    d.errorColumn = 1;
    d.errors.push_back({d.errorMsg, d.errorLine, d.errorColumn});
    d.Forget();
    return false;
  }
  d.compiled = true;
  return true;
}

const std::string& ScriptEngine::ErrorMsg() const { return m_impl->errorMsg; }
std::string ScriptEngine::ErrorPos() const {
  return std::to_string(m_impl->errorLine) + ":" + std::to_string(m_impl->errorColumn);
}
int ScriptEngine::ErrorLine() const { return m_impl->errorLine; }
int ScriptEngine::ErrorColumn() const { return m_impl->errorColumn; }
const std::vector<ScriptMessage>& ScriptEngine::Errors() const { return m_impl->errors; }

void ScriptEngine::SetVariable(const std::string& name, const Variant& value) {
  int k = m_impl->Find(name);
  // A missing name becomes a host global of type Variant, so any value can be stored in it.
  if (k < 0) k = m_impl->Declare(name, StdType(Scalar::Variant), true);
  StoreAs(m_impl->values[size_t(k)], m_impl->info[size_t(k)].type, value);
}

Variant ScriptEngine::GetVariable(const std::string& name) const {
  const int k = m_impl->Find(name);
  if (k < 0) return Variant::Null();
  return LoadAs(m_impl->values[size_t(k)], m_impl->info[size_t(k)].type);
}

int ScriptEngine::VariableIndex(const std::string& name) const { return m_impl->Find(name); }

void ScriptEngine::SetVariableAt(int index, const Variant& value) {
  StoreAs(m_impl->values.at(size_t(index)), m_impl->info[size_t(index)].type, value);
}

Variant ScriptEngine::GetVariableAt(int index) const {
  return LoadAs(m_impl->values.at(size_t(index)), m_impl->info[size_t(index)].type);
}

// Only a function whose level is 1, whose lowered name matches and which takes no parameters is a
// candidate; the first match runs, and an uncompiled engine gives Null.
Variant ScriptEngine::CallFunction(const std::string& name) {
  Impl& d = *m_impl;
  if (!d.compiled) return Variant::Null();
  const std::string lower = ToLowerAscii(name);
  for (size_t k = 0; k < d.program->functions.size(); ++k) {
    const FunctionCode& fn = *d.program->functions[k];
    if (fn.level != 1 || fn.name != lower || fn.numParams != 0) continue;
    // Each call gets the whole budget again, so steps spent by earlier calls do not count against
    // this one.
    d.vm.SetBudget(d.budget);
    Value result{};
    d.vm.Call(int(k), result);
    const Variant out = LoadAs(result, fn.resultType);
    Release(result);
    return out;
  }
  return Variant::Null();
}

void ScriptEngine::RunMain() {
  Impl& d = *m_impl;
  if (!d.compiled) throw ScriptError("The program is not compiled", 0);
  d.vm.SetBudget(d.budget);
  Value result{};
  d.vm.Call(d.program->mainFunction, result);
  Release(result);
}

void ScriptEngine::SetShowMessageHandler(std::function<void(const std::string&)> handler) {
  m_impl->vm.showMessage = std::move(handler);
}

void ScriptEngine::SetStepBudget(int64_t steps) { m_impl->budget = steps; }

void ScriptEngine::SetStopFlag(std::shared_ptr<const std::atomic<bool>> stop) {
  m_impl->stop = std::move(stop);
  // The vm gets only the raw pointer; the shared_ptr kept in Impl keeps the flag alive as long as
  // the engine.
  m_impl->vm.SetStopFlag(m_impl->stop.get());
}

}  // namespace velkor
