/*
 * Edits the script body of one user function in a Pascal editor placed between a tree of built-ins
 * and a tree of the function's parameters. The constructor loads the function's text into the
 * editor. Only reject writes the text back, and the "Выход" command ends there too. A modified
 * flag is set by every text change after loading and cleared by a successful compile. That flag
 * drives the footer's "Изменён" mark and the question asked on close. The four public hooks
 * default to message boxes and file dialogs here, and they can be replaced after construction.
 */
#include "ui/FunctionScriptForm.h"

#include <QLabel>
#include <QMenuBar>
#include <QMessageBox>
#include <QSplitter>
#include <QStatusBar>
#include <QTreeWidget>
#include <QVBoxLayout>
#include <algorithm>

#include "ui/PascalEditor.h"

namespace velkor {

namespace {
QString Q(const std::string& s) { return QString::fromStdString(s); }
}  // namespace

TFunctionScriptForm::TFunctionScriptForm(TFunction& function, QWidget* parent)
    : QDialog(parent), m_function(function) {
  setWindowTitle(Q(function.HeaderLine()));
  setSizeGripEnabled(true);
  setWindowFlag(Qt::WindowMaximizeButtonHint, true);

  m_editor = new TPascalEditor(this);
  m_editor->setObjectName(QStringLiteral("ScriptMemo"));
  m_builtins = MakeBuiltinTree(m_editor, this);
  m_params = new QTreeWidget(this);
  m_params->setObjectName(QStringLiteral("TreeView1"));
  m_params->setHeaderHidden(true);
  m_params->setIndentation(12);
  auto* root = new QTreeWidgetItem(m_params, {tr("Входные параметры функции")});
  QStringList names;
  // Each parameter becomes one child row such as "Name (type)" under the root. The same names are
  // collected for the editor's completion list.
  for (int i = 0; i < function.Params.Count(); ++i) {
    const TFuncParam& p = *function.Params.Items(i);
    new QTreeWidgetItem(root,
                        {Q(p.Name) + QStringLiteral(" (") +
                         QString::fromLatin1(FunctionScriptTypeName(p.Type)) + QLatin1Char(')')});
    names << Q(p.Name);
  }
  m_params->expandAll();
  m_editor->SetCompletionWords({}, names, false);  // a function is checked alone, no tag

  auto* splitter = new QSplitter(Qt::Horizontal, this);
  splitter->addWidget(m_builtins);
  splitter->addWidget(m_editor);
  splitter->addWidget(m_params);
  splitter->setStretchFactor(1, 1);
  // 190 pixels, or as wide as the root's text needs.
  const int treeWidth =
      std::max(190, m_params->fontMetrics().horizontalAdvance(root->text(0)) +
                        m_params->indentation() + 2 * m_params->frameWidth() + 12);
  // The three panes share the dialog's width of 982 set below. With the minimum tree width of 190,
  // the sizes are 233, 559 and 190, so only the editor pane absorbs a wider parameter tree.
  splitter->setSizes({233, 982 - 233 - treeWidth, treeWidth});

  auto* bar = new QMenuBar(this);
  QMenu* file = bar->addMenu(tr("Файл"));
  connect(file->addAction(tr("Новый")), &QAction::triggered, this, &TFunctionScriptForm::NewClick);
  connect(file->addAction(tr("Открыть")), &QAction::triggered, this,
          &TFunctionScriptForm::OpenClick);
  connect(file->addAction(tr("Сохранить")), &QAction::triggered, this,
          &TFunctionScriptForm::SaveClick);
  file->addSeparator();
  QAction* compile = file->addAction(tr("Компилировать"));
  compile->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_F9));
  connect(compile, &QAction::triggered, this, [this] { CompileClick(); });
  file->addSeparator();
  connect(file->addAction(tr("Выход")), &QAction::triggered, this, &TFunctionScriptForm::reject);

  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  layout->setMenuBar(bar);
  layout->addWidget(splitter, 1);
  auto* status = new QStatusBar(this);
  status->setSizeGripEnabled(false);
  m_position = new QLabel(status);
  status->addPermanentWidget(m_position);
  layout->addWidget(status);
  resize(982, 643);

  // The StandardButton is returned as int so that reject can compare it against QMessageBox::Yes,
  // No and Cancel, as the hook's contract states.
  AskCompile = [this](const QString& caption, const QString& text) {
    return int(QMessageBox::warning(this, caption, text,
                                    QMessageBox::Yes | QMessageBox::No | QMessageBox::Cancel));
  };
  ShowError = [this](const QString& caption, const QString& text) {
    QMessageBox::critical(this, caption, text);
  };
  AskOpenPath = [this] { return AskOpenScriptFile(this); };
  AskSavePath = [this] { return AskSaveScriptFile(this); };

  m_editor->SetLines(function.Text);
  // The flag is cleared after loading, and textChanged is connected only on the next line. Loading
  // the function's own text therefore never marks it as modified.
  m_modified = false;
  connect(m_editor, &QsciScintilla::textChanged, this, [this] {
    m_modified = true;
    ShowCaretPosition();
  });
  connect(m_editor, &QsciScintilla::cursorPositionChanged, this, [this] { ShowCaretPosition(); });
  ShowCaretPosition();
}

// The editor's footer: the caret's line and column, and whether the text awaits a compile.
void TFunctionScriptForm::ShowCaretPosition() {
  m_position->setText(QStringLiteral("%1    %2")
                          .arg(m_editor->CaretText(), m_modified ? tr("Изменён") : QString()));
}

TFunctionScriptForm::~TFunctionScriptForm() = default;

bool TFunctionScriptForm::CompileClick() {
  // The check runs on the editor's current lines, not on m_function.Text. The function itself
  // keeps its old text until reject.
  const FunctionCheckResult result = CompileCheck(m_function, m_editor->Lines());
  if (result.Ok) {
    m_modified = false;
    ShowCaretPosition();
    return true;
  }
  ShowError(windowTitle(), Q(result.Message));
  // On failure the dialog stays open, and the caret moves to the reported line and column so the
  // user lands on the error.
  m_editor->PlaceCaret(result.Line, result.Column);
  return false;
}

void TFunctionScriptForm::NewClick() { m_editor->ReplaceLines({"begin", "end;"}); }

void TFunctionScriptForm::OpenClick() {
  const QString path = AskOpenPath();
  if (path.isEmpty()) return;
  QString text;
  const QString error = ReadScriptFile(path, text);
  // A read error leaves the editor untouched. Only a successful read replaces the text.
  if (!error.isEmpty()) return ShowError(windowTitle(), error);
  m_editor->setText(text);
}

void TFunctionScriptForm::SaveClick() {
  const QString path = AskSavePath();
  if (path.isEmpty()) return;
  const QString error = WriteScriptFile(path, m_editor->text());
  if (!error.isEmpty()) ShowError(windowTitle(), error);
}

// Tracing the answers: Cancel keeps the dialog open and stores nothing. Yes compiles first and
// stays open if the compile fails. No stores the uncompiled text and closes. An unmodified text
// closes without any question.
void TFunctionScriptForm::reject() {
  if (m_modified) {
    const int answer = AskCompile(windowTitle(), tr(kCompileBeforeClose));
    if (answer == QMessageBox::Cancel) return;
    if (answer == QMessageBox::Yes && !CompileClick()) return;
  }
  // The text is stored only here, just before the dialog closes.
  m_function.Text = m_editor->Lines();
  QDialog::reject();
}

}  // namespace velkor
