// The machine panel: a small window beside the program that belongs to the
// emulated PC, not to the program. For each drive it shows the diskette's
// file and format, write protection, the motor and the head position, and
// offers insert, eject, new blank diskette, write protect and save as. A
// save that fails is told at once (the panel comes up with a warning), the
// changes stay in memory, and "Save as..." keeps them in another file. It is
// a top-level window of its own, so it stays usable while a tool window is
// shown modally.
#pragma once

#include <QWidget>
#include <array>
#include <cstdint>
#include <functional>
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
  std::string saveAs(int drive, const std::string& path);

  // At exit: for each diskette whose changes could not be saved, asks
  // whether to keep them in another file ("Save as...") or to discard them,
  // until each is saved or discarded.
  void askAboutUnsavedChanges();

  // Tests answer the questions instead of a user: `ask` gets the question
  // and returns true for "Save as...", `choose` returns a file name (empty:
  // cancelled), `tell` gets each warning shown.
  struct Prompts {
    std::function<bool(const std::string&)> ask;
    std::function<std::string(const std::string&)> choose;
    std::function<void(const std::string&)> tell;
  };
  void setPrompts(Prompts p) { prompts_ = std::move(p); }

  // Opens (or brings up) the diskette map of a drive: a window of its own,
  // not modal, kept until the panel goes.
  DisketteMapWindow* openMap(int drive);

  // Re-reads the drives' state into the labels (also run by a timer).
  void refresh();

  // The texts shown for a drive, for tests.
  std::string fileText(int drive) const;
  std::string stateText(int drive) const;
  std::string noticeText(int drive) const;
  bool protectEnabled(int drive) const;
  bool saveAsEnabled(int drive) const;
  // Where a drive's file dialogs open: the folder of its image, else of the
  // other drive's, else the working folder (empty).
  QString startFolder(int drive) const;
  // Whether the drive's diskette can be changed here (not for a host drive).
  bool diskettesChangeable(int drive) const;

  void showEvent(QShowEvent* e) override;
  void resizeEvent(QResizeEvent* e) override;

 private:
  // A top-level window does not grow by itself for labels that wrap onto
  // more lines: makes the panel tall enough for its notices at its width.
  // Asks once for each height, so a screen or window manager that refuses
  // the height does not make it ask again and again.
  void fitHeight();
  void placeOnScreen(QWidget* w) const;
  void tellSaveFailure(int d, bool raisePanel);
  int fittedHeight_ = 0;

  struct DriveRow {
    QLabel* title = nullptr;
    QLabel* file = nullptr;
    QLabel* state = nullptr;
    QLabel* notice = nullptr;
    QCheckBox* protect = nullptr;
    QPushButton* insert = nullptr;
    QPushButton* eject = nullptr;
    QPushButton* blank = nullptr;
    QPushButton* saveAs = nullptr;
    QComboBox* geometry = nullptr;
    uint64_t failuresSeen = 0;
    QPushButton* map = nullptr;
  };
  void buildRow(int drive, QGridLayout* grid, int row);
  void report(const std::string& message);
  void warn(const std::string& message);
  std::string chooseFile(int drive, const std::string& title, bool save);
  void saveAsClicked(int drive);

  machine::Machine& m_;
  std::array<DriveRow, 2> rows_{};
  std::array<DisketteMapWindow*, 2> maps_{};
  QTimer* timer_;
  Prompts prompts_;
};

}  // namespace quorvik::panel
