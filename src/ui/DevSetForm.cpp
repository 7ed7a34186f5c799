/*
 * Builds the fixed-size device settings dialog from four group boxes (names, space merging,
 * answering, default OPC server) above OK and Отмена. SetFields loads a DeviceFields into the
 * widgets and, for a running device, disables everything except the answering group. Fields reads
 * every widget back into a new DeviceFields. AnswerChanged keeps the timeout labels and the
 * from/to edits enabled only while the answer box is checked; it runs on each toggle, after
 * construction and after every SetFields. The "..." button offers the OpcEndpoints hook's list
 * through the server chooser and writes the pick into the OPC edit.
 */
#include "ui/DevSetForm.h"

#include <QCheckBox>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include "ui/OpcDialogs.h"

namespace velkor {

namespace {
// Converts the std::string fields of DeviceFields into the QString text the widgets take.
QString Q(const std::string& text) { return QString::fromStdString(text); }
}  // namespace

TDevSettForm::TDevSettForm(QWidget* parent) : QDialog(parent) {
  setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                 Qt::WindowCloseButtonHint);
  auto* names = new QGroupBox(this);
  m_name = new QLineEdit(names);
  m_number = new QLineEdit(names);
  m_description = new QLineEdit(names);
  auto* namesLayout = new QFormLayout(names);
  namesLayout->addRow(tr("Имя устройства"), m_name);
  namesLayout->addRow(tr("Номер устройства"), m_number);
  namesLayout->addRow(tr("Описание"), m_description);

  auto* merge = new QGroupBox(this);
  m_bitsMerge = new QCheckBox(tr("Объединить битовые пространства"), merge);
  m_regsMerge = new QCheckBox(tr("Объединить пространства регистров"), merge);
  auto* mergeLayout = new QVBoxLayout(merge);
  mergeLayout->addWidget(m_bitsMerge);
  mergeLayout->addWidget(m_regsMerge);

  auto* answer = new QGroupBox(this);
  m_answer = new QCheckBox(tr("Отвечать на запросы"), answer);
  // The box is checked before its toggled signal is connected, so the initial enabling comes from
  // the AnswerChanged call at the end of the constructor, not from this.
  m_answer->setChecked(true);
  m_timeoutLabel = new QLabel(tr("Таймаут на ответ, мс"), answer);
  m_fromLabel = new QLabel(tr("от"), answer);
  m_toLabel = new QLabel(tr("до"), answer);
  m_from = new QLineEdit(answer);
  m_to = new QLineEdit(answer);
  auto* delays = new QHBoxLayout;
  delays->addWidget(m_fromLabel);
  delays->addWidget(m_from, 1);
  delays->addWidget(m_toLabel);
  delays->addWidget(m_to, 1);
  auto* answerLayout = new QVBoxLayout(answer);
  answerLayout->addWidget(m_answer);
  answerLayout->addWidget(m_timeoutLabel);
  answerLayout->addLayout(delays);

  auto* opc = new QGroupBox(this);
  m_opc = new QLineEdit(opc);
  m_browse = new QPushButton(QStringLiteral("..."), opc);
  // The width is the three dots' text advance plus 16 pixels of padding, so the button stays
  // narrow beside the stretched edit.
  m_browse->setFixedWidth(m_browse->fontMetrics().horizontalAdvance(QStringLiteral("...")) + 16);
  // The chooser gets the hook's endpoints, or an empty list when OpcEndpoints is unset, and the
  // edit's trimmed text as the current choice. An empty result leaves the edit as it was.
  connect(m_browse, &QPushButton::clicked, this, [this] {
    const std::string url =
        OpcServerDialog::Choose(this, OpcEndpoints ? OpcEndpoints() : std::vector<std::string>{},
                                m_opc->text().trimmed().toStdString());
    if (!url.empty()) m_opc->setText(QString::fromStdString(url));
  });
  auto* opcRow = new QHBoxLayout;
  opcRow->addWidget(m_opc, 1);
  opcRow->addWidget(m_browse);
  auto* opcLayout = new QVBoxLayout(opc);
  opcLayout->addWidget(new QLabel(tr("OPC сервер по умолчанию"), opc));
  opcLayout->addLayout(opcRow);

  m_ok = new QPushButton(tr("OK"), this);
  m_cancel = new QPushButton(tr("Отмена"), this);
  // As the default button, OK takes Enter pressed in any of the edits and accepts the dialog.
  m_ok->setDefault(true);
  connect(m_ok, &QPushButton::clicked, this, &QDialog::accept);
  connect(m_cancel, &QPushButton::clicked, this, &QDialog::reject);
  connect(m_answer, &QCheckBox::toggled, this, &TDevSettForm::AnswerChanged);

  auto* buttons = new QHBoxLayout;
  buttons->addStretch(1);
  buttons->addWidget(m_ok);
  buttons->addWidget(m_cancel);
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(names);
  layout->addWidget(merge);
  layout->addWidget(answer);
  layout->addWidget(opc);
  layout->addStretch(1);
  layout->addLayout(buttons);
  // Applies the from/to enabling for the initially checked answer box, since no toggle has fired
  // yet.
  AnswerChanged();
  // Uses the layout's preferred size, grown to at least 292 by 357 pixels; fixing it to that size
  // then stops the user from resizing the dialog.
  resize(layout->sizeHint().expandedTo(QSize(292, 357)));
  setFixedSize(size());
}

void TDevSettForm::AnswerChanged() {
  // Only the five timeout widgets follow the box. Their text is kept while they are disabled, so
  // Fields still returns From and To with answering off.
  const bool on = m_answer->isChecked();
  for (QWidget* w :
       std::initializer_list<QWidget*>{m_timeoutLabel, m_fromLabel, m_toLabel, m_from, m_to})
    w->setEnabled(on);
}

void TDevSettForm::SetFields(const DeviceFields& fields, bool running) {
  m_name->setText(Q(fields.Name));
  m_number->setText(Q(fields.Number));
  m_description->setText(Q(fields.Description));
  m_bitsMerge->setChecked(fields.BitsMerge);
  m_regsMerge->setChecked(fields.RegsMerge);
  // setChecked emits toggled only when the state actually changes. The explicit AnswerChanged
  // below is therefore what makes the from/to enabling match the loaded Answer value.
  m_answer->setChecked(fields.Answer);
  m_from->setText(Q(fields.From));
  m_to->setText(Q(fields.To));
  m_opc->setText(Q(fields.ProgID));
  // Running: only the answering settings are taken, so only they can be edited.
  for (QWidget* w : std::initializer_list<QWidget*>{m_name, m_number, m_description, m_bitsMerge,
                                                    m_regsMerge, m_opc, m_browse})
    w->setEnabled(!running);
  AnswerChanged();
}

DeviceFields TDevSettForm::Fields() const {
  // Every widget is read back as shown, enabled or not. No trimming or checking of the name,
  // number, from/to or OPC text happens here.
  DeviceFields fields;
  fields.Name = m_name->text().toStdString();
  fields.Number = m_number->text().toStdString();
  fields.Description = m_description->text().toStdString();
  fields.BitsMerge = m_bitsMerge->isChecked();
  fields.RegsMerge = m_regsMerge->isChecked();
  fields.Answer = m_answer->isChecked();
  fields.From = m_from->text().toStdString();
  fields.To = m_to->text().toStdString();
  fields.ProgID = m_opc->text().toStdString();
  return fields;
}

}  // namespace velkor
