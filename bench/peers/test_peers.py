"""Tests of the peer benchmark's harness: the reference client, the checks
that decide "verified", the timing of a child, the report and the results
file. They need the emulator binary (ZEKEMU, default build/bin/zekemu) and no
peer tool. Run: make bench-peers-selftest."""
import os
import re
import shutil
import stat
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import peers  # noqa: E402
import s3ref  # noqa: E402

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
ZEKEMU = os.environ.get("ZEKEMU", os.path.join(ROOT, "build", "bin", "zekemu"))


def read(path):
    with open(path, "rb") as f:
        return f.read()


def write(path, data):
    with open(path, "wb") as f:
        f.write(data)


def small_config(workroot, **over):
    argv = ["--big-mib", "20", "--files", "5", "--file-kib", "2", "--list-count", "1200", "--rm-count", "1100",
            "--runs", "1", "--tools", "", "--zekemu", ZEKEMU, "--workroot", workroot]
    cfg = peers.parse_args(argv)
    cfg.__dict__.update(over)
    return cfg


class HarnessTest(unittest.TestCase):
    """A harness of the class's own over a fresh folder, prepared once for
    its tests; `config` is what small_config takes beyond the folder."""

    config = {}

    @classmethod
    def setUpClass(cls):
        cls.root = tempfile.mkdtemp(prefix="peers-test-")
        cls.h = peers.Harness(small_config(cls.root, **cls.config))
        cls.h.prepare()

    @classmethod
    def tearDownClass(cls):
        cls.h.close()
        shutil.rmtree(cls.root, ignore_errors=True)


@unittest.skipUnless(os.access(ZEKEMU, os.X_OK), f"no emulator at {ZEKEMU}")
class VerifierTest(HarnessTest):
    """The checks must refuse every result that is not exactly right: a tool
    that does nothing, or a bit less, is never "verified"."""

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.ref = cls.h.ref

    def args(self, row, run):
        return self.h.cell_args(row, peers.Tool.__new__(peers.Tool), run)

    def test_reference_listing_pages_past_1000_keys(self):
        got = self.ref.list(peers.BUCKET_LIST, "list/")
        self.assertEqual(len(got), 1200)
        self.assertEqual(got["list/obj-001199"], (5, __import__("hashlib").md5(b"1199\n").hexdigest()))

    def test_big_upload(self):
        cases = [  # (what the "tool" put, verified)
            ("exact", True),
            ("nothing", False),
            ("one byte changed", False),
            ("one byte short", False),
        ]
        data = read(self.h.big)
        for i, (what, want) in enumerate(cases):
            with self.subTest(what):
                a = self.args("up_big", f"b{i}")
                body = {"exact": data, "one byte changed": data[:100] + b"\0" + data[101:],
                        "one byte short": data[:-1]}.get(what)
                if body is not None:
                    self.ref.put(a.bucket, a.key, body)
                ok, note = self.h.verify("up_big", a, None)
                self.assertEqual(ok, want, note)

    def test_big_download(self):
        data = read(self.h.big)
        for what, body, want in [("exact", data, True), ("missing", None, False),
                                 ("last MiB twice", data[:-(1 << 20)] + data[-(2 << 20):-(1 << 20)], False)]:
            with self.subTest(what):
                a = self.args("down_big", 1)
                if body is not None:
                    write(a.dst, body)
                ok, note = self.h.verify("down_big", a, None)
                self.assertEqual(ok, want, note)

    def test_many_upload(self):
        names = sorted(self.h.many_md5)
        cases = [  # (keys the "tool" made: name -> body, or extra keys), verified
            ("all, nested one level, with a folder object", "all+folder", True),
            ("one missing", "drop", False),
            ("one with other bytes", "corrupt", False),
            ("one extra file", "extra", False),
        ]
        for i, (what, mode, want) in enumerate(cases):
            with self.subTest(what):
                a = self.args("up_many", f"m{i}")
                items = [(f"{a.prefix}many/{n}", os.path.join(self.h.many, n)) for n in names]
                if mode == "all+folder":
                    items.append((f"{a.prefix}many/", b""))
                if mode == "drop":
                    items.pop()
                if mode == "corrupt":
                    items[0] = (items[0][0], b"x" * (2 << 10))
                if mode == "extra":
                    items.append((f"{a.prefix}many/zzz", b"z"))
                self.ref.put_many(a.bucket, items)
                ok, note = self.h.verify("up_many", a, None)
                self.assertEqual(ok, want, note)
                self.assertEqual(self.ref.list(a.bucket, a.prefix), {}, "the check cleans up after itself")

    def test_many_download(self):
        for what, mode, want in [("flat", "flat", True), ("nested", "nested", True), ("one missing", "drop", False),
                                 ("one corrupt", "corrupt", False), ("one twice", "twice", False)]:
            with self.subTest(what):
                a = self.args("down_many", 1)
                base = a.dst if mode != "nested" else os.path.join(a.dst, "src-many")
                os.makedirs(base, exist_ok=True)
                for n in self.h.many_md5:
                    shutil.copy(os.path.join(self.h.many, n), os.path.join(base, n))
                n0 = sorted(self.h.many_md5)[0]
                if mode == "drop":
                    os.unlink(os.path.join(base, n0))
                if mode == "corrupt":
                    with open(os.path.join(base, n0), "r+b") as f:
                        f.write(b"!")
                if mode == "twice":
                    os.makedirs(os.path.join(base, "sub"))
                    shutil.copy(os.path.join(base, n0), os.path.join(base, "sub", n0))
                ok, note = self.h.verify("down_many", a, None)
                self.assertEqual(ok, want, note)

    def test_listing_output(self):
        full = "".join(f"2026-01-01 5 s3://peers-list/list/obj-{i:06d}\n" for i in range(1200))
        cases = [("every key", full, True), ("first page only", full[: len(full) // 2], False),
                 ("nothing", "", False)]
        for what, text, want in cases:
            with self.subTest(what):
                path = os.path.join(self.h.work, "out.txt")
                write(path, text.encode())
                ok, note = self.h.verify("list", self.args("list", 1), path)
                self.assertEqual(ok, want, note)

    def test_recursive_delete(self):
        cases = [  # what the "tool" deleted, verified
            ("the prefix exactly", "prefix", True),
            ("nothing", "none", False),
            ("all but one", "all-but-one", False),
            ("the prefix and its neighbours", "too-much", False),
        ]
        for i, (what, mode, want) in enumerate(cases):
            with self.subTest(what):
                a = self.args("rm", f"r{i}")
                under = sorted(self.ref.list(a.bucket, a.prefix))
                self.assertEqual(len(under), 1100)
                if mode == "prefix":
                    self.ref.delete_many(a.bucket, under)
                if mode == "all-but-one":
                    self.ref.delete_many(a.bucket, under[1:])
                if mode == "too-much":
                    self.ref.delete_prefix(a.bucket, a.prefix.rstrip("/"))
                ok, note = self.h.verify("rm", a, None)
                self.assertEqual(ok, want, note)
                self.assertEqual(self.ref.list(a.bucket, a.prefix.rstrip("/")), {})


@unittest.skipUnless(os.access(ZEKEMU, os.X_OK) and peers.which("curl"), f"no emulator at {ZEKEMU} or no curl")
class CeilingAndSlowCaseTest(HarnessTest):
    """The curl ceiling does each row's work (its results pass the same
    checks), and the slowed server holds the timed command only."""

    config = {"tools": ["curl"]}

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.curl = cls.h.tools[0]

    def test_every_ceiling_row_is_verified(self):
        self.assertIsNone(self.curl.unusable)
        case = peers.Case("idle", "idle machine")
        for row in ("up_big", "down_big", "up_many", "down_many"):
            with self.subTest(row):
                m = self.h.run_cell(row, self.curl, 1, case)
                self.assertTrue(m.verified, f"{m.note}: {peers.tail(m.log)}")
                self.assertGreater(m.cpu, 0)
                self.assertIsNotNone(m.load, "the load at the run's start is recorded")
        self.assertFalse(self.curl.supports("list"))
        self.assertFalse(self.curl.supports("rm"))

    def test_the_big_download_source_has_no_md5_etag(self):
        _, etag = self.h.ref.list(peers.BUCKET_DATA, "src/big.bin")["src/big.bin"]
        self.assertNotEqual(etag, self.h.big_md5)
        self.assertIn("-", etag)

    def test_slow_case_holds_the_command_and_not_the_checks(self):
        case = peers.make_cases(small_config(self.root, cases=["slow"], slow_service_ms=3.0))[0]
        self.assertEqual(case.key, "slow")
        m = self.h.run_cell("up_many", self.curl, 2, case)
        self.assertTrue(m.verified, m.note)
        puts = [r for r in self.h.emu.journal() if r["method"] == "PUT"]
        self.assertEqual(len(puts), 5)
        self.assertEqual({r["service_us"] for r in puts}, {3000})
        # The check's listing and delete came after: served at full speed.
        later = [r for r in self.h.emu.journal() if r["method"] in ("GET", "POST")]
        self.assertTrue(later)
        self.assertEqual({r["service_us"] for r in later}, {0})
        self.assertEqual(self.h.emu.configure()["service_time_ms"], 0)

    def test_disk_case_downloads_to_its_own_folder_and_only_the_download_rows(self):
        disk = tempfile.mkdtemp(prefix="peers-disk-", dir=self.root)
        cfg = small_config(self.root, cases=["disk"], disk_root=disk)
        case = peers.make_cases(cfg)[0]
        self.assertEqual(case.key, "disk")
        self.assertEqual([r.key for r in self.h.case_rows(case)], ["down_big", "down_many"])
        case.dst_root = disk
        seen = []
        real = self.h.verify

        def verify(row, a, out_path):
            seen.append(a.dst)
            return real(row, a, out_path)

        self.h.verify = verify
        try:
            for row in ("down_big", "down_many"):
                with self.subTest(row):
                    m = self.h.run_cell(row, self.curl, 1, case)
                    self.assertTrue(m.verified, m.note)
        finally:
            del self.h.verify
        self.assertEqual(len(seen), 2)
        for dst in seen:
            self.assertTrue(dst.startswith(disk + "/"), dst)
        # The downloads are gone after each cell; the idle case writes in the work folder.
        self.assertEqual(os.listdir(disk), [])
        self.assertTrue(self.h.dst_dir(peers.Case("idle", "idle machine")).startswith(self.h.work + "/"))


@unittest.skipUnless(os.access(ZEKEMU, os.X_OK) and peers.which("curl") and peers.which("xargs"),
                     f"no emulator at {ZEKEMU}, no curl or no xargs")
class CeilingShapeTest(HarnessTest):
    """Each ceiling is its row's work at its best: one curl process per
    stream, every stream running at once; the big upload a parts upload
    that makes the right object; a stage the server refuses fails the run
    and nothing is sent after it."""

    # 20 MiB: 8 ranges of 2.5 MiB; 4 parts of 5 MiB, the smallest a part may be.
    config = {"tools": ["curl"]}

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.curl = cls.h.tools[0]
        cls.real = cls.curl.bin

    def setUp(self):
        self.starts = tempfile.mkdtemp(prefix="starts-", dir=self.root)

    def tearDown(self):
        self.curl.bin = self.real
        self.curl.shape = "processes"
        self.h.emu.clear_rules()
        shutil.rmtree(self.starts)

    def fleet_of(self, marker, together):
        """curl replaced by a script that keeps each process's arguments and
        config (its last argument), "fleet.PID" when the config holds
        `marker` (an extended regex), else
        "single.PID"; a fleet process waits until `together` of them have
        started before it runs curl (a fleet that started its processes
        one after another never gets there, and fails within 60 s)."""
        script = os.path.join(self.starts, "curl")
        d = self.starts
        write(script, f"""#!/bin/sh
eval conf=\\${{$#}}
if grep -qE '{marker}' "$conf"; then kind=fleet; else kind=single; fi
{{ echo "$@"; cat "$conf"; }} > "{d}/$kind.$$"
if [ $kind = fleet ]; then
  i=0
  while [ "$(ls "{d}" | grep -c '^fleet[.]')" -lt {together} ]; do
    i=$((i + 1)); [ $i -gt 6000 ] && exit 99
    sleep 0.01
  done
fi
exec {self.real} "$@"
""".encode())
        os.chmod(script, 0o755)
        self.curl.bin = script

    def configs(self, kind):
        return [read(os.path.join(self.starts, n)).decode() for n in sorted(os.listdir(self.starts))
                if n.startswith(kind + ".")]

    def test_the_big_download_is_every_range_at_once_one_process_each_into_the_one_file(self):
        self.fleet_of("^range = ", 8)
        m = self.h.run_cell("down_big", self.curl, 1)
        self.assertTrue(m.verified, f"{m.note}: {peers.tail(m.log)}")
        fleet = self.configs("fleet")
        self.assertEqual(len(fleet), 8)
        self.assertEqual(self.configs("single"), [])
        # The destination is written while the clock runs: no part files to
        # join after it, and only one shape can write so.
        self.assertEqual(self.curl.shapes("down_big"), ("processes",))
        spans = []
        for conf in fleet:
            self.assertNotRegex(conf, r"(?m)^output = ", "a range goes to the destination, not a file of its own")
            found = re.findall(r'^range = "(\d+)-(\d+)"$', conf, re.M)
            self.assertEqual(len(found), 1, "one range per process")
            spans.append(tuple(map(int, found[0])))
        spans.sort()
        self.assertEqual(spans[0][0], 0)
        self.assertEqual(spans[-1][1], self.h.big_size - 1)
        for (_, hi), (lo, _) in zip(spans, spans[1:]):
            self.assertEqual(lo, hi + 1, "the ranges tile the object")
        served = sorted(r["headers"]["range"] for r in self.h.emu.journal() if r["method"] == "GET")
        self.assertEqual(served, sorted(f"bytes={lo}-{hi}" for lo, hi in spans))

    def test_the_big_upload_is_a_parts_upload_at_once_that_makes_the_object(self):
        self.fleet_of("partNumber=", 4)
        seen, real = [], self.h.verify

        def verify(row, a, out_path):
            seen.append(self.h.ref.list(a.bucket, a.key).get(a.key))
            return real(row, a, out_path)

        self.h.verify = verify
        try:
            m = self.h.run_cell("up_big", self.curl, 1)
        finally:
            del self.h.verify
        # verify() compared the object's bytes with the source's MD5.
        self.assertTrue(m.verified, f"{m.note}: {peers.tail(m.log)}")
        self.assertEqual(len(m.stages), 3)
        size, etag = seen[0]
        self.assertEqual((size, etag.endswith("-4")), (self.h.big_size, True), etag)
        self.assertEqual(len(self.configs("single")), 2, "the initiation and the completion")
        self.assertEqual(sorted(re.search(r"partNumber=(\d+)&", c).group(1) for c in self.configs("fleet")),
                         ["1", "2", "3", "4"])
        journal = self.h.emu.journal()
        initiate = [r for r in journal if r["method"] == "POST" and r["target"].endswith("?uploads")]
        parts = [r for r in journal if r["method"] == "PUT" and "partNumber=" in r["target"]]
        complete = [r for r in journal if r["method"] == "POST" and "uploadId=" in r["target"]]
        self.assertEqual((len(initiate), len(complete)), (1, 1))
        self.assertEqual(sorted(r["bytes_in"] for r in parts), [5 << 20] * 4)
        self.assertTrue(initiate[0]["seq"] < min(r["seq"] for r in parts) < complete[0]["seq"])
        self.assertTrue(all(r["status"] == 200 for r in initiate + parts + complete))

    def test_the_small_files_are_dealt_to_one_process_per_stream(self):
        for row in ("up_many", "down_many"):
            with self.subTest(row):
                shutil.rmtree(self.starts)
                os.makedirs(self.starts)
                self.fleet_of("^url = ", 5)  # 5 files: 5 processes of one request each
                m = self.h.run_cell(row, self.curl, 1)
                self.assertTrue(m.verified, f"{m.note}: {peers.tail(m.log)}")
                fleet = self.configs("fleet")
                self.assertEqual([len(re.findall(r"^url = ", c, re.M)) for c in fleet], [1] * 5)

    def test_the_parallel_shape_is_one_process_opening_every_connection_at_once(self):
        self.curl.shape = "parallel"
        for row, marker, streams, stages in [("up_big", "partNumber=", 4, 3),
                                             ("up_many", "^url = ", 5, 1), ("down_many", "^url = ", 5, 1)]:
            with self.subTest(row):
                shutil.rmtree(self.starts)
                os.makedirs(self.starts)
                self.fleet_of(marker, 1)
                m = self.h.run_cell(row, self.curl, 1)
                self.assertTrue(m.verified, f"{m.note}: {peers.tail(m.log)}")
                self.assertEqual(len(m.stages), stages)
                fleet = self.configs("fleet")
                self.assertEqual(len(fleet), 1)
                self.assertEqual(len(self.configs("single")), stages - 1)
                args = fleet[0].splitlines()[0].split()
                self.assertEqual(args[:4], ["--parallel", "--parallel-immediate", "--parallel-max", str(streams)])
                self.assertEqual(len(re.findall(r"^url = ", fleet[0], re.M)), streams)

    def test_a_refused_stage_fails_the_run_and_sends_nothing_after_it(self):
        cases = [  # (what the server refuses, rule, note, stages run, parts sent, completions sent)
            ("the initiation", {"method": "POST", "query": "uploads", "status": 503, "code": "SlowDown"},
             "exit 22", 1, 0, 0),
            ("part 2", {"method": "PUT", "part": 2, "status": 503, "code": "SlowDown"}, "exit 123 (stage 2)", 2, 4,
             0),
            ("the completion, with 200", {"method": "POST", "query": "uploadId", "error_in_200": "InternalError"},
             "completion refused", 3, 4, 1),
        ]
        for what, rule, note, stages, parts, completions in cases:
            with self.subTest(what):
                self.h.emu.clear_rules()
                self.h.emu.add_rules(rule)
                m = self.h.run_cell("up_big", self.curl, 1)
                self.assertFalse(m.verified)
                self.assertTrue(m.note.startswith(note), m.note)
                self.assertEqual(len(m.stages), stages)
                journal = self.h.emu.journal()
                self.assertEqual(len([r for r in journal if "partNumber=" in r["target"]]), parts)
                self.assertEqual(len([r for r in journal if r["method"] == "POST" and "uploadId=" in r["target"]]),
                                 completions)
                # The harness aborted what the failed run left unfinished.
                self.assertEqual(self.h.emu._control("GET", "/__zekemu/uploads").strip(), b"[]")


class RunBestTest(unittest.TestCase):
    def test_the_faster_shape_counts_and_a_failed_shape_fails_the_run(self):
        cases = [  # ({shape: (wall, verified)}, the shape kept, verified)
            ({"processes": (0.5, True), "parallel": (1.2, True)}, "processes", True),
            ({"processes": (0.9, True), "parallel": (0.7, True)}, "parallel", True),
            ({"processes": (0.5, False), "parallel": (1.2, True)}, "processes", False),
            ({"processes": (0.5, True), "parallel": (0.2, False)}, "parallel", False),
        ]
        for walls, kept, ok in cases:
            with self.subTest(walls=walls):
                tool = peers.Curl.__new__(peers.Curl)
                h = peers.Harness.__new__(peers.Harness)
                ran = []

                def run_cell(row, t, run, case=None):
                    ran.append(t.shape)
                    wall, verified = walls[t.shape]
                    m = peers.Measure(wall, 1, 0, verified, "" if verified else "exit 1", {})
                    m.stages = [[t.shape]]
                    return m

                h.run_cell = run_cell
                m = h.run_best("up_big", tool, 1)
                self.assertEqual(ran, ["processes", "parallel"])
                self.assertEqual((m.shape, m.verified, m.wall), (kept, ok, walls[kept][0]))
                self.assertEqual(m.walls, {k: v[0] for k, v in walls.items()})
                self.assertEqual(m.tried, {k: [[k]] for k in walls})
                self.assertEqual(tool.shape, "processes")


class RunTimedTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="peers-test-")
        self.log = os.path.join(self.dir, "log")
        self.env = {"PATH": peers.SYSTEM_PATH}

    def tearDown(self):
        shutil.rmtree(self.dir)

    def test_exit_status_output_and_peak_memory_of_the_tree(self):
        # The memory is taken by a grandchild: the figure must include it.
        grow = "import time; b = bytearray(200 << 20); b[::4096] = b'x' * len(b[::4096])"
        wall, rss, code, _ = peers.run_timed(["sh", "-c", f'echo hello; {sys.executable} -c "{grow}"; exit 3'],
                                          self.env, self.log, 60)
        self.assertEqual(code, 3)
        self.assertGreaterEqual(rss, 200 << 10)
        self.assertLess(wall, 30)
        self.assertEqual(read(self.log), b"hello\n")

    def test_peak_memory_is_the_commands_not_the_harnesss(self):
        # A forked child inherits the high-water mark of the harness's own
        # memory; the figure must not.
        ballast = bytearray(300 << 20)
        ballast[:: 4096] = b"x" * len(ballast[:: 4096])
        _, rss, code, _ = peers.run_timed(["true"], self.env, self.log, 30)
        self.assertEqual(code, 0)
        self.assertLess(rss, 50 << 10)
        del ballast

    def test_time_out_kills_the_whole_group(self):
        marker = os.path.join(self.dir, "late")
        wall, _, code, _ = peers.run_timed(["sh", "-c", f"(sleep 3; touch {marker}) & sleep 30"], self.env, self.log,
                                           1)
        self.assertEqual(code, 124)
        self.assertLess(wall, 10)
        import time

        time.sleep(3)
        self.assertFalse(os.path.exists(marker), "a grandchild outlived the time-out")

    def test_signal_is_reported(self):
        _, _, code, _ = peers.run_timed(["sh", "-c", "kill -TERM $$"], self.env, self.log, 30)
        self.assertEqual(code, -15)

    def test_cpu_seconds_of_the_whole_tree(self):
        # Two grandchildren each burn 0.3 CPU-s by their own clock; the
        # figure holds both (user + system of every waited-for descendant).
        burn = "import time\nwhile time.process_time() < 0.3: pass"
        script = os.path.join(self.dir, "burn.py")
        write(script, burn.encode())
        _, _, code, cpu = peers.run_timed(["sh", "-c", f"{sys.executable} {script} & {sys.executable} {script}; wait"],
                                          self.env, self.log, 60)
        self.assertEqual(code, 0)
        self.assertGreaterEqual(cpu, 0.55)

    def test_hogs_run_until_stopped(self):
        hogs = peers.start_hogs(2)
        try:
            self.assertTrue(all(h.poll() is None for h in hogs))
        finally:
            peers.stop_hogs(hogs)
        self.assertTrue(all(h.returncode == -9 for h in hogs))


FLOOR = os.environ.get("ONEFILE_GET", os.path.join(ROOT, "build", "bin", "onefile_get"))


@unittest.skipUnless(os.access(ZEKEMU, os.X_OK) and os.access(FLOOR, os.X_OK), f"no emulator at {ZEKEMU} or no {FLOOR}")
class FloorTest(HarnessTest):
    """The floor of the big download: J ranged GETs that tile the object,
    written into the one destination file, which the check finds whole; a
    range the server refuses fails the run."""

    config = {"tools": ["floor"], "floor": FLOOR}

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.floor = cls.h.tools[0]

    def tearDown(self):
        self.h.emu.clear_rules()

    def test_every_range_at_once_into_the_one_file(self):
        self.assertIsNone(self.floor.unusable)
        self.assertEqual([r for r in peers.make_rows(self.h.cfg) if self.floor.supports(r.key)][0].key, "down_big")
        m = self.h.run_cell("down_big", self.floor, 1)
        self.assertTrue(m.verified, f"{m.note}: {peers.tail(m.log)}")
        served = sorted(r["headers"]["range"] for r in self.h.emu.journal() if r["method"] == "GET")
        self.assertEqual(len(served), self.h.cfg.jobs)
        spans = sorted(tuple(map(int, r[len("bytes="):].split("-"))) for r in served)
        self.assertEqual(spans[0][0], 0)
        self.assertEqual(spans[-1][1], self.h.big_size - 1)
        for (_, hi), (lo, _) in zip(spans, spans[1:]):
            self.assertEqual(lo, hi + 1, "the ranges tile the object")

    def test_a_refused_range_fails_the_run(self):
        self.h.emu.add_rules({"method": "GET", "status": 503, "code": "SlowDown", "times": 1})
        m = self.h.run_cell("down_big", self.floor, 2)
        self.assertFalse(m.verified)
        self.assertEqual(m.note, "exit 1")

    def test_each_shape_of_a_full_client_writes_the_whole_file(self):
        # The reservation before the requests or while they go out, and one
        # write at a time: each shape still tiles the object into the file.
        shapes = [("-r", "first"), ("-r", "during"), ("-1",), ("-r", "during", "-1")]
        for run, shape in enumerate(shapes, start=3):
            with self.subTest(shape=shape):
                self.floor.options = shape
                try:
                    m = self.h.run_cell("down_big", self.floor, run)
                finally:
                    self.floor.options = ()
                self.assertTrue(m.verified, f"{m.note}: {peers.tail(m.log)}")
                self.assertEqual(m.argv[1:1 + len(shape)], list(shape))

    def test_an_unknown_option_is_a_usage_error(self):
        for options in (["-r", "later"], ["-r"], ["-x"]):
            with self.subTest(options=options):
                p = subprocess.run([FLOOR, *options, os.path.join(self.root, "never"), "1", "1", "http://127.0.0.1:1/b/k"],
                                   capture_output=True, text=True)
                self.assertEqual(p.returncode, 2)
                self.assertIn("usage: onefile_get", p.stderr)
                self.assertFalse(os.path.exists(os.path.join(self.root, "never")))


class ReportTest(unittest.TestCase):
    """Ratios use only peers that passed every run; a failed or missing cell
    never wins, and a goal is met only by a verified zektool."""

    def render(self, cells, status=None, shapes=None, loads=None, hogs=0, rows=("up_big", "list"), sampled=()):
        class FakeTool:
            def __init__(self, name, peer):
                self.name, self.is_peer, self.version, self.unusable = name, peer, "1", None
                self.is_ceiling = self.is_floor = False

        cfg = small_config("/tmp")
        h = peers.Harness.__new__(peers.Harness)
        h.cfg, h.work = cfg, "/nonexistent"
        h.rows = [r for r in peers.make_rows(cfg) if r.key in rows]
        h.tools = [FakeTool("zektool", False), FakeTool("rclone", True), FakeTool("s3cmd", True),
                   FakeTool("curl", False), FakeTool("floor", False)]
        h.tools[-2].is_ceiling = True
        h.tools[-1].is_floor = True
        case = peers.Case("idle", "idle machine")
        case.hogs = hogs
        case.sampled = list(sampled)
        h.cases = [case]
        case.status = dict(status or {})
        for (row, tool), runs in cells.items():
            ms = []
            for run in runs:
                wall, ok = run[:2]
                cpu = run[2] if len(run) > 2 else 1.0
                m = peers.Measure(wall, 10240, 0 if ok else 1, ok, "" if ok else "exit 1", {}, cpu)
                m.argv, m.log = ["x"], "/nonexistent"
                ms.append(m)
            for m, load in zip(ms, (loads or {}).get((row, tool), [])):
                m.load = load
            for m, (shape, walls) in zip(ms, (shapes or {}).get((row, tool), [])):
                m.shape, m.walls, m.tried = shape, walls, {k: [["x", k]] for k in walls}
            case.results[(row, tool)] = ms
        import datetime

        return peers.render(h, datetime.datetime(2026, 1, 1))

    def line(self, text, row_title, tool):
        return next(l for l in text.splitlines() if l.startswith(f"| {row_title} | {tool} |"))

    def test_best_peer_ratio_and_goals(self):
        text = self.render({
            # (wall, verified, CPU seconds)
            ("up_big", "zektool"): [(1.0, True, 1.0), (9.0, True, 9.0), (1.2, True, 2.5)],  # medians 1.2 s, 2.5 s
            ("up_big", "rclone"): [(0.5, True), (0.5, False), (0.5, True)],  # fastest, but one run failed
            ("up_big", "s3cmd"): [(3.0, True, 2.0)],
            ("up_big", "curl"): [(1.1, True, 0.5)],
            ("list", "zektool"): [(0.5, True, 0.1)],
            ("list", "rclone"): [(2.0, True, 0.3)],
        }, status={("list", "s3cmd"): "not installed", ("list", "curl"): "not available"})
        self.assertIn("| 1.20 | 0.40× | 1.09× | — | 2.50 | 10 | yes |", self.line(text, "upload 1 × 20 MiB", "zektool"))
        self.assertIn("| 0.50 | — | — | — | 1.00 | 10 | no: exit 1 |", self.line(text, "upload 1 × 20 MiB", "rclone"))
        self.assertIn("| 3.00 | 1.00× | 2.73× | — | 2.00 |", self.line(text, "upload 1 × 20 MiB", "s3cmd"))
        self.assertIn("| 1.10 | 0.37× | — | — | 0.50 |", self.line(text, "upload 1 × 20 MiB", "curl"))
        self.assertIn("| not installed | — |", self.line(text, "list 1200 objects", "s3cmd"))
        # Wall met, CPU above the best peer's, within the ceiling factor.
        self.assertIn("- idle, upload 1 × 20 MiB: wall 0.40× the best peer (s3cmd, 3.00 s; goal ≤ 0.5×) — met; "
                      "CPU 2.50 s against 2.00 s — NOT met; 1.09× the curl ceiling (1.10 s; goal ≤ 1.2×) — met", text)
        # No ceiling for a listing; its goal is the same 0.5×.
        self.assertIn("- idle, list 1200 objects: wall 0.25× the best peer (rclone, 2.00 s; goal ≤ 0.5×) — met; "
                      "CPU 0.10 s against 0.30 s — met\n", text)

    def test_no_verified_peer_and_missing_command(self):
        text = self.render({("up_big", "rclone"): [(1.0, False)], ("up_big", "zektool"): [(0.1, True)]},
                           status={("list", "zektool"): "not available"})
        self.assertIn("- idle, upload 1 × 20 MiB: no peer passed this row; no curl ceiling measured", text)
        self.assertIn("| list 1200 objects | zektool | not available |", text)
        self.assertIn("- idle, list 1200 objects: not measured (not available)", text)

    def test_the_ceiling_shapes_are_reported(self):
        text = self.render({("up_big", "curl"): [(0.5, True), (0.7, True), (0.6, True)],
                            ("up_big", "zektool"): [(0.6, True)]},
                           shapes={("up_big", "curl"): [("processes", {"processes": 0.5, "parallel": 0.9}),
                                                        ("parallel", {"processes": 0.8, "parallel": 0.7}),
                                                        ("processes", {"processes": 0.6, "parallel": 1.0})]})
        self.assertIn("| 0.60 | — | — |", self.line(text, "upload 1 × 20 MiB", "curl"))
        self.assertIn("- idle, upload 1 × 20 MiB: processes 0.60 s, parallel 0.90 s; the faster: processes ×2, "
                      "parallel ×1\n", text)

    def test_the_load_of_every_run_is_shown_and_a_loud_run_is_not_called_quiet(self):
        bound = peers.quiet_bound()
        cases = [  # (loads of zektool's runs, the hogs of the case, the cell's load text, the verdict)
            ([1.4, 3.7], 0, "1.4–3.7", "- This run was quiet."),
            ([1.0, bound + 1], 0, f"1.0–{bound + 1:.1f} not quiet", "- This run was NOT quiet: 1 of 2 runs"),
            ([bound + 8], 8, f"{bound + 8:.1f}", "- This run was quiet."),
        ]
        for loads, hogs, cell, verdict in cases:
            with self.subTest(loads=loads, hogs=hogs):
                text = self.render({("up_big", "zektool"): [(1.0, True)] * len(loads)},
                                   loads={("up_big", "zektool"): loads}, hogs=hogs)
                self.assertTrue(self.line(text, "upload 1 × 20 MiB", "zektool").endswith(f"| yes | {cell} |"))
                self.assertIn(verdict, text)

    def test_the_big_download_is_held_to_the_floor(self):
        cells = {("down_big", "zektool"): [(0.54, True)], ("down_big", "rclone"): [(2.0, True)],
                 ("down_big", "curl"): [(1.0, True)], ("down_big", "floor"): [(0.5, True, 0.8)]}
        cases = [  # (zektool's wall time, its cell's ratios, the goal's words on the floor)
            (0.54, "| 0.54 | 0.27× | 0.54× | 1.08× |", "1.08× the floor (0.50 s; goal ≤ 1.1×) — met"),
            (0.6, "| 0.60 | 0.30× | 0.60× | 1.20× |", "1.20× the floor (0.50 s; goal ≤ 1.1×) — NOT met"),
        ]
        for wall, cell, goal in cases:
            with self.subTest(wall=wall):
                cells[("down_big", "zektool")] = [(wall, True)]
                text = self.render(cells, rows=("down_big",))
                self.assertIn(cell, self.line(text, "download 1 × 20 MiB", "zektool"))
                self.assertIn("| 0.50 | 0.25× | 0.50× | — | 0.80 |", self.line(text, "download 1 × 20 MiB", "floor"))
                self.assertIn(goal, text)
        # Without a floor the goal says so; other rows have no floor goal.
        del cells[("down_big", "floor")]
        self.assertIn("no floor measured", self.render(cells, rows=("down_big",)))
        self.assertNotIn("floor (", self.render({("up_big", "zektool"): [(1.0, True)]}))

    def test_the_load_sampled_while_a_case_ran_is_in_the_header(self):
        text = self.render({("up_big", "zektool"): [(1.0, True)]}, loads={("up_big", "zektool"): [1.5]},
                           sampled=[2.0, 5.5, 3.1])
        self.assertIn("- idle: load 1.5 at the runs' starts, 2.0–5.5 sampled every 2 s while the case ran", text)
        sampler = peers.LoadSampler(every=0.01).start()
        self.assertTrue(all(v >= 0 for v in sampler.stop()))
        self.assertGreaterEqual(len(sampler.samples), 2, "one sample at the start and one at the stop")

    def test_a_failed_zektool_meets_no_goal(self):
        text = self.render({("up_big", "zektool"): [(0.1, False)], ("up_big", "s3cmd"): [(3.0, True)]})
        self.assertIn("- idle, upload 1 × 20 MiB: NOT met (zektool failed: exit 1)", text)


class WriteFileTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="peers-test-")

    def tearDown(self):
        shutil.rmtree(self.dir)

    def test_through_a_link_keeping_mode_and_refusing_a_fifo(self):
        target = os.path.join(self.dir, "target.md")
        write(target, b"old")
        os.chmod(target, 0o640)
        link = os.path.join(self.dir, "link.md")
        os.symlink(target, link)
        peers.write_file(link, "new")
        self.assertTrue(os.path.islink(link))
        self.assertEqual(read(target), b"new")
        self.assertEqual(stat.S_IMODE(os.stat(target).st_mode), 0o640)
        fifo = os.path.join(self.dir, "fifo")
        os.mkfifo(fifo)
        with self.assertRaises(SystemExit):
            peers.write_file(fifo, "x")
        self.assertEqual(sorted(os.listdir(self.dir)), ["fifo", "link.md", "target.md"], "no temporary left")


if __name__ == "__main__":
    unittest.main()
