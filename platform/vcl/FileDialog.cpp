#include "platform/vcl/FileDialog.h"

#include <QApplication>
#include <QFileDialog>
#include <QFileInfo>
#include <QIcon>
#include <QStyle>

namespace {
QIcon StandardIcon(QStyle::StandardPixmap which) {
  return QApplication::style() ? QApplication::style()->standardIcon(which) : QIcon();
}
}  // namespace

QIcon TNameOnlyIconProvider::icon(IconType type) const {
  switch (type) {
    case Computer:
      return StandardIcon(QStyle::SP_ComputerIcon);
    case Drive:
      return StandardIcon(QStyle::SP_DriveHDIcon);
    case Folder:
      return StandardIcon(QStyle::SP_DirIcon);
    case Trashcan:
      return StandardIcon(QStyle::SP_TrashIcon);
    default:
      return StandardIcon(QStyle::SP_FileIcon);
  }
}

QIcon TNameOnlyIconProvider::icon(const QFileInfo& info) const {
  if (info.isRoot()) return icon(Drive);
  if (info.isDir()) return icon(Folder);
  return icon(File);
}

QString TNameOnlyIconProvider::type(const QFileInfo& info) const {
  if (info.isRoot()) return QStringLiteral("Drive");
  if (info.isDir()) return QStringLiteral("Folder");
  if (info.exists() && !info.isFile()) return QStringLiteral("Special file");
  const QString suffix = info.suffix();
  return suffix.isEmpty() ? QStringLiteral("File") : suffix.toUpper() + QStringLiteral(" file");
}

void MakeFileDialogSafe(QFileDialog& dialog) {
  // A platform's native dialog may guess types by content on its own: Qt's
  // own dialog, with the provider above, is the one known not to.
  dialog.setOption(QFileDialog::DontUseNativeDialog, true);
  dialog.setOption(QFileDialog::DontUseCustomDirectoryIcons, true);
  static TNameOnlyIconProvider provider;
  dialog.setIconProvider(&provider);
}

QString RunFileDialog(QWidget* parent, bool save, const QString& title, const QString& start,
                      const QString& filter) {
  QFileDialog dialog(parent, title, start, filter);
  MakeFileDialogSafe(dialog);
  dialog.setAcceptMode(save ? QFileDialog::AcceptSave : QFileDialog::AcceptOpen);
  dialog.setFileMode(save ? QFileDialog::AnyFile : QFileDialog::ExistingFile);
  if (!start.isEmpty()) {
    if (QFileInfo(start).isDir())
      dialog.setDirectory(start);
    else
      dialog.selectFile(start);
  }
  if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return {};
  return dialog.selectedFiles().constFirst();
}
