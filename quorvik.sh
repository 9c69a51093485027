#!/usr/bin/env bash
# Quorvik's two set-up commands.
#   ./quorvik.sh run   install what is missing, build, start the program
#   ./quorvik.sh test  install what is missing, build and run every test twice:
#                      a normal build and an address/undefined-behaviour sanitizer build
# Anything after the command is passed on: to the program for "run" (machine
# options such as --drive-a FILE), to ctest for "test". QUORVIK_JOBS sets how
# many build and test jobs run at once (default: one a processor).
set -euo pipefail
cd "$(dirname "$0")"

PACKAGES=(cmake ninja-build g++ pkg-config qt6-base-dev qt6-base-dev-tools libgl-dev
  libgtest-dev libgmock-dev libbenchmark-dev zlib1g-dev libdeflate-dev
  fonts-liberation fonts-dejavu-core)
# Checkers and test tools; one group a line, so that additions merge cleanly.
TEST_PACKAGES=(
  mtools dosfstools mame-tools libdsk-utils xxd xvfb xauth
  lintian dpkg-dev desktop-file-utils openbox x11-utils
  dmktools
  cpmtools
  python3-bitarray python3-crcmod python3-serial xz-utils
  python3-requests
  qemu-system-x86 linux-image-amd64 busybox-static cpio
  devscripts python3-debian groff man-db
)

need_install() {
  local missing=()
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  if [ ${#missing[@]} -gt 0 ]; then
    echo "Installing: ${missing[*]}"
    local sudo=""
    [ "$(id -u)" -ne 0 ] && sudo="sudo"
    $sudo apt-get update -qq
    # Through env, since sudo drops the caller's environment.
    $sudo env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}"
  fi
}

# Build and test jobs: QUORVIK_JOBS when set (a shared machine), else one a processor.
if [ -n "${QUORVIK_JOBS:-}" ]; then
  case "$QUORVIK_JOBS" in
    *[!0-9]*|0*) echo "QUORVIK_JOBS must be a positive number, not '$QUORVIK_JOBS'" >&2; exit 2 ;;
  esac
fi
jobs() { echo "${QUORVIK_JOBS:-$(nproc 2>/dev/null || echo 2)}"; }

build() {  # build DIR [cmake options...]
  local dir=$1; shift
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >/dev/null
  cmake --build "$dir" -j "$(jobs)"
}

cmd=${1:-}
[ $# -gt 0 ] && shift
case "$cmd" in
  run)
    need_install "${PACKAGES[@]}"
    build build -DQUORVIK_BUILD_TESTS=OFF -DQUORVIK_BUILD_BENCH=OFF
    exec ./build/app/quorvik "$@"
    ;;
  test)
    need_install "${PACKAGES[@]}" "${TEST_PACKAGES[@]}"
    # fsck.fat (dosfstools) is in sbin, which a normal user's PATH leaves out.
    export PATH="$PATH:/usr/sbin:/sbin"
    # The same folder may have been configured by "run" without tests.
    build build -DQUORVIK_BUILD_TESTS=ON -DQUORVIK_BUILD_BENCH=ON
    (cd build && ctest --output-on-failure -j "$(jobs)" "$@")
    build build-asan -DQUORVIK_SANITIZE=ON -DQUORVIK_BUILD_TESTS=ON -DQUORVIK_BUILD_BENCH=OFF
    (cd build-asan && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
      LSAN_OPTIONS="suppressions=$PWD/../tests/lsan.supp" \
      ctest --output-on-failure -j "$(jobs)" "$@")
    ;;
  *)
    echo "usage: $0 run [machine options] | test [ctest options]" >&2
    exit 2
    ;;
esac
