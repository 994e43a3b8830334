"""What the interleaved benches (case_pairs.sh, download_targets.sh) share
in their summaries: the table of runs each wrote (tab-separated, one run a
row, with its exit code or "timeout"), grouped, with medians and exits."""
import csv
import statistics
from collections import defaultdict


def groups_of(path, *fields):
    """The runs of the table at `path`, grouped by the values of `fields`
    (a field named "size" or "pairs" as a number)."""
    groups = defaultdict(list)
    for r in csv.DictReader(open(path), delimiter="\t"):
        groups[tuple(int(r[f]) if f in ("size", "pairs") else r[f] for f in fields)].append(r)
    return groups


def med(rs, field):
    return statistics.median(float(r[field]) for r in rs)


def exits(rs):
    counts = defaultdict(int)
    for r in rs:
        counts[r["exit"]] += 1
    return ",".join(f"{code}x{k}" if k > 1 else code for code, k in sorted(counts.items()))


def timed_out(rs):
    return any(r["exit"] == "timeout" for r in rs)
