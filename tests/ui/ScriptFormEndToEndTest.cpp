// From the script editor to the wire: two tags bound in "Теги...", a run-time section
// written and compiled in the editor, the editor closed; after a start, mbpoll reads the
// values the script computes.
#include <QDeadlineTimer>
#include <QMessageBox>
#include <QProcess>
#include <QStandardPaths>
#include <QTest>
#include <QTreeView>

#include "model/DeviceClass.h"
#include "model/ModbusRegister.h"
#include "project/ProjectFile.h"
#include "project/Session.h"
#include "ui/PascalEditor.h"
#include "ui/ScriptForm.h"
#include "ui/ScriptRegsForm.h"

using namespace velkor;

namespace {
const char* kProject = R"(<Servers><Server><Name>S</Name><Port>0</Port><Mode>true</Mode>
<Device><Name>D</Name><Number>1</Number>
<Register><Name>Src</Name><Addr>0</Addr><vType>18</vType><WorkType>2</WorkType><Value>21</Value><DefValue>21</DefValue></Register>
<Register><Name>Dst</Name><Addr>1</Addr><vType>18</vType><WorkType>2</WorkType><Value>0</Value><DefValue>0</DefValue></Register>
<Register><Name>Me</Name><Addr>2</Addr><vType>18</vType><WorkType>5</WorkType><Period>50</Period><Value>0</Value><DefValue>0</DefValue></Register>
</Device></Server></Servers>)";
}  // namespace

class ScriptFormEndToEndTest : public QObject {
  Q_OBJECT
 private slots:
  void WriteCompileCloseStartRead() {
    // The test cannot talk to the server without the mbpoll client on the PATH, so it is skipped
    // rather than failed.
    if (QStandardPaths::findExecutable("mbpoll").isEmpty()) QSKIP("mbpoll is not installed");
    Session session;
    LoadProjectText(session.GetProject(), kProject);
    TModbusTCPServer* server = session.Servers().Items(0);
    TDeviceClass* device = server->Devices().Items(0);
    // Me is the third tag, at address 2, and its script is the one edited; Src and Dst are the two
    // tags bound to it.
    TModbusRegister* me = device->Tags().Items(2);

    {
      // The form lives in its own block and is destroyed before the session starts, so the check
      // after the block shows that the binding and the compiled texts outlive the editor.
      TScriptForm form(*me, session.GetProject().Functions, session.Scripts(), server->Devices());
      form.setWindowTitle("Скрипт (S.D.Me)");
      QStringList questions;
      // Any close question is recorded and answered Cancel; after a successful compilation none is
      // expected.
      form.AskCompile = [&](const QString&, const QString& text) {
        questions << text;
        return int(QMessageBox::Cancel);
      };
      // Any error message fails the test at once.
      form.ShowError = [](const QString&, const QString& text) { QFAIL(qPrintable(text)); };
      // This stands in for the modal "Теги..." dialog: it selects offered rows 0 and 1 (Src and
      // Dst in this project), adds them and renames them a and b.
      form.ExecTagsDialog = [](TScriptRegs& dialog) {
        auto* selection = dialog.OfferedView()->selectionModel();
        for (int row : {0, 1})
          selection->select(dialog.OfferedModel()->index(row, 0),
                            QItemSelectionModel::Select | QItemSelectionModel::Rows);
        dialog.AddSelected();
        dialog.ChosenModel()->setData(dialog.ChosenModel()->index(0, 0), "a", Qt::EditRole);
        dialog.ChosenModel()->setData(dialog.ChosenModel()->index(1, 0), "b", Qt::EditRole);
        return true;
      };
      form.show();
      form.TagsClick();
      // With Src holding 21, the script writes b := 42 into Dst and self := 22 into Me.
      form.Editor()->setText("begin\n  b := a * 2;\n  self := a + 1;\nend;");
      QVERIFY(form.CompileClick());
      form.reject();
      QVERIFY(questions.isEmpty());
      QVERIFY(!form.isVisible());
    }
    QCOMPARE(me->Script().VariableNames(), (std::vector<std::string>{"a", "b"}));

    // The server opens its port on start, and the port it actually listens on is read back from
    // the server.
    session.Start(true);
    const QString port = QString::number(server->ListeningPort());
    QString text;
    bool seen = false;
    // There are 15 s in all for the script to run at least once. Each mbpoll call gets up to 10 s
    // and is killed if it hangs, with a 100 ms pause between attempts.
    const QDeadlineTimer deadline(15000);
    while (!seen && !deadline.hasExpired()) {
      QProcess mbpoll;
      // This makes one poll of slave 1 with zero-based addressing and a 1 s timeout: holding
      // registers 0 to 2 (three values) over TCP on localhost.
      mbpoll.start("mbpoll", {"-m", "tcp", "-p", port, "-a", "1", "-0", "-1", "-o", "1", "-t", "4",
                              "-r", "0", "-c", "3", "127.0.0.1"});
      if (!mbpoll.waitForFinished(10000)) mbpoll.kill();
      text = QString::fromUtf8(mbpoll.readAllStandardOutput());
      // mbpoll prints zero-based indexes, so [1] is Dst (21 * 2 = 42) and [2] is Me (21 + 1 = 22).
      seen = text.contains("[1]: \t42") && text.contains("[2]: \t22");
      if (!seen) QTest::qWait(100);
    }
    // The session is stopped before the verdict so a failure does not leave the server running;
    // QVERIFY2 prints the last mbpoll output.
    session.Stop();
    QVERIFY2(seen, qPrintable(text));
  }
};

QTEST_MAIN(ScriptFormEndToEndTest)
#include "ScriptFormEndToEndTest.moc"
