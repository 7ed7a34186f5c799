// The script editor windows driven as a user would: sections, compiling, the close
// question, "Теги..." and the function script editor. Message boxes and dialogs go through
// the windows' hooks, so no test waits on a modal loop. Each window is also rendered to
// screenshots/ to be looked at, with a light and a dark palette.
#include <QAction>
#include <QComboBox>
#include <QDir>
#include <QHeaderView>
#include <QListWidget>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <QTreeView>
#include <QTreeWidget>
#include <deque>

#include "model/DeviceClass.h"
#include "model/ModbusRegister.h"
#include "model/ScriptClass.h"
#include "project/ProjectFile.h"
#include "simulation/TagScripts.h"
#include "ui/FunctionScriptForm.h"
#include "ui/PascalEditor.h"
#include "ui/ScriptForm.h"
#include "ui/ScriptRegsForm.h"
#include "ui/TagEditor.h"

using namespace velkor;

namespace {

// Server S holds D1, with the script tag Me beside Src and Dst, and D2, whose three tags of
// different types feed the sort tests. Server Other holds a tag that the tags dialog must never
// offer. The function Twice serves compilation, completion and the function editor tests.
const char* kProject = R"(<Servers>
<Server><Name>S</Name><Port>0</Port><Mode>true</Mode>
<Device><Name>D1</Name><Number>1</Number>
<Register><Name>Src</Name><Addr>0</Addr><vType>18</vType><WorkType>2</WorkType><Value>21</Value></Register>
<Register><Name>Dst</Name><Addr>1</Addr><vType>18</vType><WorkType>2</WorkType><Value>0</Value></Register>
<Register><Name>Me</Name><Addr>2</Addr><vType>3</vType><WorkType>5</WorkType><Value>0</Value></Register>
</Device>
<Device><Name>D2</Name><Number>2</Number>
<Register><Name>beta</Name><Addr>0</Addr><vType>4</vType><WorkType>2</WorkType><Value>0</Value></Register>
<Register><Name>Alpha</Name><Addr>2</Addr><vType>11</vType><mSpace>2</mSpace><WorkType>2</WorkType><Value>false</Value></Register>
<Register><Name>Gamma</Name><Addr>4</Addr><vType>19</vType><WorkType>2</WorkType><Value>0</Value></Register>
</Device></Server>
<Server><Name>Other</Name><Port>0</Port><Mode>true</Mode>
<Device><Name>X</Name><Number>1</Number>
<Register><Name>Foreign</Name><Addr>0</Addr><vType>18</vType><WorkType>2</WorkType><Value>0</Value></Register>
</Device></Server>
<FUNCTIONS><FUNCTION><Name>Twice</Name><RetType>3</RetType>
<Params><Param><Name>x</Name><Type>3</Type></Param></Params>
<Script><Line>begin</Line><Line>  Result := x * 2;</Line><Line>end;</Line></Script>
</FUNCTION></FUNCTIONS>
</Servers>)";

// The order matches the ScriptKind(int) casts in the data-driven tests: 0 is start, 1 is run-time
// and 2 is stop, as the row names show.
const ScriptKind kKinds[] = {ScriptKind::Start, ScriptKind::Execute, ScriptKind::Stop};

// These are the tag names in list order, for comparing the dialog's lists with a QStringList.
QStringList Names(const std::vector<TModbusRegister*>& tags) {
  QStringList names;
  for (const TModbusRegister* t : tags) names << QString::fromStdString(t->Name());
  return names;
}

// Lines are joined with '\n' and no trailing newline, the form in which the tests compare editor
// text.
QString Joined(const std::vector<std::string>& lines) {
  QStringList parts;
  for (const std::string& l : lines) parts << QString::fromStdString(l);
  return parts.join('\n');
}

// The palette for the second screenshot of the script editor.
QPalette DarkPalette() {
  QPalette p;
  p.setColor(QPalette::Window, QColor(0x2b, 0x2b, 0x2b));
  p.setColor(QPalette::WindowText, QColor(0xe0, 0xe0, 0xe0));
  p.setColor(QPalette::Base, QColor(0x1e, 0x1e, 0x1e));
  p.setColor(QPalette::AlternateBase, QColor(0x26, 0x26, 0x26));
  p.setColor(QPalette::Text, QColor(0xe0, 0xe0, 0xe0));
  p.setColor(QPalette::Button, QColor(0x3a, 0x3a, 0x3a));
  p.setColor(QPalette::ButtonText, QColor(0xe0, 0xe0, 0xe0));
  p.setColor(QPalette::Highlight, QColor(0x26, 0x5f, 0xa8));
  p.setColor(QPalette::HighlightedText, Qt::white);
  return p;
}

}  // namespace

class ScriptFormTest : public QObject {
  Q_OBJECT
 private:
  // The project is loaded once for all tests. init only resets Me's script, so a test that changes
  // anything else, such as a function's text, restores it itself.
  Project m_project;
  TagScripts m_scripts;
  // A temporary folder for the save and open test, valid for the whole run.
  QTemporaryDir m_dir;

  TModbusTCPServer* Server() { return m_project.Servers.Items(0); }
  TDeviceClass* Device(int i) { return Server()->Devices().Items(i); }
  TModbusRegister* Tag(int device, int i) { return Device(device)->Tags().Items(i); }
  // Me is the third tag of D1.
  TModbusRegister* Me() { return Tag(0, 2); }

  // A form with recording hooks; an unexpected question is answered "Отмена".
  struct Recorder {
    // Error captions and texts are kept in parallel lists, index by index.
    QStringList errors, errorCaptions, questions;
    // Queued answers are handed out front first, one per question; once the queue is empty every
    // question gets Cancel.
    std::deque<int> answers;
  };
  // The form is built as the application would build it, over Me and the first server's devices.
  // Its title becomes the caption of its error messages, which one test checks.
  std::unique_ptr<TScriptForm> Form(Recorder& r) {
    auto form =
        std::make_unique<TScriptForm>(*Me(), m_project.Functions, m_scripts, Server()->Devices());
    form->setWindowTitle("Скрипт (" + QString::fromStdString(Me()->FullName()) + ")");
    // The hooks capture the Recorder by reference, so it must outlive the form.
    form->ShowError = [&r](const QString& caption, const QString& text) {
      r.errorCaptions << caption;
      r.errors << text;
    };
    form->AskCompile = [&r](const QString&, const QString& text) {
      r.questions << text;
      if (r.answers.empty()) return int(QMessageBox::Cancel);
      const int a = r.answers.front();
      r.answers.pop_front();
      return a;
    };
    return form;
  }

  // The widget is shown and given up to 5 s to be exposed and 50 ms to paint. It is then grabbed
  // into a PNG under the build folder's screenshots, and mkpath creates that folder on first use.
  void Shoot(QWidget& w, const QString& name) {
    w.show();
    QVERIFY(QTest::qWaitForWindowExposed(&w, 5000));
    QTest::qWait(50);
    const QString dir = QStringLiteral(VELKOR_BINARY_DIR "/screenshots");
    QVERIFY(QDir().mkpath(dir));
    QVERIFY(w.grab().save(dir + "/" + name + ".png"));
  }

  // Me's variables are unbound and all three sections get their default texts; this runs before
  // every test and after the binding tests.
  void ResetScript() {
    TScriptClass& s = Me()->Script();
    s.ClearVariables();
    s.StartText = TScriptClass::DefaultStartText();
    s.ExecuteText = TScriptClass::DefaultExecuteText();
    s.StopText = TScriptClass::DefaultStopText();
  }

 private slots:
  void initTestCase() {
    LoadProjectText(m_project, kProject);
    QVERIFY(m_dir.isValid());
  }
  void init() { ResetScript(); }
  // The shared project is emptied when all tests are done.
  void cleanupTestCase() { m_project.Reset(); }

  void OpensOnTheRunTimeSection() {
    Recorder r;
    auto form = Form(r);
    QCOMPARE(form->Section(), ScriptKind::Execute);
    QVERIFY(form->SectionAction(ScriptKind::Execute)->isChecked());
    QVERIFY(!form->SectionAction(ScriptKind::Start)->isChecked());
    QCOMPARE(form->Editor()->text(), Joined(Me()->Script().ExecuteText));
    QVERIFY(!form->Modified());
    QVERIFY(!form->GlobalsAction()->isEnabled());
    QVERIFY(form->TagsAction()->isEnabled());
    QCOMPARE(form->CompileAction()->shortcut(), QKeySequence("Ctrl+F9"));
    QCOMPARE(form->ExitAction()->shortcut(), QKeySequence("Ctrl+E"));
    QCOMPARE(form->VariableTree()->topLevelItemCount(), 2);
    QCOMPARE(form->VariableTree()->topLevelItem(0)->text(0), QString("Глобальные"));
    QCOMPARE(form->VariableTree()->topLevelItem(1)->text(0), QString("Теги"));
    // The form opens maximized, which is why the screenshot tests first set WindowNoState and then
    // resize.
    QVERIFY(form->windowState() & Qt::WindowMaximized);
    QVERIFY(form->ErrorList()->isHidden());
    // Two levels open: every routine of a topic is in sight.
    QTreeWidgetItem* root = form->BuiltinTree()->topLevelItem(0);
    QVERIFY(root->isExpanded());
    QVERIFY(root->child(0)->isExpanded());
    QVERIFY(root->child(0)->childCount() > 0);
  }

  // Each row names the section edited and another to visit; the ints are cast to ScriptKind.
  void SwitchingKeepsEachSectionsEdits_data() {
    QTest::addColumn<int>("edited");
    QTest::addColumn<int>("other");
    QTest::newRow("start, stop, start") << 0 << 2;
    QTest::newRow("run-time, start, run-time") << 1 << 0;
    QTest::newRow("stop, run-time, stop") << 2 << 1;
  }
  void SwitchingKeepsEachSectionsEdits() {
    QFETCH(int, edited);
    QFETCH(int, other);
    Recorder r;
    auto form = Form(r);
    const ScriptKind a = ScriptKind(edited), b = ScriptKind(other);
    form->ShowSection(a);
    form->Editor()->setText("begin\n  self := 7;\nend;");
    form->ShowSection(b);
    // The form keeps a working copy of each section. Leaving a section stores the editor text in
    // its copy, and showing one loads that copy.
    QCOMPARE(form->Editor()->text(), Joined(form->WorkingCopy(b)));
    QVERIFY(form->SectionAction(b)->isChecked());
    form->ShowSection(a);
    QCOMPARE(form->Editor()->text(), QString("begin\n  self := 7;\nend;"));
    QVERIFY(form->Modified());
    // The tag's own texts wait for a compilation.
    QCOMPARE(Me()->Script().StartText, TScriptClass::DefaultStartText());
    QCOMPARE(Me()->Script().ExecuteText, TScriptClass::DefaultExecuteText());
    QCOMPARE(Me()->Script().StopText, TScriptClass::DefaultStopText());
  }

  void AnErrorInOneSectionShowsThatSection_data() {
    QTest::addColumn<int>("failing");
    QTest::newRow("start") << 0;
    QTest::newRow("run-time") << 1;
    QTest::newRow("stop") << 2;
  }
  void AnErrorInOneSectionShowsThatSection() {
    QFETCH(int, failing);
    Recorder r;
    auto form = Form(r);
    const ScriptKind bad = ScriptKind(failing);
    for (ScriptKind k : kKinds) {
      form->ShowSection(k);
      form->Editor()->setText(k == bad ? "begin\n  self := 1;\n  self := ;\nend;"
                                       : "begin\n  self := 2;\nend;");
    }
    // Compile from a section that is not the failing one.
    form->ShowSection(bad == ScriptKind::Execute ? ScriptKind::Start : ScriptKind::Execute);
    // Compilation covers all three sections, so a failure in a section not shown switches the form
    // to that section.
    QVERIFY(!form->CompileClick());
    QCOMPARE(form->Section(), bad);
    QVERIFY(form->SectionAction(bad)->isChecked());
    QCOMPARE(r.errors.size(), 1);
    QCOMPARE(r.errors[0], QString::fromStdString(form->LastResult().Message));
    QCOMPARE(r.errorCaptions[0], form->windowTitle());
    QCOMPARE(form->LastResult().TextLine, 3);
    int line = -1, index = -1;
    form->Editor()->getCursorPosition(&line, &index);
    QCOMPARE(line, 2);
    QCOMPARE(index, form->LastResult().Column - 1);
    QVERIFY(form->ErrorList()->isVisibleTo(form.get()));
    // The list has one row per reported error, and still one row when Errors is empty.
    QCOMPARE(form->ErrorList()->count(),
             int(std::max<size_t>(1, form->LastResult().Errors.size())));
    // The tag keeps its texts; the editor keeps the edits.
    QCOMPARE(Me()->Script().StartText, TScriptClass::DefaultStartText());
    QCOMPARE(Me()->Script().ExecuteText, TScriptClass::DefaultExecuteText());
    QCOMPARE(Me()->Script().StopText, TScriptClass::DefaultStopText());
    QVERIFY(form->Modified());
  }

  void AClickOnAnErrorPlacesTheCaret() {
    Recorder r;
    auto form = Form(r);
    form->ShowSection(ScriptKind::Stop);
    form->Editor()->setText("begin\n  self := ;\nend;");
    form->ShowSection(ScriptKind::Execute);
    QVERIFY(!form->CompileClick());
    form->ShowSection(ScriptKind::Start);
    form->Editor()->setCursorPosition(0, 0);
    QListWidgetItem* item = form->ErrorList()->item(0);
    QVERIFY(item);
    emit form->ErrorList()->itemClicked(item);
    QCOMPARE(form->Section(), ScriptKind::Stop);
    int line = -1, index = -1;
    form->Editor()->getCursorPosition(&line, &index);
    QCOMPARE(line, 1);
  }

  // Compiling and "Новый" are edits a user can take back; neither empties the undo history.
  void CompilingAndNewKeepTheUndoHistory() {
    Recorder r;
    auto form = Form(r);
    // Typed, not loaded (setText starts a new history).
    auto type = [&](const char* text) {
      form->Editor()->selectAll();
      form->Editor()->replaceSelectedText(text);
    };
    type("begin\n  self := ;\nend;");
    QVERIFY(!form->CompileClick());
    // Even a failed compilation must leave the typed edit undoable.
    QVERIFY(form->Editor()->isUndoAvailable());
    type("begin\n  self := 5;\nend;");
    QVERIFY(form->CompileClick());
    QVERIFY(form->Editor()->isUndoAvailable());
    // New replaces the text with an empty program as an edit, so a single undo brings back the
    // compiled text.
    form->NewClick();
    QCOMPARE(form->Editor()->text(), QString("begin\nend;"));
    form->Editor()->undo();
    QCOMPARE(form->Editor()->text(), QString("begin\n  self := 5;\nend;"));
  }

  // Several errors of one section: each row of the list leads to its own line.
  void EveryErrorOfTheListLeadsToItsLine() {
    Recorder r;
    auto form = Form(r);
    form->Editor()->setText("begin\n  self := ;\n  self := 1;\n  self := ;\nend;");
    QVERIFY(!form->CompileClick());
    QCOMPARE(form->ErrorList()->count(), 2);
    emit form->ErrorList()->itemClicked(form->ErrorList()->item(1));
    int line = -1, index = -1;
    form->Editor()->getCursorPosition(&line, &index);
    QCOMPARE(line, 3);
    emit form->ErrorList()->itemClicked(form->ErrorList()->item(0));
    form->Editor()->getCursorPosition(&line, &index);
    QCOMPARE(line, 1);
  }

  // An error in a user function is named as the functions', with the program's line, and
  // leaves the caret where it was.
  void AnErrorInAUserFunctionIsNamedSo() {
    // The function gets a broken body. It is restored before any check because a failing QVERIFY
    // returns at once and would leave it broken for later tests.
    TFunction& f = *m_project.Functions.Items(0);
    const std::vector<std::string> before = f.Text;
    f.Text = {"begin", "  Result := ;", "end;"};
    Recorder r;
    auto form = Form(r);
    form->Editor()->setCursorPosition(1, 2);
    const bool ok = form->CompileClick();
    f.Text = before;
    QVERIFY(!ok);
    // A TextLine below 1 means the error is not in the tag's own text.
    QVERIFY(form->LastResult().TextLine < 1);
    QVERIFY(form->ErrorList()->item(0)->text().startsWith("Функции ["));
    form->setWindowState(Qt::WindowNoState);
    form->resize(1000, 620);
    Shoot(*form, "script_editor_function_error");
    // A click on a function error leaves the caret at 1,2, where it was placed before compiling.
    emit form->ErrorList()->itemClicked(form->ErrorList()->item(0));
    int line = -1, index = -1;
    form->Editor()->getCursorPosition(&line, &index);
    QCOMPARE(line, 1);
    QCOMPARE(index, 2);
  }

  // Each row gives raw file bytes and the text DecodeScriptText must return; the row name tells
  // which encoding the bytes are in.
  void ScriptFilesInEitherEncoding_data() {
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QString>("text");
    QTest::newRow("ascii") << QByteArray("begin end;") << QString("begin end;");
    QTest::newRow("utf-8") << QByteArray("// \xD0\x81\xD0\xBB\xD0\xBA\xD0\xB0")
                           << QString("// Ёлка");
    QTest::newRow("windows-1251") << QByteArray("// \xA8\xEB\xEA\xE0 \xB9 \xFF")
                                  << QString("// Ёлка № я");
  }
  void ScriptFilesInEitherEncoding() {
    QFETCH(QByteArray, bytes);
    QFETCH(QString, text);
    QCOMPARE(DecodeScriptText(bytes), text);
  }

  // Columns count characters: Cyrillic text before the error must not move the caret.
  void TheCaretLandsOnTheErrorAfterCyrillicText() {
    Recorder r;
    auto form = Form(r);
    form->Editor()->setText("begin\n  self := Length('ёлка и ёж') + ;\nend;");
    QVERIFY(!form->CompileClick());
    // SCI_GETCURRENTPOS and SCI_GETCHARAT work on the document's positions, so this checks the
    // character actually under the caret rather than a column the form computed.
    const long pos = form->Editor()->SendScintilla(QsciScintilla::SCI_GETCURRENTPOS);
    QCOMPARE(char(form->Editor()->SendScintilla(QsciScintilla::SCI_GETCHARAT, pos)), ';');
  }

  void ASuccessfulCompilationTakesTheTextsAndClosingAsksNothing() {
    Recorder r;
    auto form = Form(r);
    form->show();
    form->Editor()->setText("begin\n  self := self + 1;\nend;");
    // A success copies the working texts into the tag, clears Modified and hides the error list.
    QVERIFY(form->CompileClick());
    QVERIFY(!form->Modified());
    QVERIFY(form->ErrorList()->isHidden());
    QCOMPARE(Me()->Script().ExecuteText,
             (std::vector<std::string>{"begin", "  self := self + 1;", "end;"}));
    form->reject();
    QVERIFY(r.questions.isEmpty());
    QVERIFY(!form->isVisible());
  }

  // Each row gives the answer to the close question, the text typed, whether the form closes and
  // whether the tag's run-time text changed.
  void TheCloseQuestion_data() {
    QTest::addColumn<int>("answer");
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("closes");
    QTest::addColumn<bool>("compiled");
    QTest::newRow("cancel") << int(QMessageBox::Cancel) << "begin\n  self := 3;\nend;" << false
                            << false;
    QTest::newRow("no") << int(QMessageBox::No) << "begin\n  self := 3;\nend;" << true << false;
    QTest::newRow("yes") << int(QMessageBox::Yes) << "begin\n  self := 3;\nend;" << true << true;
    QTest::newRow("yes, error") << int(QMessageBox::Yes) << "begin\n  self := ;\nend;" << false
                                << false;
  }
  void TheCloseQuestion() {
    QFETCH(int, answer);
    QFETCH(QString, text);
    QFETCH(bool, closes);
    QFETCH(bool, compiled);
    Recorder r;
    // A single answer is queued for the single question that reject asks.
    r.answers = {answer};
    auto form = Form(r);
    form->show();
    form->Editor()->setText(text);
    form->reject();
    QCOMPARE(r.questions,
             QStringList{"Для принятия изменения необходима компиляция.\n\rВыполнить компиляцию?"});
    QCOMPARE(!form->isVisible(), closes);
    // The tag's text changes only with Yes and valid text; No closes the form without compiling.
    QCOMPARE(Me()->Script().ExecuteText != TScriptClass::DefaultExecuteText(), compiled);
    // An error appears only when Yes compiles the broken text, and then the form stays open.
    QCOMPARE(r.errors.size(), text.contains(":= ;") ? 1 : 0);
  }

  void TheTagsDialogOffersTheServersTagsButNotTheChosen() {
    TScriptRegs dialog(*Me(), Server()->Devices());
    // The box holds an "all devices" entry plus one entry per device of this server, as name
    // (number).
    QCOMPARE(dialog.DeviceBox()->count(), 3);
    QCOMPARE(dialog.DeviceBox()->itemText(0), QString("Все устройства..."));
    QCOMPARE(dialog.DeviceBox()->itemText(1), QString("D1 (1)"));
    QCOMPARE(dialog.DeviceBox()->itemText(2), QString("D2 (2)"));
    // Another server's tags are never offered.
    QCOMPARE(Names(dialog.Offered()), (QStringList{"Src", "Dst", "Me", "beta", "Alpha", "Gamma"}));
    // Column 0 shows the full server.device.tag name, and column 1 the device as shown in the box.
    QCOMPARE(dialog.OfferedModel()->data(dialog.OfferedModel()->index(0, 0), Qt::DisplayRole),
             QVariant("S.D1.Src"));
    QCOMPARE(dialog.OfferedModel()->data(dialog.OfferedModel()->index(3, 1), Qt::DisplayRole),
             QVariant("D2 (2)"));

    // Offered rows 0 and 4 are Src and Alpha.
    dialog.OfferedView()->selectionModel()->select(
        dialog.OfferedModel()->index(0, 0),
        QItemSelectionModel::Select | QItemSelectionModel::Rows);
    dialog.OfferedView()->selectionModel()->select(
        dialog.OfferedModel()->index(4, 0),
        QItemSelectionModel::Select | QItemSelectionModel::Rows);
    dialog.AddSelected();
    // Chosen entries take the tag's name as their variable name and leave the offered list.
    QCOMPARE(dialog.Chosen().size(), size_t(2));
    QCOMPARE(dialog.Chosen()[0].Name, std::string("Src"));  // named after the tag
    QCOMPARE(dialog.Chosen()[1].Name, std::string("Alpha"));
    QCOMPARE(Names(dialog.Offered()), (QStringList{"Dst", "Me", "beta", "Gamma"}));

    // A device choice filters, still without the chosen ones.
    dialog.DeviceBox()->setCurrentIndex(2);
    QCOMPARE(Names(dialog.Offered()), (QStringList{"beta", "Gamma"}));
    // AddAll adds only the rows now offered, here beta and Gamma, which makes four chosen.
    dialog.AddAll();
    QVERIFY(dialog.Offered().empty());
    QCOMPARE(dialog.Chosen().size(), size_t(4));
    dialog.ChosenView()->selectionModel()->select(
        dialog.ChosenModel()->index(0, 0), QItemSelectionModel::Select | QItemSelectionModel::Rows);
    // Removing chosen row 0 (Src) puts it back among D1's offered tags.
    dialog.RemoveSelected();
    QCOMPARE(dialog.Chosen().size(), size_t(3));
    dialog.DeviceBox()->setCurrentIndex(1);
    QCOMPARE(Names(dialog.Offered()), (QStringList{"Src", "Dst", "Me"}));
    // RemoveAll empties the chosen list, so all six of this server's tags are offered again under
    // "all devices".
    dialog.RemoveAll();
    dialog.DeviceBox()->setCurrentIndex(0);
    QCOMPARE(dialog.Offered().size(), size_t(6));
  }

  // Each row lists header columns clicked in order, the expected order of D2's tags and the final
  // direction.
  void TheSortRule_data() {
    QTest::addColumn<QList<int>>("clicks");
    QTest::addColumn<QStringList>("order");
    QTest::addColumn<bool>("descending");
    // Both start as "Имя" ascending: the first click on "Имя" sorts descending.
    QTest::newRow("name") << QList<int>{0} << QStringList{"Gamma", "beta", "Alpha"} << true;
    // The expected order Alpha, beta, Gamma puts the lowercase name between the others, so names
    // compare without regard to case.
    QTest::newRow("name twice") << QList<int>{0, 0} << QStringList{"Alpha", "beta", "Gamma"}
                                << false;
    // Another column keeps the direction: "Тип" ascending is Bool, DWord, Float.
    QTest::newRow("type") << QList<int>{2} << QStringList{"Alpha", "Gamma", "beta"} << false;
    // Name first turns the order descending and type keeps that direction: Float, DWord, Bool
    // gives beta, Gamma, Alpha.
    QTest::newRow("name, type") << QList<int>{0, 2} << QStringList{"beta", "Gamma", "Alpha"}
                                << true;
  }
  void TheSortRule() {
    QFETCH(QList<int>, clicks);
    QFETCH(QStringList, order);
    QFETCH(bool, descending);
    TScriptRegs dialog(*Me(), Server()->Devices());
    dialog.DeviceBox()->setCurrentIndex(2);
    for (int c : clicks) dialog.HeaderClicked(c);
    QCOMPARE(Names(dialog.Offered()), order);
    QCOMPARE(dialog.SortDescending(), descending);
    // A refill keeps the order chosen.
    dialog.DeviceBox()->setCurrentIndex(1);
    dialog.DeviceBox()->setCurrentIndex(2);
    QCOMPARE(Names(dialog.Offered()), order);
  }

  void AcceptingTagsBindsTheVariables() {
    Recorder r;
    auto form = Form(r);
    // Src and Dst are chosen and the second is renamed "out", so the first keeps its tag name Src.
    form->ExecTagsDialog = [](TScriptRegs& dialog) {
      dialog.OfferedView()->selectionModel()->select(
          dialog.OfferedModel()->index(0, 0),
          QItemSelectionModel::Select | QItemSelectionModel::Rows);
      dialog.OfferedView()->selectionModel()->select(
          dialog.OfferedModel()->index(1, 0),
          QItemSelectionModel::Select | QItemSelectionModel::Rows);
      dialog.AddSelected();
      dialog.ChosenModel()->setData(dialog.ChosenModel()->index(1, 0), "out", Qt::EditRole);
      return true;
    };
    form->TagsClick();
    // The checks read the script through a const pointer, using the const Script() accessor.
    const TScriptClass& s = static_cast<const TModbusRegister*>(Me())->Script();
    QCOMPARE(s.VariableNames(), (std::vector<std::string>{"Src", "out"}));
    QCOMPARE(s.VariableTags().Items(0), Tag(0, 0));
    QCOMPARE(s.VariableTags().Items(1), Tag(0, 1));
    // Binding registers Me among Src's script users; the ResetScript at the end removes it again.
    QVERIFY(Tag(0, 0)->ScriptUsers().IndexOf(Me()) >= 0);
    QVERIFY(form->Modified());
    QTreeWidgetItem* tags = form->VariableTree()->topLevelItem(1);
    QCOMPARE(tags->childCount(), 2);
    QCOMPARE(tags->child(1)->text(0), QString("out"));
    QVERIFY(tags->isExpanded());
    // The bound variable names are added to the editor's completion words.
    QVERIFY(form->Editor()->CompletionWords().contains("out"));

    // "Отмена" changes nothing; reopening starts from the present variables.
    form->ExecTagsDialog = [](TScriptRegs& dialog) {
      // QCOMPARE returns from the function it is in on failure, which cannot compile inside this
      // bool-returning lambda, so it runs in an inner void lambda called at once.
      [&] { QCOMPARE(dialog.Chosen().size(), size_t(2)); }();
      dialog.RemoveAll();
      // Returning false is "Отмена": the RemoveAll inside the dialog must not reach the script.
      return false;
    };
    form->TagsClick();
    QCOMPARE(s.VariableCount(), 2);
    ResetScript();
    QCOMPARE(Tag(0, 0)->ScriptUsers().IndexOf(Me()), -1);
  }

  void FilesOpenAndSaveTheSectionShown() {
    Recorder r;
    auto form = Form(r);
    const QString path = m_dir.filePath("saved.ps");
    form->Editor()->setText("begin\n  self := 5; // пять\nend;");
    form->AskSavePath = [&] { return path; };
    form->SaveClick();
    QVERIFY(r.errors.isEmpty());
    form->NewClick();
    QCOMPARE(form->Editor()->text(), QString("begin\nend;"));
    // Open loads the file into the section shown, here stop, and leaves the run-time section
    // holding the text New wrote.
    form->ShowSection(ScriptKind::Stop);
    form->AskOpenPath = [&] { return path; };
    form->OpenClick();
    QCOMPARE(form->Editor()->text(), QString("begin\n  self := 5; // пять\nend;"));
    QCOMPARE(form->WorkingCopy(ScriptKind::Execute), (std::vector<std::string>{"begin", "end;"}));

    // A missing file and a folder that does not exist each give one error naming the file, and the
    // editor keeps its text.
    form->AskOpenPath = [&] { return m_dir.filePath("missing.ps"); };
    form->OpenClick();
    form->AskSavePath = [&] { return m_dir.filePath("no/such/dir/x.ps"); };
    form->SaveClick();
    QCOMPARE(r.errors.size(), 2);
    QVERIFY(r.errors[0].contains("missing.ps"));
    QVERIFY(r.errors[1].contains("x.ps"));
    QCOMPARE(form->Editor()->text(), QString("begin\n  self := 5; // пять\nend;"));
  }

  void ADoubleClickInsertsARoutineAtTheCaret() {
    Recorder r;
    auto form = Form(r);
    form->Editor()->setText("begin\n  \nend;");
    form->Editor()->setCursorPosition(1, 2);
    // This is the first routine under the first topic of the built-in tree; its insertion lands at
    // the caret, 1,2.
    QTreeWidgetItem* leaf = form->BuiltinTree()->topLevelItem(0)->child(0)->child(0);
    emit form->BuiltinTree()->itemDoubleClicked(leaf, 0);
    QCOMPARE(form->Editor()->text(), QString("begin\n  IntToStr()\nend;"));
    // Completion offers built-in signatures, the project's function with its parameters, and
    // NoReply.
    QVERIFY(form->Editor()->CompletionWords().contains("IntToStr(Integer): String"));
    QVERIFY(form->Editor()->CompletionWords().contains("Twice(x: Integer): Integer"));
    QVERIFY(form->Editor()->CompletionWords().contains("NoReply"));
  }

  void CompletionAfterThreeLettersOrAtOnceWithCtrlSpace() {
    Recorder r;
    auto form = Form(r);
    // Key events reach the editor only in a shown, active window, hence the waits of up to 5 s
    // each.
    form->setWindowState(Qt::WindowNoState);
    form->show();
    QVERIFY(QTest::qWaitForWindowExposed(form.get(), 5000));
    form->activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(form.get(), 5000));
    TPascalEditor* editor = form->Editor();
    editor->setText("begin\n  \nend;");
    editor->setCursorPosition(1, 2);
    editor->setFocus();
    // Two letters open no list, and Ctrl+Space opens one at once. After it is cancelled the third
    // letter opens it by itself, and Return then inserts the project's function.
    QTest::keyClicks(editor, "Tw");
    QVERIFY(!editor->isListActive());
    QTest::keyClick(editor, Qt::Key_Space, Qt::ControlModifier);
    QVERIFY(editor->isListActive());
    editor->cancelList();
    QTest::keyClicks(editor, "i");
    QVERIFY(editor->isListActive());  // the third letter
    QTest::keyClick(editor, Qt::Key_Return);
    // text(1) includes the line's end.
    QCOMPARE(editor->text(1), QString("  Twice\n"));  // the project's function
  }

  void FunctionScriptEditor() {
    TFunction& f = *m_project.Functions.Items(0);
    const std::vector<std::string> before = f.Text;
    TFunctionScriptForm form(f, nullptr);
    QCOMPARE(form.windowTitle(), QString::fromStdString(f.HeaderLine()));
    QCOMPARE(form.ParamTree()->topLevelItem(0)->text(0), QString("Входные параметры функции"));
    QCOMPARE(form.ParamTree()->topLevelItem(0)->child(0)->text(0), QString("x (Integer)"));
    QCOMPARE(form.Editor()->text(), Joined(before));
    QVERIFY(!form.Modified());
    QStringList errors, questions;
    // These are the answers to three close questions in order: Cancel, Yes, No.
    std::deque<int> answers{QMessageBox::Cancel, QMessageBox::Yes, QMessageBox::No};
    form.ShowError = [&](const QString& caption, const QString& text) {
      // Error captions must equal the window title, the function's header line.
      QCOMPARE(caption, form.windowTitle());
      errors << text;
    };
    form.AskCompile = [&](const QString&, const QString& text) {
      questions << text;
      const int a = answers.front();
      answers.pop_front();
      return a;
    };
    form.show();
    form.Editor()->setText("begin\n  Result := x *;\nend;");
    QVERIFY(!form.CompileClick());
    QCOMPARE(errors.size(), 1);
    int line = -1, index = -1;
    form.Editor()->getCursorPosition(&line, &index);
    QCOMPARE(line, 1);         // the engine's line 3 less the header line, from 0
    QCOMPARE(f.Text, before);  // only closing stores the text
    form.reject();             // Отмена
    QVERIFY(form.isVisible());
    form.reject();  // Да, and the error again
    QVERIFY(form.isVisible());
    QCOMPARE(errors.size(), 2);
    QCOMPARE(f.Text, before);
    form.reject();  // Нет: stored without compiling
    QVERIFY(!form.isVisible());
    // Each reject asked again, so there are three questions.
    QCOMPARE(questions.size(), 3);
    QCOMPARE(questions[0],
             QString("Для принятия изменения необходима компиляция.\n\rВыполнить компиляцию?"));
    QCOMPARE(f.Text, (std::vector<std::string>{"begin", "  Result := x *;", "end;"}));
    // The function's original text is restored for later tests.
    f.Text = before;
  }

  void TheTagEditorOpensTheEditorForAScriptTag() {
    TagEditor editor(m_project.ConstGroups);
    std::vector<TModbusRegister*> opened;
    // This stands in for opening the script editor and writes a new run-time text, so the test can
    // see the tag editor's script view refresh afterwards.
    editor.EditScript = [&](TModbusRegister* tag) {
      opened.push_back(tag);
      tag->Script().ExecuteText = {"begin", "  self := 9;", "end;"};
    };
    editor.ShowTagList(Device(0), nullptr, Tag(0, 0));
    // Src is shown first, and for it the button stays disabled.
    editor.ListClicked();
    QVERIFY(!editor.ScriptEditButton()->isEnabled());  // a manual tag
    editor.ShowTag(Me());
    QVERIFY(editor.ScriptEditButton()->isEnabled());
    QTest::mouseClick(editor.ScriptEditButton(), Qt::LeftButton);
    QCOMPARE(opened, std::vector<TModbusRegister*>{Me()});
    // Afterwards the script view shows the run-time section as the editor left it.
    auto* view = editor.findChild<QPlainTextEdit*>();
    QVERIFY(view);
    QCOMPARE(view->toPlainText(), QString("begin\n  self := 9;\nend;"));
  }

  void Screenshots() {
    Recorder r;
    {
      // Src from D1 and a D2 tag under the name Alarm are bound, so the shot shows both in the
      // variable tree and the text can use them.
      Me()->Script().BindVariable(Tag(0, 0), "Src");
      Me()->Script().BindVariable(Tag(1, 1), "Alarm");
      auto form = Form(r);
      form->Editor()->setText(
          "// Пересчёт давления\nvar k: Double;\nbegin\n  k := 2.5; { коэффициент }\n"
          "  if Alarm then\n    self := Round(Src * k)\n  else\n    ShowMessage('норма: ' + "
          "IntToStr($10));\nend;");
      form->ShowSection(ScriptKind::Stop);
      // The stop section is broken, so the failed compilation leaves an error list in the shot; it
      // also switches to stop, hence the switch back to the run-time section.
      form->Editor()->setText("begin\n  self := ;\nend;");
      form->ShowSection(ScriptKind::Execute);
      form->CompileClick();
      form->ShowSection(ScriptKind::Execute);
      form->setWindowState(Qt::WindowNoState);
      form->resize(1000, 620);
      Shoot(*form, "script_editor_light");
      form->setPalette(DarkPalette());
      Shoot(*form, "script_editor_dark");
    }
    {
      TScriptRegs dialog(*Me(), Server()->Devices());
      Shoot(dialog, "script_tags");
    }
    {
      TFunction& f = *m_project.Functions.Items(0);
      TFunctionScriptForm form(f, nullptr);
      Shoot(form, "function_script_editor");
    }
    // This removes the two bindings and restores the default texts.
    ResetScript();
  }
};

QTEST_MAIN(ScriptFormTest)
#include "ScriptFormTest.moc"
