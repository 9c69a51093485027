#include "panel/MachinePanel.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFileDialog>
#include <QGridLayout>
#include <QGroupBox>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QStringList>
#include <QTimer>
#include <QVBoxLayout>
#include <exception>

#include "machine/FloppyDrive.h"
#include "machine/HostFloppyController.h"
#include "machine/Machine.h"
#include "media/ImageFormat.h"
#include "media/StandardLayout.h"
#include "panel/DisketteMap.h"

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
QString insertFilter() {
  return "Diskette images (" + patterns(nullptr) + ");;All files (*)";
}

// One entry for each format a new diskette can be written in.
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
  r.notice->setWordWrap(true);
  r.notice->setStyleSheet("color: #800000");
  r.protect = new QCheckBox("Write protect", this);
  r.insert = new QPushButton("Insert...", this);
  r.eject = new QPushButton("Eject", this);
  r.blank = new QPushButton("New blank...", this);
  r.map = new QPushButton("Map...", this);
  r.geometry = new QComboBox(this);
  for (const auto& layout : media::standardLayouts())
    r.geometry->addItem(QString::fromUtf8(layout.name.data(), qsizetype(layout.name.size())));
  r.geometry->setCurrentText("1.44M");

  grid->addWidget(r.title, row, 0, 1, 4);
  grid->addWidget(r.file, row + 1, 0, 1, 4);
  grid->addWidget(r.state, row + 2, 0, 1, 4);
  grid->addWidget(r.protect, row + 3, 0);
  grid->addWidget(r.map, row + 3, 3);
  grid->addWidget(r.insert, row + 4, 0);
  grid->addWidget(r.eject, row + 4, 1);
  grid->addWidget(r.geometry, row + 4, 2);
  grid->addWidget(r.blank, row + 4, 3);
  grid->addWidget(r.notice, row + 5, 0, 1, 4);

  connect(r.insert, &QPushButton::clicked, this, [this, d] {
    QString name = QFileDialog::getOpenFileName(
        this, "Insert a diskette image", QString(), insertFilter());
    if (!name.isEmpty()) report(insertImage(d, name.toStdString()));
  });
  connect(r.map, &QPushButton::clicked, this, [this, d] { openMap(d); });
  connect(r.eject, &QPushButton::clicked, this, [this, d] { report(eject(d)); });
  connect(r.blank, &QPushButton::clicked, this, [this, d] {
    auto& row = rows_[size_t(d)];
    QString name =
        QFileDialog::getSaveFileName(this, "New blank diskette", QString(), newBlankFilter());
    if (!name.isEmpty())
      report(newBlank(d, row.geometry->currentText().toStdString(), name.toStdString()));
  });
  connect(r.protect, &QCheckBox::clicked, this,
          [this, d](bool on) { report(setWriteProtected(d, on)); });
}

void MachinePanel::report(const std::string& message) {
  refresh();
  if (!message.empty())
    QMessageBox::warning(this, "Quorvik machine", QString::fromStdString(message));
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

DisketteMapWindow* MachinePanel::openMap(int d) {
  auto*& w = maps_[size_t(d)];
  if (!w) w = new DisketteMapWindow(m_, d, this);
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
  return rows_[size_t(d)].notice->text().toStdString();
}
bool MachinePanel::diskettesChangeable(int d) const {
  const auto& r = rows_[size_t(d)];
  return r.insert->isEnabled() || r.eject->isEnabled() || r.blank->isEnabled() ||
         r.protect->isEnabled();
}

void MachinePanel::refresh() {
  for (int d = 0; d < 2; ++d) {
    auto& r = rows_[size_t(d)];
    if (const auto* host = m_.hostFdc()) {
      // The host's real drive: its diskette is whatever is in it, so there
      // is nothing to insert, eject, protect or map here.
      r.title->setText("Host drive");
      for (QWidget* w : {static_cast<QWidget*>(r.protect), static_cast<QWidget*>(r.insert),
                         static_cast<QWidget*>(r.eject), static_cast<QWidget*>(r.blank),
                         static_cast<QWidget*>(r.geometry), static_cast<QWidget*>(r.map)})
        w->setEnabled(false);
      r.file->setText(QString("the host's drive %1, through its floppy controller")
                          .arg(host->hostUnit(d)));
      r.state->setText(host->connected()
                           ? QString("motor %1").arg(host->dor() & (0x10 << d) ? "on" : "off")
                           : QString("not connected"));
      r.notice->setText(QString::fromStdString(host->lastNotice()));
      continue;
    }
    auto& drive = m_.drive(d);
    bool fitted = drive.fitted();
    r.title->setText(QString("%1 drive").arg(machine::driveTypeName(drive.type())));
    for (QWidget* w : {static_cast<QWidget*>(r.protect), static_cast<QWidget*>(r.insert),
                       static_cast<QWidget*>(r.eject), static_cast<QWidget*>(r.blank),
                       static_cast<QWidget*>(r.geometry), static_cast<QWidget*>(r.map)})
      w->setEnabled(fitted);
    if (!fitted) {
      r.file->setText("no drive fitted");
      r.state->clear();
      r.notice->clear();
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
    r.state->setText(QString("motor %1   cylinder %2   head %3%4")
                         .arg(drive.motorOn() ? "on " : "off")
                         .arg(drive.cylinder())
                         .arg(drive.head())
                         .arg(drive.dirty() ? "   unsaved changes" : ""));
    {
      QSignalBlocker b(r.protect);
      r.protect->setChecked(drive.writeProtected());
    }
    r.notice->setText(QString::fromStdString(drive.notice()));
  }
}

}  // namespace quorvik::panel
