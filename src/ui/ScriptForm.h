#pragma once
// The script editor of one tag: three working copies of the sections, one shown at a time;
// the tag's texts change only through a successful compilation, its variables only through
// "Теги...". Message boxes, file dialogs and the tag dialog go through hooks with the
// ordinary dialogs as defaults, so tests drive the window without a modal loop.

#include <QDialog>
#include <array>
#include <functional>
#include <string>
#include <vector>

#include "simulation/TagScripts.h"

class QAction;
class QLabel;
class QListWidget;
class QSplitter;
class QStatusBar;
class QTreeWidget;

namespace velkor {

class TDevicesList;
class TFunctions;
class TModbusRegister;
class TPascalEditor;
class TScriptRegs;

class TScriptForm : public QDialog {
  Q_OBJECT
 public:
  using Lines = std::vector<std::string>;

  // `devices`: those of the tag's server. The caller sets the caption.
  TScriptForm(TModbusRegister& tag, const TFunctions& functions, TagScripts& scripts,
              const TDevicesList& devices, QWidget* parent = nullptr);
  ~TScriptForm() override;

  // Returns QMessageBox::Yes, No or Cancel.
  std::function<int(const QString& caption, const QString& text)> AskCompile;
  std::function<void(const QString& caption, const QString& text)> ShowError;
  std::function<QString()> AskOpenPath;  // "" cancels
  std::function<QString()> AskSavePath;
  std::function<bool(TScriptRegs&)> ExecTagsDialog;

  // The menu commands.
  void ShowSection(ScriptKind kind);
  bool CompileClick();
  void NewClick();
  void OpenClick();
  void SaveClick();
  void TagsClick();
  // Closing ("Выход", the close button, Escape) asks first when changes are not compiled.
  void reject() override;

  ScriptKind Section() const { return m_section; }
  bool Modified() const { return m_modified; }
  // The working copy of a section, the shown one as the editor has it.
  Lines WorkingCopy(ScriptKind kind) const;
  const ScriptCompileResult& LastResult() const { return m_lastResult; }

  TPascalEditor* Editor() const { return m_editor; }
  QTreeWidget* BuiltinTree() const { return m_builtins; }
  QTreeWidget* VariableTree() const { return m_variables; }
  QListWidget* ErrorList() const { return m_errors; }
  QStatusBar* StatusBar() const { return m_status; }
  QAction* SectionAction(ScriptKind kind) const;
  QAction* GlobalsAction() const { return m_globals; }
  QAction* TagsAction() const { return m_tags; }
  QAction* CompileAction() const { return m_compile; }
  QAction* ExitAction() const { return m_exit; }

 private:
  void BuildMenus();
  void StoreEditor();
  void LoadEditor(const Lines& lines);
  void LoadCopies();
  void FillVariableTree();
  void UpdateCompletion();
  void ShowErrors(const ScriptCompileResult& result);
  void ErrorClicked(int row);
  void ShowCaretPosition();

  TModbusRegister& m_tag;
  const TFunctions& m_functions;
  TagScripts& m_scripts;
  const TDevicesList& m_devices;
  std::array<Lines, 3> m_copies;  // by ScriptKind: start, execute, stop
  ScriptKind m_section = ScriptKind::Execute;
  bool m_modified = false;
  bool m_loading = false;
  ScriptCompileResult m_lastResult;

  TPascalEditor* m_editor = nullptr;
  QTreeWidget* m_builtins = nullptr;
  QTreeWidget* m_variables = nullptr;
  QListWidget* m_errors = nullptr;
  QSplitter* m_middle = nullptr;
  QStatusBar* m_status = nullptr;
  QLabel* m_position = nullptr;
  std::array<QAction*, 3> m_sectionActions{};
  QAction* m_globals = nullptr;
  QAction* m_tags = nullptr;
  QAction* m_compile = nullptr;
  QAction* m_exit = nullptr;
};

}  // namespace velkor
