#include "views/FilePicker.hpp"

#include <QAbstractItemView>
#include <QFileDialog>
#include <QFileInfo>
#include <QLabel>
#include <QLayout>

namespace {

// Qt's own dialog chooses either files or folders. This one lists both (ExistingFiles mode),
// lets the user select several of either kind, and takes whatever is selected when the user
// confirms instead of stepping into a selected folder. Double-clicking a folder still opens it.
class FileOrFolderDialog : public QFileDialog {
 public:
  explicit FileOrFolderDialog(QWidget* parent) : QFileDialog(parent) {
    setObjectName(QStringLiteral("filePicker"));
    setWindowTitle(FilePicker::title());
    // Non-native: a native panel would refuse folders in this mode.
    setOption(QFileDialog::DontUseNativeDialog, true);
    // ReadOnly takes away "New Folder" (and renaming and deleting).
    setOption(QFileDialog::ReadOnly, true);
    setFileMode(QFileDialog::ExistingFiles);
    setAcceptMode(QFileDialog::AcceptOpen);
    setLabelText(QFileDialog::Accept, tr("Choose"));
    for (QAbstractItemView* view : findChildren<QAbstractItemView*>()) {
      view->setSelectionMode(QAbstractItemView::ExtendedSelection);
    }
    auto* prompt = new QLabel(FilePicker::prompt(), this);
    prompt->setObjectName(QStringLiteral("filePickerPrompt"));
    prompt->setWordWrap(true);
    if (auto* grid = qobject_cast<QGridLayout*>(layout())) {
      grid->addWidget(prompt, grid->rowCount(), 0, 1, grid->columnCount());
    }
  }

  QList<QUrl> chosen() const { return m_chosen; }

  void accept() override {
    QList<QUrl> urls;
    for (const QString& file : selectedFiles()) {
      if (QFileInfo::exists(file) && !urls.contains(QUrl::fromLocalFile(file))) urls.append(QUrl::fromLocalFile(file));
    }
    if (urls.isEmpty()) return QFileDialog::accept();
    m_chosen = urls;
    QDialog::accept();
  }

 private:
  QList<QUrl> m_chosen;
};

}  // namespace

const QString& FilePicker::title() {
  static const QString text = QStringLiteral("Kavro — Select allowed files or folders");
  return text;
}

const QString& FilePicker::prompt() {
  static const QString text =
      QStringLiteral("These paths will be allowed after secure account authorization is enabled.");
  return text;
}

QList<QUrl> FilePicker::selectFileOrFolder(QWidget* parent) {
  FileOrFolderDialog dialog(parent);
  if (dialog.exec() != QDialog::Accepted) return {};
  return dialog.chosen();
}
