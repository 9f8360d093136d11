#pragma once

#include <memory>

#include "services/DesktopSession.hpp"
#include "views/MainView.hpp"

class Platform;
class QApplication;

// The application's composition root: builds the DesktopSession from one Platform and shows it
// in one window titled "Halvek" whose content is a new MainView, 480 x 635 points and not
// resizable.
class KavroSimpleApp {
 public:
  static constexpr char kWindowTitle[] = "Halvek";

  // Names for the settings store, fonts that draw Persian, and the icon font.
  static void configure(QApplication& app);

  // The seams are for tests; by default the system's browser opens pairing addresses.
  explicit KavroSimpleApp(const Platform& platform, DesktopSession::Services services = {},
                          MainView::Options options = {});
  ~KavroSimpleApp();
  KavroSimpleApp(const KavroSimpleApp&) = delete;
  KavroSimpleApp& operator=(const KavroSimpleApp&) = delete;

  DesktopSession& session() { return *m_session; }
  MainView& window() { return *m_window; }
  void show();

 private:
  // The window goes first: it shows the session.
  std::unique_ptr<DesktopSession> m_session;
  std::unique_ptr<MainView> m_window;
};
