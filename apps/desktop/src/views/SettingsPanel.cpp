/*
 * Builds a modal settings sheet over its parent window: the panel itself covers the parent, dims
 * it and swallows presses, while a fixed-size sheet centred inside holds a scrolling column of
 * appearance, language, access-mode, allowed-path, pairing and link controls. Access settings
 * belong to the session's model; the panel forwards choices to it and redraws from its
 * settingsChanged and saveErrorChanged signals. Dark mode and language arrive through setDarkMode
 * and setLanguage and leave as darkModeChosen and languageChosen; a click only emits the signal,
 * and the panel changes when the owner calls the setter back. Close, Escape and reconnect all emit
 * closeRequested for the owner to act on.
 */
#include "views/SettingsPanel.hpp"

#include <QCheckBox>
#include <QComboBox>
#include <QDesktopServices>
#include <QEvent>
#include <QFrame>
#include <QGraphicsDropShadowEffect>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPushButton>
#include <QScrollArea>
#include <QToolButton>
#include <QVBoxLayout>

#include "services/AccessSettingsModel.hpp"
#include "services/ConnectionController.hpp"
#include "services/DesktopSession.hpp"
#include "services/DevicePairing.hpp"
#include "services/Platform.hpp"
#include "services/ServiceOrigin.hpp"
#include "services/Texts.hpp"
#include "views/Brand.hpp"
#include "views/ElidedLabel.hpp"
#include "views/FilePicker.hpp"
#include "views/ModeButton.hpp"
#include "views/Symbols.hpp"
#include "views/Theme.hpp"

namespace {

using Mode = AccessSettings::Mode;
using texts::Id;

// The modes in the order the panel offers them, with their texts.
struct ModeChoice {
  Mode mode;
  Id text;
};
// retranslate pairs m_modeButtons[i] with kModeChoices[i], so this order must stay the order build
// creates the buttons in.
constexpr ModeChoice kModeChoices[] = {
    {Mode::statusOnly, Id::ModeStatusOnly},
    {Mode::restricted, Id::ModeRestricted},
    {Mode::full, Id::ModeFull},
};

constexpr int kPadding = 22;
constexpr int kRowSpacing = 17;
// The dimming of the window behind the sheet.
constexpr qreal kBackdropOpacity = 0.3;

// Formats a colour for a style sheet with alpha as a fraction to two decimals; an alpha of 0.3 is
// written 0.30.
QString css(const QColor& c) {
  return QStringLiteral("rgba(%1,%2,%3,%4)").arg(c.red()).arg(c.green()).arg(c.blue()).arg(c.alphaF(), 0, 'f', 2);
}

QLabel* symbolLabel(QStringView symbol, int pixels, QWidget* parent) {
  auto* label = new QLabel(Symbols::glyph(symbol), parent);
  label->setFont(Symbols::font(pixels));
  return label;
}

QFrame* divider(QWidget* parent) {
  auto* line = new QFrame(parent);
  line->setFrameShape(QFrame::HLine);
  line->setFrameShadow(QFrame::Plain);
  return line;
}

QLabel* noteLabel(const char* objectName, QWidget* parent) {
  auto* label = new QLabel(parent);
  label->setObjectName(QString::fromLatin1(objectName));
  label->setWordWrap(true);
  label->setFont(Theme::font(11));
  // Notes and errors are plain text: a save error quotes paths, which must not read as markup.
  label->setTextFormat(Qt::PlainText);
  return label;
}

QPushButton* borderedButton(const char* objectName, QWidget* parent) {
  auto* button = new QPushButton(parent);
  button->setObjectName(QString::fromLatin1(objectName));
  button->setCursor(Qt::PointingHandCursor);
  return button;
}

}  // namespace

// The file picker and URL opener are held as callables, and every pick or open goes through
// m_pickFiles and m_openUrl.
SettingsPanel::SettingsPanel(DesktopSession* session, QWidget* parent)
    : QWidget(parent),
      m_session(session),
      m_controller(session->controller()),
      m_pairing(session->pairing()),
      m_model(session->accessSettings()),
      m_pickFiles([](QWidget* owner) { return FilePicker::selectFileOrFolder(owner); }),
      m_openUrl([](const QUrl& address) { return QDesktopServices::openUrl(address); }),
      m_language(QString::fromUtf16(texts::kPersianCode)) {
  setObjectName(QStringLiteral("settingsPanel"));
  setAttribute(Qt::WA_NoSystemBackground);
  setFocusPolicy(Qt::StrongFocus);
  // build must come before the connects and the calls below, which all use the widgets it creates.
  build();
  connect(m_pairing, &DevicePairing::busyChanged, this, &SettingsPanel::updatePairingButton);
  connect(m_pairing, &DevicePairing::awaitingApprovalChanged, this, &SettingsPanel::updatePairingButton);
  connect(m_model, &AccessSettingsModel::settingsChanged, this, &SettingsPanel::showSettings);
  connect(m_model, &AccessSettingsModel::saveErrorChanged, this, &SettingsPanel::showSaveError);
  // The filter follows the parent's resizes so the panel keeps covering the whole window; without
  // a parent the panel keeps its own geometry.
  if (parent) {
    parent->installEventFilter(this);
    setGeometry(parent->rect());
  }
  // These fill texts, colours, the mode selection, the path rows and the pairing button once; the
  // connected signals only report later changes.
  retranslate();
  applyAppearance();
  showSettings();
  updatePairingButton();
  // Runs after setGeometry so the sheet is centred in the final size.
  placeSheet();
}

void SettingsPanel::build() {
  m_sheet = new QWidget(this);
  m_sheet->setObjectName(QStringLiteral("settingsSheet"));
  m_sheet->setAutoFillBackground(true);
  // placeSheet centres by this fixed size; content taller than it scrolls inside.
  m_sheet->setFixedSize(kWidth, kHeight);
  // setGraphicsEffect takes ownership; a QObject parent as well would delete it twice.
  auto* shadow = new QGraphicsDropShadowEffect;
  shadow->setColor(QColor(0, 0, 0, 90));
  shadow->setBlurRadius(30);
  shadow->setOffset(0, 8);
  m_sheet->setGraphicsEffect(shadow);

  auto* sheetLayout = new QVBoxLayout(m_sheet);
  sheetLayout->setContentsMargins(0, 0, 0, 0);
  auto* scroll = new QScrollArea(m_sheet);
  scroll->setObjectName(QStringLiteral("settingsScroll"));
  // Resizable so the column takes the viewport's width and only its height can exceed it.
  scroll->setWidgetResizable(true);
  scroll->setFrameShape(QFrame::NoFrame);
  scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  // Only when the content is taller than the sheet: a bar takes width from the column.
  scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  sheetLayout->addWidget(scroll);

  m_column = new QWidget(scroll);
  m_column->setObjectName(QStringLiteral("settingsColumn"));
  auto* column = new QVBoxLayout(m_column);
  column->setContentsMargins(kPadding, kPadding, kPadding, kPadding);
  column->setSpacing(kRowSpacing);

  // 1: title row.
  auto* titleRow = new QHBoxLayout;
  m_title = new QLabel(m_column);
  m_title->setObjectName(QStringLiteral("settingsTitle"));
  m_title->setFont(Theme::font(22, QFont::Bold));
  m_close = new QToolButton(m_column);
  m_close->setObjectName(QStringLiteral("settingsCloseButton"));
  m_close->setText(Symbols::glyph(u"xmark.circle.fill"));
  m_close->setFont(Symbols::font(20));
  m_close->setAutoRaise(true);
  m_close->setCursor(Qt::PointingHandCursor);
  // applyAppearance replaces this style sheet with one that also sets the muted colour.
  m_close->setStyleSheet(QStringLiteral("QToolButton { border: none; background: transparent; }"));
  titleRow->addWidget(m_title);
  titleRow->addStretch(1);
  titleRow->addWidget(m_close);
  column->addLayout(titleRow);
  column->addWidget(divider(m_column));  // 2

  // 3: dark mode.
  m_darkModeSwitch = new QCheckBox(m_column);
  m_darkModeSwitch->setObjectName(QStringLiteral("darkModeSwitch"));
  column->addWidget(m_darkModeSwitch);

  // 4: language.
  auto* languageRow = new QHBoxLayout;
  m_languageLabel = new QLabel(m_column);
  m_languageLabel->setObjectName(QStringLiteral("languageLabel"));
  m_languagePicker = new QComboBox(m_column);
  m_languagePicker->setObjectName(QStringLiteral("languagePicker"));
  m_languagePicker->setFixedWidth(130);
  // Item data holds the language code: retranslate selects by it with findData and the activated
  // handler emits it.
  m_languagePicker->addItem(QString::fromUtf16(texts::kPersianOption), QString::fromUtf16(texts::kPersianCode));
  m_languagePicker->addItem(QString::fromUtf16(texts::kEnglishOption), QString::fromUtf16(texts::kEnglishCode));
  languageRow->addWidget(m_languageLabel);
  languageRow->addStretch(1);
  languageRow->addWidget(m_languagePicker);
  column->addLayout(languageRow);
  column->addWidget(divider(m_column));  // 5

  // 6, 7: the access modes.
  m_sectionTitle = new QLabel(m_column);
  m_sectionTitle->setObjectName(QStringLiteral("permissionsTitle"));
  m_sectionTitle->setFont(Theme::font(15, QFont::DemiBold));
  column->addWidget(m_sectionTitle, 0, Qt::AlignLeft);
  for (const ModeChoice& choice : kModeChoices) {
    auto* button = new ModeButton(choice.mode, m_column);
    // Each lambda captures its own mode by value, so a click goes straight to chooseMode for that
    // mode.
    connect(button, &QAbstractButton::clicked, this, [this, mode = choice.mode] { chooseMode(mode); });
    m_modeButtons.append(button);
    column->addWidget(button);
  }

  // 8: the full-access note.
  m_fullAccessNote = new QFrame(m_column);
  m_fullAccessNote->setObjectName(QStringLiteral("fullAccessNote"));
  m_fullAccessNote->setStyleSheet(QStringLiteral("QFrame#fullAccessNote { background: %1; border-radius: 11px; }")
                                      .arg(css(Brand::withOpacity(Brand::green(), 0.09))));
  auto* noteRow = new QHBoxLayout(m_fullAccessNote);
  noteRow->setContentsMargins(12, 12, 12, 12);
  noteRow->setSpacing(10);
  auto* shield = symbolLabel(u"checkmark.shield.fill", 15, m_fullAccessNote);
  shield->setStyleSheet(QStringLiteral("color: %1; background: transparent;").arg(css(Brand::green())));
  m_fullAccessText = noteLabel("fullAccessText", m_fullAccessNote);
  m_fullAccessText->setStyleSheet(QStringLiteral("background: transparent;"));
  noteRow->addWidget(shield, 0, Qt::AlignTop);
  noteRow->addWidget(m_fullAccessText, 1, Qt::AlignTop);
  column->addWidget(m_fullAccessNote);

  // 9: the allowed paths, restricted mode only.
  m_pathsBox = new QWidget(m_column);
  m_pathsBox->setObjectName(QStringLiteral("allowedPaths"));
  auto* pathsLayout = new QVBoxLayout(m_pathsBox);
  pathsLayout->setContentsMargins(0, 0, 0, 0);
  pathsLayout->setSpacing(kRowSpacing);
  // The path rows get a layout of their own so rebuildPathRows can empty it without touching the
  // select button below it.
  m_pathRows = new QVBoxLayout;
  m_pathRows->setSpacing(kRowSpacing);
  pathsLayout->addLayout(m_pathRows);
  m_selectPaths = borderedButton("selectPathsButton", m_pathsBox);
  pathsLayout->addWidget(m_selectPaths, 0, Qt::AlignLeft);
  column->addWidget(m_pathsBox);

  // 10, 11: notes and the save error.
  m_permissionsNote = noteLabel("permissionsNote", m_column);
  column->addWidget(m_permissionsNote);
  m_saveErrorLabel = noteLabel("saveErrorLabel", m_column);
  m_saveErrorLabel->setStyleSheet(QStringLiteral("color: red;"));
  // Selectable so the error text, which may quote paths, can be copied.
  m_saveErrorLabel->setTextInteractionFlags(Qt::TextSelectableByMouse);
  column->addWidget(m_saveErrorLabel);
  column->addWidget(divider(m_column));  // 12

  // 13 to 16: pairing and the outside pages.
  m_reconnect = borderedButton("reconnectButton", m_column);
  // Filled green with background-coloured text; pressed darkens the green and disabled fades both.
  m_reconnect->setStyleSheet(
      QStringLiteral("QPushButton#reconnectButton { background: %1; color: %2; border: none; border-radius: 6px;"
                     " padding: 6px 12px; font-weight: 600; }"
                     "QPushButton#reconnectButton:pressed { background: %3; }"
                     "QPushButton#reconnectButton:disabled { background: %4; color: %5; }")
          .arg(css(Brand::green()), css(Brand::background()), css(Brand::green().darker(115)),
               css(Brand::withOpacity(Brand::green(), 0.3)), css(Brand::withOpacity(Brand::background(), 0.5))));
  column->addWidget(m_reconnect, 0, Qt::AlignLeft);
  m_reconnectNote = noteLabel("reconnectNote", m_column);
  column->addWidget(m_reconnectNote);
  m_manageAccount = borderedButton("manageAccountButton", m_column);
  column->addWidget(m_manageAccount, 0, Qt::AlignLeft);
  m_fullDiskAccess = borderedButton("fullDiskAccessButton", m_column);
  column->addWidget(m_fullDiskAccess, 0, Qt::AlignLeft);
  // The stretch keeps the rows at the top when the column is shorter than the sheet.
  column->addStretch(1);
  scroll->setWidget(m_column);

  connect(m_close, &QToolButton::clicked, this, &SettingsPanel::closeRequested);
  // clicked, not toggled: the setChecked in applyAppearance does not emit clicked, so applying the
  // owner's value never echoes back as a new choice.
  connect(m_darkModeSwitch, &QCheckBox::clicked, this, &SettingsPanel::darkModeChosen);
  // activated is emitted only on a user's choice, so the setCurrentIndex in retranslate emits no
  // languageChosen.
  connect(m_languagePicker, &QComboBox::activated, this,
          [this](int index) { emit languageChosen(m_languagePicker->itemData(index).toString()); });
  connect(m_selectPaths, &QPushButton::clicked, this, &SettingsPanel::addSelectedPaths);
  connect(m_reconnect, &QPushButton::clicked, this, &SettingsPanel::reconnectAccount);
  connect(m_manageAccount, &QPushButton::clicked, this, [this] {
    const QUrl address = accountDevicesAddress();
    // An invalid address, from an unusable service origin, makes the button do nothing.
    if (address.isValid()) m_openUrl(address);
  });
  // Where no handler takes the settings address (anything but macOS), nothing visible happens.
  connect(m_fullDiskAccess, &QPushButton::clicked, this,
          [this] { m_openUrl(m_session->platform().fullDiskAccessAddress()); });
}

void SettingsPanel::setLanguage(const QString& language) {
  // Returns early on the same value, so retranslate runs only on a real change; setDarkMode works
  // the same way.
  if (language == m_language) return;
  m_language = language;
  retranslate();
}

void SettingsPanel::setDarkMode(bool darkMode) {
  if (darkMode == m_darkMode) return;
  m_darkMode = darkMode;
  applyAppearance();
}

// Keeps the origin's scheme and host, replaces the path with /account/ and sets the fragment to
// devices; an invalid or empty origin yields an empty QUrl, which the manage-account handler
// skips.
QUrl SettingsPanel::accountDevicesAddress() {
  QUrl address = ServiceOrigin::origin();
  if (!address.isValid() || address.isEmpty()) return {};
  address.setPath(QStringLiteral("/account/"));
  address.setFragment(QStringLiteral("devices"));
  return address;
}

const AccessSettings& SettingsPanel::accessSettings() const { return m_model->settings(); }

void SettingsPanel::setAccessSettings(const AccessSettings& settings) { m_model->setSettings(settings); }

void SettingsPanel::reloadAccessSettings() { m_model->reload(); }

std::optional<QString> SettingsPanel::permissionSaveError() const {
  const std::optional<UserMessage> error = m_model->saveError();
  // Only the English form of the model's message is passed on, so the label shows English whatever
  // the panel's language.
  return error ? std::optional(error->english()) : std::nullopt;
}

void SettingsPanel::saveSettings() { m_model->save(); }

void SettingsPanel::chooseMode(AccessSettings::Mode mode) { m_model->chooseMode(mode); }

void SettingsPanel::addSelectedPaths() {
  // With no picker set the model gets an empty list; a cancelled picker is passed on the same way.
  const QList<QUrl> chosen = m_pickFiles ? m_pickFiles(window()) : QList<QUrl>{};
  m_model->addPaths(chosen);
}

void SettingsPanel::removePath(const QString& path) { m_model->removePath(path); }

void SettingsPanel::reconnectAccount() {
  // closeRequested goes out before the controller starts reconnecting.
  emit closeRequested();
  m_controller->reconnectAccount();
}

void SettingsPanel::retranslate() {
  // Every string is set again from m_language, not just those that differ.
  const auto text = [this](Id id) { return texts::text(id, m_language); };
  // The sheet mirrors for Persian; the dimmed backdrop has no direction.
  m_sheet->setLayoutDirection(texts::direction(m_language));
  m_title->setText(text(Id::Settings));
  m_close->setAccessibleName(text(Id::Close));
  m_darkModeSwitch->setText(text(Id::DarkMode));
  m_languageLabel->setText(text(Id::Language));
  m_languagePicker->setAccessibleName(text(Id::Language));
  // A value other than the two choices selects neither.
  m_languagePicker->setCurrentIndex(m_languagePicker->findData(m_language));
  m_sectionTitle->setText(text(Id::DevicePermissions));
  // Index i of m_modeButtons matches kModeChoices[i] because build created both in that order.
  for (qsizetype i = 0; i < m_modeButtons.size(); ++i) {
    m_modeButtons[i]->setText(text(kModeChoices[i].text));
    m_modeButtons[i]->setAccessibleName(m_modeButtons[i]->text());
    // New text changes the button's size hint, so the layout is told to recompute.
    m_modeButtons[i]->updateGeometry();
  }
  m_fullAccessText->setText(text(Id::FullAccessNote));
  m_selectPaths->setText(text(Id::SelectFileOrFolder));
  m_permissionsNote->setText(text(Id::PermissionsNote));
  m_reconnect->setText(text(Id::ReconnectAccount));
  m_reconnectNote->setText(text(Id::ReconnectNote));
  m_manageAccount->setText(text(Id::ManageAccount));
  m_fullDiskAccess->setText(text(Id::FullDiskAccess));
  // Refreshes the error label's text and visibility from the model.
  showSaveError();
}

void SettingsPanel::applyAppearance() {
  // The palette goes to the sheet only; the backdrop paints its own fixed black wash.
  m_sheet->setPalette(Theme::palette(m_darkMode));
  m_darkModeSwitch->setChecked(m_darkMode);
  const QColor muted = m_darkMode ? Brand::muted() : Brand::grey();
  for (QLabel* note : {m_permissionsNote, m_reconnectNote}) {
    note->setStyleSheet(QStringLiteral("color: %1;").arg(css(muted)));
  }
  m_close->setStyleSheet(
      QStringLiteral("QToolButton { border: none; background: transparent; color: %1; }").arg(css(muted)));
  for (ModeButton* button : m_modeButtons) button->setDarkMode(m_darkMode);
  // Path rows bake the icon colour into their style sheets when created, so they are rebuilt to
  // take the new colour.
  rebuildPathRows();
}

void SettingsPanel::showSettings() {
  const AccessSettings& settings = m_model->settings();
  // Exactly one button is selected when the model's mode is one of the three choices; the note
  // shows only for full and the paths box only for restricted.
  for (ModeButton* button : m_modeButtons) button->setSelected(button->mode() == settings.mode);
  m_fullAccessNote->setVisible(settings.mode == Mode::full);
  m_pathsBox->setVisible(settings.mode == Mode::restricted);
  rebuildPathRows();
  showSaveError();
}

void SettingsPanel::rebuildPathRows() {
  // takeAt(0) returns null once the layout is empty, which ends the loop.
  while (QLayoutItem* item = m_pathRows->takeAt(0)) {
    // A row's own remove button may be the one being pressed: detach now, delete later.
    if (QWidget* row = item->widget()) {
      row->hide();
      row->setParent(nullptr);
      row->deleteLater();
    }
    // Deleting the layout item leaves its widget alone; deleteLater above disposes of the widget.
    delete item;
  }
  const QColor iconColour = m_darkMode ? Brand::muted() : Brand::grey();
  // One row per allowed path in the model's order; an empty list leaves only the select button.
  for (const QString& path : m_model->settings().allowedPaths) {
    auto* row = new QWidget(m_pathsBox);
    row->setObjectName(QStringLiteral("allowedPathRow"));
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    auto* folder = symbolLabel(u"folder", 12, row);
    folder->setStyleSheet(QStringLiteral("color: %1;").arg(css(iconColour)));
    auto* label = new ElidedLabel(path, row);
    label->setObjectName(QStringLiteral("allowedPath"));
    label->setFont(Theme::font(11));
    auto* remove = new QToolButton(row);
    remove->setObjectName(QStringLiteral("removePathButton"));
    remove->setText(Symbols::glyph(u"minus.circle"));
    remove->setFont(Symbols::font(13));
    remove->setAutoRaise(true);
    remove->setCursor(Qt::PointingHandCursor);
    // The path as accessible name tells the remove buttons apart.
    remove->setAccessibleName(path);
    remove->setStyleSheet(
        QStringLiteral("QToolButton { border: none; background: transparent; color: %1; }").arg(css(iconColour)));
    // The path is captured by value, so the slot still has it while the rows are being rebuilt.
    connect(remove, &QToolButton::clicked, this, [this, path] { removePath(path); });
    layout->addWidget(folder);
    layout->addWidget(label, 1);
    layout->addWidget(remove);
    m_pathRows->addWidget(row);
    row->show();  // at once, not at the next turn of the event loop
  }
}

void SettingsPanel::showSaveError() {
  const std::optional<QString> error = permissionSaveError();
  m_saveErrorLabel->setText(error.value_or(QString()));
  // An error with empty text still shows the label, only with nothing in it.
  m_saveErrorLabel->setVisible(error.has_value());
}

void SettingsPanel::updatePairingButton() {
  // With no pairing object the button stays enabled; it is disabled while pairing is busy or
  // waiting for approval.
  const bool pairing = m_pairing && (m_pairing->busy() || m_pairing->awaitingApproval());
  m_reconnect->setEnabled(!pairing);
}

void SettingsPanel::placeSheet() {
  // Centres on both axes, but the top is clamped at 0: a 300-high panel with a 400-high sheet
  // gives y = max(0, -50) = 0, so the overflow falls off the bottom; x is not clamped.
  m_sheet->move((width() - m_sheet->width()) / 2, std::max(0, (height() - m_sheet->height()) / 2));
}

void SettingsPanel::paintEvent(QPaintEvent*) {
  QPainter p(this);
  // The whole panel is one translucent black fill over the window behind.
  p.fillRect(rect(), Brand::withOpacity(Qt::black, kBackdropOpacity));
}

void SettingsPanel::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  placeSheet();
}

void SettingsPanel::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  // Puts the panel above sibling widgets, including any created after it.
  raise();
  // Keys go to the sheet, so Escape dismisses it.
  if (!m_sheet->isAncestorOf(focusWidget())) setFocus(Qt::OtherFocusReason);
}

void SettingsPanel::keyPressEvent(QKeyEvent* event) {
  // Escape is the system's dismissal of a sheet.
  if (event->key() == Qt::Key_Escape) {
    event->accept();
    emit closeRequested();
    return;
  }
  QWidget::keyPressEvent(event);
}

void SettingsPanel::mousePressEvent(QMouseEvent* event) {
  // The window behind a sheet takes no presses.
  event->accept();
}

bool SettingsPanel::focusNextPrevChild(bool next) {
  // Tab and Backtab go round the sheet's controls only; the window behind the sheet is out of
  // reach while the sheet is open.
  QList<QWidget*> chain;
  // Walks the focus chain once, from this panel back round to itself, keeping widgets inside the
  // sheet that take Tab focus and are enabled and shown; contains guards against a widget met
  // twice.
  for (QWidget* w = nextInFocusChain(); w && w != this; w = w->nextInFocusChain()) {
    const bool reachable = (w->focusPolicy() & Qt::TabFocus) && w->isEnabled() && w->isVisibleTo(this);
    if (reachable && m_sheet->isAncestorOf(w) && !chain.contains(w)) chain.append(w);
  }
  // With no reachable control focus stays where it is, and returning true still keeps Tab from
  // leaving the panel.
  if (chain.isEmpty()) return true;
  const qsizetype at = chain.indexOf(focusWidget());
  const qsizetype count = chain.size();
  // Adding count - 1 modulo count steps back without going negative: with 4 controls and focus at
  // 0, Backtab gives (0 + 3) % 4 = 3. Focus outside the chain starts at the first control for Tab
  // or the last for Backtab.
  const qsizetype to = at < 0 ? (next ? 0 : count - 1) : (at + (next ? 1 : count - 1)) % count;
  chain[to]->setFocus(next ? Qt::TabFocusReason : Qt::BacktabFocusReason);
  return true;
}

bool SettingsPanel::eventFilter(QObject* watched, QEvent* event) {
  // Only the parent's resizes are acted on; every event is still passed on, so the parent handles
  // it as usual.
  if (watched == parentWidget() && event->type() == QEvent::Resize) {
    setGeometry(parentWidget()->rect());
    placeSheet();
  }
  return QWidget::eventFilter(watched, event);
}
