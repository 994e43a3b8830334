#!/usr/bin/env bash
# Throughput of the engine's upload of one file (in parts, with its
# checkpoint) from tmpfs to the emulator, and peak memory at two sizes (it
# should not grow with the file). upload_compare.sh sets it against the client
# library's own upload of the same size in the same run.
set -euo pipefail
build=${1:-build}
root=$(cd "$(dirname "$0")/.." && pwd)
bin="$root/$build/bin"
"$bin/upload_engine" --emu "$bin/zekemu" --size-mb 1024 --part-mb 16 --parallel 8
"$bin/upload_engine" --emu "$bin/zekemu" --size-mb 256 --part-mb 16 --parallel 8
