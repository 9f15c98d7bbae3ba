#include "app/widgets/DialogWidgets.h"

#include <QCheckBox>
#include <QComboBox>
#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalBlocker>
#include <QSlider>
#include <QStyle>
#include <QTextDocument>
#include <QVBoxLayout>

#include "app/AboutView.h"
#include "app/QuitView.h"
#include "app/RegistrationView.h"
#include "app/SettingsView.h"
#include "app/SnoozeView.h"
#include "app/VerificationView.h"
#include "app/widgets/LogoView.h"

namespace kestro::app {

namespace {

QString qs(const std::string& text) {
  return QString::fromStdString(text);
}

// Leaves a field that already shows `text` alone, so that typing keeps its cursor and selection.
void showText(QLineEdit* field, const std::string& text) {
  if (field->text() != qs(text)) field->setText(qs(text));
}

int standardMargin(const QWidget* widget) {
  return widget->style()->pixelMetric(QStyle::PM_LayoutLeftMargin);
}

// A red that stays readable on light and dark windows alike.
void paintErrorLine(QLabel* line, const QWidget* window) {
  QPalette palette = line->palette();
  palette.setColor(QPalette::WindowText,
                   LogoView::isDark(window->palette()) ? QColor("#ff6b6b") : QColor("#c62828"));
  line->setPalette(palette);
}

// The content area, at least the dialog's size: a larger desktop font makes it larger rather than
// cutting its text. A row of the logo column (when shown) and a form column, whose layout is
// returned. `columnMargin` puts the default margin around the form column.
QVBoxLayout* formColumn(QWidget* self, QSize size, bool logo, bool columnMargin = true) {
  self->setMinimumSize(size);
  auto* row = new QHBoxLayout(self);
  row->setContentsMargins(0, 0, 0, 0);
  // The logo column is centred vertically beside the form.
  if (logo) row->addWidget(new LogoView(self), 0, Qt::AlignVCenter);
  auto* column = new QVBoxLayout();
  int m = columnMargin ? standardMargin(self) : 0;
  column->setContentsMargins(m, m, m, m);
  row->addLayout(column, 1);
  return column;
}

// Buttons at the trailing edge, or centred.
void addButtonRow(QVBoxLayout* column, std::initializer_list<QPushButton*> buttons,
                  bool trailing = true) {
  auto* row = new QHBoxLayout();
  row->addStretch(1);
  for (QPushButton* button : buttons) row->addWidget(button);
  if (!trailing) row->addStretch(1);
  column->addLayout(row);
}

// A one-line value that may be longer than its fixed dialog: cut with an ellipsis to the room its
// row leaves, the whole text as its tooltip. Its size hint is the whole text's, so that the row
// gives it all the room there is before it cuts.
class ElidedLabel : public QLabel {
public:
  ElidedLabel(const QString& text, QWidget* parent) : QLabel(parent), whole_(text) {
    // Takes the room there is, but does not widen the dialog for a long value.
    setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    setTextFormat(Qt::PlainText);
    setText(text);
  }

  QSize sizeHint() const override {
    QSize hint = QLabel::sizeHint();
    hint.setWidth(hint.width() - fontMetrics().horizontalAdvance(text()) +
                  fontMetrics().horizontalAdvance(whole_));
    return hint;
  }
  QSize minimumSizeHint() const override {
    return {fontMetrics().horizontalAdvance(QChar(0x2026)), QLabel::minimumSizeHint().height()};
  }

protected:
  void resizeEvent(QResizeEvent* event) override {
    QLabel::resizeEvent(event);
    fit();
  }
  void changeEvent(QEvent* event) override {
    QLabel::changeEvent(event);
    if (event->type() == QEvent::FontChange) fit();
  }

private:
  void fit() {
    const int room = contentsRect().width();
    const QString shown = fontMetrics().elidedText(whole_, Qt::ElideRight, room);
    if (shown != text()) setText(shown);
    // A tooltip renders what looks like markup: given as escaped rich text, it shows as typed.
    setToolTip(shown == whole_ ? QString()
                               : Qt::convertFromPlainText(whole_, Qt::WhiteSpaceNoWrap));
  }

  QString whole_;
};

// Outside text (a path, a typed host) for a plain-text line: as it is, except a character that
// would break the line or turn the text's direction, which shows as its code point ("<U+000A>"
// for a line break), drawn by every font.
QString harmless(const QString& text) {
  QString shown;
  shown.reserve(text.size());
  for (const QChar c : text) {
    const char16_t u = c.unicode();  // every such character lies in the basic plane
    if (c.category() == QChar::Other_Control || u == 0x2028 || u == 0x2029 ||
        (u >= 0x202a && u <= 0x202e) || (u >= 0x2066 && u <= 0x2069)) {
      shown += QStringLiteral("<U+%1>").arg(uint(u), 4, 16, QLatin1Char('0')).toUpper();
    } else {
      shown += c;
    }
  }
  return shown;
}

// A label at the leading edge of its row.
void addLeadingRow(QVBoxLayout* column, QWidget* widget) {
  auto* row = new QHBoxLayout();
  row->addWidget(widget);
  row->addStretch(1);
  column->addLayout(row);
}

}  // namespace

QLabel* plainLabel(const QString& text, QWidget* parent) {
  auto* label = new QLabel(text, parent);
  label->setTextFormat(Qt::PlainText);
  return label;
}

QPushButton* dialogButton(const QString& title, bool dismissing, QWidget* parent) {
  auto* button = new QPushButton(title, parent);
  button->setAutoDefault(dismissing);
  button->setDefault(dismissing);
  // A large button: the title inset by 3 above and below and 17 on either side.
  const QFontMetrics metrics = button->fontMetrics();
  const QSize hint = button->sizeHint();
  button->setMinimumSize(std::max(hint.width(), metrics.horizontalAdvance(title) + 2 * 17 + 8),
                         std::max(hint.height(), metrics.height() + 2 * 3 + 10));
  return button;
}

SettingsDialog::SettingsDialog(SettingsView& model, QWidget* parent)
    : QWidget(parent), lldpPicker(nullptr), model_(model) {
  QVBoxLayout* column = formColumn(this, contentSize, true);
  column->addStretch(1);

  auto* hostRow = new QHBoxLayout();
  hostRow->addWidget(plainLabel("Host", this));
  hostField = new QLineEdit(this);
  hostField->setPlaceholderText("https://e911.example.com");
  hostRow->addWidget(hostField, 1);
  column->addLayout(hostRow);
  column->addSpacing(standardMargin(this));

  if (model_.showLldp()) {
    auto* lldpRow = new QHBoxLayout();
    lldpRow->addStretch(1);
    lldpRow->addWidget(plainLabel("LLDP Timeout", this));
    lldpPicker = new QComboBox(this);
    lldpPicker->setAccessibleName("LLDP Timeout");
    for (auto m = SettingsView::minLldpTimeout; m <= SettingsView::maxLldpTimeout; ++m) {
      lldpPicker->addItem(QString::number(m), QVariant::fromValue<qint64>(m));
    }
    lldpPicker->setFixedWidth(std::max(55, lldpPicker->sizeHint().width()));
    lldpRow->addWidget(lldpPicker);
    lldpRow->addWidget(plainLabel("minutes", this));
    lldpRow->addStretch(1);
    column->addLayout(lldpRow);
    connect(lldpPicker, &QComboBox::currentIndexChanged, this,
            [this](int index) { model_.setLldpTimeout(SettingsView::minLldpTimeout + index); });
  }

  logsToggle = new QCheckBox("Enable Debug Logging", this);
  column->addSpacing(standardMargin(this));
  column->addWidget(logsToggle, 0, Qt::AlignHCenter);
  column->addSpacing(standardMargin(this));

  messageLine = plainLabel({}, this);
  messageLine->setWordWrap(true);
  // Wrapped to the room the form has, so that a long path makes the dialog taller, never wider.
  messageLine->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
  column->addWidget(messageLine);

  cancelButton = dialogButton("Cancel", true, this);
  saveButton = dialogButton("Save", false, this);
  addButtonRow(column, {cancelButton, saveButton}, false);
  column->addStretch(1);

  connect(hostField, &QLineEdit::textEdited, this,
          [this](const QString& text) { model_.setHost(text.toStdString()); });
  connect(logsToggle, &QCheckBox::toggled, this, [this](bool on) { model_.setLogsEnabled(on); });
  connect(cancelButton, &QPushButton::clicked, &model_, &SettingsView::cancel);
  connect(saveButton, &QPushButton::clicked, &model_, &SettingsView::saveAction);
  connect(&model_, &DialogModel::changed, this, &SettingsDialog::refresh);
  refresh();
}

void SettingsDialog::refresh() {
  showText(hostField, model_.host());
  if (lldpPicker) {
    QSignalBlocker quiet(lldpPicker);
    lldpPicker->setCurrentIndex(int(model_.lldpTimeout() - SettingsView::minLldpTimeout));
  }
  QSignalBlocker quiet(logsToggle);
  logsToggle->setChecked(model_.logsEnabled());
  // A long path has no spaces to wrap at: it may break after each slash instead.
  QString message = harmless(qs(model_.message()));
  message.replace(QChar('/'), QStringLiteral("/\u200b"));
  messageLine->setText(message);
  messageLine->setVisible(!message.isEmpty());
  paintErrorLine(messageLine, this);
}

void SettingsDialog::changeEvent(QEvent* event) {
  QWidget::changeEvent(event);
  if (event->type() == QEvent::PaletteChange) refresh();
}

RegistrationDialog::RegistrationDialog(RegistrationView& model, QWidget* parent)
    : QWidget(parent), model_(model) {
  QVBoxLayout* column = formColumn(this, contentSize, true);
  addLeadingRow(column, plainLabel("Email", this));
  emailField = new QLineEdit(this);
  emailField->setPlaceholderText("name@example.com");
  column->addWidget(emailField);
  errorLine = plainLabel({}, this);
  errorLine->setAlignment(Qt::AlignLeading | Qt::AlignVCenter);
  column->addWidget(errorLine);
  column->addStretch(1);
  cancelButton = dialogButton("Cancel", true, this);
  sendButton = dialogButton("Send", false, this);
  addButtonRow(column, {cancelButton, sendButton});

  connect(emailField, &QLineEdit::textEdited, this,
          [this](const QString& text) { model_.setEmail(text.toStdString()); });
  connect(cancelButton, &QPushButton::clicked, &model_, &RegistrationView::cancel);
  connect(sendButton, &QPushButton::clicked, &model_, &RegistrationView::send);
  connect(&model_, &DialogModel::changed, this, &RegistrationDialog::refresh);
  refresh();
}

void RegistrationDialog::refresh() {
  showText(emailField, model_.email());
  errorLine->setText(qs(model_.errorMessage()));
  errorLine->setVisible(!model_.errorMessage().empty());
  paintErrorLine(errorLine, this);
}

void RegistrationDialog::changeEvent(QEvent* event) {
  QWidget::changeEvent(event);
  if (event->type() == QEvent::PaletteChange) refresh();
}

VerificationDialog::VerificationDialog(VerificationView& model, QWidget* parent)
    : QWidget(parent), model_(model) {
  QVBoxLayout* column = formColumn(this, contentSize, false);
  column->setSpacing(4);
  addLeadingRow(column, plainLabel("Enter verification code", this));
  codeField = new QLineEdit(this);
  column->addWidget(codeField);
  gap_ = new QWidget(this);
  gap_->setFixedHeight(15);
  column->addWidget(gap_);
  errorLine = plainLabel("Please enter a valid verification code.", this);
  errorLine->setAlignment(Qt::AlignLeading | Qt::AlignVCenter);
  column->addWidget(errorLine);
  column->addStretch(1);
  retryButton = dialogButton("Retry", true, this);
  verifyButton = dialogButton("Verify", false, this);
  addButtonRow(column, {retryButton, verifyButton});

  connect(codeField, &QLineEdit::textEdited, this,
          [this](const QString& text) { model_.setVerification(text.toStdString()); });
  connect(retryButton, &QPushButton::clicked, &model_, &VerificationView::retry);
  connect(verifyButton, &QPushButton::clicked, &model_, &VerificationView::verifyAction);
  connect(&model_, &DialogModel::changed, this, &VerificationDialog::refresh);
  refresh();
}

void VerificationDialog::refresh() {
  const auto& state = model_.model();
  showText(codeField, state.verification);
  gap_->setVisible(!state.showErrorMessage);
  errorLine->setVisible(state.showErrorMessage);
  paintErrorLine(errorLine, this);
}

void VerificationDialog::changeEvent(QEvent* event) {
  QWidget::changeEvent(event);
  if (event->type() == QEvent::PaletteChange) refresh();
}

SnoozeDialog::SnoozeDialog(SnoozeView& model, QWidget* parent)
    : QWidget(parent), slider(nullptr), model_(model) {
  QVBoxLayout* column = formColumn(this, contentSize, true);
  text = plainLabel({}, this);
  if (model_.page() == SnoozeView::Page::awake) {
    addLeadingRow(column, text);
    column->addSpacing(standardMargin(this));
    slider = new QSlider(Qt::Horizontal, this);
    slider->setRange(0, SnoozeView::maxHours);
    slider->setSingleStep(1);
    slider->setPageStep(1);
    column->addWidget(slider);
    column->addStretch(1);
    dismissButton = dialogButton("Cancel", true, this);
    actionButton = dialogButton("Snooze", false, this);
    connect(slider, &QSlider::valueChanged, this, [this](int hours) { model_.setAmount(hours); });
    connect(dismissButton, &QPushButton::clicked, &model_, &SnoozeView::cancel);
    connect(actionButton, &QPushButton::clicked, &model_, &SnoozeView::snooze);
  } else {
    column->addSpacing(standardMargin(this));
    addLeadingRow(column, text);
    column->addStretch(1);
    dismissButton = dialogButton("Close", true, this);
    actionButton = dialogButton("Cancel Snooze", false, this);
    connect(dismissButton, &QPushButton::clicked, &model_, &SnoozeView::close);
    connect(actionButton, &QPushButton::clicked, &model_, &SnoozeView::cancelSnooze);
  }
  addButtonRow(column, {dismissButton, actionButton});
  connect(&model_, &DialogModel::changed, this, &SnoozeDialog::refresh);
  refresh();
}

void SnoozeDialog::refresh() {
  if (model_.page() == SnoozeView::Page::awake) {
    text->setText(qs(model_.amountText()));
    QSignalBlocker quiet(slider);
    slider->setValue(int(model_.amount()));
    actionButton->setEnabled(model_.snoozeEnabled());
  } else {
    text->setText(qs(model_.snoozedText()));
  }
}

AboutDialog::AboutDialog(AboutView& model, QWidget* parent) : QWidget(parent) {
  QVBoxLayout* column = formColumn(this, contentSize, true);
  auto addValueRow = [&](const QString& name, const std::string& value) {
    auto* row = new QHBoxLayout();
    auto* label = plainLabel(name, this);
    QFont bold = label->font();
    bold.setBold(true);
    label->setFont(bold);
    auto* text = new ElidedLabel(qs(value), this);
    text->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    row->addWidget(label);
    row->addWidget(text, 1);
    column->addLayout(row);
    return text;
  };
  addValueRow("Version number: ", model.version());
  addValueRow("Build number: ", model.build());
  deviceUser = addValueRow("Device User: ", model.deviceUser());
  column->addSpacing(standardMargin(this));
  addLeadingRow(column, plainLabel(qs(model.notice()), this));
  column->addStretch(1);
  closeButton = dialogButton("Close", true, this);
  addButtonRow(column, {closeButton});
  connect(closeButton, &QPushButton::clicked, &model, &AboutView::close);
}

QuitDialog::QuitDialog(QuitView& model, QWidget* parent) : QWidget(parent) {
  QVBoxLayout* column = formColumn(this, contentSize, true, false);
  warning = plainLabel(qs(QuitView::warningMsg), this);
  addLeadingRow(column, warning);
  column->addSpacing(standardMargin(this));
  column->addStretch(1);
  noButton = dialogButton("No", true, this);
  yesButton = dialogButton("Yes", false, this);
  addButtonRow(column, {noButton, yesButton});
  connect(noButton, &QPushButton::clicked, &model, &QuitView::no);
  connect(yesButton, &QPushButton::clicked, &model, &QuitView::yes);
}

}  // namespace kestro::app
