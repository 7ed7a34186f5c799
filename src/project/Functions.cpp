/*
 * Keeps the user functions and their parameters in owned lists whose names are unique ignoring
 * ASCII case. HeaderLine renders a function's script header from its parameter types and return
 * type. ScriptLines joins every header and body for the tag scripts, while CompileCheck wraps one
 * function in a minimal program and compiles it with a fresh ScriptEngine. The editor helpers map
 * list positions to types, convention codes to names, and decide whether a rename may go through.
 */
#include "project/Functions.h"

#include "model/Error.h"
#include "model/TextUtil.h"
#include "script/ScriptEngine.h"

namespace velkor {
namespace {

// Only an empty name or one holding an ASCII space is refused; tabs and other characters pass.
bool IsValidName(const std::string& name) {
  return !name.empty() && name.find(' ') == std::string::npos;
}

// Names are script identifiers, which the engine compares ignoring ASCII case only (its
// identifiers are ASCII), so two names clash exactly when the engine would confuse them.
template <class Items>
int IndexOfName(const Items& items, const std::string& name) {
  // Linear scan returning the first match, so with unique names at most one can match.
  for (size_t i = 0; i < items.size(); ++i)
    if (EqualsIgnoreAsciiCase(items[i]->Name, name)) return int(i);
  return -1;
}

}  // namespace

// The script engine's own names: Float becomes Single, DWord Cardinal, Int64 Longint, and ShortInt
// shares Integer.
const char* FunctionScriptTypeName(VarType type) {
  switch (type) {
    case VarType::Word:
      return "Word";
    case VarType::Float:
      return "Single";
    case VarType::ShortInt:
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
    default:
      return "";
  }
}

TFuncParam* TFuncParams::Add(std::unique_ptr<TFuncParam> param) {
  if (!IsValidName(param->Name)) throw VelkorError("Некоррктное имя функции");
  // The check ignores ASCII case: adding "Speed" to a list holding "SPEED" throws.
  if (IndexOf(param->Name) >= 0) throw VelkorError("Параметр с таким именем уже существует");
  m_items.push_back(std::move(param));
  // The vector holds unique_ptrs, so the returned object does not move when other items are added
  // or removed.
  return m_items.back().get();
}

int TFuncParams::IndexOf(const std::string& name) const { return IndexOfName(m_items, name); }

std::string TFunction::HeaderLine() const {
  std::string line = "function " + Name;
  if (Params.Count() > 0) {
    line += "( ";
    for (int i = 0; i < Params.Count(); ++i) {
      const TFuncParam& param = *Params.Items(i);
      line += param.Name;
      // A parameter whose type has no script name is written bare, without the colon or the "; "
      // separator.
      if (const std::string type = FunctionScriptTypeName(param.Type); !type.empty())
        line += ":" + type + "; ";
    }
    line += ")";
  }
  // A function with a list gets "( a:Integer; )" and then ":Double; " for its return type.
  if (const std::string type = FunctionScriptTypeName(RetType); !type.empty())
    line += ":" + type + "; ";
  return line;
}

TFunction* TFunctions::Add(std::unique_ptr<TFunction> function) {
  if (!IsValidName(function->Name)) throw VelkorError("Некоррктное имя функции");
  if (IndexOf(function->Name) >= 0) throw VelkorError("Функция с таким именем уже существует");
  m_items.push_back(std::move(function));
  return m_items.back().get();
}

int TFunctions::IndexOf(const std::string& name) const { return IndexOfName(m_items, name); }

std::vector<std::string> TFunctions::ScriptLines() const {
  std::vector<std::string> lines;
  for (const auto& function : m_items) {
    lines.push_back(function->HeaderLine());
    lines.insert(lines.end(), function->Text.begin(), function->Text.end());
  }
  return lines;
}

FunctionCheckResult CompileCheck(const TFunction& function, const std::vector<std::string>& text) {
  std::vector<std::string> program;
  // Three extra lines: the header, "begin" and "end.".
  program.reserve(text.size() + 3);
  program.push_back(function.HeaderLine());
  program.insert(program.end(), text.begin(), text.end());
  // The empty main block makes the lone function a complete program the engine can compile.
  program.push_back("begin");
  program.push_back("end.");
  ScriptEngine engine;
  engine.SetLines(std::move(program));
  FunctionCheckResult result;
  result.Ok = engine.Compile();
  if (!result.Ok) {
    result.Message = engine.ErrorMsg();
    result.Line = engine.ErrorLine() - 1;
    result.Column = engine.ErrorColumn();
  }
  return result;
}

// ---- The functions editor's lists and rename rule.

namespace {

struct TypeEntry {
  const char* display;
  VarType type;
};

// The order here is the editor's list order, and FunctionTypePosition searches it.
constexpr TypeEntry kTypes[kFunctionTypeCount] = {
    {"Word", VarType::Word},         {"Float", VarType::Float}, {"ShortInt", VarType::ShortInt},
    {"Integer", VarType::Integer},   {"DWord", VarType::DWord}, {"Int64", VarType::Int64},
    {"Bool", VarType::Bool},         {"DateTime", VarType::DateTime},
    {"Double", VarType::Double}};

constexpr const char* kConventions[kConventionCount] = {"register", "pascal", "cdecl", "stdcall",
                                                        "safecall"};

template <class Items, class Item>
RenameCheck CheckRename(const Items& items, const Item& item, const std::string& name) {
  if (!IsValidName(name)) return RenameCheck::Invalid;
  // A name differing only in case finds the item itself, so renaming "speed" to "Speed" is Taken
  // while "speed" to "speed" is Ok.
  if (items.IndexOf(name) >= 0 && item.Name != name) return RenameCheck::Taken;
  return RenameCheck::Ok;
}

}  // namespace

const char* FunctionTypeDisplayName(int position) {
  return position >= 0 && position < kFunctionTypeCount ? kTypes[position].display : "";
}

VarType FunctionTypeAt(int position) {
  // Out-of-range positions fall back to Word, matching FunctionTypePosition's fallback to 0.
  return position >= 0 && position < kFunctionTypeCount ? kTypes[position].type : VarType::Word;
}

int FunctionTypePosition(VarType type) {
  for (int i = 0; i < kFunctionTypeCount; ++i)
    if (kTypes[i].type == type) return i;
  // A type missing from kTypes, such as String, shows at position 0.
  return 0;
}

const char* ConventionName(int code) {
  return code >= 0 && code < kConventionCount ? kConventions[code] : "";
}

RenameCheck CheckFunctionRename(const TFunctions& functions, const TFunction& function,
                                const std::string& name) {
  return CheckRename(functions, function, name);
}

RenameCheck CheckParamRename(const TFuncParams& params, const TFuncParam& param,
                             const std::string& name) {
  return CheckRename(params, param, name);
}

}  // namespace velkor
