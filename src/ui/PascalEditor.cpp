/*
 * Builds the Pascal script editor on QScintilla and the helpers around it. The constructor
 * configures margins, indentation and completion. ApplyPalette derives every lexer and margin
 * colour from the widget palette and runs again on each palette change. PascalCompletion answers
 * completion and call-tip requests from word lists that SetCompletionWords refills from the
 * built-in catalogue plus the caller's functions and variables. Text leaves the editor as
 * std::string lines split on '\n', and SetLines, ReplaceLines and PlaceCaret map that view onto
 * Scintilla's undo history and byte positions. Free functions build the routine tree, decode, read
 * and write script files, and ask for their paths.
 */
#include "ui/PascalEditor.h"

#include <Qsci/qsciabstractapis.h>
#include <Qsci/qscilexerpascal.h>

#include <QFile>
#include <QFileDialog>
#include <QFontDatabase>
#include <QHeaderView>
#include <QKeyEvent>
#include <QRegularExpression>
#include <QSaveFile>
#include <QStringDecoder>
#include <QTreeWidget>
#include <algorithm>

#include "ui/ScriptCatalog.h"

namespace velkor {

namespace {

// Lightness runs from 0 to 255, so a Base colour below the midpoint counts as a dark theme;
// ApplyPalette picks its lightened hues from this.
bool IsDark(const QPalette& palette) { return palette.color(QPalette::Base).lightness() < 128; }

// A linear blend per channel with alpha dropped: t = 0 gives a and t = 1 gives b, e.g. a red of
// 1.0 mixed with 0.0 at t = 0.4 gives 0.6.
QColor Mix(const QColor& a, const QColor& b, double t) {
  return QColor::fromRgbF(float(a.redF() * (1 - t) + b.redF() * t),
                          float(a.greenF() * (1 - t) + b.greenF() * t),
                          float(a.blueF() * (1 - t) + b.blueF() * t));
}

}  // namespace

// Declarations ("IntToStr(Integer): String") and bare names alike; completion offers the
// names, call tips the declarations.
class PascalCompletion : public QsciAbstractAPIs {
 public:
  using QsciAbstractAPIs::QsciAbstractAPIs;

  // Rebuilds both lists from scratch, index-aligned: m_names[i] is m_declarations[i] cut before
  // its first '(' or ':', or the whole word when it has neither, so "IntToStr(Integer): String"
  // gives "IntToStr" and "self" stays "self".
  void SetWords(const QStringList& words) {
    m_names.clear();
    m_declarations.clear();
    for (const QString& word : words) {
      const qsizetype end = word.indexOf(QRegularExpression(QStringLiteral("[(:]")));
      const QString name = end < 0 ? word : word.left(end);
      m_names << name;
      m_declarations << word;
    }
  }

  // Only the last word of the context is the typed prefix, and an empty context gives an empty
  // prefix that every name matches. Matching ignores case, and the contains check keeps a name
  // listed twice, such as a built-in also among the functions, from being offered twice.
  void updateAutoCompletionList(const QStringList& context, QStringList& list) override {
    const QString prefix = context.isEmpty() ? QString() : context.last();
    for (const QString& name : m_names)
      if (name.startsWith(prefix, Qt::CaseInsensitive) && !list.contains(name)) list << name;
  }

  // Collects each declaration whose name equals the word before the parenthesis, case ignored, and
  // which has a parameter list, so a bare name yields no tip; each tip is paired with a shift of
  // 0.
  QStringList callTips(const QStringList& context, int, QsciScintilla::CallTipsStyle,
                       QList<int>& shifts) override {
    QStringList tips;
    const QString name = context.isEmpty() ? QString() : context.last();
    for (qsizetype i = 0; i < m_names.size(); ++i)
      if (m_names[i].compare(name, Qt::CaseInsensitive) == 0 &&
          m_declarations[i].contains(QLatin1Char('('))) {
        tips << m_declarations[i];
        shifts << 0;
      }
    return tips;
  }

 private:
  // Parallel lists of the same length and order; SetWords alone fills them.
  QStringList m_names;
  QStringList m_declarations;
};

// The completion object is created on the lexer before setLexer attaches the lexer; ApplyPalette
// runs before the first SetCompletionWords, which starts completion with the built-ins alone.
TPascalEditor::TPascalEditor(QWidget* parent) : QsciScintilla(parent) {
  setUtf8(true);
  m_lexer = new QsciLexerPascal(this);
  m_apis = new PascalCompletion(m_lexer);
  setLexer(m_lexer);
  setMarginType(0, QsciScintilla::NumberMargin);
  setMarginLineNumbers(0, true);
  setMarginWidth(1, 0);                     // no symbol margin: nothing puts markers there
  SendScintilla(SCI_SETMARGINLEFT, 0, 6L);  // a gap between the numbers and the text
  setAutoIndent(true);
  setTabWidth(2);
  setIndentationsUseTabs(false);
  setBraceMatching(QsciScintilla::SloppyBraceMatch);
  setAutoCompletionSource(QsciScintilla::AcsAll);
  // Automatic completion opens after three typed characters; Ctrl+Space, handled in keyPressEvent,
  // opens it at any length.
  setAutoCompletionThreshold(3);
  setAutoCompletionCaseSensitivity(false);
  // Choosing a completion replaces the whole word under the caret, not only the typed prefix.
  setAutoCompletionReplaceWord(true);
  setCallTipsStyle(QsciScintilla::CallTipsNoContext);
  // The horizontal bar only for lines that need it (Scintilla's default assumes 2000 px).
  SendScintilla(SCI_SETSCROLLWIDTH, 1);
  SendScintilla(SCI_SETSCROLLWIDTHTRACKING, 1);
  ApplyPalette();
  SetCompletionWords({}, {});
}

// Every colour and font comes from the current palette, so this runs from the constructor and
// again from changeEvent. Style -1 first sets all styles to the palette's font, text and base, and
// the listed styles then get their own hues.
void TPascalEditor::ApplyPalette() {
  const QPalette pal = palette();
  const bool dark = IsDark(pal);
  const QColor base = pal.color(QPalette::Base);
  const QColor text = pal.color(QPalette::Text);
  // Navy comments and strings on a light ground; the same hues lightened on a dark one.
  const QColor comment = dark ? QColor(0x8c, 0xb4, 0xff) : QColor(0x00, 0x00, 0x80);
  const QColor string = dark ? QColor(0x9c, 0xdc, 0xfe) : QColor(0x00, 0x00, 0x80);
  const QColor number = dark ? QColor(0xf0, 0xb0, 0x70) : QColor(0x80, 0x00, 0x00);
  const QColor preproc = dark ? QColor(0x80, 0xd0, 0x80) : QColor(0x00, 0x70, 0x00);

  QFont font = QFontDatabase::systemFont(QFontDatabase::FixedFont);
  m_lexer->setDefaultFont(font);
  m_lexer->setFont(font, -1);
  m_lexer->setDefaultPaper(base);
  m_lexer->setPaper(base, -1);
  m_lexer->setDefaultColor(text);
  m_lexer->setColor(text, -1);
  // The italic and bold fonts are copies of the same fixed font, so only the slant or weight
  // differs from plain text.
  QFont italic = font;
  italic.setItalic(true);
  for (int style : {QsciLexerPascal::Comment, QsciLexerPascal::CommentParenthesis,
                    QsciLexerPascal::CommentLine}) {
    m_lexer->setColor(comment, style);
    m_lexer->setFont(italic, style);
  }
  QFont bold = font;
  bold.setBold(true);
  m_lexer->setFont(bold, QsciLexerPascal::Keyword);
  for (int style : {QsciLexerPascal::SingleQuotedString, QsciLexerPascal::UnclosedString,
                    QsciLexerPascal::Character})
    m_lexer->setColor(string, style);
  m_lexer->setColor(number, QsciLexerPascal::Number);
  m_lexer->setColor(number, QsciLexerPascal::HexNumber);
  m_lexer->setColor(preproc, QsciLexerPascal::PreProcessor);
  m_lexer->setColor(preproc, QsciLexerPascal::PreProcessorParenthesis);

  setMarginsFont(font);
  // Wide enough for "0000" in the fixed font plus 8 px of padding; the width is recomputed only
  // when the palette changes.
  setMarginWidth(0, QFontMetrics(font).horizontalAdvance(QStringLiteral("0000")) + 8);
  setMarginsBackgroundColor(pal.color(QPalette::Window));
  // Line numbers sit 40% of the way from the window text colour towards the window colour, so they
  // read dimmer than the code.
  setMarginsForegroundColor(Mix(pal.color(QPalette::WindowText), pal.color(QPalette::Window), 0.4));
  setCaretForegroundColor(text);
  setCaretLineVisible(true);
  // The caret line and the matched brace tint the base with 12% and 35% of the highlight, so the
  // brace stands out more than the line.
  setCaretLineBackgroundColor(Mix(base, pal.color(QPalette::Highlight), 0.12));
  setSelectionBackgroundColor(pal.color(QPalette::Highlight));
  setSelectionForegroundColor(pal.color(QPalette::HighlightedText));
  setMatchedBraceBackgroundColor(Mix(base, pal.color(QPalette::Highlight), 0.35));
  setMatchedBraceForegroundColor(text);
  setCallTipsBackgroundColor(pal.color(QPalette::ToolTipBase));
  setCallTipsForegroundColor(pal.color(QPalette::ToolTipText));
}

// The base class handles the event first; only a palette change derives the colours again.
void TPascalEditor::changeEvent(QEvent* event) {
  QsciScintilla::changeEvent(event);
  if (event->type() == QEvent::PaletteChange) ApplyPalette();
}

// The word list is rebuilt whole on each call: built-in declarations in catalogue order, then the
// functions, then the variables, then the two tag-script words. Duplicates are kept here and
// filtered only when a list is offered.
void TPascalEditor::SetCompletionWords(const QStringList& functions, const QStringList& variables,
                                       bool tagScript) {
  m_words.clear();
  for (const BuiltinTopic& topic : BuiltinTopics())
    for (const QString& name : topic.Routines) m_words << BuiltinDeclaration(name);
  m_words << functions << variables;
  if (tagScript) m_words << QStringLiteral("self") << QStringLiteral("NoReply");
  m_apis->SetWords(m_words);
}

// Ctrl+Space opens completion from every source and is not passed on, so it never reaches
// Scintilla as a typed space.
void TPascalEditor::keyPressEvent(QKeyEvent* event) {
  if (event->key() == Qt::Key_Space && (event->modifiers() & Qt::ControlModifier)) {
    autoCompleteFromAll();
    return;
  }
  QsciScintilla::keyPressEvent(event);
}

// Splits on '\n' and drops one trailing '\r' per line, so CRLF and LF texts give the same lines; a
// text ending in a newline yields a final empty line, and an empty text yields one empty line.
std::vector<std::string> TPascalEditor::Lines() const {
  std::vector<std::string> lines;
  const QStringList parts = text().split(QLatin1Char('\n'));
  lines.reserve(size_t(parts.size()));
  for (QString part : parts) {
    if (part.endsWith(QLatin1Char('\r'))) part.chop(1);
    lines.push_back(part.toStdString());
  }
  return lines;
}

namespace {
// The inverse of Lines for LF text, with no trailing newline: {"begin", "end;"} becomes
// "begin\nend;".
QString Joined(const std::vector<std::string>& lines) {
  QStringList parts;
  parts.reserve(qsizetype(lines.size()));
  for (const std::string& line : lines) parts << QString::fromStdString(line);
  return parts.join(QLatin1Char('\n'));
}
}  // namespace

// setText alone would leave the previous text undoable; emptying the undo buffer makes the loaded
// text the oldest state.
void TPascalEditor::SetLines(const std::vector<std::string>& lines) {
  setText(Joined(lines));
  SendScintilla(SCI_EMPTYUNDOBUFFER);
  // A new text starts at its top left, whatever the previous one scrolled to.
  setCursorPosition(0, 0);
  SendScintilla(SCI_SETXOFFSET, 0);
  setFirstVisibleLine(0);
}

void TPascalEditor::ReplaceLines(const std::vector<std::string>& text) {
  if (Lines() == text) return;
  int caretLine = 0, caretIndex = 0;
  getCursorPosition(&caretLine, &caretIndex);
  beginUndoAction();
  selectAll();
  replaceSelectedText(Joined(text));
  endUndoAction();
  setCursorPosition(std::min(caretLine, std::max(0, lines() - 1)), 0);
}

QString TPascalEditor::CaretText() const {
  int line = 0, index = 0;
  getCursorPosition(&line, &index);
  return QStringLiteral("%1: %2").arg(line + 1).arg(index + 1);
}

void TPascalEditor::PlaceCaret(int line, int column) {
  const int lastLine = std::max(0, lines() - 1);
  // The line converts to Scintilla's count from 0 and is clamped, so 0 or a negative goes to the
  // first line and a line past the end goes to the last.
  const int l = std::clamp(line - 1, 0, lastLine);
  // The engine counts columns in characters; Scintilla positions are bytes of UTF-8, so a
  // Cyrillic comment before the error must not shift the caret.
  const long start = SendScintilla(SCI_POSITIONFROMLINE, l);
  const long end = SendScintilla(SCI_GETLINEENDPOSITION, l);
  long pos = start;
  if (column > 1) {
    // Moves column - 1 characters from the line start, e.g. column 5 is four characters in,
    // whatever their byte length.
    pos = SendScintilla(SCI_POSITIONRELATIVE, start, column - 1);
    if (pos <= start || pos > end) pos = end;  // 0 when past the end of the text
  }
  SendScintilla(SCI_GOTOPOS, pos);
  ensureLineVisible(l);
  // Focus goes to the editor, so the user can type at the placed caret straight after, e.g. after
  // clicking an error.
  setFocus();
}

// The new caret is computed from the old position and the text. Without a newline it moves right
// by the text's length, e.g. index 4 plus "Inc()" gives 9. With newlines it goes down that many
// lines, to the column just after the last '\n', so "a\nbc" ends two columns into the next line.
void TPascalEditor::InsertAtCaret(const QString& text) {
  int line = 0, index = 0;
  getCursorPosition(&line, &index);
  insert(text);
  // insert() leaves the caret where it was; a typed text would move it past.
  const int newLines = int(text.count(QLatin1Char('\n')));
  if (newLines == 0)
    setCursorPosition(line, index + int(text.size()));
  else
    setCursorPosition(line + newLines, int(text.size() - text.lastIndexOf(QLatin1Char('\n')) - 1));
  setFocus();
}

// Builds three levels: one root, a node per topic and a leaf per routine, each leaf carrying its
// declaration as tooltip and its insert text under Qt::UserRole.
QTreeWidget* MakeBuiltinTree(TPascalEditor* target, QWidget* parent) {
  auto* tree = new QTreeWidget(parent);
  tree->setObjectName(QStringLiteral("builtinTree"));
  tree->setHeaderHidden(true);
  tree->setIndentation(12);
  auto* root = new QTreeWidgetItem(tree, {QObject::tr("Функции")});
  for (const BuiltinTopic& topic : BuiltinTopics()) {
    auto* node = new QTreeWidgetItem(root, {topic.Title});
    for (const QString& name : topic.Routines) {
      auto* leaf = new QTreeWidgetItem(node, {name});
      leaf->setToolTip(0, BuiltinDeclaration(name));
      leaf->setData(0, Qt::UserRole, BuiltinInsertText(name));
    }
  }
  // Two levels open: the root and its topics, so every routine is in sight.
  root->setExpanded(true);
  for (int i = 0; i < root->childCount(); ++i) root->child(i)->setExpanded(true);
  // The connection uses target as its context, so it ends with the editor; double clicks on the
  // root or a topic are ignored because those items have children.
  QObject::connect(tree, &QTreeWidget::itemDoubleClicked, target,
                   [target](QTreeWidgetItem* item, int) {
                     if (item->childCount() > 0) return;
                     target->InsertAtCaret(item->data(0, Qt::UserRole).toString());
                   });
  return tree;
}

namespace {
// Windows-1251 above 0x7F up to 0xBF; 0xC0..0xFF are А..я in order.
constexpr char16_t kCp1251High[64] = {
    0x0402, 0x0403, 0x201A, 0x0453, 0x201E, 0x2026, 0x2020, 0x2021, 0x20AC, 0x2030, 0x0409,
    0x2039, 0x040A, 0x040C, 0x040B, 0x040F, 0x0452, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0xFFFD, 0x2122, 0x0459, 0x203A, 0x045A, 0x045C, 0x045B, 0x045F, 0x00A0,
    0x040E, 0x045E, 0x0408, 0x00A4, 0x0490, 0x00A6, 0x00A7, 0x0401, 0x00A9, 0x0404, 0x00AB,
    0x00AC, 0x00AD, 0x00AE, 0x0407, 0x00B0, 0x00B1, 0x0406, 0x0456, 0x0491, 0x00B5, 0x00B6,
    0x00B7, 0x0451, 0x2116, 0x0454, 0x00BB, 0x0458, 0x0405, 0x0455, 0x0457};
}  // namespace

// Stateless decoding judges the whole buffer at once. Any invalid UTF-8 sequence sets hasError,
// and the bytes are decoded again from the start, one byte per character; pure ASCII is valid
// UTF-8 and takes the first path.
QString DecodeScriptText(const QByteArray& bytes) {
  QStringDecoder utf8(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
  QString text = utf8.decode(bytes);
  if (!utf8.hasError()) return text;
  // Not UTF-8: a script written on a Russian Windows desktop, in its ANSI code page.
  text.clear();
  text.reserve(bytes.size());
  for (const char c : bytes) {
    const auto b = uint8_t(c);
    // Three ranges: below 0x80 the byte is its own code point, 0x80 to 0xBF index the table by b -
    // 0x80, and from 0xC0 the letters follow in order from U+0410, e.g. 0xC2 gives U+0412.
    text += b < 0x80   ? QChar(b)
            : b < 0xC0 ? QChar(kCp1251High[b - 0x80])
                       : QChar(0x0410 + b - 0xC0);
  }
  return text;
}

// On failure text is left as it was and the message names the path and the system error; on
// success the returned message is empty.
QString ReadScriptFile(const QString& path, QString& text) {
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly))
    return QObject::tr("Не удалось открыть файл %1: %2").arg(path, file.errorString());
  text = DecodeScriptText(file.readAll());
  return {};
}

// QSaveFile replaces the target only on commit, so a failed open, write or commit leaves an
// existing file as it was. The text is written as UTF-8 whatever encoding the file had when it was
// read.
QString WriteScriptFile(const QString& path, const QString& text) {
  QSaveFile file(path);
  if (!file.open(QIODevice::WriteOnly) || file.write(text.toUtf8()) < 0 || !file.commit())
    return QObject::tr("Не удалось записать файл %1: %2").arg(path, file.errorString());
  return {};
}

namespace {
// One modal dialog serves both directions: save mode accepts a new name and appends the ps suffix
// when none is typed, and open mode accepts only an existing file. Cancel, or an empty selection,
// gives an empty path.
QString AskScriptFile(QWidget* parent, bool save) {
  QFileDialog dialog(parent);
  dialog.setNameFilter(QObject::tr("pascal script (*.ps)"));
  dialog.setDefaultSuffix(QStringLiteral("ps"));
  dialog.setAcceptMode(save ? QFileDialog::AcceptSave : QFileDialog::AcceptOpen);
  dialog.setFileMode(save ? QFileDialog::AnyFile : QFileDialog::ExistingFile);
  if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return {};
  return dialog.selectedFiles().first();
}
}  // namespace

QString AskOpenScriptFile(QWidget* parent) { return AskScriptFile(parent, false); }
QString AskSaveScriptFile(QWidget* parent) { return AskScriptFile(parent, true); }

}  // namespace velkor
