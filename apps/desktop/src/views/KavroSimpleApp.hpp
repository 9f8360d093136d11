#pragma once

#include <memory>

#include "views/MainView.hpp"

class QApplication;

// The application's entry: one window titled "Halvek" whose content is a new MainView,
// 480 x 635 points and not resizable.
class KavroSimpleApp {
 public:
  static constexpr char kWindowTitle[] = "Halvek";

  // Names for the settings store, fonts that draw Persian, and the icon font.
  static void configure(QApplication& app);

  explicit KavroSimpleApp(MainView::Services services = {});
  ~KavroSimpleApp();
  KavroSimpleApp(const KavroSimpleApp&) = delete;
  KavroSimpleApp& operator=(const KavroSimpleApp&) = delete;

  MainView& window() { return *m_window; }
  void show();

 private:
  std::unique_ptr<MainView> m_window;
};
