#pragma once
// User functions: compiled into every tag script, so scripts share code. Names ignore
// ASCII letter case, as script identifiers do; an add that would make a name invalid or a
// duplicate fails with the error the project reader lets stop a load.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "model/Variant.h"

namespace velkor {

// The script type name of a data type ("Integer" for ShortInt and Integer, ...), or "" for
// a type that has none (String, and codes of no data type read from a file).
const char* FunctionScriptTypeName(VarType type);

struct TFuncParam {
  std::string Name;
  VarType Type = VarType::Word;
};

class TFuncParams {
 public:
  // Throws VelkorError "Некоррктное имя функции" (sic: the text users know) for an empty
  // name or one with a blank, "Параметр с таким именем уже существует" for a duplicate.
  TFuncParam* Add(std::unique_ptr<TFuncParam> param);
  int IndexOf(const std::string& name) const;  // ignoring ASCII case; -1 when absent
  int Count() const { return int(m_items.size()); }
  TFuncParam* Items(int i) const { return m_items[size_t(i)].get(); }
  void Remove(int i) { m_items.erase(m_items.begin() + i); }

 private:
  std::vector<std::unique_ptr<TFuncParam>> m_items;
};

inline constexpr uint8_t kConventionStdcall = 3;

class TFunction {
 public:
  TFuncParams Params;
  std::vector<std::string> Text{"begin", "end;"};
  std::string Name;
  bool Extern = false;
  std::string ExtPath;
  VarType RetType = VarType::Word;
  uint8_t Convention = kConventionStdcall;

  // "function Add( a:Integer; b:Integer; ):Double; " (the blanks are part of the form).
  std::string HeaderLine() const;
};

// The check of the function script editor: the function alone, as a program of its header
// line, the given body, "begin" and "end.", compiled by a fresh engine. Other user functions
// are not part of it, so a body that calls one fails here although it compiles inside a tag
// script. Line counts in the body (the engine's line less the header line), from 1.
struct FunctionCheckResult {
  bool Ok = false;
  std::string Message;
  int Line = 0;
  int Column = 0;
};
FunctionCheckResult CompileCheck(const TFunction& function, const std::vector<std::string>& text);

class TFunctions {
 public:
  // Throws "Некоррктное имя функции" or "Функция с таким именем уже существует".
  TFunction* Add(std::unique_ptr<TFunction> function);
  int IndexOf(const std::string& name) const;
  int Count() const { return int(m_items.size()); }
  TFunction* Items(int i) const { return m_items[size_t(i)].get(); }
  void Remove(int i) { m_items.erase(m_items.begin() + i); }
  void Clear() { m_items.clear(); }
  // Every function's HeaderLine followed by its text, in list order: the start of every
  // tag script's program.
  std::vector<std::string> ScriptLines() const;

 private:
  std::vector<std::unique_ptr<TFunction>> m_items;
};

// ---- The functions editor's lists and rename rule.

// The data types a function or parameter may have, as the editor lists them: positions 0 to
// 8 of "Word", "Float", "ShortInt", "Integer", "DWord", "Int64", "Bool", "DateTime",
// "Double".
inline constexpr int kFunctionTypeCount = 9;
const char* FunctionTypeDisplayName(int position);  // "" outside 0..8
VarType FunctionTypeAt(int position);                // Word outside 0..8
// The list position of a type; a code with no script type name shows as "Word" (0).
int FunctionTypePosition(VarType type);

// "register", "pascal", "cdecl", "stdcall", "safecall": the conventions by their codes 0..4.
inline constexpr int kConventionCount = 5;
const char* ConventionName(int code);  // "" outside 0..4

// What "Изменить" may do with a new name for a function or a parameter. An empty name or
// one with a blank is ignored; a name taken ignoring letter case is refused unless it is
// exactly the current one, which also refuses a change of letter case alone (the engine
// would see the same name).
enum class RenameCheck { Invalid, Taken, Ok };
RenameCheck CheckFunctionRename(const TFunctions& functions, const TFunction& function,
                                const std::string& name);
RenameCheck CheckParamRename(const TFuncParams& params, const TFuncParam& param,
                             const std::string& name);

}  // namespace velkor
