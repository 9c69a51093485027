// A private X server (Xvfb) with the openbox window manager on it, for the
// tests where focus and activation matter: there windows are really managed,
// activated and given back the focus, as on a user's desktop.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

namespace quorvik::testsupport {

inline bool have(const char* tool) {
  return std::system((std::string("command -v ") + tool + " >/dev/null 2>&1").c_str()) == 0;
}

// In a child: dies with the test (even when it crashes) and writes nothing
// into the test's output, which the test runner reads to its end.
inline void quietChild() {
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  int null = ::open("/dev/null", O_RDWR);
  ::dup2(null, 0);
  ::dup2(null, 1);
  ::dup2(null, 2);
}

// Xvfb on a display number of its own choosing, and openbox on it.
class Desktop {
 public:
  bool start() {
    int fds[2];
    if (::pipe(fds) != 0) return false;
    xvfb_ = ::fork();
    if (xvfb_ == 0) {
      quietChild();
      ::close(fds[0]);
      const std::string fd = std::to_string(fds[1]);
      ::execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1024x768x24", "-nolisten",
               "tcp", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(fds[1]);
    char buf[16] = {};
    ssize_t n = ::read(fds[0], buf, sizeof buf - 1);
    ::close(fds[0]);
    if (n <= 0) return false;
    display_ = ":" + std::to_string(std::atoi(buf));
    ::setenv("DISPLAY", display_.c_str(), 1);
    wm_ = ::fork();
    if (wm_ == 0) {
      quietChild();
      ::execlp("openbox", "openbox", "--sm-disable", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    // Managed once the window manager has named itself on the root window.
    for (int i = 0; i < 100; ++i) {
      if (std::system("xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q window") == 0)
        return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }
  ~Desktop() {
    for (pid_t p : {wm_, xvfb_})
      if (p > 0) {
        ::kill(p, SIGTERM);
        ::waitpid(p, nullptr, 0);
      }
  }

 private:
  pid_t xvfb_ = -1, wm_ = -1;
  std::string display_;
};

}  // namespace quorvik::testsupport
