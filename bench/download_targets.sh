#!/usr/bin/env bash
# Downloads onto the targets that matter, two binaries OLD and NEW
# interleaved (old, new, old, new, ...) for R repetitions, each run timed by
# GNU time (wall time, user+sys CPU seconds of the zektool process, peak
# RSS), with its exit code and the 1-minute load average at its start.
#
# Cases (--case, default all of them):
#   folders-tmpfs  sync zek://bkt/q/ dst/q of N one-file folders (keys
#   folders-exfat  q/dNNNNN/f, a few bytes each) into a folder that already
#                  holds every file up to date: it is filled once per binary
#                  and N by a `cp zek://bkt/q/ dst -r -f` of that binary (the
#                  "fill" rows). dst is on tmpfs, or on a fresh exFAT image
#                  per binary and N (4 KiB clusters, sparse, on tmpfs) over a
#                  loop device, served by fuse-exfat as the tests mount it but
#                  without -d: the daemon would log every request. A measured
#                  sync that moves any byte says so: the folder was not up to
#                  date. On exFAT the daemon's CPU seconds during each run
#                  are shown beside (fs cpu); the CPU column stays zektool's.
#                  The bucket grows from one N to the next, so each N sees
#                  exactly its own keys.
#   mixed-tmpfs    cp zek://bkt/m/ dst -r -f of K keys (default 20000) in 20
#                  folders m/dNN/ into an empty tmpfs folder at each run. The
#                  names mix composed and decomposed accents, a ligature, a
#                  title-case letter, sharp s and the ohm sign
#                  (Résumé-éÈ-<i>, Straße-AbC-<i>, Ωmega-ǅ-<i>, naïve-ﬁ-<i>,
#                  ...), <i> unique within a folder, so no two names of a
#                  folder meet under any case fold or normalization; plus 5
#                  pairs that differ by case only (m/d00/Pair-<i> and
#                  m/d00/pair-<i>), two files each on tmpfs. Each run must
#                  leave exactly the keys' names, byte for byte.
#   big-tmpfs      cp zek://bkt/big dst/big -f of one object of 1 GiB of
#                  random bytes into tmpfs; the file is removed after each
#                  run. Memory: the emulator's data folder holds the object
#                  once, a run's file once more (about 2 GiB of tmpfs, 3 GiB
#                  while the object is uploaded).
#
# The summary gives medians per (case, size, command, binary), where size is
# N folders, K keys or the object's MiB; then per measured command the
# ratios new/old of the median CPU seconds, peak RSS and wall time, and for
# the folder cases the growth CPU(largest N)/CPU(the N before it) of each
# binary. "checks" counts the runs that did not leave what they should (a
# sync that moved bytes, missing or extra names, a wrong size).
#
# Everything lives on tmpfs (/dev/shm); the script runs in a private mount
# namespace of its own, with a temporary home (a copy of /etc/passwd bound
# over it), so the caller's configuration is never read or written and the
# exFAT mounts go with the script. Needs root (unshare, mount, losetup) and,
# for folders-exfat, /dev/fuse, mkfs.exfat, mount.exfat-fuse and losetup
# (scripts/setup installs them; without them that case is skipped). Each run
# is bounded by --timeout; a run that hits it is reported and counted as
# "timeout", and the bench goes on.
#
# usage: bench/download_targets.sh [options] OLD NEW    (or OLD=... NEW=... in the environment)
#   OLD, NEW          zektool binaries to compare
#   --case=LIST       comma-separated, of folders-tmpfs, folders-exfat,
#                     mixed-tmpfs, big-tmpfs (default all)
#   --folders=LIST    the N of the folder cases (default 5000,20000)
#   --keys=K          the keys of mixed-tmpfs besides the 5 pairs (default 20000)
#   --size=MIB        the object of big-tmpfs in MiB (default 1024)
#   --reps=R          repetitions of each run per binary (default 5)
#   --timeout=SECONDS bound of each run (default 1800)
#   --quick           a smoke test: --folders=100,400 --keys=400 --size=64 --reps=1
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
all_cases="folders-tmpfs,folders-exfat,mixed-tmpfs,big-tmpfs"
cases=$all_cases
folders=5000,20000
keys=20000
size=1024
reps=5
limit=1800
emu=
out=
positional=()
for arg in "$@"; do
  case $arg in
    --quick) folders=100,400 keys=400 size=64 reps=1 ;;
    --case=*) cases=${arg#*=} ;;
    --folders=*) folders=${arg#*=} ;;
    --keys=*) keys=${arg#*=} ;;
    --size=*) size=${arg#*=} ;;
    --reps=*) reps=${arg#*=} ;;
    --timeout=*) limit=${arg#*=} ;;
    --emu=*) emu=${arg#*=} ;;
    --out=*) out=${arg#*=} ;;
    -h | --help) usage ;;
    -*) echo "unknown option $arg" >&2 && usage ;;
    *) positional+=("$arg") ;;
  esac
done
. "$root/bench/private_emulator.sh"
take_old_new "${positional[@]}"
positive() { [[ $1 =~ ^[1-9][0-9]*$ ]]; }
positive "$reps" || { echo "--reps takes a positive number" >&2; exit 2; }
positive "$limit" || { echo "--timeout takes a positive number of seconds" >&2; exit 2; }
positive "$size" || { echo "--size takes a positive number of MiB" >&2; exit 2; }
{ positive "$keys" && [ "$keys" -ge 20 ]; } || { echo "--keys takes a number of at least 20" >&2; exit 2; }
IFS=, read -r -a ns <<<"$folders"
for n in "${ns[@]}"; do
  { positive "$n" && [ "$n" -le 99999 ]; } || { echo "--folders takes numbers from 1 to 99999: $folders" >&2; exit 2; }
done
# Ascending: the bucket grows from one N to the next.
mapfile -t ns < <(printf '%s\n' "${ns[@]}" | sort -n -u)
folders=$(IFS=,; echo "${ns[*]}")
IFS=, read -r -a picked <<<"$cases"
for c in "${picked[@]}"; do
  [[ ,$all_cases, == *",$c,"* ]] || { echo "--case takes some of $all_cases: $cases" >&2; exit 2; }
done
[ -n "$emu" ] || emu="$(dirname "$new")/zekemu"
[ -x "$emu" ] || { echo "no emulator at $emu (--emu=PATH)" >&2; exit 2; }
[ -n "$out" ] && out=$(realpath "$out")

# The rest runs in a mount namespace of its own: the passwd bind and the
# exFAT mounts are seen by this script's runs only and go with it.
if [ -z "${DOWNLOAD_TARGETS_PRIVATE:-}" ]; then
  [ "$(id -u)" = 0 ] || { echo "needs root (unshare, mount, losetup)" >&2; exit 2; }
  skipped=
  if [[ ,$cases, == *,folders-exfat,* ]]; then
    why=
    for tool in mkfs.exfat mount.exfat-fuse losetup; do
      command -v "$tool" >/dev/null || { why="$tool is missing (scripts/setup installs it)"; break; }
    done
    [ -n "$why" ] || [ -c /dev/fuse ] || why="no /dev/fuse"
    if [ -n "$why" ]; then
      skipped="folders-exfat skipped: $why"
      echo "$skipped" >&2
      cases=$(echo ",$cases," | sed 's/,folders-exfat,/,/; s/^,//; s/,$//')
      [ -n "$cases" ] || exit 1
    fi
  fi
  exec env DOWNLOAD_TARGETS_PRIVATE=1 DOWNLOAD_TARGETS_SKIPPED="$skipped" OLD="$old" NEW="$new" \
    unshare -m --propagation private \
    "$self" --case="$cases" --folders="$folders" --keys="$keys" --size="$size" --reps="$reps" \
    --timeout="$limit" --emu="$emu" ${out:+--out="$out"}
fi
want_case() { [[ ,$cases, == *",$1,"* ]]; }

work=$(mktemp -d /dev/shm/zektool-download-targets.XXXXXX)
emu_pid=
# The exFAT mounts: the daemon of each folder (empty while unknown) and the
# loop device until the daemon holds it.
declare -A fs_pid=() fs_loop=()
# The daemon serving a folder: it has gone to the background.
exfat_daemon() {
  local p
  local -a argv
  for p in /proc/[0-9]*; do
    [ "$(cat "$p/comm" 2>/dev/null)" = mount.exfat-fus ] || continue
    mapfile -d '' -t argv <"$p/cmdline" 2>/dev/null || continue
    [ "${#argv[@]}" -gt 0 ] && [ "${argv[-1]}" = "$1" ] && { echo "${p#/proc/}"; return; }
  done
  return 0
}
# Unmounted, the exFAT daemon writes what it holds and ends; the loop device
# goes with it.
unmount_exfat() {
  local dir=$1 pid=${fs_pid[$1]:-}
  umount "$dir" 2>/dev/null || umount -l "$dir" 2>/dev/null || true
  [ -n "$pid" ] || pid=$(exfat_daemon "$dir")
  if [ -n "$pid" ]; then
    for _ in $(seq 300); do
      [ "$(awk '{ sub(/^.*\) /, ""); print $1 }' "/proc/$pid/stat" 2>/dev/null)" = Z ] && break
      [ -d "/proc/$pid" ] || break
      sleep 0.1
    done
    kill "$pid" 2>/dev/null || true
  fi
  if [ -n "${fs_loop[$dir]:-}" ]; then losetup -d "${fs_loop[$dir]}" 2>/dev/null || true; fi
  unset "fs_pid[$dir]" "fs_loop[$dir]"
}
cleanup() {
  local dir
  set +e
  for dir in "${!fs_pid[@]}"; do unmount_exfat "$dir"; done
  if [ -n "$emu_pid" ]; then kill "$emu_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM
mkdir -p "$work/home" "$work/data" "$work/src" "$work/run" "$work/tmpfs" "$work/exfat"

# A temporary home and the emulator; both binaries read its one configuration.
start_private_emulator

# Uploads a local folder or file with NEW; the keys are checked by count.
upload() {
  local what=$1 from=$2 to=$3
  (cd "$work/run" && "$new" cp "$from" "$to" -r -f -j=8 >"$work/upload.out" 2>&1) ||
    { echo "the upload of $what failed:" >&2; tail -5 "$work/upload.out" >&2; exit 1; }
}
count_keys() {
  # The listing ends with the count of its objects (a long key wraps its
  # row, so the rows are not counted).
  (cd "$work/run" && "$new" ls "zek://bkt/$1" -limit=-1 | sed -n 's/^File number: *//p' | tail -n 1)
}

# An exFAT image of its own for one destination, mounted on the folder.
# The folder is known to cleanup before anything is mounted on it.
mount_exfat() {
  local dir=$1 mib=$2
  fs_pid[$dir]=
  mkdir -p "$dir"
  truncate -s "${mib}M" "$dir.img"
  mkfs.exfat -c 4K "$dir.img" >"$dir.mkfs.log" 2>&1 ||
    { echo "mkfs.exfat failed:" >&2; cat "$dir.mkfs.log" >&2; return 1; }
  fs_loop[$dir]=$(losetup -f --show "$dir.img") || { echo "no loop device for $dir.img" >&2; return 1; }
  if ! mount.exfat-fuse "${fs_loop[$dir]}" "$dir" >"$dir.log" 2>&1 || ! mountpoint -q "$dir"; then
    echo "mount.exfat-fuse did not mount $dir:" >&2
    cat "$dir.log" >&2
    return 1
  fi
  # Detached now, the loop device goes when the daemon closes it.
  losetup -d "${fs_loop[$dir]}" 2>/dev/null || true
  unset "fs_loop[$dir]"
  fs_pid[$dir]=$(exfat_daemon "$dir")
}

ticks=$(getconf CLK_TCK)
# CPU seconds the exFAT daemon of a folder has used so far, in clock ticks.
daemon_ticks() {
  local pid=${fs_pid[$1]:-}
  if [ -n "$pid" ] && [ -r "/proc/$pid/stat" ]; then
    awk '{ sub(/^.*\) /, ""); print $12 + $13 }' "/proc/$pid/stat"
  else
    echo 0
  fi
}

results="$work/results.tsv"
printf 'case\tsize\tcommand\tbinary\trep\twall_s\tcpu_s\trss_kib\texit\tload1\tfs_cpu_s\tcheck\n' >"$results"
printf '%-13s %6s %-4s %-4s %3s %9s %9s %9s %8s %6s %8s  %s\n' \
  case size cmd bin rep wall_s cpu_s rss_MiB exit load fs_cpu_s check

# One run: case, size, command, old|new, repetition, the folder whose exFAT
# daemon to follow (or -), then zektool's arguments. Sets $check to what the
# run's output says went wrong (the caller may add to it) and leaves the
# row to record().
measure() {
  local name=$1 n=$2 cmd=$3 which=$4 rep=$5 fs=$6 bin load t0 t1 rc moved
  shift 6
  bin=$old
  [ "$which" = new ] && bin=$new
  load=$(cut -d' ' -f1 /proc/loadavg)
  t0=$(daemon_ticks "$fs")
  rc=0
  (cd "$work/run" && /usr/bin/time -f "%e %U %S %M" -o "$work/time" \
    timeout -k 30 "$limit" "$bin" "$@" >"$work/run.out" 2>&1) || rc=$?
  t1=$(daemon_ticks "$fs")
  read -r wall user sys rss < <(tail -n 1 "$work/time")
  code=$rc
  check=ok
  if [ "$rc" = 124 ] || [ "$rc" = 137 ]; then
    code=timeout
    echo "TIMEOUT: $which $cmd of $name $n was stopped after ${limit}s" >&2
  elif [ "$rc" != 0 ]; then
    echo "$which $cmd of $name $n ended with exit code $rc; its output ends:" >&2
    tail -5 "$work/run.out" >&2
  fi
  if [ "$cmd" = sync ]; then
    moved=$(tr '\r' '\n' <"$work/run.out" | sed -n 's/.*Succeed bytes: *\([^ ]*\).*/\1/p' | tail -n 1)
    if [ -n "$moved" ] && [ "$moved" != 0B ]; then
      echo "$which $cmd of $name $n moved $moved: the folder was not up to date" >&2
      check="moved:$moved"
    fi
  fi
  row=("$name" "$n" "$cmd" "$which" "$rep" "$wall" "$user" "$sys" "$rss" "$code" "$load" "$((t1 - t0))")
}
# Writes the row of the last run with its check.
record() {
  local name=$1 n=$2 cmd=$3 which=$4 rep=$5 wall=$6 user=$7 sys=$8 rss=$9 code=${10} load=${11} fs=${12}
  awk -v OFS='\t' -v c="$name" -v n="$n" -v m="$cmd" -v b="$which" -v r="$rep" -v w="$wall" \
    -v u="$user" -v s="$sys" -v k="$rss" -v x="$code" -v l="$load" -v f="$fs" -v hz="$ticks" -v ok="$check" \
    'BEGIN { print c, n, m, b, r, w, u + s, k, x, l, f / hz, ok }' >>"$results"
  awk -v c="$name" -v n="$n" -v m="$cmd" -v b="$which" -v r="$rep" -v w="$wall" -v u="$user" \
    -v s="$sys" -v k="$rss" -v x="$code" -v l="$load" -v f="$fs" -v hz="$ticks" -v ok="$check" \
    'BEGIN { printf "%-13s %6d %-4s %-4s %3s %9.2f %9.2f %9.1f %8s %6s %8s  %s\n", c, n, m, b, r, w, u + s,
             k / 1024, x, l, c ~ /exfat/ ? sprintf("%.2f", f / hz) : "-", ok }'
}
# Adds a finding to the check of the last run.
fault() {
  if [ "$check" = ok ]; then check=$1; else check="$check,$1"; fi
}

# folders-tmpfs and folders-exfat, N by N.
if want_case folders-tmpfs || want_case folders-exfat; then
  have=0
  for n in "${ns[@]}"; do
    # The folders the bucket lacks yet: q/d<have>/f up to q/d<n-1>/f.
    rm -rf "$work/src" && mkdir -p "$work/src/q"
    python3 - "$work/src/q" "$have" "$n" <<'EOF'
import os, sys
folder, first, last = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
for i in range(first, last):
    sub = os.path.join(folder, "d%05d" % i)
    os.mkdir(sub)
    with open(os.path.join(sub, "f"), "w") as f:
        f.write("%d\n" % i)
EOF
    upload "folders up to $n" "$work/src/q" "zek://bkt/"
    rm -rf "$work/src"
    have=$n
    got=$(count_keys q/)
    [ "$got" = "$n" ] || { echo "the bucket holds $got keys under q/, not $n" >&2; exit 1; }
    for name in folders-tmpfs folders-exfat; do
      want_case "$name" || continue
      declare -A dirs=()
      for which in old new; do
        if [ "$name" = folders-exfat ]; then
          # A folder and a file take a cluster each.
          dirs[$which]="$work/exfat/$which-$n"
          mount_exfat "${dirs[$which]}" $((n * 12 / 1024 + 32)) || exit 1
        else
          dirs[$which]="$work/tmpfs/$which-$n"
          mkdir -p "${dirs[$which]}"
        fi
      done
      fs=-
      for which in old new; do
        [ "$name" = folders-exfat ] && fs=${dirs[$which]}
        measure "$name" "$n" fill "$which" 1 "$fs" cp "zek://bkt/q/" "${dirs[$which]}" -r -f
        files=$(find "${dirs[$which]}/q" -type f 2>/dev/null | wc -l || true)
        [ "$files" = "$n" ] || fault "files:$files/$n"
        record "${row[@]}"
      done
      for rep in $(seq "$reps"); do
        for which in old new; do
          [ "$name" = folders-exfat ] && fs=${dirs[$which]}
          measure "$name" "$n" sync "$which" "$rep" "$fs" sync "zek://bkt/q/" "${dirs[$which]}/q"
          record "${row[@]}"
        done
      done
      for which in old new; do
        [ "$name" = folders-exfat ] && unmount_exfat "${dirs[$which]}"
        rm -rf "${dirs[$which]}" "${dirs[$which]}".*
      done
    done
  done
fi

# mixed-tmpfs: the keys once, then an empty folder at each run.
if want_case mixed-tmpfs; then
  rm -rf "$work/src" && mkdir -p "$work/src/m"
  python3 - "$work/src/m" "$keys" "$work/mixed.names" <<'EOF'
import os, sys
folder, count, listing = sys.argv[1], int(sys.argv[2]), sys.argv[3]
# <i> is unique within a folder: no two names of it meet under any fold.
shapes = [
    "R\u00e9sum\u00e9-\u00e9\u00c8-%d",            # composed
    "Re\u0301sume\u0301-e\u0301E\u0300-%d",        # decomposed
    "R\u00c9SUM\u00c9-\u00c8\u00e9-%d",            # capitals
    "Stra\u00dfe-AbC-%d",                          # sharp s
    "STRASSE-aBc-%d",
    "\u03a9mega-\u01c5-%d",                        # omega, title-case dz
    "\u2126mega-\u01c6-%d",                        # ohm sign, small dz
    "na\u00efve-\ufb01-%d",                        # ligature
    "nai\u0308ve-fi-%d",                           # decomposed diaeresis
    "NA\u00cfVE-\ufb01-%d",
]
names = []
for k in range(count):
    names.append("d%02d/%s" % (k % 20, shapes[(k // 20) % len(shapes)] % (k // 20)))
for i in range(5):
    names += ["d00/Pair-%d" % i, "d00/pair-%d" % i]
for name in names:
    path = os.path.join(folder, name)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w", encoding="utf-8") as f:
        f.write(name + "\n")
with open(listing, "wb") as f:
    f.write(b"".join(sorted(("m/" + n + "\n").encode() for n in names)))
EOF
  upload "the mixed names" "$work/src/m" "zek://bkt/"
  rm -rf "$work/src"
  total=$((keys + 10))
  got=$(count_keys m/)
  [ "$got" = "$total" ] || { echo "the bucket holds $got keys under m/, not $total" >&2; exit 1; }
  for rep in $(seq "$reps"); do
    for which in old new; do
      dst="$work/tmpfs/mixed-$which"
      rm -rf "$dst" && mkdir -p "$dst"
      measure mixed-tmpfs "$total" cp "$which" "$rep" - cp "zek://bkt/m/" "$dst" -r -f
      (cd "$dst" && { find . -type f -printf '%P\n' | LC_ALL=C sort || true; }) >"$work/mixed.got"
      if ! cmp -s "$work/mixed.names" "$work/mixed.got"; then
        fault "names:$(LC_ALL=C comm -3 "$work/mixed.names" "$work/mixed.got" | wc -l)-differ"
      fi
      record "${row[@]}"
      rm -rf "$dst"
    done
  done
fi

# big-tmpfs: the object once; each run's file goes after the run.
if want_case big-tmpfs; then
  mkdir -p "$work/src"
  sum=$(head -c "${size}M" /dev/urandom | tee "$work/src/big" | md5sum | cut -d' ' -f1)
  (cd "$work/run" && "$new" cp "$work/src/big" "zek://bkt/big" -f >"$work/upload.out" 2>&1) ||
    { echo "the upload of the big object failed:" >&2; tail -5 "$work/upload.out" >&2; exit 1; }
  rm -rf "$work/src"
  bytes=$((size * 1048576))
  for rep in $(seq "$reps"); do
    for which in old new; do
      dst="$work/tmpfs/big-$which"
      rm -rf "$dst" && mkdir -p "$dst"
      measure big-tmpfs "$size" cp "$which" "$rep" - cp "zek://bkt/big" "$dst/big" -f
      got=$(stat -c %s "$dst/big" 2>/dev/null || echo none)
      if [ "$got" != "$bytes" ]; then
        fault "size:$got"
      elif [ "$rep" = 1 ] && [ "$(md5sum <"$dst/big" | cut -d' ' -f1)" != "$sum" ]; then
        fault "content"
      fi
      record "${row[@]}"
      rm -rf "$dst"
    done
  done
fi

[ -n "$out" ] && cp "$results" "$out"

echo
echo "host: $(nproc) cores, $(sed -n 's/^model name[[:space:]]*: //p' /proc/cpuinfo | head -n 1)," \
  "$(awk '/^MemTotal/ { printf "%.1f GiB", $2 / 1048576 }' /proc/meminfo); $(date -u '+%Y-%m-%d %H:%M UTC')"
echo "old: $old"
echo "new: $new"
[ -n "${DOWNLOAD_TARGETS_SKIPPED:-}" ] && echo "${DOWNLOAD_TARGETS_SKIPPED}"
echo "medians of $reps run(s); size: folders, keys or MiB; load: the 1-minute load average at the runs' starts"
PYTHONPATH="$root/bench" python3 - "$results" <<'EOF'
import sys

from run_table import exits, groups_of, med, timed_out

groups = groups_of(sys.argv[1], "case", "size", "command", "binary")
rows = [r for rs in groups.values() for r in rs]

cases = list(dict.fromkeys(r["case"] for r in rows))
commands = ["fill", "sync", "cp"]
print()
print(f"{'case':<13} {'size':>6} {'cmd':<4} {'bin':<4} {'runs':>4} {'wall_s':>9} {'cpu_s':>9} "
      f"{'rss_MiB':>8} {'exit':>10} {'load':>11} {'fs_cpu_s':>8} {'checks':>6}")
for key in sorted(groups, key=lambda k: (cases.index(k[0]), k[1], commands.index(k[2]), k[3] != "old")):
    rs = groups[key]
    loads = [float(r["load1"]) for r in rs]
    bad = sum(r["check"] != "ok" for r in rs)
    mark = ">=" if timed_out(rs) else ""
    print(f"{key[0]:<13} {key[1]:>6} {key[2]:<4} {key[3]:<4} {len(rs):>4} "
          f"{mark + format(med(rs, 'wall_s'), '.2f'):>9} {mark + format(med(rs, 'cpu_s'), '.2f'):>9} "
          f"{med(rs, 'rss_kib') / 1024:>8.1f} {exits(rs):>10} "
          f"{format(min(loads), '.2f') + '-' + format(max(loads), '.2f'):>11} "
          f"{format(med(rs, 'fs_cpu_s'), '.2f') if 'exfat' in key[0] else '-':>8} "
          f"{'ok' if not bad else f'{bad} bad':>6}")

def value(case, n, cmd, binary, field):
    rs = groups.get((case, n, cmd, binary))
    if not rs:
        return None, ""
    return med(rs, field), ">=" if timed_out(rs) and field != "rss_kib" else ""

def ratio(a, b):
    # a / b, with a lower bound when a timed out and an upper one when b did.
    (x, xm), (y, ym) = a, b
    if x is None or y is None or y == 0:
        return "n/a"
    if xm and ym:
        return "n/a (timeouts)"
    return ("≥" if xm else "≤" if ym else "") + f"{x / y:.2f}"

def failed(case, n, cmd):
    # Runs of either binary that did not leave what they should.
    return any(r["check"] != "ok" for b in ("old", "new") for r in groups.get((case, n, cmd, b), []))

print()
print("new/old of the medians (!: some of these runs failed their checks, the ratios compare unlike work)")
print(f"{'case':<13} {'size':>6} {'cmd':<4} {'cpu':>8} {'rss':>8} {'wall':>8}")
for case in cases:
    for n in sorted({k[1] for k in groups if k[0] == case}):
        for cmd in commands[1:]:
            if (case, n, cmd, "old") not in groups:
                continue
            print(f"{case:<13} {n:>6} {cmd:<4} "
                  + " ".join(f"{ratio(value(case, n, cmd, 'new', f), value(case, n, cmd, 'old', f)):>8}"
                             for f in ("cpu_s", "rss_kib", "wall_s"))
                  + ("  !" if failed(case, n, cmd) else ""))

growth = [c for c in cases if c.startswith("folders-")]
if growth:
    print()
    sizes = sorted({k[1] for k in groups if k[0] in growth})
    if len(sizes) >= 2:
        big, small = sizes[-1], sizes[-2]
        print(f"sync CPU growth CPU({big})/CPU({small}) (folders x{big / small:g}, linear {big / small:g})")
        print(f"{'case':<13} {'old':>8} {'new':>8}")
        for case in growth:
            print(f"{case:<13} "
                  + " ".join(f"{ratio(value(case, big, 'sync', b, 'cpu_s'), value(case, small, 'sync', b, 'cpu_s')):>8}"
                             for b in ("old", "new"))
                  + ("  !" if failed(case, big, "sync") or failed(case, small, "sync") else ""))
    else:
        print("sync CPU growth needs two sizes of --folders")
EOF
