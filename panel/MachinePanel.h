// The machine panel: a small window beside the program that belongs to the
// emulated PC, not to the program. For each drive it shows the diskette's
// file and format, write protection, the motor and the head position, and
// offers insert, eject, new blank diskette and write protect. It is a
// top-level window of its own, so it stays usable while a tool window is
// shown modally.
#pragma once

#include <QWidget>
#include <array>
#include <string>

class QLabel;
class QCheckBox;
class QComboBox;
class QPushButton;
class QTimer;
class QGridLayout;

namespace quorvik::machine {
class Machine;
}

namespace quorvik::panel {

class DisketteMapWindow;

class MachinePanel : public QWidget {
 public:
  explicit MachinePanel(machine::Machine& machine, QWidget* parent = nullptr);

  // The actions behind the buttons, without their dialogs. Each returns an
  // empty string on success, or the message shown to the user.
  std::string insertImage(int drive, const std::string& path);
  std::string eject(int drive);
  std::string newBlank(int drive, const std::string& geometry, const std::string& path);
  std::string setWriteProtected(int drive, bool on);

  // Opens (or brings up) the diskette map of a drive: a window of its own,
  // not modal, kept until the panel goes.
  DisketteMapWindow* openMap(int drive);

  // Re-reads the drives' state into the labels (also run by a timer).
  void refresh();

  // The texts shown for a drive, for tests.
  std::string fileText(int drive) const;
  std::string stateText(int drive) const;
  std::string noticeText(int drive) const;
  // Whether the drive's diskette can be changed here (not for a host drive).
  bool diskettesChangeable(int drive) const;

 private:
  struct DriveRow {
    QLabel* title = nullptr;
    QLabel* file = nullptr;
    QLabel* state = nullptr;
    QLabel* notice = nullptr;
    QCheckBox* protect = nullptr;
    QPushButton* insert = nullptr;
    QPushButton* eject = nullptr;
    QPushButton* blank = nullptr;
    QComboBox* geometry = nullptr;
    QPushButton* map = nullptr;
  };
  void buildRow(int drive, QGridLayout* grid, int row);
  void report(const std::string& message);

  machine::Machine& m_;
  std::array<DriveRow, 2> rows_{};
  std::array<DisketteMapWindow*, 2> maps_{};
  QTimer* timer_;
};

}  // namespace quorvik::panel
