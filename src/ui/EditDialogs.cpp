/*
 * Implements the editing prompts as modal Qt dialogs parented to one owner widget. Each Ask method
 * returns false or an empty string when the user cancels, and changes its in/out argument only on
 * acceptance. Messages are captioned with the owner's window title, falling back to "Velkor".
 */
#include "ui/EditDialogs.h"

#include <QFileDialog>
#include <QInputDialog>
#include <QMessageBox>

#include "ui/DevSetForm.h"
#include "ui/RegListForm.h"
#include "ui/ServerSettingsForm.h"

namespace velkor {

namespace {

QString Q(const std::string& text) { return QString::fromStdString(text); }
// Falls back to "Velkor" when there is no owner or the owner's title is empty.
QString Caption(QWidget* owner) {
  return owner && !owner->windowTitle().isEmpty() ? owner->windowTitle() : QStringLiteral("Velkor");
}

// Returns the chosen *.tmpl path, or an empty string on cancel or when nothing is selected. Saving
// appends the tmpl suffix to a name typed without one; opening accepts only an existing file.
std::string AskTemplate(QWidget* owner, QFileDialog::AcceptMode mode) {
  QFileDialog dialog(owner);
  dialog.setAcceptMode(mode);
  dialog.setNameFilter(QStringLiteral("*.tmpl"));
  dialog.setDefaultSuffix(QStringLiteral("tmpl"));
  if (mode == QFileDialog::AcceptOpen) dialog.setFileMode(QFileDialog::ExistingFile);
  // A template is overwritten without a question.
  dialog.setOption(QFileDialog::DontConfirmOverwrite);
  if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return {};
  return dialog.selectedFiles().first().toStdString();
}

}  // namespace

bool QtEditPrompts::AskServer(ServerFields& fields) {
  TServSett dialog(m_owner);
  dialog.SetFields(fields);
  // On cancel the caller's fields are left exactly as they were passed in.
  if (dialog.exec() != QDialog::Accepted) return false;
  fields = dialog.Fields();
  return true;
}

bool QtEditPrompts::AskDevice(DeviceFields& fields, const std::string& caption, bool running) {
  TDevSettForm dialog(m_owner);
  // The hook is copied into the dialog; when it is unset, the dialog's server chooser gets an
  // empty endpoint list.
  dialog.OpcEndpoints = OpcEndpoints;
  dialog.setWindowTitle(Q(caption));
  // With running set, only the answering settings stay editable.
  dialog.SetFields(fields, running);
  if (dialog.exec() != QDialog::Accepted) return false;
  fields = dialog.Fields();
  return true;
}

bool QtEditPrompts::AskText(const std::string& prompt, std::string& text) {
  bool ok = false;
  const QString answer =
      QInputDialog::getText(m_owner, Caption(m_owner), Q(prompt), QLineEdit::Normal, Q(text), &ok);
  // On cancel, text keeps its old value and false is returned.
  if (ok) text = answer.toStdString();
  return ok;
}

std::string QtEditPrompts::AskOpenTemplate() {
  return AskTemplate(m_owner, QFileDialog::AcceptOpen);
}
std::string QtEditPrompts::AskSaveTemplate() {
  return AskTemplate(m_owner, QFileDialog::AcceptSave);
}

void QtEditPrompts::Error(const std::string& text) {
  // Unlike the other messages, errors always carry the fixed "Velkor" caption and ignore the
  // owner's title.
  QMessageBox::critical(m_owner, QStringLiteral("Velkor"), Q(text));
}

void QtEditPrompts::Information(const std::string& text) {
  QMessageBox::information(m_owner, Caption(m_owner), Q(text));
}

bool QtEditPrompts::AskYesNo(const std::string& text) {
  // Only Yes counts as consent; No, or closing the box, returns false.
  return QMessageBox::warning(m_owner, Caption(m_owner), Q(text),
                              QMessageBox::Yes | QMessageBox::No) == QMessageBox::Yes;
}

void QtEditPrompts::ShowTagList(const std::vector<std::string>& fullNames) {
  QStringList rows;
  for (const std::string& name : fullNames) rows << QString::fromStdString(name);
  TRegListForm::Execute(rows, m_owner);
}

}  // namespace velkor
