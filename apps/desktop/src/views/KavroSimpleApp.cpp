/*
 * Sets the application's identity names and fonts before any window exists, then builds the
 * session and its fixed-size main view and brings that window to the front on show.
 */
#include "views/KavroSimpleApp.hpp"

#include <QApplication>
#include <QDesktopServices>

#include "views/Theme.hpp"

void KavroSimpleApp::configure(QApplication& app) {
  QCoreApplication::setOrganizationName(QStringLiteral("Kavro"));
  QCoreApplication::setOrganizationDomain(QStringLiteral("kavro.local"));
  QCoreApplication::setApplicationName(QStringLiteral("KavroDesktop"));
  QGuiApplication::setApplicationDisplayName(QString::fromLatin1(kWindowTitle));
  Theme::installFonts(app);
}

KavroSimpleApp::KavroSimpleApp(const Platform& platform, DesktopSession::Services services, MainView::Options options) {
  // An empty openUrl falls back to the desktop's default handler.
  if (!services.openUrl) services.openUrl = [](const QUrl& address) { return QDesktopServices::openUrl(address); };
  m_session = std::make_unique<DesktopSession>(platform, std::move(services));
  // The view keeps a reference to the session, so the session is built first.
  m_window = std::make_unique<MainView>(*m_session, std::move(options));
  m_window->setWindowTitle(QString::fromLatin1(kWindowTitle));
  // The content has a fixed frame, so the window has one too.
  m_window->setFixedSize(MainView::kWidth, MainView::kHeight);
  m_window->setWindowFlag(Qt::MSWindowsFixedSizeDialogHint, true);
  m_window->setWindowFlag(Qt::WindowMaximizeButtonHint, false);
}

// Members are destroyed in reverse order, so the window goes before the session.
KavroSimpleApp::~KavroSimpleApp() = default;

void KavroSimpleApp::show() {
  m_window->show();
  m_window->raise();
  m_window->activateWindow();
}
