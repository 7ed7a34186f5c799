// The functions editor: its enabling rules as a table, its silent refusals, renames and
// header lines through the buttons, the "Проект" menu entry that opens it on the open
// project, and a screenshot (screenshots/dialog-functions.png) for a person to look at.
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QTableWidget>
#include <QTest>
#include <QTimer>
#include <memory>

#include "project/Functions.h"
#include "project/Session.h"
#include "ui/FuncForm.h"
#include "ui/MainForm.h"

using namespace velkor;

namespace {

// Builds a heap-owned function with only its name and return type set. Word is the default return
// type.
std::unique_ptr<TFunction> Function(const std::string& name, VarType ret = VarType::Word) {
  auto f = std::make_unique<TFunction>();
  f->Name = name;
  f->RetType = ret;
  return f;
}

std::unique_ptr<TFuncParam> Param(const std::string& name, VarType type) {
  auto p = std::make_unique<TFuncParam>();
  p->Name = name;
  p->Type = type;
  return p;
}

// Joins the texts of one column, top row first, with commas. For example, rows Sum and Ext give
// "Sum,Ext", and an empty table gives "". Every row must hold an item in that column.
QString Column(const QTableWidget* view, int column) {
  QStringList texts;
  for (int row = 0; row < view->rowCount(); ++row) texts << view->item(row, column)->text();
  return texts.join(',');
}

// Clicks the centre of the row's column-1 cell, so selection goes through the view's own mouse
// handling and its signals, as a user's click would. Column 1 holds the names in both tables.
void ClickRow(QTableWidget* view, int row) {
  const QRect rect = view->visualRect(view->model()->index(row, 1));
  QTest::mouseClick(view->viewport(), Qt::LeftButton, {}, rect.center());
}

// Every enabled state of the window, as one text ("EditFunc,Script,...").
QString EnabledOf(const TFuncForm& form) {
  // The order of this array fixes the order of names in the result, so expected strings must
  // follow it. The names differ from FuncFormEnabling's ("Path" here, "PathEdit" there), so
  // expected strings cannot be copied between the two tests.
  const std::pair<const char*, QWidget*> widgets[] = {
      {"EditFunc", form.EditFuncButton()},   {"DelFunc", form.DelFuncButton()},
      {"Script", form.ScriptButton()},       {"Path", form.PathEdit()},
      {"PathButton", form.PathButton()},     {"StackType", form.StackType()},
      {"AddParam", form.AddParamButton()},   {"EditParam", form.EditParamButton()},
      {"DelParam", form.DelParamButton()},   {"ParamName", form.ParamNameEdit()},
      {"ParamType", form.ParamType()},       {"extLib", form.ExtLib()},
      {"AddFunc", form.AddFuncButton()}};
  QStringList on;
  for (const auto& [name, widget] : widgets)
    if (widget->isEnabled()) on << name;
  return on.join(',');
}

// False when any visible QMessageBox is a top-level widget. Tests use it to show that refused
// input is refused without a message.
bool NoMessageBox() {
  for (QWidget* w : QApplication::topLevelWidgets())
    if (qobject_cast<QMessageBox*>(w) && w->isVisible()) return false;
  return true;
}

}  // namespace

class FuncFormTest : public QObject {
  Q_OBJECT
 private:
  // The form edits this very list, so tests read the results of clicks back from it. It outlives
  // each test, so init must clear it.
  TFunctions functions;
  // Recreated in init and destroyed in cleanup, so every test starts from the same two functions
  // with nothing selected.
  std::unique_ptr<TFuncForm> form;

  // If the click did not make the row current, QCOMPARE marks the test failed and returns from
  // this helper.
  void SelectFunction(int row) {
    ClickRow(form->FuncView(), row);
    QCOMPARE(form->FuncView()->currentRow(), row);
  }

 private slots:
  // Fixture: Sum returns Double and takes a:Integer and b:ShortInt. Ext is external with path
  // lib.so and Convention 2, which the window shows as "cdecl".
  void init() {
    functions.Clear();
    TFunction* sum = functions.Add(Function("Sum", VarType::Double));
    sum->Params.Add(Param("a", VarType::Integer));
    sum->Params.Add(Param("b", VarType::ShortInt));
    TFunction* ext = functions.Add(Function("Ext"));
    ext->Extern = true;
    ext->ExtPath = "lib.so";
    ext->Convention = 2;
    // Built after the list is filled; the test expects both functions in the view at once.
    form = std::make_unique<TFuncForm>(functions);
    form->show();
    // Clicks by position need laid-out geometry, so the test waits until the window is exposed.
    QVERIFY(QTest::qWaitForWindowExposed(form.get()));
  }
  void cleanup() { form.reset(); }

  // Each row maps (function selected, external library, parameter selected) to the flags expected
  // on. A parameter without a function enables nothing, just like an empty selection.
  void EnablingRules_data() {
    QTest::addColumn<bool>("function");
    QTest::addColumn<bool>("externLib");
    QTest::addColumn<bool>("param");
    QTest::addColumn<QString>("enabled");
    QTest::newRow("nothing") << false << false << false << "";
    QTest::newRow("function") << true << false << false
                              << "EditFunc,DelFunc,Script,AddParam,ParamName,ParamType";
    QTest::newRow("function and parameter")
        << true << false << true
        << "EditFunc,DelFunc,Script,AddParam,EditParam,DelParam,ParamName,ParamType";
    QTest::newRow("external function")
        << true << true << false
        << "EditFunc,DelFunc,PathEdit,PathButton,StackType,AddParam,ParamName,ParamType";
    QTest::newRow("parameter without function") << false << false << true << "";
  }
  void EnablingRules() {
    QFETCH(bool, function);
    QFETCH(bool, externLib);
    QFETCH(bool, param);
    QFETCH(QString, enabled);
    // Checks the rule function on its own, without the window.
    const FuncFormEnabling e = FuncFormEnablingFor(function, externLib, param);
    // Listed in the order of the expected strings; the name-and-flag pairs must stay in that
    // order.
    const std::pair<const char*, bool> flags[] = {
        {"EditFunc", e.EditFunc},   {"DelFunc", e.DelFunc},       {"Script", e.Script},
        {"PathEdit", e.PathEdit},   {"PathButton", e.PathButton}, {"StackType", e.StackType},
        {"AddParam", e.AddParam},   {"EditParam", e.EditParam},   {"DelParam", e.DelParam},
        {"ParamName", e.ParamName}, {"ParamType", e.ParamType}};
    QStringList on;
    for (const auto& [name, flag] : flags)
      if (flag) on << name;
    QCOMPARE(on.join(','), enabled);
  }

  // The same rules on the window, reached by clicks; the check box is never enabled and
  // "Добавить" of the functions always is.
  void WindowFollowsTheRules() {
    QCOMPARE(form->windowTitle(), QString("Функции"));
    // Column 0 numbers the functions from 1.
    QCOMPARE(Column(form->FuncView(), 0), QString("1,2"));
    QCOMPARE(Column(form->FuncView(), 1), QString("Sum,Ext"));
    // At start nothing is selected, so only AddFunc is on.
    QCOMPARE(EnabledOf(*form), QString("AddFunc"));
    QCOMPARE(form->ParamsView()->rowCount(), 0);

    SelectFunction(0);
    QCOMPARE(EnabledOf(*form), QString("EditFunc,DelFunc,Script,AddParam,ParamName,ParamType,"
                                       "AddFunc"));
    QCOMPARE(form->FuncNameEdit()->text(), QString("Sum"));
    QCOMPARE(form->FunctType()->currentText(), QString("Double"));
    QCOMPARE(Column(form->ParamsView(), 1), QString("a,b"));
    QCOMPARE(Column(form->ParamsView(), 2), QString("Integer,ShortInt"));

    // Selecting the second parameter loads its name and type into the edits.
    ClickRow(form->ParamsView(), 1);
    QCOMPARE(form->ParamNameEdit()->text(), QString("b"));
    QCOMPARE(form->ParamType()->currentText(), QString("ShortInt"));
    QVERIFY(form->EditParamButton()->isEnabled() && form->DelParamButton()->isEnabled());

    SelectFunction(1);  // external: the library fields instead of "Скрипт"
    QVERIFY(form->ExtLib()->isChecked());
    QCOMPARE(form->PathEdit()->text(), QString("lib.so"));
    QCOMPARE(form->StackType()->currentText(), QString("cdecl"));
    QCOMPARE(EnabledOf(*form), QString("EditFunc,DelFunc,Path,PathButton,StackType,AddParam,"
                                       "ParamName,ParamType,AddFunc"));

    // Without a selection: everything emptied.
    form->FuncView()->clearSelection();
    QVERIFY(form->FuncNameEdit()->text().isEmpty());
    QVERIFY(form->PathEdit()->text().isEmpty());
    QVERIFY(!form->ExtLib()->isChecked());
    QCOMPARE(form->FunctType()->currentText(), QString("Word"));
    QCOMPARE(form->ParamsView()->rowCount(), 0);
    QCOMPARE(EnabledOf(*form), QString("AddFunc"));
  }

  // Only "Total" is added, at the end. An empty name, a name with a blank, a duplicate, and a
  // duplicate in other letter case are all refused.
  void AddFunction_data() {
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("names");
    QTest::newRow("new") << "Total" << "Sum,Ext,Total";
    QTest::newRow("empty") << "" << "Sum,Ext";
    QTest::newRow("blank inside") << "To tal" << "Sum,Ext";
    QTest::newRow("same name") << "Sum" << "Sum,Ext";
    QTest::newRow("other letter case") << "sUM" << "Sum,Ext";
  }
  void AddFunction() {
    QFETCH(QString, name);
    QFETCH(QString, names);
    QTest::keyClicks(form->FuncNameEdit(), name);
    form->FunctType()->setCurrentIndex(5);  // Int64
    QTest::mouseClick(form->AddFuncButton(), Qt::LeftButton);
    QCOMPARE(Column(form->FuncView(), 1), names);
    QVERIFY(NoMessageBox());
    // Whether or not the name was accepted, the list ends with no selection and an empty name
    // edit.
    QCOMPARE(EnabledOf(*form), QString("AddFunc"));  // refilled: nothing selected
    QVERIFY(form->FuncNameEdit()->text().isEmpty());
    // Only the "new" row reaches three functions. It checks the chosen type, the default body
    // "begin"/"end;", and the stdcall convention, which differs from Ext's 2.
    if (functions.Count() == 3) {
      QCOMPARE(functions.Items(2)->RetType, VarType::Int64);
      QCOMPARE(functions.Items(2)->Text, (std::vector<std::string>{"begin", "end;"}));
      QCOMPARE(functions.Items(2)->Convention, uint8_t(kConventionStdcall));
    }
  }

  void RenameFunction_data() {
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("edit");   // the name edit afterwards
    QTest::addColumn<QString>("names");  // the functions afterwards
    QTest::addColumn<bool>("stored");    // the return type was stored
    // Refused: the old name comes back into the edit, nothing is stored.
    QTest::newRow("own name, other case") << "SUM" << "Sum" << "Sum,Ext" << false;
    QTest::newRow("another's name") << "ext" << "Sum" << "Sum,Ext" << false;
    // Ignored: the edit keeps what was typed.
    QTest::newRow("empty") << "" << "" << "Sum,Ext" << false;
    QTest::newRow("blank") << "S um" << "S um" << "Sum,Ext" << false;
    // Stored, and the list refilled without a selection.
    QTest::newRow("same name") << "Sum" << "" << "Sum,Ext" << true;
    QTest::newRow("new name") << "Total" << "" << "Total,Ext" << true;
  }
  void RenameFunction() {
    QFETCH(QString, name);
    QFETCH(QString, edit);
    QFETCH(QString, names);
    QFETCH(bool, stored);
    SelectFunction(0);
    form->FuncNameEdit()->setText(name);
    // Word differs from Sum's Double, so the stored return type shows whether the click stored
    // anything.
    form->FunctType()->setCurrentIndex(0);  // Word, where Sum returns Double
    QTest::mouseClick(form->EditFuncButton(), Qt::LeftButton);
    QCOMPARE(form->FuncNameEdit()->text(), edit);
    QCOMPARE(Column(form->FuncView(), 1), names);
    QCOMPARE(functions.Items(0)->RetType, stored ? VarType::Word : VarType::Double);
    // Renaming never touches the parameters, whether refused or stored.
    QCOMPARE(functions.Items(0)->Params.Count(), 2);
    QVERIFY(NoMessageBox());
  }

  void RenameParameter_data() {
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("edit");
    QTest::addColumn<QString>("params");
    QTest::addColumn<QString>("types");
    // Unlike function renames, stored parameter renames keep the typed name in the edit. The type
    // becomes DWord only in the stored rows.
    QTest::newRow("own name, other case") << "A" << "a" << "a,b" << "Integer,ShortInt";
    QTest::newRow("another's name") << "B" << "a" << "a,b" << "Integer,ShortInt";
    QTest::newRow("empty") << "" << "" << "a,b" << "Integer,ShortInt";
    QTest::newRow("same name") << "a" << "a" << "a,b" << "DWord,ShortInt";
    QTest::newRow("new name") << "x" << "x" << "x,b" << "DWord,ShortInt";
  }
  void RenameParameter() {
    QFETCH(QString, name);
    QFETCH(QString, edit);
    QFETCH(QString, params);
    QFETCH(QString, types);
    SelectFunction(0);
    ClickRow(form->ParamsView(), 0);
    form->ParamNameEdit()->setText(name);
    form->ParamType()->setCurrentIndex(4);  // DWord
    QTest::mouseClick(form->EditParamButton(), Qt::LeftButton);
    QCOMPARE(form->ParamNameEdit()->text(), edit);
    QCOMPARE(Column(form->ParamsView(), 1), params);
    QCOMPARE(Column(form->ParamsView(), 2), types);
    QCOMPARE(form->FuncView()->currentRow(), 0);  // the function stays selected
  }

  // Parameters: adding refuses silently, "Удалить" removes the selected one.
  void ParametersAddAndRemove() {
    SelectFunction(0);
    // Only "c" is added: "" is empty, "A" clashes with "a" in other case, and "d e" holds a blank.
    // ShortInt (index 2) is chosen, yet the header below declares c as Integer.
    for (const char* name : {"c", "", "A", "d e"}) {
      form->ParamNameEdit()->setText(name);
      form->ParamType()->setCurrentIndex(2);  // ShortInt
      QTest::mouseClick(form->AddParamButton(), Qt::LeftButton);
    }
    // After the three rows, numbering runs 1 to 3 again.
    QCOMPARE(Column(form->ParamsView(), 0), QString("1,2,3"));
    QCOMPARE(Column(form->ParamsView(), 1), QString("a,b,c"));
    QVERIFY(NoMessageBox());
    QVERIFY(!form->EditParamButton()->isEnabled());  // the refilled list has no selection
    ClickRow(form->ParamsView(), 0);
    QTest::mouseClick(form->DelParamButton(), Qt::LeftButton);
    QCOMPARE(Column(form->ParamsView(), 1), QString("b,c"));
    QVERIFY(!form->DelParamButton()->isEnabled());
    // Once a is removed, each remaining parameter appears as "name:Type; " inside "( " and ")".
    // ShortInt parameters are declared Integer.
    QCOMPARE(functions.Items(0)->HeaderLine(),
             std::string("function Sum( b:Integer; c:Integer; ):Double; "));
  }

  // Headers of functions made in the window: Int64 is declared Longint, ShortInt Integer,
  // and a function without parameters returning Word ends with "; ".
  void HeaderLinesOfFunctionsMadeHere() {
    // F gets the combo's current type. After the earlier adds the combo is reset, so F returns
    // Word.
    form->FuncNameEdit()->setText("F");
    QTest::mouseClick(form->AddFuncButton(), Qt::LeftButton);
    form->FuncNameEdit()->setText("G");
    form->FunctType()->setCurrentIndex(5);
    QTest::mouseClick(form->AddFuncButton(), Qt::LeftButton);
    // F and G come after Sum and Ext, as rows 2 and 3.
    SelectFunction(3);
    form->ParamNameEdit()->setText("p");
    form->ParamType()->setCurrentIndex(2);
    QTest::mouseClick(form->AddParamButton(), Qt::LeftButton);
    // A function without parameters has no parentheses at all.
    QCOMPARE(functions.Items(2)->HeaderLine(), std::string("function F:Word; "));
    QCOMPARE(functions.Items(3)->HeaderLine(), std::string("function G( p:Integer; ):Longint; "));
  }

  void DeleteScriptAndPath() {
    TFunction* opened = nullptr;
    // The hook stands in for the script editor, so the test sees which function the Script button
    // hands over.
    form->OpenScript = [&opened](TFunction& f) { opened = &f; };
    SelectFunction(0);
    QTest::mouseClick(form->ScriptButton(), Qt::LeftButton);
    QCOMPARE(opened, functions.Items(0));

    SelectFunction(1);
    QString offered;
    // The chooser gets the path currently shown and returns a new one. Only the path edit changes
    // until "Изменить" is clicked.
    form->ChooseLibrary = [&offered](const QString& current) {
      offered = current;
      return QString("/opt/other.so");
    };
    QTest::mouseClick(form->PathButton(), Qt::LeftButton);
    QCOMPARE(offered, QString("lib.so"));
    QCOMPARE(form->PathEdit()->text(), QString("/opt/other.so"));
    QCOMPARE(functions.Items(1)->ExtPath, std::string("lib.so"));  // stored by "Изменить"
    QTest::mouseClick(form->EditFuncButton(), Qt::LeftButton);
    QCOMPARE(functions.Items(1)->ExtPath, std::string("/opt/other.so"));
    QVERIFY(functions.Items(1)->Extern);

    SelectFunction(0);
    // Deleting Sum leaves Ext renumbered as 1 and clears the selection.
    QTest::mouseClick(form->DelFuncButton(), Qt::LeftButton);
    QCOMPARE(Column(form->FuncView(), 1), QString("Ext"));
    QCOMPARE(Column(form->FuncView(), 0), QString("1"));
    QCOMPARE(functions.Count(), 1);
    QCOMPARE(EnabledOf(*form), QString("AddFunc"));
  }

  void Screenshot() {
    // mkpath(".") creates the screenshots directory when it is missing and succeeds when it
    // already exists.
    QDir out(VELKOR_BINARY_DIR "/screenshots");
    QVERIFY(out.mkpath("."));
    SelectFunction(0);
    ClickRow(form->ParamsView(), 1);
    // The size is checked so every grab has the same dimensions.
    QCOMPARE(form->size(), QSize(640, 523));
    // Lets pending repaints from the clicks land before the widget is grabbed.
    QCoreApplication::processEvents();
    QVERIFY(form->grab().save(out.filePath("dialog-functions.png")));
    SelectFunction(1);
    QCoreApplication::processEvents();
    QVERIFY(form->grab().save(out.filePath("dialog-functions-external.png")));
  }

  // "Функции" of the "Проект" menu opens the editor on the open project's functions, while
  // stopped only.
  void MainWindowOpensItOnTheProject() {
    TMainForm main;
    QVERIFY(main.Action(Cmd::Functions)->isEnabled());
    TFunction* opened = nullptr;
    // Replaces the script opener so the Script click inside the dialog only records its function.
    main.OpenFunctionScript = [&opened](TFunction& f, QWidget*) { opened = &f; };
    bool shown = false;
    // trigger() returns only after the dialog closes, so this timer drives the dialog from inside
    // its modal loop. If no TFuncForm is modal, shown stays false and the test fails.
    QTimer::singleShot(50, [&shown] {
      auto* dialog = qobject_cast<TFuncForm*>(QApplication::activeModalWidget());
      if (!dialog) return;
      dialog->FuncNameEdit()->setText("Made");
      QTest::mouseClick(dialog->AddFuncButton(), Qt::LeftButton);
      ClickRow(dialog->FuncView(), 0);
      QTest::mouseClick(dialog->ScriptButton(), Qt::LeftButton);
      shown = true;
      dialog->close();
    });
    main.Action(Cmd::Functions)->trigger();
    QVERIFY(shown);
    const TFunctions& project = main.GetSession().GetProject().Functions;
    // The function added in the dialog is the project's only one, so the dialog edited the
    // session's project list itself.
    QCOMPARE(project.Count(), 1);
    QCOMPARE(opened, project.Items(0));
  }
};

// QTEST_MAIN creates the QApplication and runs every private slot. The moc include is needed
// because Q_OBJECT is declared in this .cpp.
QTEST_MAIN(FuncFormTest)
#include "FuncFormTest.moc"
