/*
 * Implements the function editor dialog: the function list with name, return type,
 * external-library settings and buttons on the left, and the selected function's parameter list on
 * the right. Every command edits the TFunctions reference directly and then refills. FillFunctions
 * clears the function selection and calls ApplySelection, which loads or clears the edits and
 * calls FillParams. FillParams clears the parameter selection and ends in ApplyEnabling. The
 * refills run with the views' signals blocked so the click handlers do not re-enter, and enabling
 * is computed by FuncFormEnablingFor and only applied to the widgets here.
 */
#include "ui/FuncForm.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFileDialog>
#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalBlocker>
#include <QSplitter>
#include <QStatusBar>
#include <QTableWidget>
#include <QVBoxLayout>
#include <memory>

#include "model/Error.h"
#include "project/Functions.h"

namespace velkor {

namespace {

QString Q(const std::string& text) { return QString::fromStdString(text); }

// Builds a read-only table with one column per label, single-row selection and no row numbers.
// Columns size to their contents with the last one stretched, and each row is one font line plus 6
// pixels high.
QTableWidget* MakeList(QWidget* parent, const QString& name, const QStringList& columns) {
  auto* view = new QTableWidget(0, int(columns.size()), parent);
  view->setObjectName(name);
  view->setHorizontalHeaderLabels(columns);
  view->setShowGrid(true);
  view->setSelectionBehavior(QAbstractItemView::SelectRows);
  view->setSelectionMode(QAbstractItemView::SingleSelection);
  view->setEditTriggers(QAbstractItemView::NoEditTriggers);
  view->verticalHeader()->hide();
  view->verticalHeader()->setDefaultSectionSize(view->fontMetrics().height() + 6);
  view->horizontalHeader()->setHighlightSections(false);
  view->horizontalHeader()->setSectionResizeMode(QHeaderView::ResizeToContents);
  view->horizontalHeader()->setStretchLastSection(true);
  view->setWordWrap(false);
  return view;
}

// Creates one new item per text, starting at column 0; columns past the text count are left
// untouched.
void SetRow(QTableWidget* view, int row, const QStringList& texts) {
  for (int column = 0; column < int(texts.size()); ++column)
    view->setItem(row, column, new QTableWidgetItem(texts[column]));
}

// Lists the function types by position. FunctionTypePosition and FunctionTypeAt convert between a
// type and its index in this combo.
QComboBox* MakeTypeList(QWidget* parent, const QString& name) {
  auto* box = new QComboBox(parent);
  box->setObjectName(name);
  for (int i = 0; i < kFunctionTypeCount; ++i) box->addItem(FunctionTypeDisplayName(i));
  return box;
}

QPushButton* MakeButton(QWidget* parent, const QString& name, const QString& text) {
  auto* button = new QPushButton(text, parent);
  button->setObjectName(name);
  button->setAutoDefault(false);  // Enter in an edit must not run a command
  return button;
}

// Returns the first selected row, or -1 when nothing is selected; single selection means there is
// at most one.
int SelectedRow(const QTableWidget* view) {
  const QModelIndexList rows = view->selectionModel()->selectedRows();
  return rows.isEmpty() ? -1 : rows.front().row();
}

}  // namespace

// For example, a selected external function with no parameter selected enables edit, delete, the
// path edit and button, the convention list, and the parameter add, name and type. It leaves the
// script button and parameter edit/delete off. With no function, and so no mark, every flag is
// false; the add-function button is not governed by these rules.
FuncFormEnabling FuncFormEnablingFor(bool functionSelected, bool externLib, bool paramSelected) {
  FuncFormEnabling e;
  e.EditFunc = e.DelFunc = functionSelected;
  e.Script = functionSelected && !externLib;
  e.PathEdit = e.PathButton = e.StackType = externLib;
  e.AddParam = e.ParamName = e.ParamType = functionSelected;
  e.EditParam = e.DelParam = functionSelected && paramSelected;
  return e;
}

TFuncForm::TFuncForm(TFunctions& functions, QWidget* parent)
    : QDialog(parent), m_functions(functions) {
  setWindowTitle(tr("Функции"));
  setObjectName(QStringLiteral("FuncForm"));
  setSizeGripEnabled(true);

  // Left: the functions.
  auto* left = new QWidget(this);
  left->setMinimumWidth(280);
  m_funcView = MakeList(left, QStringLiteral("FuncView"), {tr("№"), tr("Функция")});
  m_funcName = new QLineEdit(left);
  m_funcName->setObjectName(QStringLiteral("FuncNameEdit"));
  m_funcType = MakeTypeList(left, QStringLiteral("FunctType"));
  m_script = MakeButton(left, QStringLiteral("ScriptButton"), tr("Скрипт"));
  auto* frame = new QFrame(left);
  frame->setFrameShape(QFrame::StyledPanel);
  // The mark shows the displayed function's Extern flag and is set only by ApplySelection; AddFunc
  // and EditFunc copy it from here.
  m_extLib = new QCheckBox(tr("Внешняя библиотека"), frame);
  m_extLib->setObjectName(QStringLiteral("extLib"));
  m_extLib->setEnabled(false);  // shows the mark only
  m_path = new QLineEdit(frame);
  m_path->setObjectName(QStringLiteral("PathEdit"));
  m_path->setToolTip(tr("Если ничего не указано то библиотека ищется в той папке где и программа"));
  m_pathButton = MakeButton(frame, QStringLiteral("PathButton"), QStringLiteral("..."));
  m_pathButton->setMaximumWidth(m_pathButton->fontMetrics().horizontalAdvance("....") + 16);
  m_stackType = new QComboBox(frame);
  m_stackType->setObjectName(QStringLiteral("StackType"));
  m_stackType->setToolTip(tr("Способ передачи параметров в функцию"));
  for (int code = 0; code < kConventionCount; ++code) m_stackType->addItem(ConventionName(code));
  // Stdcall is the initial convention, matching what ApplySelection shows when no function is
  // selected.
  m_stackType->setCurrentIndex(kConventionStdcall);
  auto* frameLayout = new QGridLayout(frame);
  frameLayout->addWidget(m_extLib, 0, 0, 1, 2);
  frameLayout->addWidget(new QLabel(tr("Путь к внешней библиотеке"), frame), 1, 0, 1, 2);
  frameLayout->addWidget(m_path, 2, 0);
  frameLayout->addWidget(m_pathButton, 2, 1);
  frameLayout->addWidget(m_stackType, 3, 0, 1, 2);
  m_addFunc = MakeButton(left, QStringLiteral("AddFuncButton"), tr("Добавить"));
  m_editFunc = MakeButton(left, QStringLiteral("EditFuncButton"), tr("Изменить"));
  m_delFunc = MakeButton(left, QStringLiteral("DelFuncButton"), tr("Удалить"));
  auto* leftLayout = new QVBoxLayout(left);
  leftLayout->setContentsMargins(6, 6, 3, 0);
  leftLayout->addWidget(m_funcView, 1);
  leftLayout->addWidget(new QLabel(tr("Имя функции"), left));
  leftLayout->addWidget(m_funcName);
  leftLayout->addWidget(new QLabel(tr("Возвращаемый параметр"), left));
  auto* typeRow = new QHBoxLayout;
  typeRow->addWidget(m_funcType, 1);
  typeRow->addWidget(m_script);
  leftLayout->addLayout(typeRow);
  leftLayout->addWidget(frame);
  auto* funcButtons = new QHBoxLayout;
  for (QPushButton* b : {m_addFunc, m_editFunc, m_delFunc}) funcButtons->addWidget(b);
  leftLayout->addLayout(funcButtons);

  // Right: the parameters of the selected function.
  auto* right = new QWidget(this);
  right->setMinimumWidth(355);
  m_paramsView =
      MakeList(right, QStringLiteral("ParamsView"), {tr("№"), tr("Параметр"), tr("Тип")});
  m_paramName = new QLineEdit(right);
  m_paramName->setObjectName(QStringLiteral("ParamNameEdit"));
  m_paramType = MakeTypeList(right, QStringLiteral("ParamType"));
  m_addParam = MakeButton(right, QStringLiteral("AddParamButton"), tr("Добавить"));
  m_editParam = MakeButton(right, QStringLiteral("EditParamButton"), tr("Изменить"));
  m_delParam = MakeButton(right, QStringLiteral("DelParamButton"), tr("Удалить"));
  auto* rightLayout = new QVBoxLayout(right);
  rightLayout->setContentsMargins(3, 6, 6, 0);
  rightLayout->addWidget(m_paramsView, 1);
  rightLayout->addWidget(new QLabel(tr("Имя параметра"), right));
  rightLayout->addWidget(m_paramName);
  rightLayout->addWidget(new QLabel(tr("Тип параметра"), right));
  rightLayout->addWidget(m_paramType);
  auto* paramButtons = new QHBoxLayout;
  for (QPushButton* b : {m_addParam, m_editParam, m_delParam}) paramButtons->addWidget(b);
  rightLayout->addLayout(paramButtons);

  auto* splitter = new QSplitter(Qt::Horizontal, this);
  splitter->addWidget(left);
  splitter->addWidget(right);
  splitter->setChildrenCollapsible(false);
  // The panels' least widths and the handle make up the window's 640 pixels exactly.
  splitter->setHandleWidth(5);
  splitter->setSizes({280, 355});
  m_status = new QStatusBar(this);
  m_status->setSizeGripEnabled(false);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  layout->addWidget(splitter, 1);
  layout->addWidget(m_status);
  resize(640, 523);

  // The default chooser opens at the current path and returns an empty string on cancel, which
  // PathClick treats as keeping the path. The hook can be replaced after construction.
  ChooseLibrary = [this](const QString& current) {
    return QFileDialog::getOpenFileName(this, tr("Внешняя библиотека"), current,
                                        tr("Библиотеки (*.dll *.so);;Все файлы (*)"));
  };
  connect(m_funcView, &QTableWidget::itemSelectionChanged, this, &TFuncForm::FuncViewClick);
  connect(m_paramsView, &QTableWidget::itemSelectionChanged, this, &TFuncForm::ParamsViewClick);
  connect(m_addFunc, &QPushButton::clicked, this, &TFuncForm::AddFunc);
  connect(m_editFunc, &QPushButton::clicked, this, &TFuncForm::EditFunc);
  connect(m_delFunc, &QPushButton::clicked, this, &TFuncForm::DelFunc);
  connect(m_addParam, &QPushButton::clicked, this, &TFuncForm::AddParam);
  connect(m_editParam, &QPushButton::clicked, this, &TFuncForm::EditParam);
  connect(m_delParam, &QPushButton::clicked, this, &TFuncForm::DelParam);
  connect(m_script, &QPushButton::clicked, this, &TFuncForm::ScriptClick);
  connect(m_pathButton, &QPushButton::clicked, this, &TFuncForm::PathClick);
  // The initial fill has no selection, so the edits start clear and the selection-dependent
  // buttons disabled.
  FillFunctions();
}

void TFuncForm::Execute(TFunctions& functions, QWidget* parent,
                        std::function<void(TFunction&)> openScript) {
  // The form is run modally on the stack. Every command has already been applied to functions by
  // the time exec returns, however the window is closed.
  TFuncForm form(functions, parent);
  form.OpenScript = std::move(openScript);
  form.exec();
}

TFunction* TFuncForm::SelectedFunction() const {
  const int row = SelectedRow(m_funcView);
  // The bounds check keeps a view row that no longer matches the list from being used as an index.
  return row >= 0 && row < m_functions.Count() ? m_functions.Items(row) : nullptr;
}

TFuncParam* TFuncForm::SelectedParam() const {
  TFunction* function = SelectedFunction();
  const int row = SelectedRow(m_paramsView);
  // A parameter counts as selected only under a selected function and within that function's
  // parameter count.
  return function && row >= 0 && row < function->Params.Count() ? function->Params.Items(row)
                                                                 : nullptr;
}

void TFuncForm::ApplyEnabling() {
  const FuncFormEnabling e =
      FuncFormEnablingFor(SelectedFunction() != nullptr, m_extLib->isChecked(), SelectedParam());
  m_editFunc->setEnabled(e.EditFunc);
  m_delFunc->setEnabled(e.DelFunc);
  m_script->setEnabled(e.Script);
  m_path->setEnabled(e.PathEdit);
  m_pathButton->setEnabled(e.PathButton);
  m_stackType->setEnabled(e.StackType);
  m_addParam->setEnabled(e.AddParam);
  m_editParam->setEnabled(e.EditParam);
  m_delParam->setEnabled(e.DelParam);
  m_paramName->setEnabled(e.ParamName);
  m_paramType->setEnabled(e.ParamType);
}

void TFuncForm::FillFunctions() {
  {
    // Blocking keeps clearing and refilling from firing FuncViewClick midway; ApplySelection then
    // runs once on the final state.
    const QSignalBlocker block(m_funcView);
    // Every refill leaves no function selected. After any function command the edits are therefore
    // cleared and the edit and delete buttons disabled.
    m_funcView->clearSelection();
    m_funcView->setRowCount(m_functions.Count());
    for (int i = 0; i < m_functions.Count(); ++i)
      SetRow(m_funcView, i, {QString::number(i + 1), Q(m_functions.Items(i)->Name)});
  }
  ApplySelection();
}

void TFuncForm::ApplySelection() {
  if (const TFunction* function = SelectedFunction()) {
    m_funcName->setText(Q(function->Name));
    m_extLib->setChecked(function->Extern);
    m_path->setText(Q(function->ExtPath));
    m_funcType->setCurrentIndex(FunctionTypePosition(function->RetType));
    // A stored convention outside the list shows no entry (index -1). AddFunc and EditFunc then
    // skip the convention and leave it unchanged.
    m_stackType->setCurrentIndex(function->Convention < kConventionCount ? function->Convention
                                                                         : -1);
    // The parameter name is cleared on every function change, because FillParams also clears the
    // parameter selection.
    m_paramName->clear();
  } else {
    m_funcName->clear();
    m_path->clear();
    m_extLib->setChecked(false);
    m_funcType->setCurrentIndex(0);
    // A new function gets what the disabled list shows: the default convention.
    m_stackType->setCurrentIndex(kConventionStdcall);
    m_paramName->clear();
  }
  FillParams();
}

void TFuncForm::FillParams() {
  const TFunction* function = SelectedFunction();
  // Blocked like the function list. Clearing the parameter selection leaves the parameter edits'
  // text in place but disables parameter edit and delete.
  const QSignalBlocker block(m_paramsView);
  m_paramsView->clearSelection();
  const int count = function ? function->Params.Count() : 0;
  m_paramsView->setRowCount(count);
  for (int i = 0; i < count; ++i) {
    const TFuncParam& param = *function->Params.Items(i);
    SetRow(m_paramsView, i,
           {QString::number(i + 1), Q(param.Name),
            FunctionTypeDisplayName(FunctionTypePosition(param.Type))});
  }
  ApplyEnabling();
}

void TFuncForm::ApplyParamSelection() {
  // With no parameter selected the edits keep their current text; only the enabling is refreshed.
  if (const TFuncParam* param = SelectedParam()) {
    m_paramName->setText(Q(param->Name));
    m_paramType->setCurrentIndex(FunctionTypePosition(param->Type));
  }
  ApplyEnabling();
}

void TFuncForm::FuncViewClick() { ApplySelection(); }

void TFuncForm::ParamsViewClick() {
  // Ignored without a selected function, when the parameter list is empty anyway.
  if (SelectedFunction()) ApplyParamSelection();
}

void TFuncForm::AddFunc() {
  auto function = std::make_unique<TFunction>();
  // The new function takes whatever the edits show, including the mark and path left from a
  // function shown before. The name is not checked before Add.
  function->Name = m_funcName->text().toStdString();
  function->Extern = m_extLib->isChecked();
  function->ExtPath = m_path->text().toStdString();
  function->RetType = FunctionTypeAt(m_funcType->currentIndex());
  // An index of -1 leaves the convention the new TFunction was constructed with.
  if (const int convention = m_stackType->currentIndex(); convention >= 0)
    function->Convention = uint8_t(convention);
  try {
    // A refused name makes Add throw VelkorError, which is swallowed here.
    m_functions.Add(std::move(function));
  } catch (const VelkorError&) {
    // An invalid or taken name: the function is dropped without a word.
  }
  // The refill clears the selection, so the new function is not left selected and the edits are
  // emptied.
  FillFunctions();
}

void TFuncForm::EditFunc() {
  TFunction* function = SelectedFunction();
  if (!function) return;
  const std::string name = m_funcName->text().toStdString();
  // On Invalid the typed text stays in the edit and nothing changes. On Taken the current name is
  // put back. Only Ok applies all the edits to the function.
  switch (CheckFunctionRename(m_functions, *function, name)) {
    case RenameCheck::Invalid:
      return;
    case RenameCheck::Taken:
      m_funcName->setText(Q(function->Name));
      return;
    case RenameCheck::Ok:
      break;
  }
  function->Name = name;
  function->Extern = m_extLib->isChecked();
  function->ExtPath = m_path->text().toStdString();
  function->RetType = FunctionTypeAt(m_funcType->currentIndex());
  if (const int convention = m_stackType->currentIndex(); convention >= 0)
    function->Convention = uint8_t(convention);
  FillFunctions();
}

void TFuncForm::DelFunc() {
  // Removes by view row, which matches the list index because each refill writes the rows in list
  // order.
  const int row = SelectedRow(m_funcView);
  if (row < 0 || row >= m_functions.Count()) return;
  m_functions.Remove(row);
  FillFunctions();
}

void TFuncForm::AddParam() {
  TFunction* function = SelectedFunction();
  if (!function) return;
  auto param = std::make_unique<TFuncParam>();
  param->Name = m_paramName->text().toStdString();
  param->Type = FunctionTypeAt(m_paramType->currentIndex());
  try {
    // A refused name makes Add throw VelkorError, which is swallowed here.
    function->Params.Add(std::move(param));
  } catch (const VelkorError&) {
    // An invalid or taken name: the parameter is dropped without a word.
  }
  // Only the parameter list is refilled, so the function stays selected while its parameter
  // selection is cleared.
  FillParams();
}

void TFuncForm::EditParam() {
  TFunction* function = SelectedFunction();
  TFuncParam* param = SelectedParam();
  if (!function || !param) return;
  const std::string name = m_paramName->text().toStdString();
  // Uses the same three outcomes as the function rename, checked within this function's
  // parameters.
  switch (CheckParamRename(function->Params, *param, name)) {
    case RenameCheck::Invalid:
      return;
    case RenameCheck::Taken:
      m_paramName->setText(Q(param->Name));
      return;
    case RenameCheck::Ok:
      break;
  }
  param->Name = name;
  param->Type = FunctionTypeAt(m_paramType->currentIndex());
  FillParams();
}

void TFuncForm::DelParam() {
  TFunction* function = SelectedFunction();
  const int row = SelectedRow(m_paramsView);
  // The row is checked against the parameter count so a stale view row never reaches Remove.
  if (!function || row < 0 || row >= function->Params.Count()) return;
  function->Params.Remove(row);
  FillParams();
}

void TFuncForm::ScriptClick() {
  TFunction* function = SelectedFunction();
  // The extern test repeats the enabling rule, so a direct call never opens a script for an
  // external-library function. Without an OpenScript hook nothing happens.
  if (function && !function->Extern && OpenScript) OpenScript(*function);
}

void TFuncForm::PathClick() {
  if (!ChooseLibrary) return;
  // The current path text is offered as the chooser's starting point.
  const QString path = ChooseLibrary(m_path->text());
  if (!path.isEmpty()) m_path->setText(path);
}

}  // namespace velkor
