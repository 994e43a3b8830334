#!/usr/bin/env bash
# The upload of one file in parts (1 GiB by default, from tmpfs to the
# emulator) whose change time never moves, and one whose change time moves
# once while it is sent (a chmod once the run holds the file open): the
# first must cost what it cost before the bytes were asked about a moved
# change time, the second one more read of the file (each part read again
# and held to its ETag), no more. Two binaries, OLD and NEW, interleaved
# (old, new, old, new, ...) for R repetitions of each mode, each run timed by
# GNU time (wall seconds, user+sys CPU seconds, peak RSS), with its exit
# code and the 1-minute load average at its start. OLD fails the touched
# runs as changed (exit 6); NEW uploads them.
#
# Everything lives on tmpfs, with a temporary home, in a private mount
# namespace (a copy of /etc/passwd bound over it), so the caller's
# configuration is never read or written. Needs root (unshare, mount).
#
# usage: bench/upload_ctime.sh [options] OLD NEW    (or OLD=... NEW=... in the environment)
#   OLD, NEW          zektool binaries to compare
#   --size-mb=N       the file's size (default 1024)
#   --reps=R          repetitions of each mode per binary (default 5)
#   --modes=LIST      still, touched or still,touched (default)
#   --emu=PATH        the emulator (default: zekemu beside NEW)
#   --out=FILE        also write every run as tab-separated values to FILE
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
self="$root/bench/$(basename "$0")"

usage() {
  sed -n '/^# usage:/,/^set -euo/p' "$self" | sed '$d; s/^# \{0,1\}//' >&2
  exit 2
}

old=${OLD:-}
new=${NEW:-}
size=1024
reps=5
modes=still,touched
emu=
out=
positional=()
for arg in "$@"; do
  case $arg in
    --size-mb=*) size=${arg#*=} ;;
    --reps=*) reps=${arg#*=} ;;
    --modes=*) modes=${arg#*=} ;;
    --emu=*) emu=${arg#*=} ;;
    --out=*) out=${arg#*=} ;;
    -h | --help) usage ;;
    -*) echo "unknown option $arg" >&2 && usage ;;
    *) positional+=("$arg") ;;
  esac
done
. "$root/bench/private_emulator.sh"
take_old_new "${positional[@]}"
[[ $size =~ ^[1-9][0-9]*$ ]] || { echo "--size-mb takes a positive number" >&2; exit 2; }
[[ $reps =~ ^[1-9][0-9]*$ ]] || { echo "--reps takes a positive number" >&2; exit 2; }
IFS=, read -r -a kinds <<<"$modes"
for m in "${kinds[@]}"; do
  case $m in
    still | touched) ;;
    *) echo "--modes takes still and touched: $modes" >&2 && exit 2 ;;
  esac
done
[ -n "$emu" ] || emu="$(dirname "$new")/zekemu"
[ -x "$emu" ] || { echo "no emulator at $emu (--emu=PATH)" >&2; exit 2; }
[ -n "$out" ] && out=$(realpath "$out")

if [ -z "${UPLOAD_CTIME_PRIVATE:-}" ]; then
  [ "$(id -u)" = 0 ] || { echo "needs root (unshare, mount)" >&2; exit 2; }
  exec env UPLOAD_CTIME_PRIVATE=1 OLD="$old" NEW="$new" unshare -m --propagation private \
    "$self" --size-mb="$size" --reps="$reps" --modes="$modes" --emu="$emu" ${out:+--out="$out"}
fi

work=$(mktemp -d /dev/shm/zektool-upload-ctime.XXXXXX)
emu_pid=
cleanup() {
  if [ -n "$emu_pid" ]; then kill "$emu_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM
mkdir -p "$work/home" "$work/data" "$work/src" "$work/run"

# A temporary home and the emulator; both binaries read its one configuration.
start_private_emulator

file="$work/src/big"
head -c "$((size * 1024 * 1024))" /dev/urandom >"$file"

results="$work/results.tsv"
printf 'mode\tbinary\trep\twall_s\tcpu_s\trss_kib\texit\tload1\n' >"$results"
printf '%-8s %-4s %3s %9s %9s %9s %5s %6s\n' mode bin rep wall_s cpu_s rss_MiB exit load

# One run: mode, old|new, repetition. A touched run changes the file's mode
# once the run holds it open, and puts it back after the run.
measure() {
  local mode=$1 which=$2 rep=$3 bin load rc pid child
  bin=$old
  [ "$which" = new ] && bin=$new
  load=$(cut -d' ' -f1 /proc/loadavg)
  rc=0
  (cd "$work/run" && exec /usr/bin/time -f "%e %U %S %M" -o "$work/time" \
    "$bin" cp "$file" zek://bkt/big -f >"$work/run.out" 2>&1) &
  pid=$!
  if [ "$mode" = touched ]; then
    # The file is open once a descriptor of the run (the child of time)
    # reaches it.
    while kill -0 "$pid" 2>/dev/null; do
      child=$(cat "/proc/$pid/task/$pid/children" 2>/dev/null || true)
      if [ -n "$child" ] && find "/proc/${child%% *}/fd" -lname "$file" 2>/dev/null | grep -q .; then
        chmod 0600 "$file"
        break
      fi
      sleep 0.01
    done
  fi
  wait "$pid" || rc=$?
  chmod 0644 "$file"
  read -r wall user sys rss < <(tail -n 1 "$work/time")
  awk -v OFS='\t' -v m="$mode" -v b="$which" -v r="$rep" -v w="$wall" -v u="$user" -v s="$sys" -v k="$rss" \
    -v x="$rc" -v l="$load" 'BEGIN { print m, b, r, w, u + s, k, x, l }' >>"$results"
  awk -v m="$mode" -v b="$which" -v r="$rep" -v w="$wall" -v u="$user" -v s="$sys" -v k="$rss" -v x="$rc" \
    -v l="$load" 'BEGIN { printf "%-8s %-4s %3s %9.2f %9.2f %9.1f %5s %6s\n", m, b, r, w, u + s, k / 1024, x, l }'
}

for mode in "${kinds[@]}"; do
  for rep in $(seq "$reps"); do
    measure "$mode" old "$rep"
    measure "$mode" new "$rep"
  done
done

echo
echo "medians (mode, binary: wall s, cpu s, peak MiB; exit codes seen)"
python3 - "$results" <<'EOF'
import csv, statistics, sys
rows = list(csv.DictReader(open(sys.argv[1]), delimiter="\t"))
groups = {}
for r in rows:
    groups.setdefault((r["mode"], r["binary"]), []).append(r)
med = {}
for (mode, binary), rs in sorted(groups.items()):
    w = statistics.median(float(r["wall_s"]) for r in rs)
    c = statistics.median(float(r["cpu_s"]) for r in rs)
    m = statistics.median(float(r["rss_kib"]) for r in rs) / 1024
    med[(mode, binary)] = (w, c)
    codes = sorted({r["exit"] for r in rs})
    print(f"{mode:8} {binary:4} {w:8.2f} {c:8.2f} {m:8.1f}  exit {','.join(codes)}")
if ("still", "old") in med and ("still", "new") in med:
    (wo, co), (wn, cn) = med[("still", "old")], med[("still", "new")]
    print(f"still: new/old wall {wn / wo:.3f}, cpu {cn / co:.3f}")
if ("still", "new") in med and ("touched", "new") in med:
    (ws, cs), (wt, ct) = med[("still", "new")], med[("touched", "new")]
    print(f"new: touched - still: wall +{wt - ws:.2f} s, cpu +{ct - cs:.2f} s")
EOF
if [ -n "$out" ]; then cp "$results" "$out"; fi
