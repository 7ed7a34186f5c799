// The trace window against the real road of a frame: a real master (mbpoll) reads from a
// running session while the window traces; rows, the trace file and the pcapng capture (read
// back by tshark) must show the request and its reply. Plus the depth, tracing off, the
// controls, the main window's command, and screenshots of TCP and RTU tracing.
#include <QAction>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QRegularExpression>
#include <QTableView>
#include <QTest>
#include <QTreeWidget>
#include <memory>

#include "../TestUtil.h"
#include "model/DeviceClass.h"
#include "model/ModbusSpace.h"
#include "project/Session.h"
#include "serving/Crc16.h"
#include "serving/ModbusTCPServer.h"
#include "ui/MainForm.h"
#include "ui/QtHost.h"
#include "ui/TraceLogForm.h"

using namespace velkor;

namespace {

// Holding registers 0..9 hold 0..9 (a manual Word tag each).
QString TraceProject() {
  // The server port is given as 0, and the tests read the port actually in use from ListeningPort
  // once the session has started.
  QString text =
      "<Servers><Server><Name>Tcp</Name><Port>0</Port><Mode>true</Mode>"
      "<Device><Name>Plc</Name><Number>1</Number>";
  // Register i sits at address i and holds the value i. A read of ten registers from address 0
  // therefore returns 0..9, the payload the TCP reply check spells out word by word.
  for (int i = 0; i < 10; ++i)
    text += QString(
                "<Register><Name>R%1</Name><Addr>%1</Addr><vType>18</vType><WorkType>2</"
                "WorkType><Value>%1</Value></Register>")
                .arg(i);
  // The second server is the RTU line, with no registers and device number 3. Server(1) is used
  // for RTU traces, and its device matches unit address 0x03 in the hand-built RTU frames.
  text +=
      "</Device></Server>"
      "<Server><Name>Line</Name><Mode>false</Mode><COMMPORT>/dev/null</COMMPORT>"
      "<Device><Name>Rtu</Name><Number>3</Number></Device></Server></Servers>";
  return text;
}

// The tests treat an empty result as the program being absent and skip.
QString Tool(const char* name) { return QString::fromStdString(testing::FindProgram(name)); }

// Only the out field of the command result is returned; anything else the command reports is
// ignored.
QString Run(const QString& command) {
  return QString::fromStdString(testing::RunCommand(command.toStdString()).out);
}

}  // namespace

class TraceLogFormTest : public QObject {
  Q_OBJECT
 private:
  // The host and form both take *session, so cleanup destroys them before the session, in reverse
  // order of creation.
  std::unique_ptr<Session> session;
  std::unique_ptr<TQtHost> host;
  std::unique_ptr<TTraceLogForm> form;
  QDir out{VELKOR_BINARY_DIR "/screenshots"};
  QString dir;

  // Servers follow project order: 0 is the TCP server "Tcp" and 1 is the RTU server "Line".
  TModbusTCPServer* Server(int i) { return session->Servers().Items(i); }
  // A fixed size keeps screenshots comparable between runs. QVERIFY inside this helper returns
  // only from the helper on failure, not from the calling test.
  void Screenshot(const QString& name) {
    form->resize(900, 420);
    const QString path = out.filePath(name + ".png");
    QVERIFY(form->grab().save(path));
    qInfo("%s", qPrintable(path));
  }
  // OnOffButtonClick toggles, so it is called only when tracing is off; a blind call would switch
  // an already running tracer off.
  void TurnOn() {
    if (!session->Tracer().Enabled()) form->OnOffButtonClick();
    QVERIFY(session->Tracer().Enabled());
  }
  // Each tree item is matched by the object pointer TreeItemNode reads back from it. Making the
  // match current drives the form's filter; with no match nothing is selected.
  void Choose(const void* object) {
    for (QTreeWidgetItemIterator it(form->DevicesTree()); *it; ++it)
      if (TreeItemNode(*it).Object() == object) form->DevicesTree()->setCurrentItem(*it);
  }
  // What BuildTree without groups makes, as the main window fills the window's tree.
  void FillTree() {
    // Qt::UserRole holds the node kind and Qt::UserRole + 1 holds the server or device pointer as
    // quintptr, the two values TreeItemNode and the form's filter read back.
    auto* root = new QTreeWidgetItem(QStringList{"Сервера"});
    root->setData(0, Qt::UserRole, int(NodeKind::Root));
    for (int i = 0; i < session->Servers().Count(); ++i) {
      auto* s = new QTreeWidgetItem(QStringList{QString::fromStdString(Server(i)->DisplayName())});
      s->setData(0, Qt::UserRole, int(NodeKind::Server));
      s->setData(0, Qt::UserRole + 1, quintptr(Server(i)));
      for (const auto& d : Server(i)->Devices()) {
        auto* n = new QTreeWidgetItem(QStringList{QString::fromStdString(d->DisplayName())});
        n->setData(0, Qt::UserRole, int(NodeKind::Device));
        n->setData(0, Qt::UserRole + 1, quintptr(d.get()));
        s->addChild(n);
      }
      root->addChild(s);
    }
    form->DevicesTree()->addTopLevelItem(root);
    form->DevicesTree()->expandAll();
  }
  // Frames are fed as if the RTU server had received or sent them, bypassing any real serial
  // traffic.
  void TraceRtu(const std::vector<uint8_t>& bytes, uint8_t direction) {
    TraceSource source{TraceSource::Kind::Rtu, Server(1)};
    AddTrace(bytes.data(), bytes.size(), source, direction);
  }

 private slots:
  void initTestCase() { out.mkpath("."); }
  void init() {
    // The directory is keyed by process id and wiped first, so leftovers from an earlier run
    // cannot change file sizes or line counts.
    dir = QDir::tempPath() + "/velkor-trace-" + QString::number(QCoreApplication::applicationPid());
    QDir(dir).removeRecursively();
    QDir().mkpath(dir);
    session = std::make_unique<Session>();
    LoadProjectText(session->GetProject(), TraceProject().toStdString());
    host = std::make_unique<TQtHost>(*session);
    form = std::make_unique<TTraceLogForm>(*session);
    // Without this connection, batches from the host never reach the form and its model stays
    // empty.
    connect(host.get(), &TQtHost::traceRecordsReady, form.get(), &TTraceLogForm::RecordsReady);
    FillTree();
  }
  void cleanup() {
    // Tracing is switched off and the session stopped before the form and host are destroyed.
    session->Tracer().SetEnabled(false);
    session->Stop();
    form.reset();
    host.reset();
    session.reset();
    QDir(dir).removeRecursively();
  }

  void MasterReadShowsTwoRowsTheFileAndTheCapture() {
    const QString mbpoll = Tool("mbpoll");
    if (mbpoll.isEmpty()) QSKIP("mbpoll is not installed (velkor.sh installs it)");
    session->Start(false, true);
    // The listening port is only known once the server has bound, so the mbpoll command waits for
    // it.
    QTRY_VERIFY_WITH_TIMEOUT(Server(0)->ListeningPort() != 0, 5000);
    const QString txt = dir + "/trace.txt";
    // The file chooser is replaced by a fixed path, so no dialog opens.
    form->ChooseTraceFile = [&] { return std::optional<QString>(txt); };
    form->SaveToFileButtonClick();
    QVERIFY(session->Tracer().SaveToFile());
    QVERIFY(!form->SaveToFileOnMenu()->isEnabled() && form->SaveToFileOffMenu()->isEnabled());
    TurnOn();
    QCOMPARE(form->StatePanelText(), QString("Вкл"));
    // While tracing, clearing and changing depth are disabled; the depth test later relies on
    // this.
    QVERIFY(!form->ClearButton()->isEnabled() && !form->DepthMenu()->isEnabled());

    // mbpoll's -r is 1-based, so -r 1 reads from address 0. -t 4 selects 16-bit holding registers,
    // -a 1 the unit, and -1 a single poll; the expected request data is 01 03 00 00 00 0A.
    const QString read = QString("%1 -m tcp -p %2 -a 1 -t 4 -r 1 -c 10 -1 127.0.0.1")
                             .arg(mbpoll)
                             .arg(Server(0)->ListeningPort());
    const QString answer = Run(read);
    QVERIFY2(answer.contains("[10]:"), qPrintable(answer));
    QTRY_COMPARE_WITH_TIMEOUT(form->Model()->rowCount(), 2, 5000);
    // The model lists newest first, so row 0 is the reply and row 1 the request.
    const TraceRow reply = form->Model()->Row(0), request = form->Model()->Row(1);
    QCOMPARE(QString::fromStdString(request.Direction), QString("Rec"));
    // The header ends with the protocol id 00 00 and the length 6: unit byte plus five PDU bytes.
    QVERIFY(QString::fromStdString(request.Header).endsWith("00 00 00 06"));
    QCOMPARE(QString::fromStdString(request.Data), QString("01 03 00 00 00 0A"));
    QCOMPARE(QString::fromStdString(reply.Direction), QString("Send"));
    // The first five characters are the two-byte transaction id, e.g. "00 01", shared by the
    // request and its reply.
    QCOMPARE(reply.Header.substr(0, 5), request.Header.substr(0, 5));  // same transaction
    // 0x17 = 23 = unit 1 + function 1 + byte count 1 + 20 data bytes.
    QVERIFY(QString::fromStdString(reply.Header).endsWith("00 00 00 17"));
    QCOMPARE(QString::fromStdString(reply.Data),
             QString("01 03 14 00 00 00 01 00 02 00 03 00 04 00 05 00 06 00 07 00 08 00 09"));
    QCOMPARE(form->TraceLogView()->model()->headerData(3, Qt::Horizontal).toString(),
             QString("Данные"));

    // A few more reads so the screenshot shows a busy window.
    for (int i = 0; i < 3; ++i) Run(read);
    // Four reads in all, each a request and a reply, give 8 rows.
    QTRY_COMPARE_WITH_TIMEOUT(form->Model()->rowCount(), 8, 5000);
    Screenshot("trace_tcp");

    form->OnOffButtonClick();
    // Tracing is turned off first, because saving is toggled only after the frames are in.
    form->SaveToFileButtonClick();  // saving off closes the file
    QVERIFY(!session->Tracer().SaveToFile());
    QFile file(txt);
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QStringList lines = QString::fromUtf8(file.readAll()).split('\n', Qt::SkipEmptyParts);
    QCOMPARE(lines.size(), 8);
    // The file runs oldest first, unlike the model. Each line shows the date, time, frame length
    // and bytes; 12 is the 6 header bytes plus the 6 data bytes of the first request.
    const QRegularExpression line(
        R"(^\d\d\.\d\d\.\d{4} \d{1,2}:\d\d:\d\d - 12 - \S\S \S\S 00 00 00 06 01 03 00 00 00 0A$)");
    QVERIFY2(line.match(lines[0]).hasMatch(), qPrintable(lines[0]));

    // The capture, read back by Wireshark's command-line reader.
    const QString tshark = Tool("tshark");
    // The skip comes after the text file checks, so those still count when tshark is missing.
    if (tshark.isEmpty()) QSKIP("tshark is not installed (velkor.sh installs it)");
    const QString pcap = dir + "/trace.pcapng";
    form->ChoosePcapFile = [&] { return std::optional<QString>(pcap); };
    form->SavePcapMenuClick();
    // An empty _ws.malformed field means Wireshark decoded each frame without complaint.
    const QString fields =
        Run(QString("%1 -r %2 -T fields -e mbtcp.unit_id -e modbus.func_code -e tcp.srcport "
                    "-e _ws.malformed 2>/dev/null")
                .arg(tshark, pcap));
    const QStringList rows = fields.split('\n', Qt::SkipEmptyParts);
    QCOMPARE(rows.size(), 8);
    for (const QString& row : rows) {
      const QStringList f = row.split('\t');
      QVERIFY2(f.size() == 4 && f[0] == "1" && f[1] == "3" && f[3].isEmpty(), qPrintable(fields));
    }
    // Requests come from the master's own port, replies from the Modbus/TCP port.
    QVERIFY2(rows[0].split('\t')[2] != "502" && rows[1].split('\t')[2] == "502",
             qPrintable(fields));
  }

  // With depth 100 the 101st frame pushes the oldest row and record out.
  void DepthBoundsRowsAndRecords() {
    // The stub answers 100 when the current depth is 100 and -1 otherwise. The check that follows
    // requires the depth to end at 100.
    form->AskDepth = [](int current) {
      return std::optional<QString>(QString::number(current == 100 ? 100 : -1));
    };
    form->DepthButtonClick();
    QCOMPARE(session->Tracer().Depth(), 100);
    TurnOn();
    for (int i = 1; i <= 101; ++i) {
      // The MBAP length 3 covers unit, function and the last byte, which carries the frame's
      // sequence number i for the ordering checks.
      std::vector<uint8_t> frame = {0x00, 0x01, 0x00, 0x00, 0x00, 0x03, 0x01, 0x03, uint8_t(i)};
      TraceSource source{TraceSource::Kind::Tcp, Server(0)};
      AddTrace(frame.data(), frame.size(), source, kTraceReceived);
    }
    // The form may take records in several batches, so the wait is on both sides before the exact
    // checks.
    QTRY_VERIFY_WITH_TIMEOUT(form->RecordsTaken() >= 100 && session->Tracer().RecordCount() <= 100,
                             5000);
    QTRY_COMPARE_WITH_TIMEOUT(int(form->Model()->Record(0).Data[8]), 101, 5000);
    QCOMPARE(form->Model()->rowCount(), 100);
    // Frame 1 was pushed out: the oldest kept row is frame 2 and the newest frame 101.
    QCOMPARE(int(form->Model()->Record(99).Data[8]), 2);
    QCOMPARE(session->Tracer().RecordCount(), size_t(100));
    QCOMPARE(int(session->Tracer().Records().front()->Data[8]), 2);

    // Depth is refused while tracing, and zero is refused when off.
    form->OnOffButtonClick();
    // Tracing is now off, so the depth can change, but 0 is refused and the depth stays 100.
    form->AskDepth = [](int) { return std::optional<QString>("0"); };
    form->DepthButtonClick();
    QCOMPARE(session->Tracer().Depth(), 100);
    // Shrinking to 10 keeps the newest ten rows, so row 0 still holds frame 101.
    form->AskDepth = [](int) { return std::optional<QString>("10"); };
    form->DepthButtonClick();
    QCOMPARE(form->Model()->rowCount(), 10);
    QCOMPARE(int(form->Model()->Record(0).Data[8]), 101);
    form->ClearButtonClick();
    QCOMPARE(form->Model()->rowCount(), 0);
    QCOMPARE(session->Tracer().RecordCount(), size_t(0));
  }

  // A starved tracer thread: the frames its full ring dropped while saving (each a missing
  // line of the file) show in the status bar as "Пропущено"; clearing starts afresh.
  void DroppedFramesReachTheStatusBar() {
    const QString txt = dir + "/dropped.txt";
    form->ChooseTraceFile = [&] { return std::optional<QString>(txt); };
    form->SaveToFileButtonClick();
    TurnOn();
    TTracer& tracer = session->Tracer();
    constexpr size_t kExtra = 500;
    const std::vector<uint8_t> frame{0x03, 0x03, 0x00, 0x00};
    {
      // Holding the tracer's thread lock keeps its thread from draining the queue. Of
      // QueueCapacity + kExtra pushes, exactly kExtra must be dropped for the expected count to
      // hold.
      LockGuard hold(tracer.ThreadLock());
      for (size_t i = 0; i < tracer.QueueCapacity() + kExtra; ++i) TraceRtu(frame, kTraceReceived);
    }
    // The lock was released at the end of the block above, so the thread drains and reports the
    // drops.
    QTRY_COMPARE_WITH_TIMEOUT(form->DroppedShown(), uint64_t(kExtra), 5000);
    QTRY_VERIFY_WITH_TIMEOUT(form->CountsPanel()->text().contains("Пропущено: 500"), 5000);
    form->OnOffButtonClick();
    form->SaveToFileButtonClick();
    // Clearing resets the drop count along with rows and records.
    form->ClearButtonClick();
    QCOMPARE(form->DroppedShown(), uint64_t(0));
    QVERIFY(!form->CountsPanel()->text().contains("Пропущено"));
  }

  void TracingOffRecordsNothing() {
    const QString txt = dir + "/off.txt";
    form->ChooseTraceFile = [&] { return std::optional<QString>(txt); };
    form->SaveToFileButtonClick();
    QVERIFY(session->Tracer().SaveToFile());
    QCOMPARE(form->StatePanelText(), QString("Выкл"));
    TraceRtu(std::vector<uint8_t>{0x03, 0x03, 0x00, 0x00}, kTraceReceived);
    // Three batch periods give any stray batch time to arrive before checking that nothing was
    // recorded.
    QTest::qWait(3 * TTraceLogForm::kBatchMs);
    QCOMPARE(session->Tracer().RecordCount(), size_t(0));
    QCOMPARE(form->Model()->rowCount(), 0);
    form->SaveToFileButtonClick();
    // Closing the file with nothing traced leaves it empty.
    QCOMPARE(QFileInfo(txt).size(), qint64(0));
  }

  // A chosen server hides the others' frames from then on; the code box needs a device.
  void FiltersAndRtuScreenshot() {
    // The function code box stays disabled until a device is chosen.
    QVERIFY(!form->CmdFilterBox()->isEnabled());
    TurnOn();
    // The request is unit 3, function 3, address 0, count 2, with the CRC of its first 6 bytes
    // written into the last two.
    std::vector<uint8_t> good = {0x03, 0x03, 0x00, 0x00, 0x00, 0x02, 0, 0};
    AppendCrc16(good.data(), 6);
    // The reply carries byte count 4 and two registers, 0x002A and 0x0007, with the CRC over its
    // first 7 bytes.
    std::vector<uint8_t> reply = {0x03, 0x03, 0x04, 0x00, 0x2A, 0x00, 0x07, 0, 0};
    AppendCrc16(reply.data(), 7);
    // No CRC is computed here, so its last two bytes fail the check. The test expects it listed
    // despite function 0x10 differing from the filter's 3.
    const std::vector<uint8_t> bad = {0x03, 0x10, 0x00, 0x00, 0x12, 0x34};
    std::vector<uint8_t> other = {0x05, 0x03, 0x00, 0x00, 0x00, 0x01, 0, 0};
    AppendCrc16(other.data(), 6);
    Choose(Server(1)->Devices().Items(0));
    QVERIFY(form->CmdFilterBox()->isEnabled());
    // Index 3 must map to function 3, as the next check confirms.
    form->CmdFilterBox()->setCurrentIndex(3);  // READ HOLDING REGS
    QCOMPARE(form->Filter().Function, uint8_t(3));
    TraceRtu(good, kTraceReceived);
    TraceRtu(reply, kTraceSent);
    TraceRtu(bad, kTraceReceived);
    TraceRtu(other, kTraceReceived);  // another address: hidden
    TraceSource tcp{TraceSource::Kind::Tcp, Server(0)};
    const std::vector<uint8_t> read = {0, 1, 0, 0, 0, 6, 3, 3, 0, 0, 0, 2};
    AddTrace(read.data(), read.size(), tcp, kTraceReceived);  // another server: hidden
    // All five frames are taken, but only three pass the server, device and function filter.
    QTRY_COMPARE_WITH_TIMEOUT(int(form->RecordsTaken()), 5, 5000);
    QCOMPARE(form->Model()->rowCount(), 3);
    QCOMPARE(QString::fromStdString(form->Model()->Row(0).Data),
             QString("(CRC Error!) 03 10 00 00 12 34"));
    // Row 2 is the oldest shown, the good request.
    QCOMPARE(QString::fromStdString(form->Model()->Row(2).Direction), QString("Rec"));
    Screenshot("trace_rtu");
  }

  void MainWindowOpensTheWindowAndKeepsItOnTop() {
    TMainForm main;
    LoadProjectText(main.GetSession().GetProject(), TraceProject().toStdString());
    // The trace command is enabled once a project is loaded.
    QVERIFY(main.Action(Cmd::Trace)->isEnabled());
    main.Action(Cmd::Trace)->trigger();
    TTraceLogForm* trace = main.TraceLogForm();
    QVERIFY(trace && trace->isVisible());
    QCOMPARE(trace->windowTitle(), QString("Трассировка"));
    // The main window builds the tree as root, two servers and their devices, with no group level.
    QTreeWidgetItem* root = trace->DevicesTree()->topLevelItem(0);
    QCOMPARE(root->text(0), QString("Сервера"));
    QCOMPARE(root->childCount(), 2);
    QCOMPARE(root->child(0)->childCount(), 1);  // devices, no groups
    QCOMPARE(root->child(0)->child(0)->childCount(), 0);
    main.Action(Cmd::StayOnTop)->setChecked(true);
    // Qt hides a widget when its flags change, so the visibility check confirms the window was
    // shown again.
    QVERIFY(trace->windowFlags() & Qt::WindowStaysOnTopHint);
    QVERIFY(trace->isVisible());
    main.Action(Cmd::StayOnTop)->setChecked(false);
    QVERIFY(!(trace->windowFlags() & Qt::WindowStaysOnTopHint));

    // The tree follows the project while the window stays open: a new project leaves no
    // node (nor filter) on the devices that went.
    trace->DevicesTree()->setCurrentItem(root->child(0)->child(0));
    // Choosing a device node sets the device filter.
    QVERIFY(trace->Filter().HasDevice);
    main.Action(Cmd::New)->trigger();
    // A new project has no servers, so the tree is rebuilt empty and the filter forgets both
    // server and device.
    QCOMPARE(trace->DevicesTree()->topLevelItem(0)->childCount(), 0);
    QVERIFY(!trace->Filter().HasDevice && !trace->Filter().Server);
  }
};

QTEST_MAIN(TraceLogFormTest)
#include "TraceLogFormTest.moc"
