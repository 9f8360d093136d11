#pragma once

#include <QList>
#include <QUrl>

class QWidget;

// The open panel that picks the files and folders the assistant may use.
class FilePicker {
 public:
  static const QString& title();
  static const QString& prompt();

  // Modal; files and folders, several at once, no folder creation. The chosen items as file
  // URLs in the panel's order, or an empty list when the user cancels.
  static QList<QUrl> selectFileOrFolder(QWidget* parent = nullptr);
};
