#!/usr/bin/env bash
# Throughput of the cross-endpoint copy between two emulators, as one
# streamed PUT and in parts, and the peak memory of each copy at two object
# sizes (it should not grow with the object).
set -euo pipefail
build=${1:-build}
root=$(cd "$(dirname "$0")/.." && pwd)
bin="$root/$build/bin"
"$bin/crr_copy" --emu "$bin/zekemu" --size-mb 1024 --part-mb 16 --parallel 8
"$bin/crr_copy" --emu "$bin/zekemu" --size-mb 256 --part-mb 16 --parallel 8
