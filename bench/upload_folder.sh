#!/usr/bin/env bash
# Throughput of the engine's folder upload (scan, job pool, one PUT per file)
# of 2000 files of 16 KiB from tmpfs to the emulator, and peak memory.
set -euo pipefail
build=${1:-build}
root=$(cd "$(dirname "$0")/.." && pwd)
bin="$root/$build/bin"
"$bin/upload_folder" --emu "$bin/zekemu" --files 2000 --kib 16 --jobs 16
