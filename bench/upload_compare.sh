#!/usr/bin/env bash
# The engine's upload of one file against the client library's own upload of
# the same size, in one run, with the same part size and parallelism. Both
# time the whole upload, initiation to completion (the emulator joins the
# parts at completion); the library's figure for the parts alone is printed
# too. Then the engine's peak memory at two file sizes, which should match.
#
# usage: bench/upload_compare.sh [build] [size-mb] [part-mb] [parallel] [small-mb] [large-mb]
set -euo pipefail
build=${1:-build}
size=${2:-1024}
part=${3:-16}
parallel=${4:-8}
small=${5:-256}
large=${6:-4096}
root=$(cd "$(dirname "$0")/.." && pwd)
bin="$root/$build/bin"
"$bin/zek_throughput" --emu "$bin/zekemu" --size-mb "$size" --part-mb "$part" --parallel "$parallel" --download 0
"$bin/upload_engine" --emu "$bin/zekemu" --size-mb "$size" --part-mb "$part" --parallel "$parallel"
if [ "$small" != 0 ]; then
  "$bin/upload_engine" --emu "$bin/zekemu" --size-mb "$small" --part-mb 0 --parallel 0
  "$bin/upload_engine" --emu "$bin/zekemu" --size-mb "$large" --part-mb 0 --parallel 0
fi
