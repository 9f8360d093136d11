#include <QApplication>

#include <cstdio>
#include <cstring>

#include <kavro/version.hpp>

#include "services/Platform.hpp"
#include "views/KavroSimpleApp.hpp"

int main(int argc, char** argv) {
  // Answered before Qt starts, so it works without a display.
  if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
    std::printf("KavroDesktop %s\n", kavro::version);
    return 0;
  }
  QApplication app(argc, argv);
  KavroSimpleApp::configure(app);
  KavroSimpleApp shell(Platform::native());
  shell.show();
  return QApplication::exec();
}
