#include "panel/MachinePanel.h"

#include <QCheckBox>
#include <QComboBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QGuiApplication>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QScreen>
#include <QStringList>
#include <QTimer>
#include <QVBoxLayout>
#include <exception>

#include "machine/FloppyDrive.h"
#include "machine/HostFloppyController.h"
#include "machine/LiveDiskette.h"
#include "machine/Machine.h"
#include "media/ImageFormat.h"
#include "media/layouts/LayoutCatalogue.h"
#include "media/layouts/StandardLayout.h"
#include "panel/DisketteMap.h"
#include "platform/vcl/FileDialog.h"

namespace quorvik::panel {

namespace {

// "*.img *.ima" for the extensions of one format, or of all of them.
QString patterns(const media::ImageFormat* only) {
  QStringList out;
  for (const media::ImageFormat* f : media::imageFormats())
    if (!only || f == only)
      for (std::string_view e : f->extensions())
        out << "*" + QString::fromUtf8(e.data(), qsizetype(e.size()));
  out.removeDuplicates();
  return out.join(' ');
}

// Every image the machine can read, for the insert dialog.
QString insertFilter() { return "Diskette images (" + patterns(nullptr) + ");;All files (*)"; }

// One entry for each format a new diskette can be written in.
// The layout definitions "New blank" offers besides the standard sizes:
// the installed ones and the user's (only the installed when a user's file
// has a fault), those the standard sizes stand for left out.
std::vector<std::string> blankLayoutNames() {
  std::vector<std::string> faults;  // a user's file with a fault is left out
  const media::LayoutCatalogue c = media::loadLayoutCatalogue({}, &faults);
  std::vector<std::string> out;
  for (const media::LayoutDefinition& d : c.all()) {
    bool standard = !d.refused.empty();
    for (const auto& l : media::standardLayouts()) standard = standard || media::definitionNameOf(l) == d.name;
    if (!standard) out.push_back(d.name);
  }
  return out;
}

QString newBlankFilter() {
  QStringList out;
  for (const media::ImageFormat* f : media::imageFormats())
    if (f->canSave()) {
      QString name = QString::fromUtf8(f->name().data(), qsizetype(f->name().size()));
      name[0] = name[0].toUpper();  // "raw" heads the list as "Raw images"
      out << name + " images (" + patterns(f) + ")";
    }
  out << "All files (*)";
  return out.join(";;");
}

// Notices and file lines name files by their whole paths, which have no
// blank to wrap at: a zero-width space after each '/' lets the label break a
// path there instead of clipping it, and the tool tip holds the text whole.
constexpr char16_t kBreak = u'\u200B';
// Returns whether the text changed.
bool setWrappingText(QLabel* label, const QString& text) {
  QString shown = text;
  shown.replace(QChar('/'), QString(QChar('/')) + QChar(kBreak));
  if (shown == label->text()) return false;
  label->setText(shown);
  label->setToolTip(text);
  return true;
}
std::string plainText(const QLabel* label) {
  QString t = label->text();
  t.remove(QChar(kBreak));
  return t.toStdString();
}
}  // namespace

MachinePanel::MachinePanel(machine::Machine& machine, QWidget* parent)
    : QWidget(parent), m_(machine) {
  setWindowTitle("Quorvik machine");
  auto* outer = new QVBoxLayout(this);
  for (int d = 0; d < 2; ++d) {
    auto* box = new QGroupBox(d == 0 ? "Drive A:" : "Drive B:", this);
    auto* grid = new QGridLayout(box);
    buildRow(d, grid, 0);
    outer->addWidget(box);
  }
  timer_ = new QTimer(this);
  timer_->setInterval(150);
  connect(timer_, &QTimer::timeout, this, [this] { refresh(); });
  timer_->start();
  refresh();
}

void MachinePanel::buildRow(int d, QGridLayout* grid, int row) {
  auto& r = rows_[size_t(d)];
  r.title = new QLabel(this);
  r.file = new QLabel(this);
  r.file->setTextInteractionFlags(Qt::TextSelectableByMouse);
  r.file->setMinimumWidth(260);
  r.state = new QLabel(this);
  r.notice = new QLabel(this);
  r.notice->setObjectName(QString("notice%1").arg(d));
  r.notice->setWordWrap(true);
  r.notice->setStyleSheet("color: #800000");
  r.protect = new QCheckBox("Write protect", this);
  r.insert = new QPushButton("Insert...", this);
  r.eject = new QPushButton("Eject", this);
  r.blank = new QPushButton("New blank...", this);
  r.saveAs = new QPushButton("Save as...", this);
  r.map = new QPushButton("Map...", this);
  r.geometry = new QComboBox(this);
  for (const auto& layout : media::standardLayouts())
    r.geometry->addItem(QString::fromUtf8(layout.name.data(), qsizetype(layout.name.size())));
  // Then every other layout definition (the standard sizes' own are above).
  for (const std::string& name : blankLayoutNames())
    r.geometry->addItem(QString::fromStdString(name));
  r.geometry->setCurrentText("1.44M");

  grid->addWidget(r.title, row, 0, 1, 4);
  grid->addWidget(r.file, row + 1, 0, 1, 4);
  grid->addWidget(r.state, row + 2, 0, 1, 4);
  grid->addWidget(r.protect, row + 3, 0);
  grid->addWidget(r.saveAs, row + 3, 1);
  grid->addWidget(r.map, row + 3, 3);
  grid->addWidget(r.insert, row + 4, 0);
  grid->addWidget(r.eject, row + 4, 1);
  grid->addWidget(r.geometry, row + 4, 2);
  grid->addWidget(r.blank, row + 4, 3);
  grid->addWidget(r.notice, row + 5, 0, 1, 4);

  connect(r.insert, &QPushButton::clicked, this, [this, d] {
    QString name =
        RunFileDialog(this, false, "Insert a diskette image", startFolder(d), insertFilter());
    if (!name.isEmpty()) report(insertImage(d, name.toStdString()));
  });
  connect(r.saveAs, &QPushButton::clicked, this, [this, d] { saveAsClicked(d); });
  connect(r.map, &QPushButton::clicked, this, [this, d] { openMap(d); });
  connect(r.eject, &QPushButton::clicked, this, [this, d] { report(eject(d)); });
  connect(r.blank, &QPushButton::clicked, this, [this, d] {
    auto& row = rows_[size_t(d)];
    QString name =
        RunFileDialog(this, true, "New blank diskette", startFolder(d), newBlankFilter());
    if (!name.isEmpty())
      report(newBlank(d, row.geometry->currentText().toStdString(), name.toStdString()));
  });
  connect(r.protect, &QCheckBox::clicked, this,
          [this, d](bool on) { report(setWriteProtected(d, on)); });
}

void MachinePanel::report(const std::string& message) {
  refresh();
  if (!message.empty()) warn(message);
}

void MachinePanel::warn(const std::string& message) {
  if (prompts_.tell) return prompts_.tell(message);
  QMessageBox::warning(this, "Quorvik machine", QString::fromStdString(message));
}

std::string MachinePanel::chooseFile(int d, const std::string& title, bool save) {
  if (prompts_.choose) return prompts_.choose(title);
  return RunFileDialog(this, save, QString::fromStdString(title), startFolder(d), newBlankFilter())
      .toStdString();
}

QString MachinePanel::startFolder(int d) const {
  // The default diskette lives in a hidden data folder: a dialog that opened
  // in the working folder would not show where it is.
  for (int k : {d, 1 - d}) {
    const auto& drive = m_.drive(k);
    if (drive.hasDiskette() && !drive.filePath().empty())
      return QString::fromStdString(drive.filePath().parent_path().string());
  }
  return {};
}

void MachinePanel::saveAsClicked(int d) {
  std::string name =
      chooseFile(d, std::string("Save the diskette in drive ") + char('A' + d) + ": as", true);
  if (!name.empty()) report(saveAs(d, name));
}

void MachinePanel::askAboutUnsavedChanges() {
  for (int d = 0; d < 2; ++d) {
    auto& drive = m_.drive(d);
    // Memory diskettes are kept nowhere by design; only a failed save asks.
    while (drive.hasDiskette() && drive.dirty() && !drive.filePath().empty() && !drive.save()) {
      const std::string question = std::string("The diskette in drive ") + char('A' + d) +
                                   ": has changes that could not be saved.\n" + drive.notice() +
                                   "\n\nSave them in another file?";
      bool keep;
      if (prompts_.ask) {
        keep = prompts_.ask(question);
      } else {
        QMessageBox box(QMessageBox::Warning, "Quorvik machine", QString::fromStdString(question),
                        QMessageBox::NoButton, this);
        QPushButton* saveButton = box.addButton("Save as...", QMessageBox::AcceptRole);
        box.addButton("Discard", QMessageBox::DestructiveRole);
        box.exec();
        keep = box.clickedButton() == saveButton;
      }
      if (!keep) break;
      std::string name =
          chooseFile(d, std::string("Save the diskette in drive ") + char('A' + d) + ": as", true);
      if (name.empty()) continue;
      std::string msg = saveAs(d, name);
      if (!msg.empty()) warn(msg);
    }
  }
}

template <class F>
static std::string guarded(F&& f) {
  try {
    f();
    return {};
  } catch (const std::exception& e) {
    return e.what();
  }
}

std::string MachinePanel::insertImage(int d, const std::string& path) {
  auto msg = guarded([&] { m_.drive(d).insert(path); });
  refresh();
  return msg;
}

std::string MachinePanel::eject(int d) {
  auto msg = guarded([&] { m_.drive(d).eject(); });
  refresh();
  return msg;
}

std::string MachinePanel::newBlank(int d, const std::string& geometry, const std::string& path) {
  auto msg = guarded([&] { m_.drive(d).newBlank(geometry, path); });
  refresh();
  return msg;
}

std::string MachinePanel::setWriteProtected(int d, bool on) {
  auto msg = guarded([&] { m_.drive(d).setWriteProtected(on); });
  refresh();
  return msg;
}

std::string MachinePanel::saveAs(int d, const std::string& path) {
  auto msg = guarded([&] { m_.drive(d).saveAs(path); });
  refresh();
  return msg;
}

// A new map window opens beside the panel where the screen has room for it,
// else over it, and never taller or wider than the screen's free area: on a
// 1024 x 768 screen its whole height is on screen.
void MachinePanel::placeOnScreen(QWidget* w) const {
  const QScreen* screen = this->screen() ? this->screen() : QGuiApplication::primaryScreen();
  if (!screen) return;
  const QRect avail = screen->availableGeometry();
  // Room for the window manager's frame and title bar.
  constexpr int kFrame = 40;
  const QSize want = w->sizeHint().expandedTo(w->minimumSizeHint());
  const QSize size(std::min(want.width(), avail.width() - kFrame),
                   std::min(want.height(), avail.height() - kFrame));
  w->resize(size);
  const QRect panel = frameGeometry();
  int x = panel.right() + 1;
  if (x + size.width() + kFrame > avail.right()) x = avail.right() - size.width() - kFrame;
  int y = panel.top();
  if (y + size.height() + kFrame > avail.bottom()) y = avail.bottom() - size.height() - kFrame;
  w->move(std::max(avail.left(), x), std::max(avail.top(), y));
}

bool MachinePanel::protectEnabled(int d) const { return rows_[size_t(d)].protect->isEnabled(); }
bool MachinePanel::saveAsEnabled(int d) const { return rows_[size_t(d)].saveAs->isEnabled(); }

DisketteMapWindow* MachinePanel::openMap(int d) {
  auto*& w = maps_[size_t(d)];
  if (!w) {
    w = new DisketteMapWindow(m_, d, this);
    placeOnScreen(w);
  }
  w->refreshIfChanged();
  w->show();
  w->raise();
  w->activateWindow();
  return w;
}

std::string MachinePanel::fileText(int d) const {
  return rows_[size_t(d)].file->text().toStdString();
}
std::string MachinePanel::stateText(int d) const {
  return rows_[size_t(d)].state->text().toStdString();
}
std::string MachinePanel::noticeText(int d) const {
  return plainText(rows_[size_t(d)].notice);
}

void MachinePanel::fitHeight() {
  // A wrapped notice asks for the height its text needs at the width it has
  // now: the window grows to it (a window never shrinks below its children's
  // minimum), so the text is never cut at its top and bottom, whatever width
  // the window manager gives the panel.
  for (auto& r : rows_) {
    const int need = r.notice->text().isEmpty() ? 0 : r.notice->heightForWidth(std::max(1, r.notice->width()));
    if (r.notice->minimumHeight() != need) r.notice->setMinimumHeight(need);
  }
  QLayout* l = layout();
  if (!l || !l->hasHeightForWidth()) return;
  const int h = l->totalHeightForWidth(width());
  if (h > height() && h != fittedHeight_) {
    fittedHeight_ = h;
    resize(width(), h);
  }
}

void MachinePanel::showEvent(QShowEvent* e) {
  QWidget::showEvent(e);
  fitHeight();
}

void MachinePanel::resizeEvent(QResizeEvent* e) {
  QWidget::resizeEvent(e);
  if (isVisible()) fitHeight();
}
bool MachinePanel::diskettesChangeable(int d) const {
  const auto& r = rows_[size_t(d)];
  return r.insert->isEnabled() || r.eject->isEnabled() || r.blank->isEnabled() ||
         r.protect->isEnabled() || r.saveAs->isEnabled();
}

// A failed save of drive d, told at once (with the panel brought up when
// `raisePanel`), in a box that does not stop the machine.
void MachinePanel::tellSaveFailure(int d, bool raisePanel) {
  auto& r = rows_[size_t(d)];
  const machine::FloppyDrive& drive = m_.drive(d);
  r.failuresSeen = drive.saveFailures();
  if (raisePanel) {
    show();
    raise();
  }
  std::string text = std::string("Drive ") + char('A' + d) + ": " + drive.notice();
  if (prompts_.tell) {
    prompts_.tell(text);
    return;
  }
  auto* box = new QMessageBox(QMessageBox::Warning, "Quorvik machine",
                              QString::fromStdString(text), QMessageBox::Ok, this);
  box->setAttribute(Qt::WA_DeleteOnClose);
  box->setModal(false);
  box->show();
}

void MachinePanel::refresh() {
  bool noticeChanged = false;
  for (int d = 0; d < 2; ++d) {
    auto& r = rows_[size_t(d)];
    if (const auto* host = m_.hostFdc()) {
      // The host's real drive: its diskette is whatever is in it, so there
      // is nothing to insert, eject, protect or map here.
      r.title->setText("Host drive");
      for (QWidget* w : {static_cast<QWidget*>(r.protect), static_cast<QWidget*>(r.insert),
                         static_cast<QWidget*>(r.eject), static_cast<QWidget*>(r.blank),
                         static_cast<QWidget*>(r.geometry), static_cast<QWidget*>(r.saveAs),
                         static_cast<QWidget*>(r.map)})
        w->setEnabled(false);
      if (!host->serves(d)) {
        // The helper serves only the drives it was started for.
        r.file->setText(QString("no drive: quorvik-hostfdc does not serve the host's drive %1")
                            .arg(host->hostUnit(d)));
        r.state->clear();
        noticeChanged |= setWrappingText(r.notice, QString());
        continue;
      }
      r.file->setText(
          QString("the host's drive %1, through its floppy controller").arg(host->hostUnit(d)));
      r.state->setText(host->connected()
                           ? QString("motor %1").arg(host->dor() & (0x10 << d) ? "on" : "off")
                           : QString(host->lostDrive() ? "lost" : "not connected"));
      noticeChanged |= setWrappingText(r.notice, QString::fromStdString(host->lastNotice()));
      continue;
    }
    auto& drive = m_.drive(d);
    if (const auto* live = drive.live()) {
      // A drive on a USB flux reader: the diskette is the one in it, so
      // there is no image to choose, save or protect here; the map studies it.
      r.title->setText(QString::fromStdString(live->kind()));
      for (QWidget* w : {static_cast<QWidget*>(r.protect), static_cast<QWidget*>(r.insert),
                         static_cast<QWidget*>(r.eject), static_cast<QWidget*>(r.blank),
                         static_cast<QWidget*>(r.geometry), static_cast<QWidget*>(r.saveAs)})
        w->setEnabled(false);
      r.map->setEnabled(true);
      r.file->setText(QString::fromStdString(live->model() + ", firmware " + live->firmware() +
                                             ", on " + live->where()));
      r.state->setText(QString("motor %1   cylinder %2   head %3%4")
                           .arg(drive.motorOn() ? "on " : "off")
                           .arg(drive.cylinder())
                           .arg(drive.head())
                           .arg(drive.dirty() ? "   changes not written back yet" : ""));
      {
        QSignalBlocker b(r.protect);
        r.protect->setChecked(drive.writeProtected());
      }
      noticeChanged |= setWrappingText(r.notice, QString::fromStdString(drive.notice()));
      // A write-back failed: said at once, without stopping the machine.
      if (drive.saveFailures() != r.failuresSeen) tellSaveFailure(d, false);
      continue;
    }
    bool fitted = drive.fitted();
    r.title->setText(QString("%1 drive").arg(machine::driveTypeName(drive.type())));
    for (QWidget* w : {static_cast<QWidget*>(r.protect), static_cast<QWidget*>(r.insert),
                       static_cast<QWidget*>(r.eject), static_cast<QWidget*>(r.blank),
                       static_cast<QWidget*>(r.geometry), static_cast<QWidget*>(r.saveAs),
                       static_cast<QWidget*>(r.map)})
      w->setEnabled(fitted);
    if (!fitted) {
      r.file->setText("no drive fitted");
      r.state->clear();
      noticeChanged |= setWrappingText(r.notice, QString());
      continue;
    }
    if (drive.hasDiskette()) {
      auto p = drive.filePath();
      r.file->setText(
          p.empty() ? QString("diskette in memory (%1)").arg(QString::fromStdString(drive.format()))
                    : QString("%1  [%2]")
                          .arg(QString::fromStdString(p.string()),
                               QString::fromStdString(drive.format())));
    } else {
      r.file->setText("empty");
    }
    r.eject->setEnabled(drive.hasDiskette());
    r.saveAs->setEnabled(drive.hasDiskette());
    r.state->setText(QString("motor %1   cylinder %2   head %3%4")
                         .arg(drive.motorOn() ? "on " : "off")
                         .arg(drive.cylinder())
                         .arg(drive.head())
                         .arg(drive.dirty() ? "   unsaved changes" : ""));
    {
      QSignalBlocker b(r.protect);
      r.protect->setChecked(drive.writeProtected());
    }
    // A file that may not be written keeps its diskette protected: the
    // switch cannot turn that off, and the notice says why.
    r.protect->setEnabled(drive.protectionReason().empty());
    r.protect->setToolTip(QString::fromStdString(drive.protectionReason()));
    noticeChanged |= setWrappingText(r.notice, QString::fromStdString(drive.notice()));
    // A save failed: said at once, not only when the drive is ejected or
    // the program ends.
    if (drive.saveFailures() != r.failuresSeen) tellSaveFailure(d, true);
  }
  if (noticeChanged && isVisible()) fitHeight();
}

}  // namespace quorvik::panel
