/*
 * Supplies the script windows with the built-in routines: a fixed list of topics with routine
 * names, and for each name a declaration. The declaration is taken from a small inline table, or
 * else built from the interpreter's routine table, whose entry gives a code letter per parameter
 * and one for the result. BuiltinInsertText decides from the declaration whether an inserted call
 * gets parentheses.
 */
#include "ui/ScriptCatalog.h"

#include <string>

#include "script/Builtins.h"

namespace velkor {

namespace {

// Routines the compiler types by their arguments, so the table has no signature for them.
struct InlineRoutine {
  const char* name;
  const char* declaration;
};
// Checked before the interpreter's table, so these declarations win for the names they cover,
// matched without regard to case.
constexpr InlineRoutine kInline[] = {
    {"Inc", "Inc(var Integer [, Integer])"},  {"Dec", "Dec(var Integer [, Integer])"},
    {"Ord", "Ord(Variant): Integer"},         {"Abs", "Abs(Variant): Variant"},
    {"Random", "Random([Integer]): Variant"},
};

// Both cases of a letter map to the same type; only BuiltinDeclaration reads the case, as var. Any
// other letter reads as Variant.
QString TypeOfLetter(char c) {
  switch (c) {
    case 'i':
    case 'I':
      return QStringLiteral("Integer");
    case 'f':
    case 'F':
      return QStringLiteral("Double");
    case 'd':
    case 'D':
      return QStringLiteral("TDateTime");
    case 's':
    case 'S':
      return QStringLiteral("String");
    case 'b':
    case 'B':
      return QStringLiteral("Boolean");
    case 'c':
    case 'C':
      return QStringLiteral("Char");
    case '*':
      return QStringLiteral("array of const");
    default:
      return QStringLiteral("Variant");
  }
}

}  // namespace

const std::vector<BuiltinTopic>& BuiltinTopics() {
  // Built on the first call and kept for the rest of the process; callers get a reference, and its
  // order is the order of the tree and of completion.
  static const std::vector<BuiltinTopic> topics = {
      {QStringLiteral("Преобразования"),
       {"IntToStr",      "IntToHex",   "FloatToStr",    "DateToStr",   "TimeToStr",
        "DateTimeToStr", "BoolToStr",  "VarToStr",      "StrToInt",    "StrToInt64",
        "StrToIntDef",   "StrToFloat", "StrToFloatDef", "StrToDate",   "StrToTime",
        "StrToDateTime", "StrToBool",  "Format",        "FormatFloat", "FormatDateTime",
        "FormatMaskText"}},
      {QStringLiteral("Дата и время"),
       {"EncodeDate", "DecodeDate", "EncodeTime", "DecodeTime", "Date", "Time", "Now", "DayOfWeek",
        "IsLeapYear", "DaysInMonth"}},
      {QStringLiteral("Строки"),
       {"Length",    "Copy",      "Pos",           "Delete",        "DeleteStr", "Insert",
        "Uppercase", "Lowercase", "AnsiUppercase", "AnsiLowercase", "Trim",      "TrimLeft",
        "TrimRight", "NameCase",  "CompareText",   "CompareStr",    "SameText",  "Chr",
        "Ord",       "SetLength", "StringOfChar",  "QuotedStr"}},
      {QStringLiteral("Математика"),
       {"Round", "Trunc", "Ceil", "Floor",  "Int", "Frac",      "Sqrt",  "Abs",
        "Sin",   "Cos",   "Tan",  "ArcTan", "Exp", "Ln",        "Power", "Pi",
        "Odd",   "Max",   "Min",  "Inc",    "Dec", "Randomize", "Random"}},
      {QStringLiteral("Прочие"),
       {"ShowMessage", "RaiseException", "ExceptionMessage", "ExceptionParam", "ValidInt",
        "ValidFloat", "ValidDate", "ExtractFilePath", "ExtractFileName", "ExtractFileExt",
        "CreateOleObject", "VarArrayCreate", "VarType", "VarIsNull", "VarIsEmpty"}},
  };
  return topics;
}

QString BuiltinDeclaration(const QString& name) {
  for (const InlineRoutine& r : kInline)
    if (name.compare(QLatin1String(r.name), Qt::CaseInsensitive) == 0)
      return QString::fromLatin1(r.declaration);
  // The interpreter's table is searched by the lower-cased name; a name it lacks comes back bare,
  // with no parameters and no type.
  const BuiltinInfo* info = FindBuiltin(name.toLower().toStdString());
  if (!info) return name;
  QStringList params;
  bool optional = false;
  // Walks the parameter codes: '|' makes every parameter after it optional, and an upper-case
  // letter adds var. A code "i|I" would give "Integer, [var Integer]".
  for (const char* p = info->params; *p; ++p) {
    if (*p == '|') {
      optional = true;
      continue;
    }
    QString param = TypeOfLetter(*p);
    if (*p >= 'A' && *p <= 'Z') param = QStringLiteral("var ") + param;
    if (optional) param = QLatin1Char('[') + param + QLatin1Char(']');
    params << param;
  }
  QString text = name;
  if (!params.isEmpty())
    text += QLatin1Char('(') + params.join(QStringLiteral(", ")) + QLatin1Char(')');
  // A result code of '-' means no result, so no ": type" is appended.
  if (info->result != '-') text += QStringLiteral(": ") + TypeOfLetter(info->result);
  return text;
}

QString BuiltinInsertText(const QString& name) {
  const QString declaration = BuiltinDeclaration(name);
  // A name unknown to both tables has no '(' in its declaration and is inserted bare.
  return declaration.contains(QLatin1Char('(')) ? name + QStringLiteral("()") : name;
}

}  // namespace velkor
