#pragma once
// "Теги...": which tags of the server a script binds to variables, and under which names.
// Both lists are models over tag pointers (a server may hold a hundred thousand tags); the
// offered list leaves out every chosen tag through a set, so refilling stays linear.

#include <QAbstractTableModel>
#include <QDialog>
#include <string>
#include <vector>

class QComboBox;
class QPushButton;
class QTreeView;

namespace velkor {

class TDeviceClass;
class TDevicesList;
class TModbusRegister;

// "%s (%u)": a device as the dialog names it.
QString DeviceChoiceText(const TDeviceClass& device);

class OfferedTagsModel : public QAbstractTableModel {
 public:
  using QAbstractTableModel::QAbstractTableModel;
  void SetRows(std::vector<TModbusRegister*> rows);
  const std::vector<TModbusRegister*>& Rows() const { return m_rows; }
  // "Имя" compares the tags' own names, the others the texts shown; Latin letters without
  // regard to case. Stable, so equal keys keep the fill order.
  void Sort(int column, bool descending);

  int rowCount(const QModelIndex& parent = {}) const override;
  int columnCount(const QModelIndex& parent = {}) const override;
  QVariant data(const QModelIndex& index, int role) const override;
  QVariant headerData(int section, Qt::Orientation orientation, int role) const override;

 private:
  std::vector<TModbusRegister*> m_rows;
};

struct ScriptVariableChoice {
  TModbusRegister* Tag = nullptr;
  std::string Name;
};

class ChosenTagsModel : public QAbstractTableModel {
 public:
  using QAbstractTableModel::QAbstractTableModel;
  const std::vector<ScriptVariableChoice>& Rows() const { return m_rows; }
  void Append(const std::vector<ScriptVariableChoice>& rows);
  void RemoveRows(std::vector<int> rows);
  void Clear();

  int rowCount(const QModelIndex& parent = {}) const override;
  int columnCount(const QModelIndex& parent = {}) const override;
  QVariant data(const QModelIndex& index, int role) const override;
  bool setData(const QModelIndex& index, const QVariant& value, int role) override;
  Qt::ItemFlags flags(const QModelIndex& index) const override;
  QVariant headerData(int section, Qt::Orientation orientation, int role) const override;

 private:
  std::vector<ScriptVariableChoice> m_rows;
};

class TScriptRegs : public QDialog {
  Q_OBJECT
 public:
  // `devices`: those of the tag's server; the right list starts with the tag's variables.
  TScriptRegs(const TModbusRegister& tag, const TDevicesList& devices, QWidget* parent = nullptr);

  std::vector<ScriptVariableChoice> Chosen() const { return m_chosen->Rows(); }
  const std::vector<TModbusRegister*>& Offered() const { return m_offered->Rows(); }

  // The commands, also for the tests.
  void FillOffered();
  void AddSelected();     // ">"
  void AddAll();          // ">>"
  void RemoveSelected();  // "<"
  void RemoveAll();       // "<<"
  // A header click of the left list.
  void HeaderClicked(int column);
  int SortColumn() const { return m_sortColumn; }
  bool SortDescending() const { return m_sortDescending; }

  QComboBox* DeviceBox() const { return m_deviceBox; }
  QTreeView* OfferedView() const { return m_offeredView; }
  QTreeView* ChosenView() const { return m_chosenView; }
  OfferedTagsModel* OfferedModel() const { return m_offered; }
  ChosenTagsModel* ChosenModel() const { return m_chosen; }

 private:
  const TDevicesList& m_devices;
  OfferedTagsModel* m_offered = nullptr;
  ChosenTagsModel* m_chosen = nullptr;
  QComboBox* m_deviceBox = nullptr;
  QTreeView* m_offeredView = nullptr;
  QTreeView* m_chosenView = nullptr;
  int m_sortColumn = 0;
  bool m_sortDescending = false;
  bool m_sorted = false;  // a header was clicked: refills keep that order
};

}  // namespace velkor
