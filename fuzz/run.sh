#!/usr/bin/env bash
# Builds the libFuzzer targets (clang, both sanitizers) and runs one of them
# in parallel jobs on a scratch copy of its corpus.
#   fuzz/run.sh TARGET [JOBS] [RUNS-PER-JOB] [libFuzzer options...]
#   fuzz/run.sh fuzz_image_mfi 6 1700000 -max_len=32768
# Logs go to fuzz-N.log in the work folder (FUZZ_WORK, by default
# build-fuzz/runs/TARGET); new inputs to its corpus/, findings to
# findings/. Merge what is worth keeping with
#   build-fuzz/fuzz/TARGET -merge=1 fuzz/corpus/TARGET WORK/corpus
set -euo pipefail
cd "$(dirname "$0")/.."
target=${1:?target, e.g. fuzz_image_imd}
jobs=${2:-$(nproc)}
runs=${3:-1000000}
shift $(( $# < 3 ? $# : 3 ))

CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DQUORVIK_LIBFUZZER=ON -DQUORVIK_BUILD_BENCH=OFF >/dev/null
cmake --build build-fuzz --target "$target"

work=${FUZZ_WORK:-build-fuzz/runs/$target}
mkdir -p "$work/corpus" "$work/findings"
cp -n fuzz/corpus/"$target"/* "$work/corpus/"
bin=$PWD/build-fuzz/fuzz/$target
cd "$work"
# Limits: a run over 10 s, an allocation over 512 MB or a process over
# 1.5 GB counts as a finding.
exec "$bin" -rss_limit_mb=1536 -malloc_limit_mb=512 -timeout=10 -print_final_stats=1 \
  -jobs="$jobs" -workers="$jobs" -runs="$runs" -artifact_prefix="$PWD/findings/" "$@" corpus
