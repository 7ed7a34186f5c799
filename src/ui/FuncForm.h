#pragma once
// "Функции": the editor of the project's user functions. It works on the live functions;
// every command takes effect at once, there is no cancel, and a refused name never shows a
// message (an add drops it, a rename puts the old name back into the edit). The enabling
// rules are one plain function, tested as a table; the widgets only apply it. The function
// script editor is opened through a hook, so this window does not depend on it.

#include <QDialog>
#include <functional>

class QCheckBox;
class QComboBox;
class QLineEdit;
class QPushButton;
class QStatusBar;
class QTableWidget;

namespace velkor {

class TFuncParam;
class TFunction;
class TFunctions;

// What is enabled for a selection state.
struct FuncFormEnabling {
  bool EditFunc = false, DelFunc = false;
  bool Script = false;
  bool PathEdit = false, PathButton = false, StackType = false;
  bool AddParam = false, EditParam = false, DelParam = false;
  bool ParamName = false, ParamType = false;
};
// `externLib`: the shown function's "Внешняя библиотека" mark (false without a function).
FuncFormEnabling FuncFormEnablingFor(bool functionSelected, bool externLib, bool paramSelected);

class TFuncForm : public QDialog {
  Q_OBJECT
 public:
  explicit TFuncForm(TFunctions& functions, QWidget* parent = nullptr);
  // Modal, on the given functions; `openScript` opens the function script editor.
  static void Execute(TFunctions& functions, QWidget* parent,
                      std::function<void(TFunction&)> openScript);

  // Opens the function script editor for a function (default: nothing).
  std::function<void(TFunction&)> OpenScript;
  // Asks for a library file for "..."; an empty text keeps the path (default: file dialog).
  std::function<QString(const QString& current)> ChooseLibrary;

  // The commands, as the buttons and list clicks run them.
  void FuncViewClick();
  void ParamsViewClick();
  void AddFunc();
  void EditFunc();
  void DelFunc();
  void AddParam();
  void EditParam();
  void DelParam();
  void ScriptClick();
  void PathClick();

  QTableWidget* FuncView() const { return m_funcView; }
  QTableWidget* ParamsView() const { return m_paramsView; }
  QLineEdit* FuncNameEdit() const { return m_funcName; }
  QComboBox* FunctType() const { return m_funcType; }
  QCheckBox* ExtLib() const { return m_extLib; }
  QLineEdit* PathEdit() const { return m_path; }
  QPushButton* PathButton() const { return m_pathButton; }
  QComboBox* StackType() const { return m_stackType; }
  QPushButton* ScriptButton() const { return m_script; }
  QPushButton* AddFuncButton() const { return m_addFunc; }
  QPushButton* EditFuncButton() const { return m_editFunc; }
  QPushButton* DelFuncButton() const { return m_delFunc; }
  QLineEdit* ParamNameEdit() const { return m_paramName; }
  QComboBox* ParamType() const { return m_paramType; }
  QPushButton* AddParamButton() const { return m_addParam; }
  QPushButton* EditParamButton() const { return m_editParam; }
  QPushButton* DelParamButton() const { return m_delParam; }

 private:
  TFunction* SelectedFunction() const;
  TFuncParam* SelectedParam() const;
  void FillFunctions();  // step 1, then the selection state
  void ApplySelection();
  void FillParams();
  void ApplyParamSelection();
  void ApplyEnabling();

  TFunctions& m_functions;
  QTableWidget* m_funcView;
  QLineEdit* m_funcName;
  QComboBox* m_funcType;
  QPushButton* m_script;
  QCheckBox* m_extLib;
  QLineEdit* m_path;
  QPushButton* m_pathButton;
  QComboBox* m_stackType;
  QPushButton* m_addFunc;
  QPushButton* m_editFunc;
  QPushButton* m_delFunc;
  QTableWidget* m_paramsView;
  QLineEdit* m_paramName;
  QComboBox* m_paramType;
  QPushButton* m_addParam;
  QPushButton* m_editParam;
  QPushButton* m_delParam;
  QStatusBar* m_status;
};

}  // namespace velkor
