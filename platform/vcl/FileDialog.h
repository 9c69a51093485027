// The one way this process shows a file dialog. Qt's own dialog, set up so
// that listing a folder never opens a file: its type and icon come from the
// name alone, never from the contents, so a folder such as /proc (where
// reading some files waits for ever) cannot freeze the user interface.
#pragma once

#include <QAbstractFileIconProvider>
#include <QString>

class QFileDialog;
class QWidget;

// Icons and type names from what stat() says and the file name, without
// opening the file (the default provider asks the MIME database, which reads
// the start of any file whose name does not tell its type).
class TNameOnlyIconProvider : public QAbstractFileIconProvider {
 public:
  QIcon icon(IconType type) const override;
  QIcon icon(const QFileInfo& info) const override;
  QString type(const QFileInfo& info) const override;
};

// Sets the options and icon provider above on a dialog (exposed for tests).
void MakeFileDialogSafe(QFileDialog& dialog);

// Runs a modal open or save dialog; the chosen file, or an empty string.
QString RunFileDialog(QWidget* parent, bool save, const QString& title, const QString& start,
                      const QString& filter);
