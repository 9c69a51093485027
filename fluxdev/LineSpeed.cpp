// Any line speed, through termios2 (the Greaseweazle's reset is a speed of
// 10000 baud, which no B-constant names). Kept apart: <asm/termbits.h>
// cannot share a file with <termios.h>.
#include <asm/termbits.h>
#include <sys/ioctl.h>

namespace quorvik::fluxdev {

bool setLineSpeed(int fd, int baud) {
  struct termios2 t;
  if (::ioctl(fd, TCGETS2, &t) != 0) return false;
  t.c_cflag &= ~tcflag_t(CBAUD);
  t.c_cflag |= BOTHER;
  t.c_ispeed = speed_t(baud);
  t.c_ospeed = speed_t(baud);
  t.c_cflag &= ~tcflag_t(CBAUD << IBSHIFT);
  t.c_cflag |= BOTHER << IBSHIFT;
  return ::ioctl(fd, TCSETS2, &t) == 0;
}

int lineSpeed(int fd) {
  struct termios2 t;
  if (::ioctl(fd, TCGETS2, &t) != 0) return -1;
  return int(t.c_ospeed);
}

}  // namespace quorvik::fluxdev
