#!/usr/bin/env bash
# Peak memory of `cp -r` and `ls` with many small files: a local folder of N
# files (default 100000 of 16 bytes, 1000 per sub-folder) uploaded to the
# emulator, downloaded again, copied within the bucket and listed, each run
# of the real binary timed by GNU time (wall time, CPU seconds, peak RSS).
# Everything lives on tmpfs; zektool runs with a temporary home in a private
# mount namespace (as scripts/demo), so the caller's configuration is never
# read or written. Needs root for unshare.
#
# usage: bench/folder_rss.sh [BUILD] [FILES]   (BUILD: a build folder, default build)
set -euo pipefail
build=${1:-build}
files=${2:-100000}
root=$(cd "$(dirname "$0")/.." && pwd)
case $build in
  /*) bin="$build/bin" ;;
  *) bin="$root/$build/bin" ;;
esac
work=$(mktemp -d /dev/shm/zektool-folder-rss.XXXXXX)
emu_pid=
cleanup() {
  if [ -n "$emu_pid" ]; then kill "$emu_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
mkdir -p "$work/home" "$work/data" "$work/src" "$work/dst"

python3 - "$work/src" "$files" <<'EOF'
import os, sys
folder, count = sys.argv[1], int(sys.argv[2])
for i in range(count):
    sub = os.path.join(folder, "d%04d" % (i // 1000))
    if i % 1000 == 0:
        os.makedirs(sub, exist_ok=True)
    with open(os.path.join(sub, "f%07d" % i), "wb") as out:
        out.write(b"0123456789abcdef")
EOF

"$bin/zekemu" --listen 127.0.0.1:0 --data "$work/data" --cred ak:sk --port-file "$work/port" \
  --bucket bench-rss >"$work/emu.log" 2>&1 &
emu_pid=$!
for _ in $(seq 100); do
  [ -s "$work/port" ] && break
  sleep 0.1
done
[ -s "$work/port" ] || { echo "the emulator did not start" >&2; exit 1; }

uid=$(id -u)
awk -F: -v OFS=: -v uid="$uid" -v home="$work/home" '$3 == uid { $6 = home } { print }' /etc/passwd \
  >"$work/passwd"
zektool() {
  unshare -m sh -c 'mount --bind "$1" /etc/passwd && shift && cd "$1" && shift && exec "$@"' \
    sh "$work/passwd" "$work/home" "$@"
}
zektool "$bin/zektool" config -i=ak -k=sk -e="http://127.0.0.1:$(cat "$work/port")" >/dev/null

measure() {
  local name=$1
  shift
  zektool /usr/bin/time -f "%e %U %S %M" -o "$work/time" "$bin/zektool" "$@" >"$work/$name.out" 2>&1 ||
    { echo "$name failed, see its output:" >&2; tail -5 "$work/$name.out" >&2; exit 1; }
  read -r wall user sys rss <"$work/time"
  awk -v n="$name" -v f="$files" -v w="$wall" -v u="$user" -v s="$sys" -v r="$rss" \
    'BEGIN { printf "%-9s %7d files  wall %6.2f s  cpu %6.2f s  peak RSS %6.1f MiB\n", n, f, w, u + s, r / 1024 }'
}
measure upload cp "$work/src" zek://bench-rss/p/ -r -f -j=8
measure download cp zek://bench-rss/p/ "$work/dst" -r -f -j=8
measure copy cp zek://bench-rss/p/ zek://bench-rss/q/ -r -f -j=8
measure list ls zek://bench-rss/p/ -limit=-1
