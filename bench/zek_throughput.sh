#!/usr/bin/env bash
# Throughput of the v2 client: a large object up and down the emulator with
# parallel part requests, and peak memory at two object sizes (it should not
# grow with the object).
set -euo pipefail
build=${1:-build}
root=$(cd "$(dirname "$0")/.." && pwd)
bin="$root/$build/bin"
"$bin/zek_throughput" --emu "$bin/zekemu" --size-mb 1024 --part-mb 16 --parallel 8
"$bin/zek_throughput" --emu "$bin/zekemu" --size-mb 256 --part-mb 16 --parallel 8
