/*
 * Implements the trace window and the table model behind its log view. Records reach the model
 * only through TakeRecords: a wake-up in RecordsReady arms a single-shot timer, and its tick
 * drains the session queue, drops records the current filter rejects, and prepends the rest,
 * bounded by the tracer's depth. The model keeps only shared pointers to records and builds each
 * row's four texts the first time the view asks for them. Every toolbar and menu action calls a
 * handler through MakeAction. Each handler changes tracer state and then refreshes the enabled
 * commands and the status text through UpdateControls and ShowCounts.
 */
#include "ui/TraceLogForm.h"

#include <QApplication>
#include <QComboBox>
#include <QFileDialog>
#include <QHeaderView>
#include <QInputDialog>
#include <QLabel>
#include <QMenuBar>
#include <QMessageBox>
#include <QPainter>
#include <QSplitter>
#include <QStatusBar>
#include <QStyle>
#include <QTableView>
#include <QTimer>
#include <QToolBar>
#include <QTreeWidget>
#include <QVBoxLayout>
#include <cmath>

#include "model/DeviceClass.h"
#include "project/Session.h"
#include "runtime/TracePcap.h"
#include "serving/ModbusTCPServer.h"
#include "ui/MainForm.h"
#include "ui/RunStatePanel.h"

namespace velkor {
namespace {

// fromStdString reads the bytes as UTF-8.
QString Q(const std::string& text) { return QString::fromStdString(text); }

}  // namespace

// --- rows ---

TraceLogModel::TraceLogModel(QObject* parent) : QAbstractTableModel(parent) {}

// Old rows are removed before new ones are inserted, so the row count never goes above depth and
// each batch sends at most one remove and one insert notification. Example: depth 100, 80 rows,
// batch of 30 gives take 30 and Trim(70), which drops the 10 oldest, then 30 inserts for 100 rows.
// A batch of 250 gives take 100 and Trim(0), so only the newest 100 records are shown.
void TraceLogModel::Prepend(const std::vector<std::shared_ptr<const TTraceUnit>>& records,
                            int depth) {
  // A zero or negative depth returns before any row is touched.
  if (depth <= 0) return;
  // Only the newest `depth` of a batch can stay, so the rest never become rows.
  const size_t take = std::min(records.size(), size_t(depth));
  // An empty batch sends no model signals at all.
  if (take == 0) return;
  Trim(int(size_t(depth) - take));
  beginInsertRows({}, 0, int(take) - 1);
  // The kept records run oldest to newest and each goes to the front, so the newest ends at row 0.
  // For records a, b, c with take 2, b is pushed and then c, giving rows c, b.
  for (size_t i = records.size() - take; i < records.size(); ++i)
    m_rows.push_front(Item{records[i], nullptr});
  endInsertRows();
}

// Keeps the top rows, which are the newest, and removes everything from row `keep` to the end; a
// negative depth counts as 0.
void TraceLogModel::Trim(int depth) {
  const size_t keep = size_t(std::max(0, depth));
  // Returning here avoids calling beginRemoveRows with an empty range.
  if (m_rows.size() <= keep) return;
  beginRemoveRows({}, int(keep), int(m_rows.size()) - 1);
  m_rows.erase(m_rows.begin() + ptrdiff_t(keep), m_rows.end());
  endRemoveRows();
}

void TraceLogModel::Clear() { Trim(0); }

// Formats the record again on each call instead of using the cache that data() fills.
TraceRow TraceLogModel::Row(int row) const { return BuildTraceRow(Record(row)); }

int TraceLogModel::rowCount(const QModelIndex& parent) const {
  // The table is flat: child indexes report no rows, so views never expand a row.
  return parent.isValid() ? 0 : int(m_rows.size());
}

int TraceLogModel::columnCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : 4; }

// Texts is mutable so that this const method can fill the cache. A row is formatted once, when the
// view first asks for any of its cells, and the tooltip shows the same text as the cell.
QVariant TraceLogModel::data(const QModelIndex& index, int role) const {
  if (!index.isValid() || size_t(index.row()) >= m_rows.size()) return {};
  if (role != Qt::DisplayRole && role != Qt::ToolTipRole) return {};
  const Item& item = m_rows[size_t(index.row())];
  if (!item.Texts) {
    const TraceRow row = BuildTraceRow(*item.Unit);
    item.Texts = std::make_shared<const std::array<QString, 4>>(
        std::array<QString, 4>{Q(row.Time), Q(row.Direction), Q(row.Header), Q(row.Data)});
  }
  return (*item.Texts)[size_t(index.column())];
}

QVariant TraceLogModel::headerData(int section, Qt::Orientation orientation, int role) const {
  if (orientation != Qt::Horizontal || role != Qt::DisplayRole) return {};
  // The titles are plain literals passed through tr at call time, so a translator sees the
  // untranslated text as the key.
  static const char* const kTitles[] = {"Время", "Направление", "Заголовок", "Данные"};
  return section >= 0 && section < 4 ? tr(kTitles[section]) : QVariant();
}

// --- window ---

TTraceLogForm::TTraceLogForm(Session& session, QWidget* parent)
    : QMainWindow(parent),
      m_session(session),
      m_tracer(session.Tracer()),
      m_droppedBase(session.Tracer().FramesDropped()) {
  setWindowTitle(tr("Трассировка"));
  resize(820, 480);

  // The default hook pre-fills the dialog with the current depth and returns the raw text;
  // DepthButtonClick parses it.
  AskDepth = [this](int current) -> std::optional<QString> {
    bool ok = false;
    const QString text =
        QInputDialog::getText(this, QApplication::applicationName(), tr("Глубина трассировки"),
                              QLineEdit::Normal, QString::number(current), &ok);
    if (!ok) return std::nullopt;
    return text;
  };
  // An empty path from the dialog means the user cancelled.
  ChooseTraceFile = [this]() -> std::optional<QString> {
    const QString path = QFileDialog::getSaveFileName(this, tr("Путь к файлу трассировки"), {},
                                                      tr("Текстовые файлы (*.txt)"));
    if (path.isEmpty()) return std::nullopt;
    return path;
  };
  ChoosePcapFile = [this]() -> std::optional<QString> {
    QString path = QFileDialog::getSaveFileName(this, tr("Сохранить в pcap"), {},
                                                tr("Файлы pcapng (*.pcapng)"));
    if (path.isEmpty()) return std::nullopt;
    // A path with no dot gets the suffix, so "trace" becomes "trace.pcapng".
    if (!path.contains('.')) path += QStringLiteral(".pcapng");
    return path;
  };

  QStyle* s = style();
  // Toolbar and menu entries are separate actions sharing handlers. The "on" and "off" menu items
  // both call the toggle, so UpdateControls, which enables only the fitting one, decides what a
  // click means.
  m_onOff = MakeAction(tr("Вкл/Выкл"), &TTraceLogForm::OnOffButtonClick);
  m_clear = MakeAction(tr("Очистить"), &TTraceLogForm::ClearButtonClick);
  m_clear->setIcon(s->standardIcon(QStyle::SP_DialogResetButton));
  m_depth = MakeAction(tr("Глубина трассировки"), &TTraceLogForm::DepthButtonClick);
  m_depth->setIcon(s->standardIcon(QStyle::SP_FileDialogDetailedView));
  m_save = MakeAction(tr("Сохранение в файл"), &TTraceLogForm::SaveToFileButtonClick);
  m_traceOnMenu = MakeAction(tr("Включить"), &TTraceLogForm::OnOffButtonClick);
  m_traceOffMenu = MakeAction(tr("Выключить"), &TTraceLogForm::OnOffButtonClick);
  m_depthMenu = MakeAction(tr("Глубина"), &TTraceLogForm::DepthButtonClick);
  m_clearMenu = MakeAction(tr("Очистить"), &TTraceLogForm::ClearButtonClick);
  m_saveOnMenu =
      MakeAction(tr("Включить сохранение в файл"), &TTraceLogForm::SaveToFileButtonClick);
  m_saveOffMenu =
      MakeAction(tr("Выключить сохранение в файл"), &TTraceLogForm::SaveToFileButtonClick);
  m_filePathMenu = MakeAction(tr("Путь к файлу трассировки..."), &TTraceLogForm::FilePathMenuClick);
  m_pcapMenu = MakeAction(tr("Сохранить в pcap..."), &TTraceLogForm::SavePcapMenuClick);
  m_pcapMenu->setStatusTip(tr("Записать кадры трассировки в файл для Wireshark"));
  for (QAction* a : {m_onOff, m_clear, m_depth, m_save}) a->setStatusTip(a->text());

  QMenu* file = menuBar()->addMenu(tr("Файл"));
  file->addAction(m_filePathMenu);
  file->addAction(m_pcapMenu);
  QMenu* trace = menuBar()->addMenu(tr("Трассировка"));
  trace->addAction(m_traceOnMenu);
  trace->addAction(m_traceOffMenu);
  trace->addSeparator();
  trace->addAction(m_depthMenu);
  trace->addAction(m_clearMenu);
  trace->addSeparator();
  trace->addAction(m_saveOnMenu);
  trace->addAction(m_saveOffMenu);

  QToolBar* bar = addToolBar(tr("Трассировка"));
  bar->setObjectName(QStringLiteral("TraceToolBar"));
  bar->setMovable(false);
  bar->addAction(m_onOff);
  bar->addAction(m_clear);
  bar->addAction(m_depth);
  bar->addAction(m_save);

  m_tree = new QTreeWidget(this);
  m_tree->setObjectName(QStringLiteral("DevicesTree"));
  m_tree->setHeaderHidden(true);
  m_tree->setMinimumWidth(160);
  connect(m_tree, &QTreeWidget::currentItemChanged, this, &TTraceLogForm::FilterChanged);

  m_cmdFilter = new QComboBox(this);
  m_cmdFilter->setObjectName(QStringLiteral("CmdFilterBox"));
  // Each entry's item data is its function code as an int, which FilterChanged reads back.
  for (const CmdFilterEntry& entry : kCmdFilterEntries)
    m_cmdFilter->addItem(tr(entry.Text), int(entry.Function));
  m_cmdFilter->setToolTip(tr("Фильтр по коду функции (при выбранном устройстве)"));
  connect(m_cmdFilter, &QComboBox::currentIndexChanged, this, &TTraceLogForm::FilterChanged);

  m_model = new TraceLogModel(this);
  m_view = new QTableView(this);
  m_view->setObjectName(QStringLiteral("TraceLogView"));
  m_view->setModel(m_model);
  m_view->setSelectionBehavior(QAbstractItemView::SelectRows);
  m_view->setEditTriggers(QAbstractItemView::NoEditTriggers);
  m_view->setShowGrid(false);
  m_view->setWordWrap(false);
  m_view->verticalHeader()->hide();
  // Fixed row heights and column widths: a batch never makes the view measure rows.
  m_view->verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
  // Fixed row height: font height plus 6 pixels of padding.
  m_view->verticalHeader()->setDefaultSectionSize(m_view->fontMetrics().height() + 6);
  m_view->horizontalHeader()->setStretchLastSection(true);
  m_view->horizontalHeader()->setHighlightSections(false);
  // Column widths are counted in digit widths, so they scale with the font; the last column
  // stretches to fill the rest.
  const int digit = m_view->fontMetrics().horizontalAdvance(QLatin1Char('0'));
  m_view->setColumnWidth(0, digit * 22);
  m_view->setColumnWidth(1, digit * 13);
  m_view->setColumnWidth(2, digit * 20);

  auto* right = new QWidget(this);
  auto* layout = new QVBoxLayout(right);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->addWidget(m_cmdFilter);
  layout->addWidget(m_view, 1);
  auto* split = new QSplitter(this);
  split->addWidget(m_tree);
  split->addWidget(right);
  split->setStretchFactor(1, 1);
  split->setSizes({200, 620});
  setCentralWidget(split);

  m_statePanel = new RunStatePanel(this);
  m_counts = new QLabel(this);
  statusBar()->addWidget(m_statePanel);
  statusBar()->addWidget(m_counts, 1);

  // A single-shot timer gives at most one tick per wake-up burst, however many wake-ups arrive
  // within kBatchMs.
  m_batchTimer = new QTimer(this);
  m_batchTimer->setSingleShot(true);
  m_batchTimer->setInterval(kBatchMs);
  connect(m_batchTimer, &QTimer::timeout, this, &TTraceLogForm::TakeRecords);

  // With no tree item selected, the filter starts out as a default TraceFilter.
  FilterChanged();
  UpdateControls();
}

TTraceLogForm::~TTraceLogForm() = default;

QAction* TTraceLogForm::MakeAction(const QString& text, void (TTraceLogForm::*handler)()) {
  auto* action = new QAction(text, this);
  action->setToolTip(text);
  // The lambda ignores triggered's checked flag and calls the handler through the member pointer.
  connect(action, &QAction::triggered, this, [this, handler] { (this->*handler)(); });
  return action;
}

uint64_t TTraceLogForm::DroppedShown() const {
  // m_droppedBase is subtracted so the count restarts at each clear. Example: base 12 after a
  // clear, then 5 session drops with the tracer still at 12 gives 5 + 12 − 12 = 5.
  return m_dropped + m_tracer.FramesDropped() - m_droppedBase;
}

QString TTraceLogForm::StatePanelText() const { return m_statePanel->Text(); }

void TTraceLogForm::OnOffButtonClick() {
  m_tracer.SetEnabled(!m_tracer.Enabled());
  UpdateControls();
}

// Clearing is refused while tracing runs, matching the disabled Clear command.
void TTraceLogForm::ClearButtonClick() {
  if (m_tracer.Enabled()) return;  // the tracer's list is cleared only while it is off
  m_tracer.Clear();
  // Records already handed over but not yet shown go too, or the next batch brings them back.
  uint64_t dropped = 0;
  // The records taken here are discarded; only their drop count is kept.
  m_session.TakeTraceRecords(&dropped);
  m_dropped += dropped;
  // Stopping the timer keeps a pending tick from running on the emptied queue.
  m_batchTimer->stop();
  m_model->Clear();
  // The base takes in both drop sources, so DroppedShown reads 0 right after a clear.
  m_droppedBase = m_dropped + m_tracer.FramesDropped();
  ShowCounts();
}

void TTraceLogForm::DepthButtonClick() {
  if (m_tracer.Enabled()) return;
  // A missing hook behaves like a cancelled dialog.
  const std::optional<QString> entry = AskDepth ? AskDepth(m_tracer.Depth()) : std::nullopt;
  if (!entry) return;
  const std::optional<int32_t> depth = ParseTraceDepth(entry->toStdString());
  // Text that ParseTraceDepth rejects leaves the depth unchanged, with no message.
  if (!depth) return;
  m_tracer.SetDepth(*depth);
  // Lowering the depth drops the oldest rows at once; raising it brings back none.
  m_model->Trim(*depth);
  ShowCounts();
}

void TTraceLogForm::SaveToFileButtonClick() {
  // A path is asked for only when saving is about to start and no file name is set; cancelling
  // leaves saving off.
  if (m_tracer.FileName.empty() && !m_tracer.SaveToFile()) {
    const std::optional<QString> path = ChooseTraceFile ? ChooseTraceFile() : std::nullopt;
    if (!path) return;
    m_tracer.FileName = path->toStdString();
  }
  m_tracer.SetSaveToFile(!m_tracer.SaveToFile());
  UpdateControls();
}

void TTraceLogForm::FilePathMenuClick() {
  const std::optional<QString> path = ChooseTraceFile ? ChooseTraceFile() : std::nullopt;
  // Setting a path does not start saving; it only changes the name the tracer uses.
  if (path) m_tracer.FileName = path->toStdString();  // an open file stays until saving stops
}

void TTraceLogForm::SavePcapMenuClick() {
  const std::optional<QString> path = ChoosePcapFile ? ChoosePcapFile() : std::nullopt;
  if (!path) return;
  // The capture takes the tracer's records, not the table's rows, so the device and function
  // filter does not apply to it.
  if (!SaveTracePcap(path->toStdString(), m_tracer.Records()))
    ShowError(tr("Не удалось записать файл %1").arg(*path));
}

void TTraceLogForm::FilterChanged() {
  TraceFilter filter;
  const NodeObject node = TreeItemNode(m_tree->currentItem());
  // Any other node kind, or a device node without a device, leaves the default filter, which
  // HasDevice false marks as not device-bound.
  if (node.Kind == NodeKind::Server) {
    filter.Server = node.Server;
  } else if (node.Kind == NodeKind::Device && node.Device) {
    filter.Server = static_cast<const TModbusTCPServer*>(node.Device->Server());
    filter.HasDevice = true;
    filter.Unit = node.Device->Number;
    // The function code from the box counts only when a device is chosen, matching the box being
    // enabled only then.
    filter.Function = uint8_t(m_cmdFilter->currentData().toInt());
  }
  m_filter = filter;
  UpdateControls();
}

void TTraceLogForm::RecordsReady() {
  // A running timer is left alone, so a burst of wake-ups still waits at most one kBatchMs.
  if (!m_batchTimer->isActive()) m_batchTimer->start();
}

void TTraceLogForm::TakeRecords() {
  uint64_t dropped = 0;
  std::vector<std::shared_ptr<const TTraceUnit>> records = m_session.TakeTraceRecords(&dropped);
  m_dropped += dropped;
  // The taken and dropped counts are updated before filtering, so they include records the filter
  // then rejects.
  m_taken += records.size();
  std::erase_if(records, [this](const auto& unit) { return !TraceRecordShown(*unit, m_filter); });
  const int depth = m_tracer.Depth();
  // This matches what Prepend inserts. Example: 250 taken, 40 pass the filter, depth 30 gives 30
  // added to m_shown.
  m_shown += std::min<uint64_t>(records.size(), uint64_t(std::max(0, depth)));
  m_model->Prepend(records, depth);
  ++m_batches;
  ShowCounts();
}

void TTraceLogForm::UpdateControls() {
  const bool on = m_tracer.Enabled(), saving = m_tracer.SaveToFile();
  // Which commands are enabled comes from TraceCommandsFor; this method only applies its result to
  // the actions.
  const TraceCommands c = TraceCommandsFor(on, saving, m_filter.HasDevice);
  QStyle* s = style();
  // The on/off icon shows the action a click would take: stop while running, play while stopped.
  m_onOff->setIcon(s->standardIcon(on ? QStyle::SP_MediaStop : QStyle::SP_MediaPlay));
  m_save->setIcon(s->standardIcon(saving ? QStyle::SP_DialogSaveButton : QStyle::SP_DriveHDIcon));
  m_traceOnMenu->setEnabled(c.TraceOn);
  m_traceOffMenu->setEnabled(c.TraceOff);
  m_clear->setEnabled(c.Clear);
  m_clearMenu->setEnabled(c.Clear);
  m_depth->setEnabled(c.Depth);
  m_depthMenu->setEnabled(c.Depth);
  m_saveOnMenu->setEnabled(c.SaveOn);
  m_saveOffMenu->setEnabled(c.SaveOff);
  m_cmdFilter->setEnabled(c.CmdFilter);
  m_statePanel->SetRunning(on);
  ShowCounts();
}

void TTraceLogForm::ShowCounts() {
  // The row count is the model's, which can be lower than the depth.
  QString text = tr("Глубина: %1   Строк: %2").arg(m_tracer.Depth()).arg(m_model->rowCount());
  if (const uint64_t dropped = DroppedShown(); dropped > 0)
    text += tr("   Пропущено: %1").arg(dropped);
  if (m_tracer.SaveToFile()) text += tr("   Файл: %1").arg(Q(m_tracer.FileName));
  m_counts->setText(text);
}

void TTraceLogForm::ShowError(const QString& text) {
  // open() shows the box without blocking the event loop, and WA_DeleteOnClose frees it when it
  // closes.
  auto* box = new QMessageBox(QMessageBox::Warning, tr("Трассировка"), text, QMessageBox::Ok, this);
  box->setAttribute(Qt::WA_DeleteOnClose);
  box->open();
}

}  // namespace velkor
