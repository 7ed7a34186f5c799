// The two OPC dialogs against the real node-opcua server of tests/opc/peer: the item tree
// browsed as it is opened, the properties of a variable, the discovery list beside the
// project's endpoints, servers that refuse or never answer (the window keeps running), and
// the tag editor's and the device dialog's "..." buttons. Renders both dialogs to PNG in
// screenshots/ for a person to look at.
//
// Without nodejs or the peer's modules the tests skip; with VELKOR_OPC_PEER_REQUIRED set
// they fail instead.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QElapsedTimer>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QStandardItemModel>
#include <QTabWidget>
#include <QTest>
#include <QTimer>
#include <QTreeView>
#include <algorithm>
#include <cstdlib>
#include <functional>
#include <memory>

#include "model/DeviceClass.h"
#include "model/ModbusRegister.h"
#include "opc/OpcPeer.h"
#include "project/ConstGroups.h"
#include "project/ProjectFile.h"
#include "project/Session.h"
#include "ui/DevSetForm.h"
#include "ui/OpcDialogs.h"
#include "ui/OpcWorker.h"
#include "ui/TagEditor.h"

using namespace velkor;
using namespace std::chrono_literals;

namespace {

constexpr int kNodeIdRole = Qt::UserRole + 2;  // as OpcDialogs.cpp keeps it

// A TCP socket on 127.0.0.1 that listens and accepts but never answers, or (listen false)
// a port nothing listens on.
class DeadPeer {
 public:
  explicit DeadPeer(bool listen) {
    m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&a), &len);
    m_port = ntohs(a.sin_port);
    if (listen) {
      ::listen(m_fd, 4);
    } else {
      ::close(m_fd);  // the port stays free: a connect is refused
      m_fd = -1;
    }
  }
  ~DeadPeer() {
    if (m_fd >= 0) ::close(m_fd);
  }
  std::string Url() const { return "opc.tcp://127.0.0.1:" + std::to_string(m_port) + "/none"; }

 private:
  int m_fd = -1;
  uint16_t m_port = 0;
};

QModelIndex FindChild(const QStandardItemModel* model, const QModelIndex& parent,
                      const QString& name) {
  for (int row = 0; row < model->rowCount(parent); ++row) {
    const QModelIndex index = model->index(row, 0, parent);
    if (index.data().toString() == name) return index;
  }
  return {};
}

QStringList Names(const QStandardItemModel* model, const QModelIndex& parent) {
  QStringList names;
  for (int row = 0; row < model->rowCount(parent); ++row)
    names << model->index(row, 0, parent).data().toString();
  return names;
}

// Runs `act` on the modal dialog of type D once it is open (waiting at most 10 s); whatever
// act leaves open is rejected, so a failed check never leaves exec() hanging.
template <class D>
void OnModal(std::function<void(D*)> act) {
  auto* timer = new QTimer(QCoreApplication::instance());
  timer->setInterval(20);
  QElapsedTimer started;
  started.start();
  QObject::connect(timer, &QTimer::timeout, [timer, started, act] {
    auto* dialog = qobject_cast<D*>(QApplication::activeModalWidget());
    if (!dialog && started.elapsed() < 10000) return;
    timer->stop();
    timer->deleteLater();
    if (!dialog) return;
    act(dialog);
    if (dialog->isVisible()) dialog->reject();
  });
  timer->start();
}

bool WaitIdle(const OpcItemDialog& dialog) {
  return QTest::qWaitFor([&] { return dialog.Pending() == 0; }, 15000);
}

}  // namespace

class OpcDialogsTest : public QObject {
  Q_OBJECT
 private:
  std::unique_ptr<velkor::testing::OpcPeer> m_peer;
  QDir m_shots{VELKOR_BINARY_DIR "/screenshots"};
  std::string Url() const { return m_peer->Url(); }

  void Save(QWidget* widget, const QString& name) {
    QCoreApplication::processEvents();
    const QString path = m_shots.filePath(name + ".png");
    QVERIFY(widget->grab().save(path));
    qInfo("%s", qPrintable(path));
  }

  // The item dialog on the peer with Tank opened and `variable` chosen.
  void OpenTank(OpcItemDialog& dialog, const QString& variable) {
    QVERIFY2(WaitIdle(dialog), "the Objects folder did not come");
    const QModelIndex tank = FindChild(dialog.Tree(), {}, "Tank");
    QVERIFY(tank.isValid());
    dialog.TreeView()->expand(tank);
    QVERIFY(WaitIdle(dialog));
    const QModelIndex item = FindChild(dialog.Tree(), tank, variable);
    QVERIFY2(item.isValid(), qPrintable(Names(dialog.Tree(), tank).join(",")));
    dialog.TreeView()->setCurrentIndex(item);
    QVERIFY(WaitIdle(dialog));
  }

 private slots:
  void initTestCase() {
    QVERIFY(m_shots.mkpath("."));
    if (const std::string missing = velkor::testing::OpcPeer::Missing(); !missing.empty()) {
      if (std::getenv("VELKOR_OPC_PEER_REQUIRED")) QFAIL(missing.c_str());
      QSKIP(missing.c_str());
    }
    m_peer = std::make_unique<velkor::testing::OpcPeer>();
    QVERIFY2(!Url().empty(), m_peer->Errors().c_str());
    // The peer as discovery server: a plain server's FindServers names itself.
    SetOpcDiscoveryUrl(Url());
  }

  void cleanupTestCase() {
    // Workers of closed dialogs end within their time-outs.
    QVERIFY(OpcWorker::WaitForAll(20s));
    m_peer.reset();
  }

  void ItemTreeStartsAtTheObjectsFolder() {
    OpcItemDialog dialog(Url());
    dialog.show();
    QVERIFY(WaitIdle(dialog));
    QVERIFY2(!dialog.Failed(), qPrintable(dialog.StatusLabel()->text()));
    const QStringList top = Names(dialog.Tree(), {});
    for (const char* name : {"Server", "Tank", "Many"})
      QVERIFY2(top.contains(name), qPrintable(top.join(",")));
    // Nothing below Tank is asked for before it is opened: one placeholder row, no node.
    const QModelIndex tank = FindChild(dialog.Tree(), {}, "Tank");
    QCOMPARE(dialog.Tree()->rowCount(tank), 1);
    QVERIFY(!dialog.Tree()->index(0, 0, tank).data(kNodeIdRole).isValid());
    dialog.TreeView()->expand(tank);
    QVERIFY(WaitIdle(dialog));
    const QStringList vars = Names(dialog.Tree(), tank);
    for (const char* name : {"Flag", "Level", "Name", "Serial", "Stamp", "Counter"})
      QVERIFY2(vars.contains(name), qPrintable(vars.join(",")));
    QCOMPARE(FindChild(dialog.Tree(), tank, "Level").data(kNodeIdRole).toString(),
             QString("ns=1;s=Tank.Level"));
    // A variable is a leaf: no expander, nothing to fetch.
    QCOMPARE(dialog.Tree()->rowCount(FindChild(dialog.Tree(), tank, "Level")), 0);
  }

  // Pages of 7 references: the 50 items come through BrowseNext.
  void ALargeFolderComesInPages() {
    OpcBrowserOptions options;
    options.browsePageSize = 7;
    OpcItemDialog dialog(Url(), nullptr, options);
    dialog.show();
    QVERIFY(WaitIdle(dialog));
    const QModelIndex many = FindChild(dialog.Tree(), {}, "Many");
    QVERIFY(many.isValid());
    dialog.TreeView()->expand(many);
    QVERIFY(WaitIdle(dialog));
    const QStringList items = Names(dialog.Tree(), many);
    QCOMPARE(items.size(), 50);
    QVERIFY(items.contains("Item0") && items.contains("Item49"));
  }

  void VariableProperties_data() {
    QTest::addColumn<QString>("variable");
    QTest::addColumn<QString>("dataType");
    QTest::addColumn<QString>("value");
    QTest::addColumn<QString>("access");
    QTest::newRow("double") << "Level"
                            << "Double (i=11)"
                            << "12.5"
                            << "чтение, запись";
    QTest::newRow("read-only") << "Serial"
                               << "UInt32 (i=7)"
                               << "4000000000"
                               << "чтение";
    QTest::newRow("text") << "Name"
                          << "String (i=12)"
                          << "Ёмкость 1"
                          << "чтение, запись";
    QTest::newRow("bool") << "Flag"
                          << "Boolean (i=1)"
                          << "true"
                          << "чтение, запись";
    QTest::newRow("float") << "Ratio"
                           << "Float (i=10)"
                           << "0.25"
                           << "чтение, запись";
    QTest::newRow("time") << "Stamp"
                          << "DateTime (i=13)"
                          << "2024-01-02 03:04:05.600 UTC"
                          << "чтение, запись";
  }
  void VariableProperties() {
    QFETCH(QString, variable);
    OpcItemDialog dialog(Url());
    dialog.show();
    OpenTank(dialog, variable);
    QCOMPARE(dialog.Property("NodeId"), "ns=1;s=Tank." + variable);
    QCOMPARE(dialog.Property("BrowseName"), "1:" + variable);
    QCOMPARE(dialog.Property("NodeClass"), QString("Variable"));
    QTEST(dialog.Property("DataType"), "dataType");
    QTEST(dialog.Property("AccessLevel"), "access");
    QTEST(dialog.Property("Value"), "value");
    QCOMPARE(dialog.Property("StatusCode"), QString("Good"));
    QVERIFY(dialog.OkButton()->isEnabled());
    QTest::mouseClick(dialog.OkButton(), Qt::LeftButton);
    QCOMPARE(dialog.result(), int(QDialog::Accepted));
    QCOMPARE(QString::fromStdString(dialog.NodeId()), "ns=1;s=Tank." + variable);
  }

  // "Обновить" connects anew: the tree from the top, nothing chosen, answers of the old
  // tree dropped.
  void ReloadStartsFromTheTop() {
    OpcItemDialog dialog(Url());
    dialog.show();
    OpenTank(dialog, "Level");
    QVERIFY(dialog.OkButton()->isEnabled());
    const QModelIndex tank = FindChild(dialog.Tree(), {}, "Tank");
    dialog.TreeView()->setCurrentIndex(FindChild(dialog.Tree(), tank, "Count"));
    QTest::mouseClick(dialog.ReloadButton(), Qt::LeftButton);  // before the properties came
    QCOMPARE(dialog.Tree()->rowCount(), 0);
    QVERIFY(!dialog.OkButton()->isEnabled());
    QVERIFY(WaitIdle(dialog));
    QVERIFY(!dialog.Failed());
    QCOMPARE(dialog.PropertyModel()->rowCount(), 0);
    const QModelIndex again = FindChild(dialog.Tree(), {}, "Tank");
    QVERIFY(again.isValid());
    QCOMPARE(dialog.Tree()->rowCount(again), 1);  // the placeholder: not opened yet
    QVERIFY(dialog.NodeId().empty());
  }

  // A folder is not an item: OK stays off and the properties say what it is.
  void AnObjectCannotBeChosen() {
    OpcItemDialog dialog(Url());
    dialog.show();
    QVERIFY(WaitIdle(dialog));
    dialog.TreeView()->setCurrentIndex(FindChild(dialog.Tree(), {}, "Tank"));
    QVERIFY(WaitIdle(dialog));
    QCOMPARE(dialog.Property("NodeClass"), QString("Object"));
    QVERIFY(dialog.Property("DataType").isEmpty());
    QVERIFY(!dialog.OkButton()->isEnabled());
    QVERIFY(dialog.NodeId().empty());
  }

  // Refused, silent, and no URL at all: an error in the dialog, and the window's event loop
  // keeps turning while the dialog waits.
  void UnreachableServer_data() {
    QTest::addColumn<int>("kind");
    QTest::newRow("refused") << 0;
    QTest::newRow("silent") << 1;
    QTest::newRow("not a url") << 2;
  }
  void UnreachableServer() {
    QFETCH(int, kind);
    DeadPeer dead(kind == 1);
    OpcBrowserOptions options;
    options.timeout = 800ms;
    OpcItemDialog dialog(kind == 2 ? std::string("localhost:4840") : dead.Url(), nullptr, options);
    dialog.show();
    int ticks = 0;
    QTimer ticker;
    connect(&ticker, &QTimer::timeout, [&] { ++ticks; });
    ticker.start(10);
    QElapsedTimer waited;
    waited.start();
    QVERIFY(WaitIdle(dialog));
    QVERIFY(dialog.Failed());
    QVERIFY2(dialog.StatusLabel()->text().startsWith("Не удалось подключиться"),
             qPrintable(dialog.StatusLabel()->text()));
    QCOMPARE(dialog.Tree()->rowCount(), 0);
    QVERIFY(!dialog.OkButton()->isEnabled());
    // Roughly one tick per 10 ms of waiting: nothing held the window thread.
    if (kind == 1) {
      QVERIFY(waited.elapsed() >= 700);
      QVERIFY2(ticks >= waited.elapsed() / 10 / 4, qPrintable(QString::number(ticks)));
    }
    Save(&dialog, QString("opc-item-browser-error-%1").arg(kind));
  }

  // A dialog closed while its server keeps it waiting closes at once.
  void ClosingWhileWaitingDoesNotWait() {
    DeadPeer dead(true);
    QElapsedTimer timer;
    timer.start();
    {
      OpcItemDialog dialog(dead.Url());
      dialog.show();
      QTest::qWait(50);
      QCOMPARE(dialog.Pending(), 1);
    }
    QVERIFY2(timer.elapsed() < 1000, qPrintable(QString::number(timer.elapsed())));
  }

  void ServerListShowsDiscoveredAndProjectEndpoints() {
    const std::vector<std::string> project = {"opc.tcp://plant:4840/a", "opc.tcp://10.1.1.5:4840"};
    OpcServerDialog dialog(project, "");
    dialog.show();
    QCOMPARE(dialog.windowTitle(), QString("Select Server"));
    QVERIFY(QTest::qWaitFor([&] { return !dialog.Searching(); }, 15000));
    QStandardItemModel* model = dialog.Servers();
    const QModelIndex found = dialog.FoundGroup()->index();
    QCOMPARE(model->rowCount(found), 1);
    const QString peerUrl = model->index(0, 1, found).data().toString();
    QVERIFY2(peerUrl.endsWith("/velkor"), qPrintable(peerUrl));
    QVERIFY2(dialog.StatusLabel()->text().startsWith("Найдено серверов: 1"),
             qPrintable(dialog.StatusLabel()->text()));
    const QModelIndex ours = dialog.ProjectGroup()->index();
    QCOMPARE(model->rowCount(ours), 2);
    QCOMPARE(model->index(1, 1, ours).data().toString(), QString("opc.tcp://10.1.1.5:4840"));
    Save(&dialog, "opc-select-server");
    // Choosing a row fills the field; a typed URL wins.
    dialog.ServerView()->setCurrentIndex(model->index(0, 0, found));
    QCOMPARE(dialog.UrlEdit()->text(), peerUrl);
    dialog.ServerView()->setCurrentIndex(model->index(0, 0, ours));
    QCOMPARE(QString::fromStdString(dialog.Url()), QString("opc.tcp://plant:4840/a"));
    dialog.UrlEdit()->clear();
    QVERIFY(!dialog.OkButton()->isEnabled());
    QTest::keyClicks(dialog.UrlEdit(), "opc.tcp://typed:4841/x");
    QVERIFY(dialog.OkButton()->isEnabled());
    QTest::mouseClick(dialog.OkButton(), Qt::LeftButton);
    QCOMPARE(dialog.result(), int(QDialog::Accepted));
    QCOMPARE(QString::fromStdString(dialog.Url()), QString("opc.tcp://typed:4841/x"));
  }

  void NoDiscoveryServerIsSaidSo_data() {
    QTest::addColumn<bool>("silent");
    QTest::newRow("refused") << false;
    QTest::newRow("silent") << true;
  }
  void NoDiscoveryServerIsSaidSo() {
    QFETCH(bool, silent);
    DeadPeer dead(silent);
    SetOpcDiscoveryUrl(dead.Url());
    OpcBrowserOptions options;
    options.timeout = 800ms;
    OpcServerDialog dialog({"opc.tcp://plant:4840/a"}, "opc.tcp://plant:4840/a", nullptr, options);
    dialog.show();
    QVERIFY(dialog.Searching());
    QVERIFY(QTest::qWaitFor([&] { return !dialog.Searching(); }, 15000));
    SetOpcDiscoveryUrl(Url());
    QVERIFY2(dialog.StatusLabel()->text().contains("не отвечает"),
             qPrintable(dialog.StatusLabel()->text()));
    // The project's endpoints and the field still serve.
    QCOMPARE(dialog.Servers()->rowCount(dialog.ProjectGroup()->index()), 1);
    QCOMPARE(QString::fromStdString(dialog.Url()), QString("opc.tcp://plant:4840/a"));
    QVERIFY(dialog.OkButton()->isEnabled());
    if (silent) Save(&dialog, "opc-select-server-no-discovery");
  }

  // The property list's texts of values the peer does not hold.
  void ValueTexts() {
    using opc::BuiltinType;
    using opc::UaVariant;
    auto v = [](BuiltinType t, decltype(UaVariant::value) x) { return UaVariant::Of(t, x); };
    UaVariant array;
    array.type = BuiltinType::Int16;
    array.isArray = true;
    for (int k = 0; k < 22; ++k) array.array.push_back(v(BuiltinType::Int16, int64_t(k - 1)));
    const struct {
      UaVariant value;
      const char* text;
    } cases[] = {
        {UaVariant{}, ""},
        {v(BuiltinType::Float, 0.1f), "0.1"},
        {v(BuiltinType::Double, -1e300), "-1e+300"},
        {v(BuiltinType::ByteString, std::string("\x00\xff", 2)), "00 FF"},
        {v(BuiltinType::StatusCode, uint64_t(opc::status::kBadTimeout)), "BadTimeout"},
        {v(BuiltinType::NodeId, opc::NodeId::String(2, "Tank.Level")), "ns=2;s=Tank.Level"},
        {v(BuiltinType::LocalizedText, opc::LocalizedText{"ru", "Насос"}), "Насос"},
        {v(BuiltinType::DateTime, opc::DateTimeFromUnixMs(-1)), "1969-12-31 23:59:59.999 UTC"},
        {array, "[-1, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, ...]"},
    };
    for (const auto& c : cases)
      QCOMPARE(QString::fromStdString(OpcValueText(c.value)), QString(c.text));
    QCOMPARE(QString::fromStdString(OpcAccessLevelText(0)), QString("нет доступа"));
    QCOMPARE(QString::fromStdString(OpcAccessLevelText(0x05)), QString("чтение, чтение истории"));
  }

  void ProjectEndpointsComeFromTagsAndDevices() {
    Project project;
    LoadProjectText(project, R"(<Servers><Server><Name>S</Name>
<Device><Name>D</Name><ProgID>opc.tcp://dev:4840</ProgID>
<Register><Name>A</Name><Addr>0</Addr><vType>18</vType><WorkType>6</WorkType><ProgID>opc.tcp://a:1/x</ProgID><OPCItem>i=1</OPCItem></Register>
<Register><Name>B</Name><Addr>1</Addr><vType>18</vType><WorkType>6</WorkType><ProgID>opc.tcp://dev:4840</ProgID></Register>
<Register><Name>C</Name><Addr>2</Addr><vType>18</vType><WorkType>6</WorkType><ProgID>Some.DA.Server</ProgID></Register>
</Device></Server></Servers>)");
    const auto endpoints = ProjectOpcEndpoints(project.Servers);
    QCOMPARE(endpoints, (std::vector<std::string>{"opc.tcp://dev:4840", "opc.tcp://a:1/x"}));
    project.Reset();
  }

  void TagEditorButtonsFillTheOpcPage() {
    Project project;
    LoadProjectText(project, R"(<Servers><Server><Name>S</Name><Device><Name>D</Name>
<Register><Name>T</Name><Addr>0</Addr><vType>18</vType><WorkType>6</WorkType><ProgID>opc.tcp://old:1</ProgID></Register>
</Device></Server></Servers>)");
    TDeviceClass* device = project.Servers.Items(0)->Devices().Items(0);
    TagEditor editor(project.ConstGroups);
    editor.OpcEndpoints = [] { return std::vector<std::string>{"opc.tcp://plant:4840/a"}; };
    editor.show();
    editor.ShowTagList(device, nullptr, device->Tags().Items(0));
    QCOMPARE(editor.BehaviourPages()->currentIndex(), int(PageOPC));
    QCOMPARE(editor.OpcServerBox()->currentText(), QString("opc.tcp://old:1"));
    // The drop-down offers the known servers; showing the tag keeps its own typed.
    QCOMPARE(editor.OpcServerBox()->count(), 1);
    QCOMPARE(editor.OpcServerBox()->itemText(0), QString("opc.tcp://plant:4840/a"));
    editor.OpcServerBox()->setEditText(QString::fromStdString(Url()));
    QVERIFY(editor.OpcItemBrowseButton()->isVisible() && editor.OpcItemBrowseButton()->isEnabled());
    bool driven = false;
    OnModal<OpcItemDialog>([&](OpcItemDialog* dialog) {
      OpenTank(*dialog, "Counter");
      if (QTest::currentTestFailed()) return;
      Save(dialog, "opc-item-browser");
      QTest::mouseClick(dialog->OkButton(), Qt::LeftButton);
      driven = true;
    });
    QTest::mouseClick(editor.OpcItemBrowseButton(), Qt::LeftButton);
    QVERIFY(driven);
    QCOMPARE(editor.OpcItemEdit()->text(), QString("ns=1;s=Tank.Counter"));

    // The server selection offers the project's endpoint; choosing it fills "OPC сервер".
    driven = false;
    OnModal<OpcServerDialog>([&](OpcServerDialog* dialog) {
      QCOMPARE(dialog->UrlEdit()->text(), QString::fromStdString(Url()));
      QCOMPARE(dialog->Servers()->rowCount(dialog->ProjectGroup()->index()), 1);
      dialog->ServerView()->setCurrentIndex(
          dialog->Servers()->index(0, 0, dialog->ProjectGroup()->index()));
      QTest::mouseClick(dialog->OkButton(), Qt::LeftButton);
      driven = true;
    });
    QTest::mouseClick(editor.OpcServerBrowseButton(), Qt::LeftButton);
    QVERIFY(driven);
    QCOMPARE(editor.OpcServerBox()->currentText(), QString("opc.tcp://plant:4840/a"));

    // "Отмена" leaves the field as it was.
    OnModal<OpcServerDialog>([](OpcServerDialog* dialog) { dialog->reject(); });
    QTest::mouseClick(editor.OpcServerBrowseButton(), Qt::LeftButton);
    QCOMPARE(editor.OpcServerBox()->currentText(), QString("opc.tcp://plant:4840/a"));

    // "Принять" makes the link of a server typed anew, once, and offers it from then on.
    std::vector<std::string> links;
    editor.AddOpcServer = [&](const std::string& url) {
      if (std::find(links.begin(), links.end(), url) == links.end()) links.push_back(url);
    };
    editor.OpcEndpoints = [&] { return links; };
    editor.OpcServerBox()->setEditText("opc.tcp://typed:4841");
    editor.ApplyClick();
    editor.ApplyClick();
    QCOMPARE(links, (std::vector<std::string>{"opc.tcp://typed:4841"}));
    QCOMPARE(editor.OpcServerBox()->count(), 1);
    QCOMPARE(editor.OpcServerBox()->currentText(), QString("opc.tcp://typed:4841"));
    editor.Clear();
    project.Reset();
  }

  void DeviceDialogButtonChoosesTheDefaultServer() {
    TDevSettForm form;
    form.OpcEndpoints = [] { return std::vector<std::string>{}; };
    form.show();
    QVERIFY(form.OpcBrowseButton()->isEnabled());
    bool driven = false;
    OnModal<OpcServerDialog>([&](OpcServerDialog* dialog) {
      if (!QTest::qWaitFor([&] { return !dialog->Searching(); }, 15000)) return;
      const QModelIndex found = dialog->FoundGroup()->index();
      dialog->ServerView()->setCurrentIndex(dialog->Servers()->index(0, 0, found));
      QTest::mouseClick(dialog->OkButton(), Qt::LeftButton);
      driven = true;
    });
    QTest::mouseClick(form.OpcBrowseButton(), Qt::LeftButton);
    QVERIFY(driven);
    QCOMPARE(form.OpcEdit()->text(), QString::fromStdString(Url()));
    // While the emulation runs the default server is not edited, so no "..." either.
    form.SetFields({}, true);
    QVERIFY(!form.OpcBrowseButton()->isEnabled());
  }
};

QTEST_MAIN(OpcDialogsTest)
#include "OpcDialogsTest.moc"
