/*
 * Runs the "Теги..." dialog, where the user picks which server tags a script binds to variables
 * and under which names. On the left, an offered-tags model lists tags from one device or from all
 * devices. On the right, a chosen-tags model holds each picked tag with an editable variable name.
 * Every arrow button changes the chosen model first and then calls FillOffered. FillOffered
 * rebuilds the offer from the device filter, minus the chosen tags, and re-applies the last header
 * sort once a header has been clicked. Both models hold raw tag pointers, and callers read the
 * result back through Chosen().
 */
#include "ui/ScriptRegsForm.h"

#include <QComboBox>
#include <QDialogButtonBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QPushButton>
#include <QTreeView>
#include <QVBoxLayout>
#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include "model/DeviceClass.h"
#include "model/ModbusRegister.h"
#include "model/ScriptClass.h"

namespace velkor {

namespace {

QString Q(const std::string& s) { return QString::fromStdString(s); }

// Latin letters folded, every other byte as it is: the order users of the names expect
// whatever the locale.
int CompareAsciiNoCase(const std::string& a, const std::string& b) {
  const size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    unsigned char x = static_cast<unsigned char>(a[i]);
    unsigned char y = static_cast<unsigned char>(b[i]);
    // Only 'A'..'Z' are shifted by 32 to their lower-case form, so bytes from 128 up compare by
    // their raw value. For example, "Tag" against "tab" ties on t and a, then 'g' (103) beats 'b'
    // (98), so the result is 1.
    if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y + 32);
    if (x != y) return x < y ? -1 : 1;
  }
  // If one key is a prefix of the other, the shorter one sorts first, so "ai" comes before "AI1"
  // and the result is -1. Keys that are equal apart from case give 0, and the stable sort then
  // leaves them in fill order.
  return a.size() == b.size() ? 0 : (a.size() < b.size() ? -1 : 1);
}

std::string DeviceText(const TModbusRegister& tag) {
  // A tag without a device yields an empty key, which sorts ahead of every device text in
  // ascending order.
  return tag.Device() ? DeviceChoiceText(*tag.Device()).toStdString() : std::string();
}

}  // namespace

QString DeviceChoiceText(const TDeviceClass& device) {
  // For a device named "Pump" with number 3, this gives "Pump (3)". The combo box and the device
  // columns use the same text. The number is passed as unsigned so it prints in decimal.
  return QStringLiteral("%1 (%2)").arg(Q(device.Name())).arg(unsigned(device.Number));
}

// ---- offered ----

void OfferedTagsModel::SetRows(std::vector<TModbusRegister*> rows) {
  // A full reset makes the views drop their selection and persistent indexes, because every row
  // may have changed.
  beginResetModel();
  m_rows = std::move(rows);
  endResetModel();
}

void OfferedTagsModel::Sort(int column, bool descending) {
  emit layoutAboutToBeChanged();
  // The persistent indexes (selection, current item) are rebound after sorting, so they follow
  // their tags and do not stay on row numbers.
  const QModelIndexList before = persistentIndexList();
  std::vector<TModbusRegister*> old;
  // The old order is copied only when there are persistent indexes to rebind, so sorting a list
  // with no selection skips that copy.
  if (!before.isEmpty()) old = m_rows;
  auto key = [column](const TModbusRegister* t) {
    switch (column) {
      case 1:
        return DeviceText(*t);
      case 2:
        return t->TypeName();
      default:
        return t->Name();
    }
  };
  // Keys made once: a hundred thousand rows would otherwise build them n log n times.
  std::vector<std::pair<std::string, TModbusRegister*>> keyed;
  keyed.reserve(m_rows.size());
  for (TModbusRegister* t : m_rows) keyed.emplace_back(key(t), t);
  std::stable_sort(keyed.begin(), keyed.end(), [descending](const auto& a, const auto& b) {
    const int c = CompareAsciiNoCase(a.first, b.first);
    return descending ? c > 0 : c < 0;
  });
  // The sorted pointers are written back in place, and the row count does not change.
  for (size_t i = 0; i < keyed.size(); ++i) m_rows[i] = keyed[i].second;
  if (!before.isEmpty()) {
    std::unordered_map<const TModbusRegister*, int> rowOf;
    for (size_t i = 0; i < m_rows.size(); ++i) rowOf[m_rows[i]] = int(i);
    QModelIndexList after;
    for (const QModelIndex& index : before)
      after << createIndex(rowOf[old[size_t(index.row())]], index.column());
    changePersistentIndexList(before, after);
  }
  emit layoutChanged();
}

int OfferedTagsModel::rowCount(const QModelIndex& parent) const {
  // The model is a flat table, so any valid parent has no children.
  return parent.isValid() ? 0 : int(m_rows.size());
}
int OfferedTagsModel::columnCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : 3;
}

QVariant OfferedTagsModel::data(const QModelIndex& index, int role) const {
  if (role != Qt::DisplayRole || !index.isValid()) return {};
  const TModbusRegister& tag = *m_rows[size_t(index.row())];
  switch (index.column()) {
    case 0:
      // Column 0 shows the full name, while Sort orders that column by the tag's own name.
      return Q(tag.FullName());
    case 1:
      return Q(DeviceText(tag));
    default:
      return Q(tag.TypeName());
  }
}

QVariant OfferedTagsModel::headerData(int section, Qt::Orientation orientation, int role) const {
  if (orientation != Qt::Horizontal || role != Qt::DisplayRole) return {};
  static const char* titles[] = {"Имя", "Устройство", "Тип"};
  // Titles go through tr when requested. A section outside 0..2 returns an empty value.
  return section >= 0 && section < 3 ? QObject::tr(titles[section]) : QVariant();
}

// ---- chosen ----

void ChosenTagsModel::Append(const std::vector<ScriptVariableChoice>& rows) {
  // An empty batch returns early, because a begin-insert with last below first is not a valid
  // range. Appending 3 rows to 2 existing ones signals rows 2..4.
  if (rows.empty()) return;
  beginInsertRows({}, int(m_rows.size()), int(m_rows.size() + rows.size()) - 1);
  m_rows.insert(m_rows.end(), rows.begin(), rows.end());
  endInsertRows();
}

void ChosenTagsModel::RemoveRows(std::vector<int> rows) {
  // Removal goes from the highest row down, so erasing one row never shifts a row still waiting to
  // be removed. unique drops repeated indexes, so [1,3,3] becomes [3,1].
  std::sort(rows.begin(), rows.end(), std::greater<int>());
  rows.erase(std::unique(rows.begin(), rows.end()), rows.end());
  for (int row : rows) {
    beginRemoveRows({}, row, row);
    m_rows.erase(m_rows.begin() + row);
    endRemoveRows();
  }
}

void ChosenTagsModel::Clear() {
  beginResetModel();
  m_rows.clear();
  endResetModel();
}

int ChosenTagsModel::rowCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : int(m_rows.size());
}
int ChosenTagsModel::columnCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : 3;
}

QVariant ChosenTagsModel::data(const QModelIndex& index, int role) const {
  // Answering the edit role too means the inline editor opens holding the current name.
  if (!index.isValid() || (role != Qt::DisplayRole && role != Qt::EditRole)) return {};
  const ScriptVariableChoice& row = m_rows[size_t(index.row())];
  switch (index.column()) {
    case 0:
      return Q(row.Name);
    case 1:
      return Q(row.Tag->FullName());
    default:
      return Q(DeviceText(*row.Tag));
  }
}

bool ChosenTagsModel::setData(const QModelIndex& index, const QVariant& value, int role) {
  // Only the variable-name column accepts edits. The text is stored as typed.
  if (!index.isValid() || index.column() != 0 || role != Qt::EditRole) return false;
  m_rows[size_t(index.row())].Name = value.toString().toStdString();
  emit dataChanged(index, index);
  return true;
}

Qt::ItemFlags ChosenTagsModel::flags(const QModelIndex& index) const {
  Qt::ItemFlags f = QAbstractTableModel::flags(index);
  if (index.column() == 0) f |= Qt::ItemIsEditable;
  return f;
}

QVariant ChosenTagsModel::headerData(int section, Qt::Orientation orientation, int role) const {
  if (orientation != Qt::Horizontal || role != Qt::DisplayRole) return {};
  static const char* titles[] = {"Переменная", "Полное имя", "Устройство"};
  return section >= 0 && section < 3 ? QObject::tr(titles[section]) : QVariant();
}

// ---- dialog ----

namespace {
QTreeView* MakeList(QAbstractItemModel* model, QWidget* parent) {
  // Builds a flat list with whole-row selection and Shift/Ctrl multi-selection, used for both
  // sides of the dialog.
  auto* view = new QTreeView(parent);
  view->setModel(model);
  view->setRootIsDecorated(false);
  view->setUniformRowHeights(true);
  view->setAllColumnsShowFocus(true);
  view->setSelectionMode(QAbstractItemView::ExtendedSelection);
  view->setSelectionBehavior(QAbstractItemView::SelectRows);
  return view;
}

std::vector<int> SelectedRows(QTreeView* view) {
  std::vector<int> rows;
  for (const QModelIndex& index : view->selectionModel()->selectedRows())
    rows.push_back(index.row());
  // Ascending row order means moved tags keep the order they have in the list.
  std::sort(rows.begin(), rows.end());
  return rows;
}
}  // namespace

TScriptRegs::TScriptRegs(const TModbusRegister& tag, const TDevicesList& devices, QWidget* parent)
    : QDialog(parent), m_devices(devices) {
  setWindowTitle(tr("Теги..."));
  m_offered = new OfferedTagsModel(this);
  m_chosen = new ChosenTagsModel(this);

  m_deviceBox = new QComboBox(this);
  m_deviceBox->addItem(tr("Все устройства..."));
  // Combo index 0 stands for all devices, and index d+1 stands for device d. FillOffered relies on
  // this mapping.
  for (const auto& device : m_devices) m_deviceBox->addItem(DeviceChoiceText(*device));
  m_deviceBox->setMinimumWidth(260);

  m_offeredView = MakeList(m_offered, this);
  m_offeredView->setObjectName(QStringLiteral("offeredTags"));
  m_offeredView->header()->setSectionsClickable(true);
  // Sorting is done by HeaderClicked through the model, not by the view's own sorting, so no
  // indicator is shown.
  m_offeredView->header()->setSortIndicatorShown(false);
  m_offeredView->setColumnWidth(0, 190);
  m_offeredView->setColumnWidth(1, 100);
  m_chosenView = MakeList(m_chosen, this);
  m_chosenView->setObjectName(QStringLiteral("chosenTags"));
  m_chosenView->setEditTriggers(QAbstractItemView::DoubleClicked |
                                QAbstractItemView::EditKeyPressed |
                                QAbstractItemView::SelectedClicked);
  m_chosenView->setColumnWidth(0, 100);
  m_chosenView->setColumnWidth(1, 160);

  auto* addAll = new QPushButton(QStringLiteral(">>"), this);
  auto* add = new QPushButton(QStringLiteral(">"), this);
  auto* remove = new QPushButton(QStringLiteral("<"), this);
  auto* removeAll = new QPushButton(QStringLiteral("<<"), this);
  auto* middle = new QVBoxLayout;
  middle->addStretch();
  for (QPushButton* b : {addAll, add, remove, removeAll}) {
    b->setFixedWidth(40);
    // With auto-default off, Enter does not fire whichever arrow button has focus.
    b->setAutoDefault(false);
    middle->addWidget(b);
  }
  middle->addStretch();

  auto* buttons = new QDialogButtonBox(this);
  buttons->addButton(tr("OK"), QDialogButtonBox::AcceptRole);
  buttons->addButton(tr("Отмена"), QDialogButtonBox::RejectRole);

  auto* lists = new QHBoxLayout;
  lists->addWidget(m_offeredView, 1);
  lists->addLayout(middle);
  lists->addWidget(m_chosenView, 1);
  auto* top = new QHBoxLayout;
  top->addWidget(m_deviceBox);
  top->addStretch();
  auto* layout = new QVBoxLayout(this);
  layout->addLayout(top);
  layout->addLayout(lists, 1);
  layout->addWidget(buttons);
  setFixedSize(868, 572);

  // The tag's present variables, then the offer without them.
  const TScriptClass& script = tag.Script();
  std::vector<ScriptVariableChoice> present;
  for (int i = 0; i < script.VariableCount(); ++i)
    present.push_back({script.VariableTags().Items(i), script.VariableNames()[size_t(i)]});
  m_chosen->Append(present);
  // This must run after the present variables are appended, so that their tags are left out of the
  // offer.
  FillOffered();

  // A change of device filter rebuilds the offer, and the chosen list stays as it is.
  connect(m_deviceBox, &QComboBox::currentIndexChanged, this, [this] { FillOffered(); });
  connect(m_offeredView->header(), &QHeaderView::sectionClicked, this, &TScriptRegs::HeaderClicked);
  connect(add, &QPushButton::clicked, this, &TScriptRegs::AddSelected);
  connect(addAll, &QPushButton::clicked, this, &TScriptRegs::AddAll);
  connect(remove, &QPushButton::clicked, this, &TScriptRegs::RemoveSelected);
  connect(removeAll, &QPushButton::clicked, this, &TScriptRegs::RemoveAll);
  connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
  connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
}

void TScriptRegs::FillOffered() {
  std::unordered_set<const TModbusRegister*> chosen;
  // A hash set of chosen pointers gives a constant-time check per tag, so one refill is linear in
  // the number of tags.
  for (const ScriptVariableChoice& row : m_chosen->Rows()) chosen.insert(row.Tag);
  const int choice = m_deviceBox->currentIndex();
  std::vector<TModbusRegister*> rows;
  for (int d = 0; d < m_devices.Count(); ++d) {
    // Choice 0 takes every device, and choice k takes only device k-1.
    if (choice > 0 && d != choice - 1) continue;
    for (const auto& t : m_devices.Items(d)->Tags())
      if (!chosen.count(t.get())) rows.push_back(t.get());
  }
  m_offered->SetRows(std::move(rows));
  // A refill comes out in device order, so the last header sort is re-applied only after a header
  // has been clicked.
  if (m_sorted) m_offered->Sort(m_sortColumn, m_sortDescending);
}

void TScriptRegs::AddSelected() {
  std::vector<ScriptVariableChoice> moved;
  // Row numbers refer to the current offer, so they are read before FillOffered replaces it. The
  // tag's own name becomes the default variable name.
  for (int row : SelectedRows(m_offeredView)) {
    TModbusRegister* tag = m_offered->Rows()[size_t(row)];
    moved.push_back({tag, tag->Name()});
  }
  m_chosen->Append(moved);
  FillOffered();
}

void TScriptRegs::AddAll() {
  std::vector<ScriptVariableChoice> moved;
  // Moves only what is offered now, which is the tags of the filtered device.
  for (TModbusRegister* tag : m_offered->Rows()) moved.push_back({tag, tag->Name()});
  m_chosen->Append(moved);
  FillOffered();
}

void TScriptRegs::RemoveSelected() {
  // Removed tags show up on the left again only if they belong to the device currently chosen in
  // the filter.
  m_chosen->RemoveRows(SelectedRows(m_chosenView));
  FillOffered();
}

void TScriptRegs::RemoveAll() {
  m_chosen->Clear();
  FillOffered();
}

void TScriptRegs::HeaderClicked(int column) {
  // Clicking the same column flips the direction, and a new column keeps the current one. From
  // name ascending, clicking column 1 sorts by device ascending, clicking it again gives
  // descending, and then clicking column 0 sorts by name descending.
  if (column == m_sortColumn)
    m_sortDescending = !m_sortDescending;
  else
    m_sortColumn = column;
  m_sorted = true;
  m_offered->Sort(m_sortColumn, m_sortDescending);
}

}  // namespace velkor
