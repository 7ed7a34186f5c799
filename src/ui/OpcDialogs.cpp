/*
 * Builds the two OPC pickers. The server dialog lists two groups: project endpoints, filled at
 * once, and servers found by asking the discovery server on the dialog's OpcWorker. Clicking a row
 * copies its URL into the edit field. The item dialog connects and lists the Objects folder's
 * children, then fetches each folder's children when it is first expanded and a node's properties
 * when it becomes current. Every network call is posted to the worker as a job, and the closure it
 * returns runs back on the dialog's thread. Tree items carry the URL, NodeId, class and fetched
 * flag in the user roles below.
 */
#include "ui/OpcDialogs.h"

#include <QApplication>
#include <QDialogButtonBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSplitter>
#include <QStandardItemModel>
#include <QStyle>
#include <QTreeView>
#include <QVBoxLayout>
#include <mutex>
#include <set>

#include "model/DeviceClass.h"
#include "model/ModbusRegister.h"
#include "serving/ModbusServerList.h"
#include "serving/ModbusTCPServer.h"
#include "ui/OpcWorker.h"

namespace velkor {

namespace {

// Placeholder rows set none of these roles, so index.data(role) is invalid (or 0 via toUInt) for
// them; the selection, double-click and NodeId code relies on that.
constexpr int kUrlRole = Qt::UserRole + 1;
constexpr int kNodeIdRole = Qt::UserRole + 2;
constexpr int kClassRole = Qt::UserRole + 3;
// Non-folder items start true so Expanded never asks for their children; folders start false and
// are set true on their first expansion.
constexpr int kFetchedRole = Qt::UserRole + 4;  // children asked for (or none expected)
// The node whose children form the top level of the item tree after Reload.
constexpr char kObjectsFolder[] = "i=85";

QString Q(const std::string& text) { return QString::fromStdString(text); }

// s_discoveryUrl may be set from another thread than the dialog's, so both reads and writes take
// this lock.
std::mutex s_discoveryMutex;
std::string s_discoveryUrl = kOpcDiscoveryUrl;

// Only ItemIsEnabled: the row can be neither selected nor edited, and it is drawn in the disabled
// text colour.
QStandardItem* Placeholder(const QString& text) {
  auto* item = new QStandardItem(text);
  item->setFlags(Qt::ItemIsEnabled);
  item->setForeground(QApplication::palette().brush(QPalette::Disabled, QPalette::Text));
  return item;
}

// Both cells get the URL, so clicking or double-clicking either column works the same.
void AddServerRow(QStandardItem* group, const QString& name, const QString& url) {
  auto* first = new QStandardItem(name);
  auto* second = new QStandardItem(url);
  for (QStandardItem* item : {first, second}) {
    item->setData(url, kUrlRole);
    item->setEditable(false);
  }
  group->appendRow({first, second});
}

// "OK", "Отмена" as the other dialogs of the window have them.
QDialogButtonBox* Buttons(QDialog* dialog, QPushButton** ok) {
  // OK is given AcceptRole so the box's accepted signal reaches accept(); the pointer goes back to
  // the caller, which enables and disables it.
  auto* buttons = new QDialogButtonBox(dialog);
  *ok = buttons->addButton(QStringLiteral("OK"), QDialogButtonBox::AcceptRole);
  buttons->addButton(QObject::tr("Отмена"), QDialogButtonBox::RejectRole);
  QObject::connect(buttons, &QDialogButtonBox::accepted, dialog, &QDialog::accept);
  QObject::connect(buttons, &QDialogButtonBox::rejected, dialog, &QDialog::reject);
  return buttons;
}

// The status line: a warning sign (hidden until something fails) and the text.
QHBoxLayout* StatusRow(QWidget* owner, QLabel** icon, QLabel** text) {
  *icon = new QLabel(owner);
  // The icon is sized to the style's small icon and kept top-aligned, so it stays beside the first
  // line when the text wraps.
  const int size = owner->style()->pixelMetric(QStyle::PM_SmallIconSize);
  (*icon)->setPixmap(owner->style()->standardIcon(QStyle::SP_MessageBoxWarning).pixmap(size));
  (*icon)->hide();
  *text = new QLabel(owner);
  (*text)->setWordWrap(true);
  (*text)->setTextInteractionFlags(Qt::TextSelectableByMouse);
  auto* row = new QHBoxLayout;
  row->addWidget(*icon, 0, Qt::AlignTop);
  row->addWidget(*text, 1);
  return row;
}

}  // namespace

// Returns a copy taken under the lock, never a reference into the shared string.
std::string OpcDiscoveryUrl() {
  std::lock_guard lock(s_discoveryMutex);
  return s_discoveryUrl;
}

void SetOpcDiscoveryUrl(std::string url) {
  std::lock_guard lock(s_discoveryMutex);
  s_discoveryUrl = std::move(url);
}

std::vector<std::string> ProjectOpcEndpoints(const TModbusServerList& servers) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  auto add = [&](const std::string& url) {
    // The set is filled only after parsing succeeds; insert().second is false for a URL already
    // seen.
    if (opc::ParseEndpointUrl(url) && seen.insert(url).second) out.push_back(url);
  };
  for (int s = 0; s < servers.Count(); ++s)
    for (const auto& device : servers.Items(s)->Devices()) {
      add(device->ProgID);
      const TOwningRegsList& tags = device->Tags();
      for (int t = 0; t < tags.Count(); ++t) add(tags.Items(t)->ProgID);
    }
  return out;
}

// --- Select Server ----------------------------------------------------------------------

OpcServerDialog::OpcServerDialog(const std::vector<std::string>& projectEndpoints,
                                 const std::string& current, QWidget* parent,
                                 OpcBrowserOptions options)
    : QDialog(parent), m_options(options) {
  // Each group row gets an empty placeholder as its second cell, so group rows span both columns.
  setWindowTitle(QStringLiteral("Select Server"));
  m_model = new QStandardItemModel(0, 2, this);
  m_model->setHorizontalHeaderLabels({tr("Сервер"), tr("Адрес")});
  m_found = new QStandardItem(tr("Найденные серверы"));
  m_project = new QStandardItem(tr("Серверы проекта"));
  for (QStandardItem* group : {m_found, m_project}) {
    group->setFlags(Qt::ItemIsEnabled);
    group->setIcon(style()->standardIcon(QStyle::SP_DirIcon));
    m_model->appendRow({group, Placeholder({})});
  }
  for (const std::string& url : projectEndpoints) {
    const auto address = opc::ParseEndpointUrl(url);
    // A project row is labelled by its host when the URL parses, else by the whole URL.
    AddServerRow(m_project, Q(address ? address->host : url), Q(url));
  }
  if (projectEndpoints.empty()) m_project->appendRow(Placeholder(tr("нет")));

  m_view = new QTreeView(this);
  m_view->setModel(m_model);
  m_view->setEditTriggers(QAbstractItemView::NoEditTriggers);
  m_view->setUniformRowHeights(true);
  // Expanded before the first search so both groups show at once; Discover re-expands the found
  // group each time it refills it.
  m_view->expandAll();
  m_view->header()->setSectionResizeMode(0, QHeaderView::ResizeToContents);
  m_view->header()->setStretchLastSection(true);

  QHBoxLayout* status = StatusRow(this, &m_statusIcon, &m_status);
  m_url = new QLineEdit(Q(current), this);
  m_url->setPlaceholderText(QStringLiteral("opc.tcp://host:4840/path"));
  m_refresh = new QPushButton(tr("Обновить"), this);
  auto* urlRow = new QHBoxLayout;
  urlRow->addWidget(new QLabel(tr("Адрес сервера"), this));
  urlRow->addWidget(m_url, 1);

  auto* buttons = Buttons(this, &m_ok);
  buttons->addButton(m_refresh, QDialogButtonBox::ActionRole);
  connect(m_refresh, &QPushButton::clicked, this, &OpcServerDialog::Discover);
  connect(m_view->selectionModel(), &QItemSelectionModel::currentChanged, this,
          [this](const QModelIndex& index) { Selected(index); });
  connect(m_view, &QTreeView::doubleClicked, this, [this](const QModelIndex& index) {
    // The press that began the double click made the row current, so Selected has already put its
    // URL in the field that Url() returns.
    if (index.data(kUrlRole).isValid()) accept();
  });
  // Runs once here for the initial `current` text as well as on every edit.
  auto updateOk = [this] { m_ok->setEnabled(!m_url->text().trimmed().isEmpty()); };
  connect(m_url, &QLineEdit::textChanged, this, updateOk);
  updateOk();

  auto* layout = new QVBoxLayout(this);
  layout->addLayout(status);
  layout->addWidget(m_view, 1);
  layout->addLayout(urlRow);
  layout->addWidget(buttons);
  resize(QSize(560, 380).expandedTo(sizeHint()));

  // Created after every widget, because Discover posts at once and its answer touches them.
  m_worker = std::make_unique<OpcWorker>(this, m_options);
  Discover();
}

// Destroying m_worker clears its receiver and drops queued jobs, so no answer closure capturing
// this runs on a gone dialog.
OpcServerDialog::~OpcServerDialog() = default;

void OpcServerDialog::Discover() {
  // One search at a time; Refresh is also disabled until ShowFound runs.
  if (m_searching) return;
  m_searching = true;
  m_refresh->setEnabled(false);
  // Read once and captured, so the status text and the result name the same address even if
  // SetOpcDiscoveryUrl is called meanwhile.
  const std::string url = OpcDiscoveryUrl();
  m_status->setText(tr("Поиск серверов: %1 ...").arg(Q(url)));
  m_statusIcon->hide();
  m_found->removeRows(0, m_found->rowCount());
  m_found->appendRow(Placeholder(tr("поиск...")));
  m_view->expand(m_found->index());
  const auto timeout = m_options.timeout;
  // Runs on the worker thread and touches no widget. Discovery ignores the worker's OpcBrowser
  // session, and any exception becomes error text for ShowFound.
  m_worker->Post([this, url, timeout](OpcBrowser&) -> std::function<void()> {
    std::vector<OpcServerEntry> servers;
    std::string error;
    try {
      servers = DiscoverOpcServers(url, timeout);
    } catch (const std::exception& e) {
      error = e.what();
    }
    return [this, url, servers = std::move(servers), error] { ShowFound(url, servers, error); };
  });
}

void OpcServerDialog::ShowFound(const std::string& discoveryUrl,
                                const std::vector<OpcServerEntry>& servers,
                                const std::string& error) {
  // Clears the search guard first, so every answer, failed or not, re-enables Refresh.
  m_searching = false;
  m_refresh->setEnabled(true);
  m_found->removeRows(0, m_found->rowCount());
  const QString url = Q(discoveryUrl);
  if (!error.empty()) {
    m_status->setText(tr("Сервер обнаружения %1 не отвечает: %2").arg(url, Q(error)));
    m_statusIcon->show();
    m_found->appendRow(Placeholder(tr("нет ответа")));
    return;
  }
  for (const OpcServerEntry& s : servers) AddServerRow(m_found, Q(s.name), Q(s.url));
  if (servers.empty()) {
    m_status->setText(tr("Сервер обнаружения %1 не знает ни одного сервера").arg(url));
    m_found->appendRow(Placeholder(tr("нет")));
  } else {
    m_status->setText(tr("Найдено серверов: %1 (%2)").arg(servers.size()).arg(url));
  }
  m_view->expand(m_found->index());
}

void OpcServerDialog::Selected(const QModelIndex& index) {
  const QVariant url = index.data(kUrlRole);
  if (url.isValid()) m_url->setText(url.toString());
}

std::string OpcServerDialog::Url() const { return m_url->text().trimmed().toStdString(); }

std::string OpcServerDialog::Choose(QWidget* parent,
                                    const std::vector<std::string>& projectEndpoints,
                                    const std::string& current) {
  // Built with default options, so each call uses a 3000 ms time-out.
  OpcServerDialog dialog(projectEndpoints, current, parent);
  return dialog.exec() == QDialog::Accepted ? dialog.Url() : std::string();
}

// --- Выбор OPC тега ---------------------------------------------------------------------

OpcItemDialog::OpcItemDialog(const std::string& endpointUrl, QWidget* parent,
                             OpcBrowserOptions options)
    : QDialog(parent), m_url(endpointUrl) {
  setWindowTitle(tr("Выбор OPC тега"));
  m_treeModel = new QStandardItemModel(this);
  m_treeModel->setHorizontalHeaderLabels({tr("Объекты")});
  m_tree = new QTreeView(this);
  m_tree->setModel(m_treeModel);
  m_tree->setEditTriggers(QAbstractItemView::NoEditTriggers);
  m_tree->setUniformRowHeights(true);
  m_props = new QStandardItemModel(0, 2, this);
  m_props->setHorizontalHeaderLabels({tr("Свойство"), tr("Значение")});
  m_propView = new QTreeView(this);
  m_propView->setModel(m_props);
  m_propView->setRootIsDecorated(false);
  m_propView->setEditTriggers(QAbstractItemView::NoEditTriggers);
  m_propView->setSelectionBehavior(QAbstractItemView::SelectRows);
  m_propView->header()->setSectionResizeMode(0, QHeaderView::ResizeToContents);
  m_propView->header()->setStretchLastSection(true);
  auto* split = new QSplitter(this);
  split->addWidget(m_tree);
  split->addWidget(m_propView);
  split->setStretchFactor(0, 1);
  split->setStretchFactor(1, 1);
  split->setChildrenCollapsible(false);

  auto* server = new QLabel(tr("Сервер: %1").arg(Q(endpointUrl)), this);
  server->setTextInteractionFlags(Qt::TextSelectableByMouse);
  QHBoxLayout* status = StatusRow(this, &m_statusIcon, &m_status);
  auto* buttons = Buttons(this, &m_ok);
  // Stays off until a variable becomes current (see CurrentChanged).
  m_ok->setEnabled(false);
  m_reload = new QPushButton(tr("Обновить"), this);
  buttons->addButton(m_reload, QDialogButtonBox::ActionRole);
  connect(m_reload, &QPushButton::clicked, this, &OpcItemDialog::Reload);

  // Children are fetched only when a folder is opened, one level per request.
  connect(m_tree, &QTreeView::expanded, this, &OpcItemDialog::Expanded);
  connect(m_tree->selectionModel(), &QItemSelectionModel::currentChanged, this,
          [this](const QModelIndex& index) { CurrentChanged(index); });
  connect(m_tree, &QTreeView::doubleClicked, this, [this](const QModelIndex& index) {
    // Only variables can be accepted; NodeId() then reads the current index.
    if (index.data(kClassRole).toUInt() == kNodeClassVariable) accept();
  });

  auto* layout = new QVBoxLayout(this);
  layout->addWidget(server);
  layout->addWidget(split, 1);
  layout->addLayout(status);
  layout->addWidget(buttons);
  resize(QSize(720, 440).expandedTo(sizeHint()));

  m_worker = std::make_unique<OpcWorker>(this, options);
  Reload();
}

void OpcItemDialog::Reload() {
  // Answers still under way find their rows gone or their serial old, and are dropped.
  m_treeModel->removeRows(0, m_treeModel->rowCount());
  m_props->removeRows(0, m_props->rowCount());
  // Invalidates any properties answer still under way (see CurrentChanged).
  ++m_propsSerial;
  m_ok->setEnabled(false);
  m_failed = false;
  m_statusIcon->hide();
  m_status->setText(tr("Подключение к %1 ...").arg(Q(m_url)));
  Run<std::vector<OpcBrowseNode>>(
      [url = m_url](OpcBrowser& b) {
        b.Connect(url);
        return b.Children(kObjectsFolder);
      },
      [this](std::vector<OpcBrowseNode> nodes, const std::string& error) {
        if (!error.empty())
          return ShowError(tr("Не удалось подключиться к %1: %2").arg(Q(m_url), Q(error)));
        m_status->setText(tr("Подключено к %1").arg(Q(m_url)));
        // The root never gets the "пусто" placeholder, so an empty Objects folder leaves the tree
        // blank.
        AddChildren(m_treeModel->invisibleRootItem(), nodes);
      });
}

OpcItemDialog::~OpcItemDialog() = default;

template <class Answer>
void OpcItemDialog::Run(std::function<Answer(OpcBrowser&)> call,
                        std::function<void(Answer, const std::string& error)> done) {
  // m_pending rises on posting and falls on the dialog thread just before done runs, so Pending()
  // reaches 0 only after every answer has been handled.
  ++m_pending;
  m_worker->Post([this, call, done](OpcBrowser& browser) -> std::function<void()> {
    Answer answer{};
    std::string error;
    try {
      answer = call(browser);
    } catch (const std::exception& e) {
      error = e.what();
      // Callers treat an empty error as success, so an exception with no text is reported as "?".
      if (error.empty()) error = "?";
    }
    return [this, done, answer = std::move(answer), error] {
      --m_pending;
      done(answer, error);
    };
  });
}

// Object and View nodes become folders with a "загрузка..." child that gives them an expander;
// every other class is a leaf with a file icon.
void OpcItemDialog::AddChildren(QStandardItem* parent, const std::vector<OpcBrowseNode>& nodes) {
  for (const OpcBrowseNode& node : nodes) {
    auto* item = new QStandardItem(Q(node.name));
    item->setEditable(false);
    item->setToolTip(Q(node.nodeId));
    item->setData(Q(node.nodeId), kNodeIdRole);
    item->setData(node.nodeClass, kClassRole);
    const bool folder = node.nodeClass == kNodeClassObject || node.nodeClass == kNodeClassView;
    item->setIcon(style()->standardIcon(folder ? QStyle::SP_DirIcon : QStyle::SP_FileIcon));
    // Objects show an expander until they are opened; variables are leaves.
    item->setData(!folder, kFetchedRole);
    if (folder) item->appendRow(Placeholder(tr("загрузка...")));
    parent->appendRow(item);
  }
  // Under a folder, an empty answer shows "пусто"; at the root it shows nothing.
  if (nodes.empty() && parent != m_treeModel->invisibleRootItem())
    parent->appendRow(Placeholder(tr("пусто")));
}

void OpcItemDialog::Expanded(const QModelIndex& index) {
  QStandardItem* item = m_treeModel->itemFromIndex(index);
  // Set before the request goes out, so collapsing and reopening while waiting does not post
  // again; after an error the flag stays set and only Reload retries.
  if (!item || item->data(kFetchedRole).toBool()) return;
  item->setData(true, kFetchedRole);
  // A persistent index follows the item and becomes invalid if Reload removes it; the answer then
  // finds no parent and is dropped.
  const QPersistentModelIndex where(index);
  Run<std::vector<OpcBrowseNode>>(
      [id = item->data(kNodeIdRole).toString().toStdString()](OpcBrowser& b) {
        return b.Children(id);
      },
      [this, where](std::vector<OpcBrowseNode> nodes, const std::string& error) {
        QStandardItem* parent = m_treeModel->itemFromIndex(where);
        if (!parent) return;
        // Removes the "загрузка..." placeholder before the real children or the error row go in.
        parent->removeRows(0, parent->rowCount());
        if (!error.empty()) {
          parent->appendRow(Placeholder(tr("ошибка")));
          // The tooltip holds the parent's NodeId text.
          return ShowError(tr("Ошибка просмотра %1: %2").arg(parent->toolTip(), Q(error)));
        }
        AddChildren(parent, nodes);
      });
}

void OpcItemDialog::CurrentChanged(const QModelIndex& index) {
  m_props->removeRows(0, m_props->rowCount());
  const QVariant id = index.data(kNodeIdRole);
  m_ok->setEnabled(index.data(kClassRole).toUInt() == kNodeClassVariable);
  // Incremented even when the new row has no NodeId, so an answer for the node chosen before is
  // dropped. Example: choose A (serial 5), then B (6); A's answer carries 5 and is ignored.
  const int serial = ++m_propsSerial;
  if (!id.isValid()) return;
  Run<std::vector<OpcNodeProperty>>(
      [id = id.toString().toStdString()](OpcBrowser& b) { return b.Properties(id); },
      [this, serial](std::vector<OpcNodeProperty> props, const std::string& error) {
        if (serial != m_propsSerial) return;  // another node was chosen meanwhile
        if (!error.empty()) return ShowError(tr("Ошибка чтения свойств: %1").arg(Q(error)));
        for (const OpcNodeProperty& p : props) {
          auto* name = new QStandardItem(Q(p.name));
          auto* value = new QStandardItem(Q(p.value));
          value->setToolTip(Q(p.value));
          m_props->appendRow({name, value});
        }
      });
}

void OpcItemDialog::ShowError(const QString& text) {
  // Stays true after later successes; only Reload clears it.
  m_failed = true;
  m_status->setText(text);
  m_statusIcon->show();
}

// Linear search over column 0; the first row with that name wins. A missing name and an empty
// value both give an empty string.
QString OpcItemDialog::Property(const QString& name) const {
  for (int row = 0; row < m_props->rowCount(); ++row)
    if (m_props->item(row, 0)->text() == name) return m_props->item(row, 1)->text();
  return {};
}

std::string OpcItemDialog::NodeId() const {
  const QModelIndex index = m_tree->currentIndex();
  // Placeholders and folders fail this test (a missing role reads as 0), so the result is empty.
  if (index.data(kClassRole).toUInt() != kNodeClassVariable) return {};
  return index.data(kNodeIdRole).toString().toStdString();
}

std::string OpcItemDialog::Choose(QWidget* parent, const std::string& endpointUrl) {
  // Uses default options, so each network call is bounded by 3000 ms.
  OpcItemDialog dialog(endpointUrl, parent);
  return dialog.exec() == QDialog::Accepted ? dialog.NodeId() : std::string();
}

}  // namespace velkor
