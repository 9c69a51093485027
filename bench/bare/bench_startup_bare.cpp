// The anchor of the start-up benchmark: a program of its own that starts Qt
// and shows one bare window, and says on the pipe its argument names when
// the window's first frame is drawn (FirstFrame.h). It links Qt alone.
#include <QApplication>
#include <QWidget>
#include <string>

#include "FirstFrame.h"

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  const int fd = std::stoi(argv[1]);
  int one = 1;
  QApplication app(one, argv);
  QWidget w;
  w.resize(300, 200);
  bool ok = false;
  quorvik::bench::FirstFrame frame(&w, fd, [&](bool reported) {
    ok = reported;
    app.quit();
  });
  w.show();
  app.exec();
  return ok ? 0 : 1;
}
