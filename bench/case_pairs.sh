#!/usr/bin/env bash
# Folder downloads into a folder that already holds every file up to date,
# when the keys come in case pairs: one prefix of N pairs README-i/readme-i
# (a few bytes each, each key its own content) on the emulator. For each N
# a destination folder per binary is filled by one `cp zek://bkt/pN/ dst -r
# -f` of that binary (the "fill" rows), then the measured runs go into it:
#   sync  sync zek://bkt/pN/ dst/pN
#   cp-u  cp zek://bkt/pN/ dst -r -f -u
#   cp    cp zek://bkt/pN/ dst -r -f
# (cp -r of a prefix makes the folder pN in dst, sync writes the keys below
# the prefix into the folder it is given: both reach the same files). A sync
# or cp -u that moves any byte says so: the folder was not up to date.
# two binaries, OLD and NEW, interleaved (old, new, old, new, ...) for R
# repetitions, each run timed by GNU time (wall time, user+sys CPU seconds,
# peak RSS), with its exit code and the 1-minute load average at its start.
#
# Targets: tmpfs keeps both spellings of a pair as two files; foldfs (the
# tests' FUSE pass-through, folding A-Z) over a tmpfs folder takes a pair for
# one file, so one key of each pair is refused and a run ends with exit code
# 8, which is expected there. On foldfs the daemon's own CPU seconds during
# each run are shown too (fs cpu): it scans the folder on each lookup, so
# the wall time there grows with it, while the CPU column stays zektool's.
#
# The summary gives medians per (target, N, command, binary), and per target
# and command CPU(new)/CPU(old) at the largest N (goal: at most 1.2) and the
# growth CPU(largest N)/CPU(the N before it) of each binary (goal for new:
# at most 1.25 times the ratio of the two N, which is 5 for 20000/5000).
#
# Everything lives on tmpfs; the script runs in a private mount namespace of
# its own, with a temporary home (a copy of /etc/passwd bound over it), so
# the caller's configuration is never read or written and the foldfs mount
# goes with the script. Needs root (unshare, mount) and, for foldfs,
# /dev/fuse. Each run is bounded by --timeout; a run that hits it is
# reported and counted as "timeout", and the bench goes on.
#
# usage: bench/case_pairs.sh [options] OLD NEW    (or OLD=... NEW=... in the environment)
#   OLD, NEW          zektool binaries to compare
#   --pairs=LIST      the N to run, comma-separated (default 1000,5000,20000)
#   --reps=R          repetitions of each run per binary (default 3)
#   --target=LIST     tmpfs, foldfs or tmpfs,foldfs (default tmpfs)
#   --timeout=SECONDS bound of each run (default 1800)
#   --quick           a smoke test: --pairs=200,1000 --reps=1
#   --emu=PATH        the emulator (default: zekemu beside NEW)
#   --foldfs=PATH     foldfs (default: foldfs beside NEW, else build-bench/bin
#                     or build/bin of this tree)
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
pairs=1000,5000,20000
reps=3
targets=tmpfs
limit=1800
emu=
foldfs=
out=
positional=()
for arg in "$@"; do
  case $arg in
    --quick) pairs=200,1000 reps=1 ;;
    --pairs=*) pairs=${arg#*=} ;;
    --reps=*) reps=${arg#*=} ;;
    --target=*) targets=${arg#*=} ;;
    --timeout=*) limit=${arg#*=} ;;
    --emu=*) emu=${arg#*=} ;;
    --foldfs=*) foldfs=${arg#*=} ;;
    --out=*) out=${arg#*=} ;;
    -h | --help) usage ;;
    -*) echo "unknown option $arg" >&2 && usage ;;
    *) positional+=("$arg") ;;
  esac
done
. "$root/bench/private_emulator.sh"
take_old_new "${positional[@]}"
[[ $reps =~ ^[1-9][0-9]*$ ]] || { echo "--reps takes a positive number" >&2; exit 2; }
[[ $limit =~ ^[1-9][0-9]*$ ]] || { echo "--timeout takes a positive number of seconds" >&2; exit 2; }
IFS=, read -r -a ns <<<"$pairs"
for n in "${ns[@]}"; do
  [[ $n =~ ^[1-9][0-9]*$ ]] || { echo "--pairs takes positive numbers: $pairs" >&2; exit 2; }
done
IFS=, read -r -a kinds <<<"$targets"
use_foldfs=
for t in "${kinds[@]}"; do
  case $t in
    tmpfs) ;;
    foldfs) use_foldfs=1 ;;
    *) echo "--target takes tmpfs and foldfs: $targets" >&2 && exit 2 ;;
  esac
done
[ -n "$emu" ] || emu="$(dirname "$new")/zekemu"
[ -x "$emu" ] || { echo "no emulator at $emu (--emu=PATH)" >&2; exit 2; }
if [ -n "$use_foldfs" ]; then
  if [ -z "$foldfs" ]; then
    for f in "$(dirname "$new")/foldfs" "$root/build-bench/bin/foldfs" "$root/build/bin/foldfs"; do
      [ -x "$f" ] && { foldfs=$f; break; }
    done
  fi
  if [ -z "$foldfs" ] || [ ! -x "$foldfs" ]; then echo "no foldfs found (--foldfs=PATH)" >&2 && exit 2; fi
  [ -c /dev/fuse ] || { echo "foldfs needs /dev/fuse" >&2; exit 2; }
fi
[ -n "$out" ] && out=$(realpath "$out")

# The rest runs in a mount namespace of its own: the passwd bind and the
# foldfs mount are seen by this script's runs only and go with it.
if [ -z "${CASE_PAIRS_PRIVATE:-}" ]; then
  [ "$(id -u)" = 0 ] || { echo "needs root (unshare, mount)" >&2; exit 2; }
  exec env CASE_PAIRS_PRIVATE=1 OLD="$old" NEW="$new" unshare -m --propagation private \
    "$self" --pairs="$pairs" --reps="$reps" --target="$targets" --timeout="$limit" --emu="$emu" \
    ${foldfs:+--foldfs="$foldfs"} ${out:+--out="$out"}
fi

work=$(mktemp -d /dev/shm/zektool-case-pairs.XXXXXX)
emu_pid=
fold_pid=
cleanup() {
  if [ -n "$fold_pid" ]; then
    umount "$work/fold" 2>/dev/null || umount -l "$work/fold" 2>/dev/null || true
    kill "$fold_pid" 2>/dev/null || true
    wait "$fold_pid" 2>/dev/null || true
  fi
  if [ -n "$emu_pid" ]; then kill "$emu_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM
mkdir -p "$work/home" "$work/data" "$work/src" "$work/run"

# A temporary home and the emulator; both binaries read its one configuration.
start_private_emulator

# The keys: a local folder of every pair, uploaded once per N by NEW.
for n in "${ns[@]}"; do
  rm -rf "$work/src" && mkdir -p "$work/src/p$n"
  python3 - "$work/src/p$n" "$n" <<'EOF'
import os, sys
folder, count = sys.argv[1], int(sys.argv[2])
for i in range(count):
    for name in ("README-%d" % i, "readme-%d" % i):
        with open(os.path.join(folder, name), "w") as f:
            f.write(name + "\n")
EOF
  (cd "$work/run" && "$new" cp "$work/src/p$n" "zek://bkt/" -r -f >"$work/upload.out" 2>&1) ||
    { echo "the upload of $n pairs failed:" >&2; tail -5 "$work/upload.out" >&2; exit 1; }
done
rm -rf "$work/src"
keys=$(cd "$work/run" && { "$new" ls "zek://bkt/" -limit=-1 | grep -c 'zek://bkt/p[0-9]*/[Rr]' || true; })
want=0
for n in "${ns[@]}"; do want=$((want + 2 * n)); done
[ "$keys" = "$want" ] || { echo "the bucket holds $keys keys, not $want" >&2; exit 1; }

if [ -n "$use_foldfs" ]; then
  mkdir -p "$work/backing" "$work/fold"
  "$foldfs" --fold=ascii "$work/backing" "$work/fold" >"$work/foldfs.log" 2>&1 &
  fold_pid=$!
  for _ in $(seq 300); do
    mountpoint -q "$work/fold" && break
    kill -0 "$fold_pid" 2>/dev/null || break
    sleep 0.1
  done
  mountpoint -q "$work/fold" || { echo "foldfs did not mount:" >&2; cat "$work/foldfs.log" >&2; exit 1; }
fi
ticks=$(getconf CLK_TCK)
# CPU seconds the foldfs daemon has used so far, in clock ticks.
fold_ticks() {
  if [ -n "$fold_pid" ]; then awk '{ print $14 + $15 }' "/proc/$fold_pid/stat"; else echo 0; fi
}

results="$work/results.tsv"
printf 'target\tpairs\tcommand\tbinary\trep\twall_s\tcpu_s\trss_kib\texit\tload1\tfs_cpu_s\n' >"$results"
printf '%-6s %6s %-5s %-4s %3s %9s %9s %9s %8s %6s %8s\n' \
  target pairs cmd bin rep wall_s cpu_s rss_MiB exit load fs_cpu_s

# One run: target, N, command, old|new, repetition, destination folder.
measure() {
  local target=$1 n=$2 cmd=$3 which=$4 rep=$5 dst=$6 bin args load t0 t1 rc code moved
  bin=$old
  [ "$which" = new ] && bin=$new
  case $cmd in
    fill | cp) args=(cp "zek://bkt/p$n/" "$dst" -r -f) ;;
    cp-u) args=(cp "zek://bkt/p$n/" "$dst" -r -f -u) ;;
    sync) args=(sync "zek://bkt/p$n/" "$dst/p$n") ;;
  esac
  load=$(cut -d' ' -f1 /proc/loadavg)
  t0=$(fold_ticks)
  rc=0
  (cd "$work/run" && /usr/bin/time -f "%e %U %S %M" -o "$work/time" \
    timeout -k 30 "$limit" "$bin" "${args[@]}" >"$work/run.out" 2>&1) || rc=$?
  t1=$(fold_ticks)
  read -r wall user sys rss < <(tail -n 1 "$work/time")
  code=$rc
  if [ "$rc" = 124 ] || [ "$rc" = 137 ]; then
    code=timeout
    echo "TIMEOUT: $which $cmd of $n pairs on $target was stopped after ${limit}s" >&2
  elif [ "$rc" != 0 ] && ! { [ "$target" = foldfs ] && [ "$rc" = 8 ]; }; then
    echo "$which $cmd of $n pairs on $target ended with exit code $rc; its output ends:" >&2
    tail -5 "$work/run.out" >&2
  fi
  if [ "$cmd" = sync ] || [ "$cmd" = cp-u ]; then
    moved=$(tr '\r' '\n' <"$work/run.out" | sed -n 's/.*Succeed bytes: *\([^ ]*\).*/\1/p' | tail -n 1)
    if [ -n "$moved" ] && [ "$moved" != 0B ]; then
      echo "$which $cmd of $n pairs on $target moved $moved: the folder was not up to date" >&2
    fi
  fi
  awk -v OFS='\t' -v t="$target" -v n="$n" -v c="$cmd" -v b="$which" -v r="$rep" -v w="$wall" \
    -v u="$user" -v s="$sys" -v m="$rss" -v x="$code" -v l="$load" -v f="$((t1 - t0))" -v hz="$ticks" \
    'BEGIN { print t, n, c, b, r, w, u + s, m, x, l, f / hz }' >>"$results"
  awk -v t="$target" -v n="$n" -v c="$cmd" -v b="$which" -v r="$rep" -v w="$wall" -v u="$user" \
    -v s="$sys" -v m="$rss" -v x="$code" -v l="$load" -v f="$((t1 - t0))" -v hz="$ticks" \
    'BEGIN { printf "%-6s %6d %-5s %-4s %3s %9.2f %9.2f %9.1f %8s %6s %8s\n", t, n, c, b, r, w, u + s, m / 1024, x, l,
             t == "foldfs" ? sprintf("%.2f", f / hz) : "-" }'
}

for target in "${kinds[@]}"; do
  base="$work/tmpfs"
  [ "$target" = foldfs ] && base="$work/fold"
  for n in "${ns[@]}"; do
    for which in old new; do
      mkdir -p "$base/$which-$n"
      measure "$target" "$n" fill "$which" 1 "$base/$which-$n"
    done
    # A pair is two files on tmpfs, one on foldfs.
    for which in old new; do
      files=$(find "$base/$which-$n" -type f | wc -l)
      want=$((2 * n))
      [ "$target" = foldfs ] && want=$n
      [ "$files" = "$want" ] || echo "$which's fill of $n pairs on $target left $files files, not $want" >&2
    done
    for rep in $(seq "$reps"); do
      for cmd in sync cp-u cp; do
        for which in old new; do
          measure "$target" "$n" "$cmd" "$which" "$rep" "$base/$which-$n"
        done
      done
    done
    rm -rf "$base/old-$n" "$base/new-$n"
  done
done

[ -n "$out" ] && cp "$results" "$out"

echo
echo "host: $(nproc) cores, $(sed -n 's/^model name[[:space:]]*: //p' /proc/cpuinfo | head -n 1)," \
  "$(awk '/^MemTotal/ { printf "%.1f GiB", $2 / 1048576 }' /proc/meminfo); $(date -u '+%Y-%m-%d %H:%M UTC')"
echo "old: $old"
echo "new: $new"
echo "medians of $reps run(s); load: the 1-minute load average at the runs' starts"
PYTHONPATH="$root/bench" python3 - "$results" <<'EOF'
import sys

from run_table import exits, groups_of, med, timed_out

groups = groups_of(sys.argv[1], "target", "pairs", "command", "binary")
rows = [r for rs in groups.values() for r in rs]

targets = list(dict.fromkeys(r["target"] for r in rows))
commands = ["fill", "sync", "cp-u", "cp"]
print()
print(f"{'target':<6} {'pairs':>6} {'cmd':<5} {'bin':<4} {'runs':>4} {'wall_s':>9} {'cpu_s':>9} "
      f"{'rss_MiB':>8} {'exit':>10} {'load':>11} {'fs_cpu_s':>8}")
for key in sorted(groups, key=lambda k: (targets.index(k[0]), k[1], commands.index(k[2]), k[3] != "old")):
    rs = groups[key]
    loads = [float(r["load1"]) for r in rs]
    mark = ">=" if timed_out(rs) else ""
    print(f"{key[0]:<6} {key[1]:>6} {key[2]:<5} {key[3]:<4} {len(rs):>4} "
          f"{mark + format(med(rs, 'wall_s'), '.2f'):>9} {mark + format(med(rs, 'cpu_s'), '.2f'):>9} "
          f"{med(rs, 'rss_kib') / 1024:>8.1f} {exits(rs):>10} "
          f"{format(min(loads), '.2f') + '-' + format(max(loads), '.2f'):>11} "
          f"{format(med(rs, 'fs_cpu_s'), '.2f') if key[0] == 'foldfs' else '-':>8}")

def cpu(target, n, cmd, binary):
    rs = groups.get((target, n, cmd, binary))
    if not rs:
        return None, ""
    return med(rs, "cpu_s"), ">=" if timed_out(rs) else ""

def ratio(a, b):
    # a / b, with a lower bound when a timed out and an upper one when b did.
    (x, xm), (y, ym) = a, b
    if x is None or y is None or y == 0:
        return "n/a"
    if xm and ym:
        return "n/a (timeouts)"
    return ("≥" if xm else "≤" if ym else "") + f"{x / y:.2f}"

pairs = sorted({k[1] for k in groups})
print()
if len(pairs) >= 2:
    big, small = pairs[-1], pairs[-2]
    growth_goal = 1.25 * big / small
    print(f"CPU new/old at {big} pairs (goal <= 1.2); growth CPU({big})/CPU({small}) "
          f"(pairs x{big / small:g}, linear {big / small:g}, goal for new <= {growth_goal:g})")
    print(f"{'target':<6} {'cmd':<5} {'new/old':>8} {'growth old':>11} {'growth new':>11}")
    for target in targets:
        for cmd in commands[1:]:
            print(f"{target:<6} {cmd:<5} "
                  f"{ratio(cpu(target, big, cmd, 'new'), cpu(target, big, cmd, 'old')):>8} "
                  f"{ratio(cpu(target, big, cmd, 'old'), cpu(target, small, cmd, 'old')):>11} "
                  f"{ratio(cpu(target, big, cmd, 'new'), cpu(target, small, cmd, 'new')):>11}")
else:
    big = pairs[-1]
    print(f"CPU new/old at {big} pairs (goal <= 1.2); growth needs two sizes")
    for target in targets:
        for cmd in commands[1:]:
            print(f"{target:<6} {cmd:<5} {ratio(cpu(target, big, cmd, 'new'), cpu(target, big, cmd, 'old')):>8}")
EOF
