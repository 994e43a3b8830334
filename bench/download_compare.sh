#!/usr/bin/env bash
# The engine's download of one object against the client library's own ranged
# GETs of the same object, in one run, with the same part size and
# parallelism; the engine writes the object to tmpfs through its temporary
# file, the library reads it once only and once writing it in place into one
# file on the same tmpfs. Then the engine's peak memory at two
# object sizes, which should match, and the folder download of many small
# objects.
#
# usage: bench/download_compare.sh [build] [size-mb] [part-mb] [parallel] [small-mb] [large-mb] [files]
set -euo pipefail
build=${1:-build}
size=${2:-1024}
part=${3:-128}
parallel=${4:-8}
small=${5:-256}
large=${6:-2048}
files=${7:-2000}
root=$(cd "$(dirname "$0")/.." && pwd)
bin="$root/$build/bin"
"$bin/zek_throughput" --emu "$bin/zekemu" --size-mb "$size" --part-mb "$part" --parallel "$parallel" --store 1
"$bin/download_engine" --emu "$bin/zekemu" --size-mb "$size" --part-mb "$part" --parallel "$parallel"
if [ "$small" != 0 ]; then
  "$bin/download_engine" --emu "$bin/zekemu" --size-mb "$small" --part-mb 0 --parallel 0
  "$bin/download_engine" --emu "$bin/zekemu" --size-mb "$large" --part-mb 0 --parallel 0
fi
if [ "$files" != 0 ]; then
  "$bin/download_engine" --emu "$bin/zekemu" --files "$files" --kib 16 --jobs 16
fi
