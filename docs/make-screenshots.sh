#!/usr/bin/env bash
# Takes the pictures of every window that the user guide shows, from the
# program as it is built now: docs/make-screenshots.sh [BUILD-DIR]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
cmake --build "$build" --target quorvik-screenshots >/dev/null
QT_QPA_PLATFORM=offscreen "$build/app/quorvik-screenshots" docs/images
