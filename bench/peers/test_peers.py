"""Tests of the peer benchmark's harness: the reference client, the checks
that decide "verified", the timing of a child, the report and the results
file. They need the emulator binary (ZEKEMU, default build/bin/zekemu) and no
peer tool. Run: make bench-peers-selftest."""
import os
import shutil
import stat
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
    argv = ["--big-mib", "3", "--files", "5", "--file-kib", "2", "--list-count", "1200", "--rm-count", "1100",
            "--runs", "1", "--tools", "", "--zekemu", ZEKEMU, "--workroot", workroot]
    cfg = peers.parse_args(argv)
    cfg.__dict__.update(over)
    return cfg


@unittest.skipUnless(os.access(ZEKEMU, os.X_OK), f"no emulator at {ZEKEMU}")
class VerifierTest(unittest.TestCase):
    """The checks must refuse every result that is not exactly right: a tool
    that does nothing, or a bit less, is never "verified"."""

    @classmethod
    def setUpClass(cls):
        cls.root = tempfile.mkdtemp(prefix="peers-test-")
        cls.h = peers.Harness(small_config(cls.root))
        cls.h.prepare()
        cls.ref = cls.h.ref

    @classmethod
    def tearDownClass(cls):
        cls.h.close()
        shutil.rmtree(cls.root, ignore_errors=True)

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
        wall, rss, code = peers.run_timed(["sh", "-c", f'echo hello; {sys.executable} -c "{grow}"; exit 3'],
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
        _, rss, code = peers.run_timed(["true"], self.env, self.log, 30)
        self.assertEqual(code, 0)
        self.assertLess(rss, 50 << 10)
        del ballast

    def test_time_out_kills_the_whole_group(self):
        marker = os.path.join(self.dir, "late")
        wall, _, code = peers.run_timed(["sh", "-c", f"(sleep 3; touch {marker}) & sleep 30"], self.env, self.log, 1)
        self.assertEqual(code, 124)
        self.assertLess(wall, 10)
        import time

        time.sleep(3)
        self.assertFalse(os.path.exists(marker), "a grandchild outlived the time-out")

    def test_signal_is_reported(self):
        _, _, code = peers.run_timed(["sh", "-c", "kill -TERM $$"], self.env, self.log, 30)
        self.assertEqual(code, -15)


class ReportTest(unittest.TestCase):
    """Ratios use only peers that passed every run; a failed or missing cell
    never wins, and a goal is met only by a verified zektool."""

    def render(self, cells, status=None):
        class FakeTool:
            def __init__(self, name, peer):
                self.name, self.is_peer, self.version, self.unusable = name, peer, "1", None

        cfg = small_config("/tmp")
        h = peers.Harness.__new__(peers.Harness)
        h.cfg, h.work = cfg, "/nonexistent"
        h.rows = [r for r in peers.make_rows(cfg) if r.key in ("up_big", "list")]
        h.tools = [FakeTool("zektool", False), FakeTool("rclone", True), FakeTool("s3cmd", True)]
        h.results, h.status = {}, dict(status or {})
        for (row, tool), runs in cells.items():
            ms = []
            for wall, ok in runs:
                m = peers.Measure(wall, 10240, 0 if ok else 1, ok, "" if ok else "exit 1", {})
                m.argv, m.log = ["x"], "/nonexistent"
                ms.append(m)
            h.results[(row, tool)] = ms
        import datetime

        return peers.render(h, datetime.datetime(2026, 1, 1))

    def line(self, text, row_title, tool):
        return next(l for l in text.splitlines() if l.startswith(f"| {row_title} | {tool} |"))

    def test_best_peer_ratio_and_goals(self):
        text = self.render({
            ("up_big", "zektool"): [(1.0, True), (9.0, True), (1.2, True)],  # median 1.2
            ("up_big", "rclone"): [(0.5, True), (0.5, False), (0.5, True)],  # fastest, but one run failed
            ("up_big", "s3cmd"): [(3.0, True)],
            ("list", "zektool"): [(0.5, False)],
            ("list", "rclone"): [(2.0, True)],
        }, status={("list", "s3cmd"): "not installed"})
        self.assertIn("| 1.20 | 0.40× | 10 | yes |", self.line(text, "upload 1 × 3 MiB", "zektool"))
        self.assertIn("| — | 10 | no: exit 1 |", self.line(text, "upload 1 × 3 MiB", "rclone"))
        self.assertIn("| 3.00 | 1.00× |", self.line(text, "upload 1 × 3 MiB", "s3cmd"))
        self.assertIn("| not installed | — |", self.line(text, "list 1200 objects", "s3cmd"))
        self.assertIn("upload 1 × 3 MiB: zektool ≤ 0.5× the best peer (s3cmd, 3.00 s): 0.40× — met", text)
        self.assertIn("list 1200 objects: zektool ≤ 1× the best peer (rclone, 2.00 s): 0.25× — NOT met", text)

    def test_no_verified_peer_and_missing_command(self):
        text = self.render({("up_big", "rclone"): [(1.0, False)], ("up_big", "zektool"): [(0.1, True)]},
                           status={("list", "zektool"): "not available"})
        self.assertIn("upload 1 × 3 MiB: zektool ≤ 0.5× the best peer: no peer passed this row", text)
        self.assertIn("| list 1200 objects | zektool | not available |", text)
        self.assertIn("list 1200 objects: zektool ≤ 1× the best peer: not measured (not available)", text)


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
