#pragma once
// The two OPC dialogs of the tag editor and the device dialog.
//  - OpcServerDialog ("Select Server"): the servers the discovery server knows, the
//    endpoints the project already uses, and a field to type one; gives the endpoint URL.
//  - OpcItemDialog ("Выбор OPC тега"): the server's node tree from the Objects folder,
//    browsed a level at a time as the user opens it, beside the chosen node's properties;
//    gives the NodeId text of a variable.
// Every network call runs on the dialog's OpcWorker with a time-out; the dialog shows what it
// waits for and, when nothing answers, says so in its status line.

#include <QDialog>
#include <memory>
#include <string>
#include <vector>

#include "ui/OpcBrowser.h"

class QLabel;
class QLineEdit;
class QModelIndex;
class QPushButton;
class QStandardItem;
class QStandardItemModel;
class QTreeView;

namespace velkor {

class OpcWorker;

// The discovery server the server dialog asks; tests point it at their own server.
std::string OpcDiscoveryUrl();
void SetOpcDiscoveryUrl(std::string url);

// The OPC endpoints a project names (tags' and devices' servers), each once, in the order met.
class TModbusServerList;
std::vector<std::string> ProjectOpcEndpoints(const TModbusServerList& servers);

class OpcServerDialog : public QDialog {
  Q_OBJECT
 public:
  OpcServerDialog(const std::vector<std::string>& projectEndpoints, const std::string& current,
                  QWidget* parent = nullptr, OpcBrowserOptions options = {});
  ~OpcServerDialog() override;

  // Asks the discovery server again.
  void Discover();
  std::string Url() const;
  // Runs the dialog; the chosen URL, or empty on "Отмена".
  static std::string Choose(QWidget* parent, const std::vector<std::string>& projectEndpoints,
                            const std::string& current);

  bool Searching() const { return m_searching; }
  QTreeView* ServerView() const { return m_view; }
  QStandardItemModel* Servers() const { return m_model; }
  QStandardItem* FoundGroup() const { return m_found; }
  QStandardItem* ProjectGroup() const { return m_project; }
  QLineEdit* UrlEdit() const { return m_url; }
  QLabel* StatusLabel() const { return m_status; }
  QPushButton* OkButton() const { return m_ok; }

 private:
  void Selected(const QModelIndex& index);
  void ShowFound(const std::string& discoveryUrl, const std::vector<OpcServerEntry>& servers,
                 const std::string& error);

  OpcBrowserOptions m_options;
  std::unique_ptr<OpcWorker> m_worker;
  bool m_searching = false;
  QTreeView* m_view;
  QStandardItemModel* m_model;
  QStandardItem* m_found;
  QStandardItem* m_project;
  QLineEdit* m_url;
  QLabel* m_statusIcon;
  QLabel* m_status;
  QPushButton* m_refresh;
  QPushButton* m_ok;
};

class OpcItemDialog : public QDialog {
  Q_OBJECT
 public:
  OpcItemDialog(const std::string& endpointUrl, QWidget* parent = nullptr,
                OpcBrowserOptions options = {});
  ~OpcItemDialog() override;

  // Connects anew and reads the tree from the top ("Обновить").
  void Reload();
  // The chosen variable's NodeId text; empty while no variable is chosen.
  std::string NodeId() const;
  // Runs the dialog; the chosen NodeId text, or empty on "Отмена".
  static std::string Choose(QWidget* parent, const std::string& endpointUrl);

  // Calls posted to the worker whose answers have not come back yet.
  int Pending() const { return m_pending; }
  bool Failed() const { return m_failed; }
  QTreeView* TreeView() const { return m_tree; }
  QStandardItemModel* Tree() const { return m_treeModel; }
  QTreeView* PropertyView() const { return m_propView; }
  QStandardItemModel* PropertyModel() const { return m_props; }
  QLabel* StatusLabel() const { return m_status; }
  QPushButton* OkButton() const { return m_ok; }
  QPushButton* ReloadButton() const { return m_reload; }
  // The property's value in the list, empty when it is not there.
  QString Property(const QString& name) const;

 private:
  void Expanded(const QModelIndex& index);
  void CurrentChanged(const QModelIndex& index);
  void AddChildren(QStandardItem* parent, const std::vector<OpcBrowseNode>& nodes);
  void ShowError(const QString& text);
  template <class Answer>
  void Run(std::function<Answer(OpcBrowser&)> call,
           std::function<void(Answer, const std::string& error)> done);

  std::string m_url;
  std::unique_ptr<OpcWorker> m_worker;
  int m_pending = 0;
  int m_propsSerial = 0;
  bool m_failed = false;
  QTreeView* m_tree;
  QStandardItemModel* m_treeModel;
  QTreeView* m_propView;
  QStandardItemModel* m_props;
  QLabel* m_statusIcon;
  QLabel* m_status;
  QPushButton* m_reload;
  QPushButton* m_ok;
};

}  // namespace velkor
