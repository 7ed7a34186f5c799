/*
 * Implements the dialog that edits a tag's three script sections (start, run-time and stop) in one
 * editor. Each section's text lives in m_copies, but the shown section is current only in the
 * editor, so StoreEditor must run before the copies are read or the section changes. LoadEditor
 * brings a copy back with m_loading set, so a load does not count as an edit. Compiling sends all
 * three copies and the project's functions to the tag's scripts under the device lock; after that
 * the copies are reloaded from the tag, or the failing section and its errors are shown. Questions
 * and messages go through replaceable function members.
 */
#include "ui/ScriptForm.h"

#include <QActionGroup>
#include <QLabel>
#include <QListWidget>
#include <QMenuBar>
#include <QMessageBox>
#include <QSplitter>
#include <QStatusBar>
#include <QTreeWidget>
#include <QVBoxLayout>
#include <algorithm>

#include "model/DeviceClass.h"
#include "model/ModbusRegister.h"
#include "model/ScriptClass.h"
#include "project/Functions.h"
#include "ui/PascalEditor.h"
#include "ui/ScriptRegsForm.h"

namespace velkor {

namespace {

QString Q(const std::string& s) { return QString::fromStdString(s); }

// A kind's value is its index into m_copies and m_sectionActions; ShowSection and SectionAction
// turn Program away before indexing.
size_t Slot(ScriptKind kind) { return size_t(kind); }

QString SectionTitle(ScriptKind kind) {
  switch (kind) {
    case ScriptKind::Start:
      return QObject::tr("На пуск");
    case ScriptKind::Stop:
      return QObject::tr("На останов");
    case ScriptKind::Execute:
      return QObject::tr("Во время выполнения");
    default:
      return QObject::tr("Программа");
  }
}

}  // namespace

// Widgets come first, then BuildMenus fills m_sectionActions, then the hooks and connections, and
// only then the first load, so ShowCaretPosition finds every widget in place; m_modified is
// cleared after that load.
TScriptForm::TScriptForm(TModbusRegister& tag, const TFunctions& functions, TagScripts& scripts,
                         const TDevicesList& devices, QWidget* parent)
    : QDialog(parent), m_tag(tag), m_functions(functions), m_scripts(scripts), m_devices(devices) {
  setSizeGripEnabled(true);
  setWindowFlag(Qt::WindowMaximizeButtonHint, true);
  setWindowFlag(Qt::WindowMinimizeButtonHint, true);

  m_editor = new TPascalEditor(this);
  m_editor->setObjectName(QStringLiteral("scriptEditor"));
  m_builtins = MakeBuiltinTree(m_editor, this);
  m_variables = new QTreeWidget(this);
  m_variables->setObjectName(QStringLiteral("variableTree"));
  m_variables->setHeaderHidden(true);
  m_variables->setIndentation(12);
  m_errors = new QListWidget(this);
  m_errors->setObjectName(QStringLiteral("errorList"));
  m_errors->hide();
  // The error list stays hidden until a failed compile; a minimum of four text rows keeps it from
  // being dragged down to nothing.
  m_errors->setMinimumHeight(4 * m_errors->fontMetrics().height());

  auto* middle = m_middle = new QSplitter(Qt::Vertical, this);
  middle->addWidget(m_editor);
  middle->addWidget(m_errors);
  middle->setStretchFactor(0, 1);
  middle->setCollapsible(0, false);
  middle->setSizes({10000, 1});  // the error list takes its minimum when it appears
  auto* splitter = new QSplitter(Qt::Horizontal, this);
  splitter->addWidget(m_builtins);
  splitter->addWidget(middle);
  splitter->addWidget(m_variables);
  splitter->setStretchFactor(1, 1);
  // Starting widths for the built-ins, the editor and the variables; only the editor grows with
  // the window.
  splitter->setSizes({169, 600, 166});

  m_status = new QStatusBar(this);
  m_status->setSizeGripEnabled(false);
  m_position = new QLabel(this);
  m_position->setContentsMargins(0, 0, 8, 0);
  m_status->addPermanentWidget(m_position);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  auto* bar = new QMenuBar(this);
  layout->setMenuBar(bar);
  layout->addWidget(splitter, 1);
  layout->addWidget(m_status);
  // BuildMenus finds the bar set on the layout just above through layout()->menuBar(), so it must
  // run after setMenuBar.
  BuildMenus();

  // The defaults are modal boxes parented to this dialog; AskCompile returns the pressed
  // QMessageBox button as an int, which reject() compares against Yes and Cancel.
  AskCompile = [this](const QString& caption, const QString& text) {
    return int(QMessageBox::warning(this, caption, text,
                                    QMessageBox::Yes | QMessageBox::No | QMessageBox::Cancel));
  };
  ShowError = [this](const QString& caption, const QString& text) {
    QMessageBox::critical(this, caption, text);
  };
  AskOpenPath = [this] { return AskOpenScriptFile(this); };
  AskSavePath = [this] { return AskSaveScriptFile(this); };
  // True only when the tag dialog closes with OK; TagsClick then reads its choice.
  ExecTagsDialog = [](TScriptRegs& dialog) { return dialog.exec() == QDialog::Accepted; };

  // Any text change outside LoadEditor marks the dialog modified, which reject() checks before
  // closing.
  connect(m_editor, &QsciScintilla::textChanged, this, [this] {
    if (!m_loading) m_modified = true;
    ShowCaretPosition();
  });
  connect(m_editor, &QsciScintilla::cursorPositionChanged, this, [this] { ShowCaretPosition(); });
  connect(m_errors, &QListWidget::itemClicked, this,
          [this](QListWidgetItem* item) { ErrorClicked(m_errors->row(item)); });

  // Showing: the variables, the copies, the run-time section.
  FillVariableTree();
  UpdateCompletion();
  LoadCopies();
  // Set directly, not through ShowSection, whose StoreEditor would write the still-empty editor
  // into the copy of whatever section m_section held.
  m_section = ScriptKind::Execute;
  m_sectionActions[Slot(ScriptKind::Execute)]->setChecked(true);
  LoadEditor(m_copies[Slot(m_section)]);
  m_modified = false;
  resize(1000, 700);
  setWindowState(Qt::WindowMaximized);
}

TScriptForm::~TScriptForm() = default;

// The section actions are exclusive and stored by kind, and the globals item stays disabled. Exit
// goes through reject(), so Ctrl+E asks about uncompiled changes just as closing does.
void TScriptForm::BuildMenus() {
  auto* bar = static_cast<QMenuBar*>(layout()->menuBar());
  QMenu* file = bar->addMenu(tr("Файл"));
  connect(file->addAction(tr("Новый")), &QAction::triggered, this, &TScriptForm::NewClick);
  connect(file->addAction(tr("Открыть")), &QAction::triggered, this, &TScriptForm::OpenClick);
  connect(file->addAction(tr("Сохранить")), &QAction::triggered, this, &TScriptForm::SaveClick);
  file->addSeparator();
  m_compile = file->addAction(tr("Компилировать"));
  m_compile->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_F9));
  connect(m_compile, &QAction::triggered, this, [this] { CompileClick(); });
  file->addSeparator();
  m_exit = file->addAction(tr("Выход"));
  m_exit->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_E));
  connect(m_exit, &QAction::triggered, this, &TScriptForm::reject);

  QMenu* script = bar->addMenu(tr("Скрипт"));
  auto* group = new QActionGroup(this);
  group->setExclusive(true);
  for (ScriptKind kind : {ScriptKind::Start, ScriptKind::Execute, ScriptKind::Stop}) {
    QAction* action = script->addAction(SectionTitle(kind));
    action->setCheckable(true);
    group->addAction(action);
    m_sectionActions[Slot(kind)] = action;
    connect(action, &QAction::triggered, this, [this, kind] { ShowSection(kind); });
  }

  QMenu* variables = bar->addMenu(tr("Переменные"));
  m_globals = variables->addAction(tr("Глобальные..."));
  m_globals->setEnabled(false);
  m_tags = variables->addAction(tr("Теги..."));
  connect(m_tags, &QAction::triggered, this, &TScriptForm::TagsClick);
}

// No action exists for Program, so callers get null for it instead of an out-of-range slot.
QAction* TScriptForm::SectionAction(ScriptKind kind) const {
  return kind == ScriptKind::Program ? nullptr : m_sectionActions[Slot(kind)];
}

// The shown section's text comes from the editor, because its copy is refreshed only by
// StoreEditor.
TScriptForm::Lines TScriptForm::WorkingCopy(ScriptKind kind) const {
  if (kind == m_section) return m_editor->Lines();
  return m_copies[Slot(kind)];
}

// Edits in the shown section reach m_copies only here; anything that switches the section or reads
// all the copies must call this first.
void TScriptForm::StoreEditor() { m_copies[Slot(m_section)] = m_editor->Lines(); }

// m_loading keeps the textChanged handler from setting m_modified during the load; the caret label
// is refreshed once the flag is cleared.
void TScriptForm::LoadEditor(const Lines& lines) {
  m_loading = true;
  m_editor->SetLines(lines);
  m_loading = false;
  ShowCaretPosition();
}

// Overwrites all three copies with the tag's stored texts, dropping unstored editor text of the
// shown section unless the editor is reloaded afterwards.
void TScriptForm::LoadCopies() {
  const TScriptClass& script = static_cast<const TModbusRegister&>(m_tag).Script();
  m_copies[Slot(ScriptKind::Start)] = script.StartText;
  m_copies[Slot(ScriptKind::Execute)] = script.ExecuteText;
  m_copies[Slot(ScriptKind::Stop)] = script.StopText;
}

// The action is checked again even for the shown section, so the menu follows when code such as
// CompileClick or ErrorClicked calls this.
void TScriptForm::ShowSection(ScriptKind kind) {
  if (kind == ScriptKind::Program) return;
  if (kind == m_section) {  // the text and its undo history stay
    m_sectionActions[Slot(kind)]->setChecked(true);
    return;
  }
  StoreEditor();
  m_sectionActions[Slot(kind)]->setChecked(true);
  m_section = kind;
  // Switching is not an edit: the modified flag stays as it was.
  const bool modified = m_modified;
  LoadEditor(m_copies[Slot(kind)]);
  m_modified = modified;
}

// Stores the editor first, so the shown section's edits reach the compiler, which gets pointers to
// all three copies. On success the copies are reloaded from the tag, and the shown one replaces
// the editor text as one undoable edit only if it differs. The result tells reject() whether it
// may close.
bool TScriptForm::CompileClick() {
  StoreEditor();
  const Lines functions = m_functions.ScriptLines();
  {
    // The update pass runs this engine under the device lock while the project runs.
    LockGuard guard(m_tag.Device()->DeviceLock());
    m_lastResult =
        m_scripts.Compile(m_tag, functions, &m_copies[Slot(ScriptKind::Execute)],
                          &m_copies[Slot(ScriptKind::Start)], &m_copies[Slot(ScriptKind::Stop)]);
  }
  ShowErrors(m_lastResult);
  if (m_lastResult.Ok) {
    LoadCopies();
    m_loading = true;  // the compiled text is the shown one: its undo history stays
    m_editor->ReplaceLines(m_copies[Slot(m_section)]);
    m_loading = false;
    m_modified = false;
    m_status->showMessage(tr("Компиляция выполнена успешно"), 5000);
    return true;
  }
  // A failure of the whole program alone names no section: the one shown stays.
  if (m_lastResult.Kind != ScriptKind::Program) ShowSection(m_lastResult.Kind);
  // Shown after the switch, so the failing section is already in the editor behind the message.
  ShowError(windowTitle(), Q(m_lastResult.Message));
  // An error before the section's first line is in the user functions: no caret to place.
  if (m_lastResult.Kind != ScriptKind::Program && m_lastResult.TextLine >= 1)
    m_editor->PlaceCaret(m_lastResult.TextLine, m_lastResult.Column);
  return false;
}

// On success the list empties, hides and gets back its four-row minimum. A failed result without
// an error list still gets one row, built from its own message and position.
void TScriptForm::ShowErrors(const ScriptCompileResult& result) {
  m_errors->clear();
  if (result.Ok) {
    m_errors->hide();
    m_errors->setMinimumHeight(4 * m_errors->fontMetrics().height());
    return;
  }
  std::vector<ScriptCompileError> errors = result.Errors;
  if (errors.empty())
    errors.push_back({result.Message, result.Line, result.Column, result.TextLine});
  const QString section = SectionTitle(result.Kind);
  for (const ScriptCompileError& e : errors) {
    // Lines before the section's are the user functions', numbered as the program's.
    const bool inFunctions = result.Kind != ScriptKind::Program && e.TextLine < 1;
    // Each row reads "section [line:column]: message"; errors in the user functions show the
    // program's line, the others the line within their section.
    m_errors->addItem(QStringLiteral("%1 [%2:%3]: %4")
                          .arg(inFunctions ? tr("Функции") : section)
                          .arg(inFunctions ? e.Line : e.TextLine)
                          .arg(e.Column)
                          .arg(Q(e.Message)));
  }
  const bool wasHidden = m_errors->isHidden();
  m_errors->setVisible(true);
  if (wasHidden) {
    // Enough rows for a few errors; the editor keeps the rest.
    const int rows = std::min(int(errors.size()), 6) + 1;
    const int h = rows * m_errors->fontMetrics().height() + 8;
    m_middle->setSizes({std::max(1, m_middle->height() - h), h});
  }
}

// A row indexes m_lastResult.Errors; the single row ShowErrors made from the result's own message
// is past that empty list and falls back to the result's position.
void TScriptForm::ErrorClicked(int row) {
  if (row < 0 || m_lastResult.Ok || m_lastResult.Kind == ScriptKind::Program) return;
  const std::vector<ScriptCompileError>& errors = m_lastResult.Errors;
  int line = m_lastResult.TextLine, column = m_lastResult.Column;
  if (size_t(row) < errors.size()) {
    line = errors[size_t(row)].TextLine;
    column = errors[size_t(row)].Column;
  }
  if (line < 1) return;  // in the user functions
  if (m_section != m_lastResult.Kind) ShowSection(m_lastResult.Kind);
  m_editor->PlaceCaret(line, column);
}

// A fresh body replaces the shown section as an undoable edit; textChanged then marks the dialog
// modified.
void TScriptForm::NewClick() { m_editor->ReplaceLines({"begin", "end;"}); }

// The file's text replaces the shown section in the editor; the copy follows only at the next
// StoreEditor, and textChanged marks the dialog modified.
void TScriptForm::OpenClick() {
  const QString path = AskOpenPath();
  if (path.isEmpty()) return;
  QString text;
  const QString error = ReadScriptFile(path, text);
  if (!error.isEmpty()) return ShowError(windowTitle(), error);
  m_editor->setText(text);
}

// Saves only the shown section as the editor holds it, including edits not yet compiled.
void TScriptForm::SaveClick() {
  const QString path = AskSavePath();
  if (path.isEmpty()) return;
  const QString error = WriteScriptFile(path, m_editor->text());
  if (!error.isEmpty()) ShowError(windowTitle(), error);
}

// A cancelled dialog changes nothing. Otherwise every binding is replaced by the dialog's choice
// under the device lock, as CompileClick does for the engine. The tree and completion then follow
// the new names, and the dialog counts as modified.
void TScriptForm::TagsClick() {
  TScriptRegs dialog(m_tag, m_devices, this);
  if (!ExecTagsDialog(dialog)) return;
  {
    LockGuard guard(m_tag.Device()->DeviceLock());
    TScriptClass& script = m_tag.Script();
    script.ClearVariables();
    for (const ScriptVariableChoice& choice : dialog.Chosen())
      script.BindVariable(choice.Tag, choice.Name);
  }
  FillVariableTree();
  UpdateCompletion();
  m_modified = true;
}

void TScriptForm::FillVariableTree() {
  m_variables->clear();
  new QTreeWidgetItem(m_variables, {tr("Глобальные")});
  auto* tags = new QTreeWidgetItem(m_variables, {tr("Теги")});
  // The global node stays empty; tag variables follow in binding order, each keeping a pointer to
  // its bound tag under Qt::UserRole.
  const TScriptClass& script = static_cast<const TModbusRegister&>(m_tag).Script();
  for (int i = 0; i < script.VariableCount(); ++i) {
    auto* item = new QTreeWidgetItem(tags, {Q(script.VariableNames()[size_t(i)])});
    const TModbusRegister* bound = script.VariableTags().Items(i);
    item->setToolTip(0, Q(bound->FullName()));
    item->setData(0, Qt::UserRole, QVariant::fromValue(static_cast<const void*>(bound)));
  }
  m_variables->expandAll();
}

// Each user function becomes "Name(A: type; B: type): type", with parameters separated by ';'. A
// function without parameters gets no parentheses, and one whose result type name is empty gets no
// ": type".
void TScriptForm::UpdateCompletion() {
  QStringList functions, variables;
  for (int i = 0; i < m_functions.Count(); ++i) {
    const TFunction& f = *m_functions.Items(i);
    QStringList params;
    for (int p = 0; p < f.Params.Count(); ++p) {
      const TFuncParam& param = *f.Params.Items(p);
      params << Q(param.Name) + QStringLiteral(": ") + FunctionScriptTypeName(param.Type);
    }
    QString declaration = Q(f.Name);
    if (!params.isEmpty())
      declaration += QLatin1Char('(') + params.join(QStringLiteral("; ")) + QLatin1Char(')');
    if (*FunctionScriptTypeName(f.RetType))
      declaration += QStringLiteral(": ") + FunctionScriptTypeName(f.RetType);
    functions << declaration;
  }
  const TScriptClass& script = static_cast<const TModbusRegister&>(m_tag).Script();
  for (const std::string& name : script.VariableNames()) variables << Q(name);
  m_editor->SetCompletionWords(functions, variables);
}

// Section title, caret position and modified mark, four spaces apart; called after every text or
// caret change and after every load.
void TScriptForm::ShowCaretPosition() {
  m_position->setText(QStringLiteral("%1    %2    %3")
                          .arg(SectionTitle(m_section), m_editor->CaretText(),
                               m_modified ? tr("Изменён") : QString()));
}

// With uncompiled changes it asks first: Cancel keeps the dialog open, Yes closes only if the
// compile succeeds, and No closes without compiling.
void TScriptForm::reject() {
  if (m_modified) {
    const int answer = AskCompile(windowTitle(), tr(kCompileBeforeClose));
    if (answer == QMessageBox::Cancel) return;
    if (answer == QMessageBox::Yes && !CompileClick()) return;
  }
  QDialog::reject();
}

}  // namespace velkor
