#pragma once
// The body of one user function, checked alone (CompileCheck): the function's text changes
// only when the window closes, so a cancelled question keeps the function as it was.

#include <QDialog>
#include <functional>
#include <string>
#include <vector>

#include "project/Functions.h"

class QLabel;
class QTreeWidget;

namespace velkor {

class TPascalEditor;

class TFunctionScriptForm : public QDialog {
  Q_OBJECT
 public:
  // The caption is the function's header line.
  TFunctionScriptForm(TFunction& function, QWidget* parent = nullptr);
  ~TFunctionScriptForm() override;

  // Hooks with the ordinary dialogs as defaults; AskCompile returns QMessageBox::Yes, No or
  // Cancel.
  std::function<int(const QString& caption, const QString& text)> AskCompile;
  std::function<void(const QString& caption, const QString& text)> ShowError;
  std::function<QString()> AskOpenPath;
  std::function<QString()> AskSavePath;

  // "Компилировать": CompileCheck on the editor's text; the error is shown and the caret
  // placed on failure.
  bool CompileClick();
  void NewClick();
  void OpenClick();
  void SaveClick();
  // Closing stores the text unless the question is cancelled or a compile asked for fails.
  void reject() override;

  bool Modified() const { return m_modified; }
  TPascalEditor* Editor() const { return m_editor; }
  QTreeWidget* BuiltinTree() const { return m_builtins; }
  QTreeWidget* ParamTree() const { return m_params; }

 private:
  void ShowCaretPosition();

  TFunction& m_function;
  bool m_modified = false;
  TPascalEditor* m_editor = nullptr;
  QLabel* m_position = nullptr;
  QTreeWidget* m_builtins = nullptr;
  QTreeWidget* m_params = nullptr;
};

}  // namespace velkor
