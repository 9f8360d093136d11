/*
 * Builds the main window's content and keeps it in step with the session. Every change signal from
 * the connection model, the pairing and the controller goes to updateState, which takes a
 * MainState snapshot and pushes the title, colours, orb mode, button state and detail line from
 * it. Language and dark mode are read from and saved to Preferences and passed on to the drawer
 * and to the settings panel, which is only created on first opening. A timer started on the first
 * show polls the connection, and the settings and activity while they are open; closing the window
 * stops it.
 */
#include "views/MainView.hpp"

#include <QCloseEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QShowEvent>
#include <QVBoxLayout>

#include <memory>
#include <utility>

#include "services/AccessSettingsModel.hpp"
#include "services/Platform.hpp"
#include "services/PoolTask.hpp"
#include "services/Texts.hpp"
#include "views/AccessibilityHidden.hpp"
#include "views/ActivityDrawer.hpp"
#include "views/ActivityHandle.hpp"
#include "views/ActivityOverlay.hpp"
#include "views/Brand.hpp"
#include "views/OrbButton.hpp"
#include "views/Preferences.hpp"
#include "views/SettingsButton.hpp"
#include "views/SettingsPanel.hpp"
#include "views/Symbols.hpp"
#include "views/TextFit.hpp"
#include "views/Theme.hpp"

namespace {

// Used both as the label's maximum width and as the width TextFit breaks lines to, so every line
// it returns fits the label.
constexpr int kDetailWidth = 365;
constexpr int kDetailLines = 3;
const QColor kDetailRed = QColor::fromRgbF(1.0f, 0.23f, 0.19f, 0.9f);

// Sets both text roles so the colour holds whichever one the widget paints with.
void setTextColor(QWidget* widget, const QColor& color) {
  QPalette palette = widget->palette();
  palette.setColor(QPalette::WindowText, color);
  palette.setColor(QPalette::Text, color);
  widget->setPalette(palette);
}

}  // namespace

// Delegates with default Options.
MainView::MainView(DesktopSession& session, QWidget* parent) : MainView(session, Options{}, parent) {}

// The three service pointers are taken from the session once, and the language and dark mode start
// from their saved values.
MainView::MainView(DesktopSession& session, Options options, QWidget* parent)
    : QWidget(parent),
      m_session(session),
      m_options(std::move(options)),
      m_connection(session.connection()),
      m_pairing(session.pairing()),
      m_controller(session.controller()),
      m_language(Preferences::language()),
      m_darkMode(Preferences::darkMode()) {
  setObjectName(QStringLiteral("mainView"));
  setFixedSize(kWidth, kHeight);

  // Must come before the connections and the calls below, which all use the widgets it creates.
  build();

  // Each braced list holds signals of one type, which its initializer list requires; the rest are
  // connected one by one.
  for (auto signal : {&ConnectionModel::runningChanged, &ConnectionModel::accountOnlineChanged,
                      &ConnectionModel::mcpOnlineChanged, &ConnectionModel::changingChanged}) {
    connect(m_connection, signal, this, &MainView::updateState);
  }
  connect(m_connection, &ConnectionModel::errorChanged, this, &MainView::updateState);
  connect(m_connection, &ConnectionModel::refreshed, this, &MainView::updateState);
  for (auto signal : {&DevicePairing::awaitingApprovalChanged, &DevicePairing::busyChanged}) {
    connect(m_pairing, signal, this, &MainView::updateState);
  }
  connect(m_pairing, &DevicePairing::messageChanged, this, &MainView::updateState);
  connect(m_pairing, &DevicePairing::verifiedChanged, this, &MainView::updateState);
  connect(m_controller, &ConnectionController::changed, this, &MainView::updateState);

  m_refreshTimer.setObjectName(QStringLiteral("refreshTimer"));
  m_refreshTimer.setTimerType(Qt::PreciseTimer);
  m_refreshTimer.setInterval(m_options.refreshIntervalMs);
  connect(&m_refreshTimer, &QTimer::timeout, this, &MainView::refreshTick);

  // retranslate and applyAppearance each end in updateState, so every text and colour is set
  // before the first show.
  retranslate();
  applyAppearance();
  updateState();
}

MainView::~MainView() { m_refreshTimer.stop(); }

void MainView::build() {
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(28, 25, 28, 16);
  column->setSpacing(0);

  // Header: the application mark on the left, the settings button on the right, in every
  // language.
  m_header = new QWidget(this);
  m_header->setObjectName(QStringLiteral("header"));
  m_header->setLayoutDirection(Qt::LeftToRight);
  auto* headerRow = new QHBoxLayout(m_header);
  headerRow->setContentsMargins(0, 0, 0, 0);
  auto* mark = new QHBoxLayout;
  mark->setSpacing(9);
  m_markSymbol = new QLabel(Symbols::glyph(u"circle.hexagongrid.fill"), m_header);
  m_markSymbol->setObjectName(QStringLiteral("markSymbol"));
  m_markSymbol->setFont(Symbols::font(23, QFont::DemiBold));
  setTextColor(m_markSymbol, Brand::green());
  m_markName = new QLabel(QString::fromUtf16(texts::kAppName), m_header);
  m_markName->setObjectName(QStringLiteral("markName"));
  m_markName->setFont(Theme::roundedFont(25, QFont::Bold));
  // The mark is decoration: the window's title already names the app.
  AccessibilityHidden::hide(m_markSymbol);
  AccessibilityHidden::hide(m_markName);
  mark->addWidget(m_markSymbol, 0, Qt::AlignVCenter);
  mark->addWidget(m_markName, 0, Qt::AlignVCenter);
  headerRow->addLayout(mark);
  headerRow->addStretch(1);
  m_settingsButton = new SettingsButton(m_header);
  // The panel only opens here; it closes through its own closeRequested.
  connect(m_settingsButton, &QAbstractButton::clicked, this, [this] { setSettingsOpen(true); });
  headerRow->addWidget(m_settingsButton, 0, Qt::AlignVCenter);
  column->addWidget(m_header);

  // The expanding spacers above and below the orb share the height left over, 12 and 15 points at
  // the least.
  column->addSpacerItem(new QSpacerItem(0, 12, QSizePolicy::Minimum, QSizePolicy::Expanding));

  // The orb's clock comes from the options.
  m_mainButton = new OrbButton(this, m_options.orbClock);
  // Read once here, as the window opens; followed afterwards whenever the window is activated.
  m_mainButton->orb()->setReduceMotion(m_options.reduceMotion ? *m_options.reduceMotion
                                                              : m_session.platform().reducesMotion());
  connect(m_mainButton, &QAbstractButton::clicked, this, &MainView::action);
  column->addWidget(m_mainButton, 0, Qt::AlignHCenter);

  column->addSpacing(12);
  m_title = new QLabel(this);
  m_title->setObjectName(QStringLiteral("statusTitle"));
  m_title->setAlignment(Qt::AlignCenter);
  column->addWidget(m_title);

  m_detailBox = new QWidget(this);
  m_detailBox->setObjectName(QStringLiteral("detailBox"));
  auto* detailLayout = new QVBoxLayout(m_detailBox);
  detailLayout->setContentsMargins(0, 5, 0, 0);
  m_detail = new QLabel(m_detailBox);
  m_detail->setObjectName(QStringLiteral("detailLine"));
  // Messages come from outside (service answers, system errors): never read as markup.
  m_detail->setTextFormat(Qt::PlainText);
  // Lines are broken by TextFit, so the box shows the first ones and never a cut line.
  m_detail->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
  // Wrapping stays off so only the breaks TextFit inserts apply.
  m_detail->setWordWrap(false);
  m_detail->setFont(Theme::font(11));
  m_detail->setMaximumWidth(kDetailWidth);
  setTextColor(m_detail, kDetailRed);
  detailLayout->addWidget(m_detail, 0, Qt::AlignHCenter);
  // Hidden until updateState has a detail line to show.
  m_detailBox->hide();
  column->addWidget(m_detailBox, 0, Qt::AlignHCenter);

  column->addSpacerItem(new QSpacerItem(0, 15, QSizePolicy::Minimum, QSizePolicy::Expanding));

  m_activityHandle = new ActivityHandle(this);
  // A tap, an upward drag or a keyboard press on the handle loads the log and opens the drawer.
  connect(m_activityHandle, &ActivityHandle::openRequested, this, &MainView::openActivity);
  column->addWidget(m_activityHandle, 0, Qt::AlignHCenter);

  // The drawer and its dimmed layer lie above the column.
  m_activityOverlay = new ActivityOverlay([this] { return m_session.loadActivity(); }, this);
  connect(m_activityOverlay, &ActivityOverlay::closeRequested, this, [this] { setActivityOpen(false); });
  // The overlay also forwards the drawer's closeRequested as its own, so one close can arrive
  // twice; setActivityOpen ignores the repeat.
  connect(m_activityOverlay->drawer(), &ActivityDrawer::closeRequested, this, [this] { setActivityOpen(false); });
  m_activityOverlay->raise();
}

// ---- preferences and view state ----

void MainView::setLanguage(const QString& language) {
  // An unchanged value neither saves nor emits.
  if (language == m_language) return;
  m_language = language;
  // Saved before the view redraws in the new language.
  Preferences::setLanguage(language);
  retranslate();
  emit languageChanged(language);
}

void MainView::setDarkMode(bool darkMode) {
  if (darkMode == m_darkMode) return;
  m_darkMode = darkMode;
  Preferences::setDarkMode(darkMode);
  applyAppearance();
  emit darkModeChanged(darkMode);
}

void MainView::ensureSettingsPanel() {
  // Created on first need and given the current language and appearance, since it is not built
  // with the view.
  if (m_settingsPanel) return;
  m_settingsPanel = new SettingsPanel(&m_session, this);
  m_settingsPanel->hide();
  m_settingsPanel->setLanguage(m_language);
  m_settingsPanel->setDarkMode(m_darkMode);
  connect(m_settingsPanel, &SettingsPanel::closeRequested, this, [this] { setSettingsOpen(false); });
  connect(m_settingsPanel, &SettingsPanel::darkModeChosen, this, &MainView::setDarkMode);
  // The panel's choices come back through the setters, which save them and pass them on to every
  // view.
  connect(m_settingsPanel, &SettingsPanel::languageChosen, this, &MainView::setLanguage);
}

void MainView::setSettingsOpen(bool open) {
  if (open == m_settingsOpen) return;
  m_settingsOpen = open;
  if (open) {
    ensureSettingsPanel();
    // Reloaded on each opening so the panel shows the current access settings.
    m_session.accessSettings()->reload();
    m_settingsPanel->show();
    m_settingsPanel->raise();
  } else if (m_settingsPanel) {
    // Focus returns to the button that opened the panel, before the panel hands it on.
    m_settingsButton->setFocus(Qt::OtherFocusReason);
    m_settingsPanel->hide();
  }
  emit settingsOpenChanged(open);
}

void MainView::setActivityOpen(bool open) {
  if (open == m_activityOpen) return;
  m_activityOpen = open;
  // Raised again because a settings panel created later would otherwise lie above the overlay.
  m_activityOverlay->raise();
  // Animates only when the window is visible; a hidden window jumps straight to the end state.
  m_activityOverlay->setOpen(open, isVisible());
  emit activityOpenChanged(open);
}

QString MainView::activityText() const { return m_activityOverlay->drawer()->text(); }

void MainView::setActivityText(const QString& text) {
  // An unchanged text leaves the drawer alone and emits nothing, so each poll signals only real
  // changes.
  if (text == activityText()) return;
  m_activityOverlay->drawer()->setText(text);
  emit activityTextChanged(text);
}

void MainView::openActivity() {
  // The fresh log is set before opening, so the drawer slides in with it rather than with the last
  // poll's text.
  setActivityText(m_session.loadActivity());
  setActivityOpen(true);
}

// ---- behaviour ----

MainState MainView::state() const {
  // A fresh snapshot on each call; nothing is cached between updates.
  MainState s;
  s.running = m_connection->running();
  s.accountOnline = m_connection->accountOnline();
  s.accountConnected = m_connection->accountConnected();
  s.mcpOnline = m_connection->mcpOnline();
  s.changing = m_connection->changing();
  s.connectionError = m_connection->errorMessage();
  s.awaitingApproval = m_pairing->awaitingApproval();
  s.pairingBusy = m_pairing->busy();
  s.verified = m_pairing->verified();
  s.pairingMessage = m_pairing->userMessage();
  s.checkingCredential = m_controller->checkingCredential();
  s.authorizationRequired = m_controller->authorizationRequired();
  s.credentialCheckError = m_controller->credentialCheckError();
  return s;
}

// Checked in the same order as MainState::buttonLabel, so a press does what the label says:
// cancel, disconnect, retry, else connect.
void MainView::action() {
  const MainState s = state();
  if (s.awaitingApproval) return m_controller->cancelPairing();
  if (s.connected()) return m_controller->disconnectAgent();
  if (s.accountOnly()) return m_controller->retryConnection();
  m_controller->connectAgent();
}

void MainView::refreshTick() {
  // Every tick refreshes the connection, whatever else is open.
  m_connection->refresh();
  if (m_settingsOpen) m_session.accessSettings()->reload();
  // The open drawer follows the log; setActivityText drops unchanged text.
  if (m_activityOpen) setActivityText(m_session.loadActivity());
}

// ---- presentation ----

void MainView::updateState() {
  const MainState s = state();
  m_title->setText(texts::text(s.statusTitle(), m_language));
  const bool connectedNow = s.connected();
  // Green tones only while connected; otherwise white in dark mode or the dark brand colour in
  // light mode.
  setTextColor(m_title, connectedNow ? (m_darkMode ? Brand::green() : Brand::connectedLight())
                                     : (m_darkMode ? QColor(Qt::white) : Brand::background()));
  // Exposed as a dynamic property as well as a colour.
  m_title->setProperty("connected", connectedNow);

  m_mainButton->setAccessibleName(texts::text(s.buttonLabel(), m_language));
  m_mainButton->setAccessibleDescription(texts::text(texts::Id::ConnectionHint, m_language));
  m_mainButton->setEnabled(s.buttonEnabled());
  m_mainButton->setMode(s.orbMode());

  // The services' messages and the platform's descriptions as they come, in any language.
  const std::optional<UserMessage> detailMessage = s.detailLine();
  // No message gives an empty text and a hidden box.
  const QString detail = detailMessage ? detailMessage->english() : QString();
  m_detail->setText(TextFit::firstLines(detail, m_detail->font(), kDetailWidth, kDetailLines));
  // The tooltip carries the whole message when the label shows only its first lines.
  m_detail->setToolTip(detail);
  m_detailBox->setVisible(detailMessage.has_value());
  emit stateChanged();
}

void MainView::retranslate() {
  // The view's direction follows the language, so right-to-left languages mirror the column's
  // rows.
  setLayoutDirection(texts::direction(m_language));
  // The header keeps its own direction: mark on the left, settings on the right.
  m_header->setLayoutDirection(Qt::LeftToRight);
  m_settingsButton->setAccessibleName(texts::text(texts::Id::Settings, m_language));
  m_activityHandle->setText(texts::text(texts::Id::Activity, m_language));
  m_activityHandle->setAccessibleName(texts::text(texts::Id::OpenActivity, m_language));
  // The handle's size hint depends on its text, so the layout must ask again.
  m_activityHandle->updateGeometry();
  m_activityOverlay->drawer()->setLanguage(m_language);
  if (m_settingsPanel) m_settingsPanel->setLanguage(m_language);
  // The status title and button label are translated texts, so the state is redrawn.
  updateState();
}

void MainView::applyAppearance() {
  setPalette(Theme::palette(m_darkMode));
  setTextColor(m_markName, m_darkMode ? QColor(Qt::white) : Brand::background());
  m_settingsButton->setDarkMode(m_darkMode);
  m_activityHandle->setColor(m_darkMode ? Brand::muted() : Brand::grey());
  m_mainButton->setDarkAppearance(m_darkMode);
  // 29 points bold in dark mode, 27 points semibold in light mode.
  m_title->setFont(m_darkMode ? Theme::font(29, QFont::Bold) : Theme::font(27, QFont::DemiBold));
  if (m_settingsPanel) m_settingsPanel->setDarkMode(m_darkMode);
  // The title's colour depends on dark mode, so the state is reapplied; update repaints the
  // background.
  updateState();
  update();
}

void MainView::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  // The background is filled here in the brand colour for the mode.
  painter.fillRect(rect(), m_darkMode ? Brand::background() : Brand::lightBackground());
}

void MainView::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  // The timer start and the first credential check happen once per view, not on every later show.
  if (m_shown) return;
  m_shown = true;
  m_refreshTimer.start();
  m_controller->firstCheck();
}

bool MainView::event(QEvent* event) {
  // The user may have changed the setting while the window was in the background.
  if (event->type() == QEvent::WindowActivate) followReduceMotion();
  return QWidget::event(event);
}

void MainView::followReduceMotion() {
  if (m_options.reduceMotion) return;  // fixed by the caller
  // The first callback queries the platform, and the second passes its answer to the orb.
  PoolTask::run(
      this, [&platform = m_session.platform()] { return platform.reducesMotion(); },
      [this](bool reduce) { m_mainButton->orb()->setReduceMotion(reduce); });
}

void MainView::closeEvent(QCloseEvent* event) {
  // The agent keeps running under launchd; only the polling stops.
  m_refreshTimer.stop();
  QWidget::closeEvent(event);
}
