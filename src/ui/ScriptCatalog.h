#pragma once
// The built-in routines as the script windows offer them: a tree by topic and the
// declarations completion shows. Signatures come from the interpreter's own routine table,
// so the two cannot drift apart; the few routines the compiler expands inline carry theirs
// here.

#include <QString>
#include <QStringList>
#include <vector>

namespace velkor {

struct BuiltinTopic {
  QString Title;
  QStringList Routines;  // names as the user writes them
};

// The topics in the order the tree shows them.
const std::vector<BuiltinTopic>& BuiltinTopics();

// "IntToStr(Integer): String"; "Pi: Double" for a routine without parameters.
QString BuiltinDeclaration(const QString& name);

// What a double click inserts: "IntToStr()" for a routine with parameters, else the name.
QString BuiltinInsertText(const QString& name);

}  // namespace velkor
