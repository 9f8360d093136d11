#include <QApplication>

#include "views/KavroSimpleApp.hpp"

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  KavroSimpleApp::configure(app);
  KavroSimpleApp shell;
  shell.show();
  return QApplication::exec();
}
