#pragma once
// The Pascal text control of the script windows: QScintilla with its Pascal lexer, which
// styles only the lines a change touches, so typing in a long script costs the same as in a
// short one. Colours follow the palette (a dark theme keeps comments and strings readable);
// completion offers the built-ins with their parameters, the project's functions and the
// script's variables, from a plain list searched on each request (a few hundred words);
// QsciAPIs' threaded preparation is not worth its races for that. The helpers below are what
// both script windows share.

#include <Qsci/qsciscintilla.h>

#include <QString>
#include <QStringList>
#include <string>
#include <vector>

class QsciLexerPascal;
class QTreeWidget;

namespace velkor {

class PascalCompletion;

class TPascalEditor : public QsciScintilla {
  Q_OBJECT
 public:
  explicit TPascalEditor(QWidget* parent = nullptr);

  // The words completion offers besides the built-ins: user functions (declarations or bare
  // names) and variable names; a tag script also has self and NoReply.
  void SetCompletionWords(const QStringList& functions, const QStringList& variables,
                          bool tagScript = true);
  QStringList CompletionWords() const { return m_words; }

  std::vector<std::string> Lines() const;
  // Replaces the text as one load: the undo history starts here.
  void SetLines(const std::vector<std::string>& lines);
  // Replaces the text as one edit the user can undo; the same text changes nothing.
  void ReplaceLines(const std::vector<std::string>& text);
  // Line and column from 1, as the script engine counts them; out-of-range values are
  // clamped to the text.
  void PlaceCaret(int line, int column);
  // The caret as the footers show it: "line: column", from 1.
  QString CaretText() const;
  // Inserts at the caret and leaves the caret after the inserted text.
  void InsertAtCaret(const QString& text);

 protected:
  void keyPressEvent(QKeyEvent* event) override;
  void changeEvent(QEvent* event) override;

 private:
  void ApplyPalette();

  QsciLexerPascal* m_lexer = nullptr;
  PascalCompletion* m_apis = nullptr;
  QStringList m_words;
};

// The built-in routines by topic, expanded two levels; a double click on a routine inserts
// it into the editor at the caret.
QTreeWidget* MakeBuiltinTree(TPascalEditor* target, QWidget* parent);

// Script files are written as UTF-8; a file that is not UTF-8 is read as Windows-1251, the
// code page of scripts written on Russian Windows desktops.
QString DecodeScriptText(const QByteArray& bytes);
// Each returns "" on success or the message to show.
QString ReadScriptFile(const QString& path, QString& text);
QString WriteScriptFile(const QString& path, const QString& text);

// "pascal script (*.ps)", default suffix "ps"; "" when cancelled. Saving asks before
// overwriting an existing file.
QString AskOpenScriptFile(QWidget* parent);
QString AskSaveScriptFile(QWidget* parent);

// The question both script windows ask before closing with uncompiled changes.
inline const char* kCompileBeforeClose =
    "Для принятия изменения необходима компиляция.\n\rВыполнить компиляцию?";

}  // namespace velkor
