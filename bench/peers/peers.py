"""Side-by-side benchmark of zektool and peer S3 tools against the emulator.

Every cell of the table is a command line run as a child process with its own
temporary home, timed (wall time; peak RSS from the child's rusage) and
verified afterwards through the reference client of s3ref.py (never through
the tool itself). See bench/peers/README.md.
"""
import argparse
import datetime
import hashlib
import os
import platform
import re
import shlex
import shutil
import signal
import stat
import statistics
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import s3ref  # noqa: E402

AK, SK = "AKPEERSBENCH", "peers-bench-secret-0123456789"
BUCKET_DATA, BUCKET_LIST, BUCKET_RM = "peers-data", "peers-list", "peers-rm"
# A clean environment for every tool: no proxies, CA bundles or credentials of
# the calling shell; PATH without user-installed copies of the peers.
SYSTEM_PATH = "/usr/local/sbin:/usr/sbin:/usr/bin:/sbin:/bin"
SYSTEM_BIN = ["/usr/bin", "/bin", "/usr/sbin", "/sbin"]

# ----------------------------------------------------------------- the rows


class Row:
    """One line of the benchmark: an operation every tool is asked to do, and
    the work every tool does for it (so that the times compare)."""

    def __init__(self, key, title, kind, goal, work, big=False):
        self.key, self.title, self.kind, self.goal, self.work = key, title, kind, goal, work
        self.big = big  # a large object: also held to the curl ceiling


PART_MIB = 16  # part size of the multipart rows (rclone, s3cmd, the reference client)
CEILING_GOAL = 1.2  # large objects: zektool within this factor of the curl ceiling
FLOOR_GOAL = 1.1  # the big download: zektool within this factor of the floor


def make_rows(cfg):
    big = f"{cfg.big_mib} MiB" if cfg.big_mib % 1024 else f"{cfg.big_mib // 1024} GiB"
    many = f"{cfg.files} × {cfg.file_kib} KiB"
    return [
        Row("up_big", f"upload 1 × {big}", "transfer", 0.5,
            "in parts by every tool (rclone without its whole-file MD5): no whole-object MD5 to check; curl: initiate, "
            f"{cfg.jobs} parts of one size at once, complete", big=True),
        Row("down_big", f"download 1 × {big}", "transfer", 0.5,
            f"the object was put in {PART_MIB} MiB parts, its ETag is no MD5: no tool can check one; "
            f"curl: {cfg.jobs} ranged GETs at once, each written at its offset into the one destination file", big=True),
        Row("up_many", f"upload {many}", "transfer", 0.5,
            f"one PUT per file, each tool's own checks of the MD5 ETag; curl: {cfg.jobs} PUTs at a time, no check"),
        Row("down_many", f"download {many}", "transfer", 0.5,
            f"a listing, then one GET per file (single-PUT objects: MD5 ETags); curl: {cfg.jobs} GETs of known keys "
            "at a time, no listing, no check"),
        Row("list", f"list {cfg.list_count} objects", "list", 0.5, "every key, one listing"),
        Row("rm", f"rm -r {cfg.rm_count} objects (batch)", "rm", 0.5,
            "a listing, then batch deletes of up to 1000 keys (rclone: one DELETE per object)"),
    ]


# ---------------------------------------------------------------- the tools


def which(name):
    for d in SYSTEM_BIN:
        p = os.path.join(d, name)
        if os.access(p, os.X_OK):
            return p
    return None


def first_line(argv, env):
    try:
        out = subprocess.run(argv, env=env, capture_output=True, text=True, timeout=60)
        text = (out.stdout or out.stderr).strip()
        return text.splitlines()[0] if text else "?"
    except (OSError, subprocess.TimeoutExpired):
        return "?"


class Tool:
    """A tool: its availability and one command line per row.

    `argv(row, a)` returns the command line for the row, or None when the
    tool has no such command (the cell then reads "not available"). `a` holds
    the paths and names of this run: src, dst, bucket, key, prefix."""

    name = "?"
    is_peer = True

    def __init__(self, h):
        self.h = h
        self.home = os.path.join(h.work, "home-" + self.name)
        os.makedirs(self.home, exist_ok=True)
        self.env = {"PATH": SYSTEM_PATH, "HOME": self.home, "LANG": "C.UTF-8", "TMPDIR": h.tmp}
        self.unusable = None  # a reason when the tool cannot run at all
        self.version = "?"

    is_ceiling = False
    is_floor = False

    def setup(self):
        pass

    def wrap(self, argv):
        return argv

    def supports(self, row):
        return self.argv(row, Args(bucket="b", src="s", dst="d", key="k", prefix="p/")) is not None

    def next_argv(self, row, a, done):
        """The command line of the row's next timed stage once `done` stages
        exited 0, or None when the row's work is done. The clock stops
        between stages. ValueError: what the last stage left does not let
        the work go on (the run fails with that reason)."""
        return None

    def finish(self, row, a):
        """After the clock stopped: puts the result where the check looks."""


class Zektool(Tool):
    name = "zektool"
    is_peer = False

    def setup(self):
        if not os.access(self.h.zektool, os.X_OK):
            self.unusable = f"not built ({self.h.zektool})"
            return
        # zektool finds its home through the account lookup: a private mount
        # namespace whose /etc/passwd names the temporary home.
        uid = os.getuid()
        self.passwd = os.path.join(self.h.work, "passwd")
        with open("/etc/passwd") as src, open(self.passwd, "w") as dst:
            for line in src:
                f = line.rstrip("\n").split(":")
                if len(f) >= 7 and f[2] == str(uid):
                    f[5] = self.home
                dst.write(":".join(f) + "\n")
        self.version = first_line(self.wrap([self.h.zektool, "version"]), self.env)
        self.commands = {c for c in ("cp", "ls", "rm") if self._has(c)}
        out = subprocess.run(
            self.wrap([self.h.zektool, "config", f"-i={AK}", f"-k={SK}", f"-e=http://127.0.0.1:{self.h.emu.port}"]),
            env=self.env,
            capture_output=True,
            text=True,
        )
        if out.returncode != 0:
            self.unusable = f"config failed: {(out.stdout + out.stderr).strip()[:200]}"

    def _has(self, command):
        argv = self.wrap([self.h.zektool, "help", command])
        return subprocess.run(argv, env=self.env, capture_output=True).returncode == 0

    def wrap(self, argv):
        script = 'mount --bind "$1" /etc/passwd && shift && cd "$1" && shift && exec "$@"'
        return ["unshare", "-m", "sh", "-c", script, "sh", self.passwd, self.home] + argv

    def argv(self, row, a):
        z, j = self.h.zektool, str(self.h.cfg.jobs)
        need = {"up_big": "cp", "down_big": "cp", "up_many": "cp", "down_many": "cp", "list": "ls", "rm": "rm"}[row]
        if need not in self.commands:
            return None
        cmd = {
            "up_big": [z, "cp", a.src, f"zek://{a.bucket}/{a.key}", "-f", f"-p={j}"],
            "down_big": [z, "cp", f"zek://{a.bucket}/{a.key}", a.dst, "-f", f"-p={j}"],
            "up_many": [z, "cp", a.src, f"zek://{a.bucket}/{a.prefix}", "-r", "-f", f"-j={j}"],
            "down_many": [z, "cp", f"zek://{a.bucket}/{a.prefix}", a.dst, "-r", "-f", f"-j={j}"],
            "list": [z, "ls", f"zek://{a.bucket}/{a.prefix}", "-limit=-1"],
            "rm": [z, "rm", f"zek://{a.bucket}/{a.prefix}", "-r", "-f", f"-j={j}"],
        }[row]
        return self.wrap(cmd)


class Rclone(Tool):
    name = "rclone"

    def setup(self):
        self.bin = which("rclone")
        if not self.bin:
            self.unusable = "not installed"
            return
        self.conf = os.path.join(self.home, "rclone.conf")
        with open(self.conf, "w") as f:
            f.write(
                "[zek]\ntype = s3\nprovider = Other\nenv_auth = false\n"
                f"access_key_id = {AK}\nsecret_access_key = {SK}\n"
                f"endpoint = http://127.0.0.1:{self.h.emu.port}\n"
                "v2_auth = true\nforce_path_style = true\n"
            )
        self.version = first_line([self.bin, "version"], self.env)

    def argv(self, row, a):
        j = str(self.h.cfg.jobs)
        base = [self.bin, "--config", self.conf, "-q", "--transfers", j, "--checkers", j]
        base += ["--s3-upload-concurrency", j, "--multi-thread-streams", j]
        # The big object in parts and streams, as zektool moves it; no MD5 of
        # the whole file (no other tool makes one of an object put in parts).
        # Small files stay single PUTs with their MD5 ETags.
        if row == "up_big":
            base += ["--s3-upload-cutoff", "0", "--s3-chunk-size", f"{PART_MIB}M", "--s3-disable-checksum"]
        if row == "down_big":
            base += ["--multi-thread-cutoff", f"{PART_MIB}M"]
        return base + {
            "up_big": ["copyto", a.src, f"zek:{a.bucket}/{a.key}"],
            "down_big": ["copyto", f"zek:{a.bucket}/{a.key}", a.dst],
            "up_many": ["copy", a.src, f"zek:{a.bucket}/{a.prefix}{os.path.basename(a.src)}"],
            "down_many": ["copy", f"zek:{a.bucket}/{a.prefix}", a.dst],
            "list": ["ls", f"zek:{a.bucket}/{a.prefix}"],
            "rm": ["delete", f"zek:{a.bucket}/{a.prefix}"],
        }[row]


class S3cmd(Tool):
    name = "s3cmd"

    def setup(self):
        self.bin = which("s3cmd")
        if not self.bin:
            self.unusable = "not installed"
            return
        self.conf = os.path.join(self.home, "s3cfg")
        host = f"127.0.0.1:{self.h.emu.port}"
        with open(self.conf, "w") as f:
            f.write(
                f"[default]\naccess_key = {AK}\nsecret_key = {SK}\nhost_base = {host}\n"
                f"host_bucket = {host}\nuse_https = False\nsignature_v2 = True\n"
            )
        self.version = first_line([self.bin, "--version"], self.env)

    def argv(self, row, a):
        base = [self.bin, "-c", self.conf, "--no-progress", f"--multipart-chunk-size-mb={PART_MIB}"]
        return base + {
            "up_big": ["put", a.src, f"s3://{a.bucket}/{a.key}"],
            "down_big": ["get", f"s3://{a.bucket}/{a.key}", a.dst],
            "up_many": ["put", "-r", a.src, f"s3://{a.bucket}/{a.prefix}"],
            "down_many": ["get", "-r", f"s3://{a.bucket}/{a.prefix}", a.dst + "/"],
            "list": ["ls", "-r", f"s3://{a.bucket}/{a.prefix}"],
            "rm": ["del", "-r", f"s3://{a.bucket}/{a.prefix}"],
        }[row]


class AwsCli(Tool):
    name = "aws-cli"

    def setup(self):
        self.bin = which("aws")
        if not self.bin:
            self.unusable = "not installed"
            return
        cfg = os.path.join(self.home, "config")
        creds = os.path.join(self.home, "credentials")
        with open(cfg, "w") as f:
            # "s3" is the S3 V2 (HMAC-SHA1) signer's name where a version has it.
            f.write(
                "[default]\nregion = us-east-1\ns3 =\n    signature_version = s3\n"
                f"    addressing_style = path\n    max_concurrent_requests = {self.h.cfg.jobs}\n"
            )
        with open(creds, "w") as f:
            f.write(f"[default]\naws_access_key_id = {AK}\naws_secret_access_key = {SK}\n")
        self.env.update(AWS_CONFIG_FILE=cfg, AWS_SHARED_CREDENTIALS_FILE=creds, AWS_PAGER="")
        self.version = first_line([self.bin, "--version"], self.env)
        self.unusable = self._probe_v2()

    def _probe_v2(self):
        """Whether the installed version signs V2: one listing of the buckets,
        then the Authorization header the emulator received."""
        self.h.emu.clear_journal()
        out = subprocess.run(
            [self.bin, "--endpoint-url", self.h.endpoint, "s3api", "list-buckets"],
            env=self.env,
            capture_output=True,
            text=True,
            timeout=120,
        )
        auths = [r.get("headers", {}).get("authorization", "") for r in self.h.emu.journal()]
        schemes = sorted({a.split(" ", 1)[0] for a in auths if a})
        if out.returncode == 0 and schemes == ["AWS"]:
            return None
        detail = f"sent {', '.join(schemes) or 'no signed request'}"
        err = (out.stderr or out.stdout).strip().splitlines()
        if err:
            detail += f"; the emulator answered: {err[-1][:160]}"
        return f"cannot sign V2 ({detail})"

    def argv(self, row, a):
        base = [self.bin, "--endpoint-url", self.h.endpoint, "s3"]
        return base + {
            "up_big": ["cp", a.src, f"s3://{a.bucket}/{a.key}", "--no-progress"],
            "down_big": ["cp", f"s3://{a.bucket}/{a.key}", a.dst, "--no-progress"],
            "up_many": ["cp", "--recursive", a.src, f"s3://{a.bucket}/{a.prefix}", "--no-progress"],
            "down_many": ["cp", "--recursive", f"s3://{a.bucket}/{a.prefix}", a.dst, "--no-progress"],
            "list": ["ls", "--recursive", f"s3://{a.bucket}/{a.prefix}"],
            "rm": ["rm", "--recursive", f"s3://{a.bucket}/{a.prefix}"],
        }[row]


class Curl(Tool):
    """The ceiling: each row's work as bare signed HTTP requests at their
    best, with no listing and no check, J requests at once (J is --jobs).
    The big upload is a parts upload as every tool's (initiate; J parts of
    one size at once; complete), the big download J ranged GETs, the small
    files one request per file. Two shapes, and each run of a row counts the
    faster (Harness.run_best): "processes", a curl process per stream, so
    that no single thread is the bound (one curl is one thread), the small
    files dealt to them in turn, each sending one request at a time on its
    kept-alive connection; and "parallel", one `curl --parallel
    --parallel-immediate` process, fewer processes to start and schedule
    (without --parallel-immediate curl opens one connection and waits for it
    before the others). Requests
    are signed (V2) before the clock starts. The parts upload is three
    timed stages, the clock stopped between them while the next requests
    are signed: their signatures hold the upload id, and the completion
    lists the parts' ETags as the server sent them. No ceiling for the
    listing and the delete."""

    name = "curl"
    is_peer = False
    is_ceiling = True
    ROWS = ("up_big", "down_big", "up_many", "down_many")
    SHAPES = ("processes", "parallel")
    # Each range of the big download goes into the one destination file at
    # its offset, as every tool's does: a curl process writes its stdout, a
    # descriptor of that file placed at the range's first byte. One curl
    # process with several transfers cannot place its outputs so.
    ROW_SHAPES = {"down_big": ("processes",)}
    # Starts one curl per (config, offset) pair, each with its standard
    # output the file (argument 1, which must exist) from that offset, and
    # waits for all; exits 1 when one failed. perl-base is on every Debian.
    PLACE = r"""
my ($file, $curl, @jobs) = @ARGV;
my @pids;
while (my ($conf, $at) = splice(@jobs, 0, 2)) {
  my $pid = fork() // die "fork: $!\n";
  if (!$pid) {
    open(STDOUT, "+<", $file) or die "open $file: $!\n";
    sysseek(STDOUT, $at, 0) or die "seek $file: $!\n";
    exec($curl, "--config", $conf) or die "exec $curl: $!\n";
  }
  push @pids, $pid;
}
my $failed = 0;
for my $pid (@pids) { waitpid($pid, 0); $failed ||= $? != 0; }
exit($failed ? 1 : 0);
"""
    shape = "processes"
    MIN_PART = 5 << 20  # the smallest part but the last that a server takes

    def setup(self):
        self.bin = which("curl")
        self.xargs = which("xargs")
        self.perl = which("perl")
        if not self.bin:
            self.unusable = "not installed"
            return
        if not self.xargs or not self.perl:
            self.unusable = "xargs or perl not installed"
            return
        self.version = first_line([self.bin, "--version"], self.env)
        self.split = None  # (part size, [part files]) of the big source, made once

    def supports(self, row):
        return row in self.ROWS

    def shapes(self, row):
        return self.ROW_SHAPES.get(row, self.SHAPES)

    def streams(self):
        return self.h.cfg.jobs

    def _entry(self, method, bucket, key, extra, subresource=""):
        url = f"{self.h.endpoint}/{bucket}/{urllib.parse.quote(key, safe='/-_.~')}"
        if subresource:
            url += "?" + subresource
        lines = [f'url = "{url}"', "fail", "silent", "show-error", 'header = "Expect:"']
        lines += [f'header = "{k}: {v}"'
                  for k, v in self.h.ref.signed_headers(method, bucket, key, subresource).items()]
        return "\n".join(lines + [f'{k} = "{v}"' for k, v in extra]) + "\n"

    def _post(self, bucket, key, subresource, body, output):
        """A POST whose body is `body` ("" or "@FILE"), sent without the
        form Content-Type curl would add (the signature has none)."""
        return self._entry("POST", bucket, key, [("request", "POST"), ("data-binary", body),
                                                 ("header", "Content-Type:"), ("output", output)], subresource)

    def _write(self, name, entries):
        path = os.path.join(self.h.tmp, name)
        with open(path, "w") as f:
            f.write("next\n".join(entries))
        return path

    def _one(self, name, entry):
        return [self.bin, "--config", self._write(name + ".conf", [entry])]

    def _fleet(self, name, entries):
        """The entries, min(J, entries) at once in the tool's shape:
        "processes", dealt in turn to that many curl processes all started
        at once, each running its share one after another on one connection
        (xargs exits non-zero when any process failed); "parallel", one curl
        process that opens all its connections at once."""
        n = min(self.streams(), len(entries))
        if self.shape == "parallel":
            return [self.bin, "--parallel", "--parallel-immediate", "--parallel-max", str(n), "--config",
                    self._write(f"{name}.conf", entries)]
        confs = [self._write(f"{name}-{i}.conf", entries[i::n]) for i in range(n)]
        listing = os.path.join(self.h.tmp, f"{name}.list")
        with open(listing, "w") as f:
            f.write("".join(c + "\n" for c in confs))
        return [self.xargs, "-d", "\\n", "-n", "1", "-P", str(n), "-a", listing, self.bin, "--config"]

    def ranges(self):
        """(first, last) byte of each ranged GET of the big download."""
        size = self.h.big_size
        step = -(-size // min(self.streams(), size))
        return [(lo, min(size, lo + step) - 1) for lo in range(0, size, step)]

    def parts(self):
        """(part size, part files) of the big upload: J parts of one size (the
        last may be shorter), fewer where a part would be below the smallest
        a server takes. Cut from the source once, before any clock: curl
        sends a whole file."""
        if self.split is None:
            size = self.h.big_size
            n = max(1, min(self.streams(), size // self.MIN_PART))
            step = -(-size // n)
            folder = os.path.join(self.h.work, "src-big", "curl-parts")
            os.makedirs(folder, exist_ok=True)
            files = []
            with open(self.h.big, "rb") as src:
                for i in range(-(-size // step)):
                    files.append(os.path.join(folder, f"part-{i + 1}"))
                    with open(files[-1], "wb") as out:
                        left = step
                        while left:
                            b = src.read(min(left, 1 << 20))
                            if not b:
                                break
                            out.write(b)
                            left -= len(b)
            self.split = (step, files)
        return self.split

    def argv(self, row, a):
        if row not in self.ROWS:
            return None
        if row == "up_big":
            self.parts()
            self.upload = None
            # What an earlier run's replies left must not pass for this run's.
            for name in os.listdir(self.h.tmp):
                if name in ("initiate.xml", "complete.xml") or name.endswith(".headers"):
                    os.unlink(os.path.join(self.h.tmp, name))
            return self._one("curl-up_big-initiate",
                             self._post(a.bucket, a.key, "uploads", "", os.path.join(self.h.tmp, "initiate.xml")))
        if row == "down_big":
            # The file every tool writes, made (empty) before the clock; each
            # range's process writes its part of it.
            open(a.dst, "wb").close()
            argv = [self.perl, "-e", self.PLACE, a.dst, self.bin]
            for i, (lo, hi) in enumerate(self.ranges()):
                argv += [self._write(f"curl-down_big-{i}.conf",
                                     [self._entry("GET", a.bucket, a.key, [("range", f"{lo}-{hi}")])]), str(lo)]
            return argv
        names = sorted(self.h.many_md5)
        if row == "up_many":
            base = os.path.basename(a.src)
            return self._fleet("curl-up_many", [
                self._entry("PUT", a.bucket, f"{a.prefix}{base}/{n}",
                            [("upload-file", os.path.join(a.src, n)), ("output", "/dev/null")]) for n in names])
        return self._fleet("curl-down_many", [
            self._entry("GET", a.bucket, f"{a.prefix}{n}", [("output", os.path.join(a.dst, n))]) for n in names])

    def next_argv(self, row, a, done):
        """The parts upload's next stage once `done` stages ran: the parts,
        then the completion; None after it. ValueError when the server's
        reply does not let it go on."""
        if row != "up_big":
            return None
        tmp = self.h.tmp
        if done == 1:
            with open(os.path.join(tmp, "initiate.xml"), "rb") as f:
                m = re.search(rb"<UploadId>([^<]+)</UploadId>", f.read())
            if not m:
                raise ValueError("no upload id in the reply to the initiation")
            self.upload = m.group(1).decode()
            _, files = self.parts()
            entries = []
            for n, path in enumerate(files, 1):
                headers = os.path.join(tmp, f"part-{n}.headers")
                entries.append(self._entry("PUT", a.bucket, a.key,
                                           [("upload-file", path), ("output", "/dev/null"), ("dump-header", headers)],
                                           f"partNumber={n}&uploadId={self.upload}"))
            return self._fleet("curl-up_big-parts", entries)
        if done == 2:
            _, files = self.parts()
            body = "<CompleteMultipartUpload>"
            for n in range(1, len(files) + 1):
                with open(os.path.join(tmp, f"part-{n}.headers"), "rb") as f:
                    tags = re.findall(rb"(?im)^etag:[ \t]*(\S+)[ \t]*\r?$", f.read())
                if not tags:
                    raise ValueError(f"no ETag in the reply to part {n}")
                body += f"<Part><PartNumber>{n}</PartNumber><ETag>{tags[-1].decode()}</ETag></Part>"
            path = os.path.join(tmp, "complete-body.xml")
            with open(path, "w") as f:
                f.write(body + "</CompleteMultipartUpload>")
            return self._one("curl-up_big-complete", self._post(a.bucket, a.key, f"uploadId={self.upload}", "@" + path,
                                                                os.path.join(tmp, "complete.xml")))
        with open(os.path.join(tmp, "complete.xml"), "rb") as f:
            reply = f.read()
        if b"<Error>" in reply or b"<CompleteMultipartUploadResult" not in reply:
            raise ValueError(f"completion refused: {reply[:200]!r}")
        return None

class Floor(Tool):
    """The floor of the big download: the bench's own bare client
    (bench/onefile_get, built beside zektool), J ranged GETs at once, one
    thread each, each written with pwrite at its range's offsets into the
    one destination file, 1 MiB at a time: what a client that does nothing
    else costs. The harness signs the request before the clock starts (one
    signature serves every range: V2 does not sign the Range header)."""

    name = "floor"
    is_peer = False
    is_floor = True
    # onefile_get's options before its arguments (none: the floor itself).
    options = ()

    def setup(self):
        self.bin = self.h.cfg.floor
        if not os.access(self.bin, os.X_OK):
            self.unusable = "not built"
            return
        self.version = "onefile_get (bench/onefile_get, libcurl)"

    def supports(self, row):
        return row == "down_big"

    def argv(self, row, a):
        if row != "down_big":
            return None
        url = f"{self.h.endpoint}/{a.bucket}/{urllib.parse.quote(a.key, safe='/-_.~')}"
        headers = [f"{k}: {v}" for k, v in self.h.ref.signed_headers("GET", a.bucket, a.key).items()]
        return [self.bin, *self.options, a.dst, str(self.h.big_size), str(self.h.cfg.jobs), url] + headers


TOOLS = {"zektool": Zektool, "rclone": Rclone, "s3cmd": S3cmd, "aws-cli": AwsCli, "curl": Curl, "floor": Floor}

# ------------------------------------------------------------ measurement


class Measure:
    """One timed run of one command line."""

    def __init__(self, wall, rss_kib, exit_code, verified, note, errors, cpu=0.0, load=None):
        self.wall, self.rss_kib, self.exit_code, self.cpu = wall, rss_kib, exit_code, cpu
        self.verified, self.note, self.errors = verified, note, errors
        self.load = load  # the 1-minute load average when it started
        self.load_after = None


GNU_TIME = "/usr/bin/time"

# A run is quiet when the machine's 1-minute load average at its start, less
# the busy loops its case runs on purpose, is at most this share of the
# cores. The harness itself (one command and the emulator) keeps a few
# threads runnable; beyond half the cores, other work competes for them and
# the times carry it.
QUIET_SHARE = 0.5


def load_average():
    """The 1-minute load average now (None where /proc has none)."""
    try:
        with open("/proc/loadavg") as f:
            return float(f.read().split()[0])
    except (OSError, ValueError, IndexError):
        return None


LOAD_EVERY = 2.0  # seconds between two samples of the load while a case runs


class LoadSampler:
    """The 1-minute load average sampled every `every` seconds on a thread of
    its own while a case runs, so that the report quotes the load the whole
    case met, not only the moments commands started."""

    def __init__(self, every=LOAD_EVERY):
        self.every, self.samples = every, []
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)

    def _run(self):
        while True:
            v = load_average()
            if v is not None:
                self.samples.append(v)
            if self._stop.wait(self.every):
                return

    def start(self):
        self._thread.start()
        return self

    def stop(self):
        """Ends the sampling; the samples, the last taken now."""
        self._stop.set()
        self._thread.join()
        v = load_average()
        if v is not None:
            self.samples.append(v)
        return self.samples


def quiet_bound():
    return QUIET_SHARE * len(os.sched_getaffinity(0))


def is_quiet(m, hogs=0):
    """Whether the run `m` started on a quiet machine (unknown: quiet)."""
    load = getattr(m, "load", None)
    return load is None or load - hogs <= quiet_bound()


def run_timed(argv, env, log_path, timeout):
    """Runs argv with stdout and stderr to log_path; returns (wall seconds,
    peak RSS KiB of the child and its descendants, exit code: -SIG for a
    signal, 124 when killed at the time-out, CPU seconds user + system of
    the command and every descendant it waited for).

    The peak RSS comes from GNU time, a small program between us and the
    command: a child forked from this Python process would report our own
    resident memory as its peak (the kernel keeps the high-water mark of
    the address space it had before its exec)."""
    rusage = log_path + ".time"
    with open(log_path, "wb") as log:
        t0 = time.monotonic()
        proc = subprocess.Popen([GNU_TIME, "-f", "%M %x %U %S", "-o", rusage] + argv, env=env, stdout=log,
                                stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL, start_new_session=True)
        timed_out = threading.Event()

        def kill():
            timed_out.set()
            try:
                os.killpg(proc.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass

        timer = threading.Timer(timeout, kill)
        timer.start()
        proc.wait()
        wall = time.monotonic() - t0
        timer.cancel()
    try:
        with open(rusage) as f:
            lines = f.read().splitlines()
    except FileNotFoundError:
        lines = []
    rss, code, cpu = 0, proc.returncode, 0.0
    if lines and re.fullmatch(r"\d+ -?\d+ [\d.]+ [\d.]+", lines[-1]):
        f = lines[-1].split()
        rss, code, cpu = int(f[0]), int(f[1]), float(f[2]) + float(f[3])
    for line in lines:
        m = re.fullmatch(r"Command terminated by signal (\d+)", line)
        if m:
            code = -int(m.group(1))
    if timed_out.is_set():
        code = 124
    return wall, rss, code, cpu


def md5_file(path):
    h = hashlib.md5()
    with open(path, "rb") as f:
        while True:
            b = f.read(1 << 20)
            if not b:
                return h.hexdigest()
            h.update(b)


def tree_md5s(root):
    """{file name: MD5} of every regular file under root (names are unique in
    the source set, so the layout a tool chose does not matter); a name seen
    twice maps to None."""
    out = {}
    for d, _, files in os.walk(root):
        for n in files:
            p = os.path.join(d, n)
            if os.path.isfile(p) and not os.path.islink(p):
                out[n] = None if n in out else md5_file(p)
    return out


class Args:
    def __init__(self, **kw):
        self.__dict__.update(kw)


# --------------------------------------------------------------- harness


class Harness:
    def __init__(self, cfg):
        self.cfg = cfg
        self.zektool = cfg.zektool
        self.rows = [r for r in make_rows(cfg) if r.key in cfg.rows]
        self.cases = make_cases(cfg)

    # -- set-up -------------------------------------------------------------
    def prepare(self):
        cfg = self.cfg
        os.makedirs(cfg.workroot, exist_ok=True)
        # The big source, its copy as curl's parts, a download, an object.
        need = (4 * cfg.big_mib << 20) + 3 * cfg.files * (cfg.file_kib << 10) + (256 << 20)
        st = os.statvfs(cfg.workroot)
        if st.f_bavail * st.f_frsize < need:
            raise SystemExit(f"bench-peers: {cfg.workroot} has less than the {need >> 20} MiB free that these sizes need")
        self.work = tempfile.mkdtemp(prefix="zektool-peers-", dir=cfg.workroot)
        self.tmp = os.path.join(self.work, "tmp")
        self.logs = os.path.join(self.work, "logs")
        for d in (self.tmp, self.logs):
            os.makedirs(d)
        for case in self.cases:
            if case.key == "disk":
                # Downloads land on a disk: each tool's own way of making a
                # file durable (or not) shows here, as users meet it.
                os.makedirs(cfg.disk_root, exist_ok=True)
                st = os.statvfs(cfg.disk_root)
                room = (cfg.big_mib << 20) + cfg.files * (cfg.file_kib << 10) + (256 << 20)
                if st.f_bavail * st.f_frsize < room:
                    raise SystemExit(f"bench-peers: {cfg.disk_root} has less than the {room >> 20} MiB free "
                                     "that the disk case needs")
                self.disk_work = tempfile.mkdtemp(prefix="zektool-peers-", dir=cfg.disk_root)
                case.dst_root = self.disk_work
        self.emu = s3ref.Emulator(cfg.zekemu, os.path.join(self.work, "data"), AK, SK,
                                  os.path.join(self.work, "emulator.log"))
        self.endpoint = f"http://127.0.0.1:{self.emu.port}"
        self.ref = s3ref.Client(self.emu.port, AK, SK)
        for b in (BUCKET_DATA, BUCKET_LIST, BUCKET_RM):
            self.ref.make_bucket(b)
        self.tools = []
        for name in cfg.tools:
            t = TOOLS[name](self)
            t.setup()
            self.tools.append(t)
        self.make_sources()

    def make_sources(self):
        cfg = self.cfg
        keys = {r.key for r in self.rows}
        self.big = os.path.join(self.work, "src-big", "big.bin")
        self.many = os.path.join(self.work, "src-many", "many")
        if keys & {"up_big", "down_big"}:
            os.makedirs(os.path.dirname(self.big))
            h = hashlib.md5()
            with open(self.big, "wb") as f:
                block = os.urandom(1 << 20)
                for i in range(cfg.big_mib):
                    # Every MiB differs, so a misplaced part shows in the MD5.
                    b = i.to_bytes(8, "little") + block[8:]
                    f.write(b)
                    h.update(b)
            self.big_md5 = h.hexdigest()
            self.big_size = cfg.big_mib << 20
            if "down_big" in keys:
                self.ref.put_in_parts(BUCKET_DATA, "src/big.bin", self.big, PART_MIB << 20)
        if keys & {"up_many", "down_many"}:
            os.makedirs(self.many)
            self.many_md5 = {}
            for i in range(cfg.files):
                name = f"f{i:06d}.bin"
                data = os.urandom(cfg.file_kib << 10)
                with open(os.path.join(self.many, name), "wb") as f:
                    f.write(data)
                self.many_md5[name] = hashlib.md5(data).hexdigest()
            if "down_many" in keys:
                self.ref.put_many(BUCKET_DATA, [(f"src-many/{n}", os.path.join(self.many, n)) for n in self.many_md5])
        if "list" in keys:
            self.ref.put_many(BUCKET_LIST, [(f"list/obj-{i:06d}", b"%d\n" % i) for i in range(cfg.list_count)])

    # -- one cell -----------------------------------------------------------
    def dst_dir(self, case=None):
        """Where the downloads of a case go."""
        return os.path.join(case.dst_root if case and case.dst_root else self.work, "dst")

    def case_rows(self, case):
        return [r for r in self.rows if case.rows is None or r.key in case.rows]

    def cell_args(self, row, tool, run, case=None):
        """Paths and names for one run, fresh for each, and the set-up that
        the row needs in the service before the clock starts."""
        tag = f"{row}/{tool.name}/{run}"
        dst = self.dst_dir(case)
        a = Args(bucket=BUCKET_DATA, src="", dst="", key="", prefix="")
        if row == "up_big":
            a.src, a.key = self.big, f"{tag}/big.bin"
        elif row == "down_big":
            a.key, a.dst = "src/big.bin", os.path.join(dst, "big.bin")
        elif row == "up_many":
            a.src, a.prefix = self.many, f"{tag}/"
        elif row == "down_many":
            a.prefix, a.dst = "src-many/", os.path.join(dst, "many")
        elif row == "list":
            a.bucket, a.prefix = BUCKET_LIST, "list/"
        elif row == "rm":
            a.bucket, a.prefix = BUCKET_RM, f"{tag}/"
            n = self.cfg.rm_count
            items = [(f"{tag}/obj-{i:06d}", b"%d\n" % i) for i in range(n)]
            # Neighbours that a recursive delete of the prefix must leave alone.
            items += [(f"{tag}-keep/obj-{i:06d}", b"keep") for i in range(3)]
            items += [(f"{tag}x", b"keep")]
            self.ref.put_many(BUCKET_RM, items)
        shutil.rmtree(dst, ignore_errors=True)
        os.makedirs(dst)
        if row == "down_many":
            os.makedirs(a.dst)
        return a

    def verify(self, row, a, out_path):
        """(verified, note) from what the service or the local disk holds now."""
        cfg = self.cfg
        if row == "up_big":
            got = self.ref.list(a.bucket, a.key)
            if a.key not in got:
                return False, "object missing"
            size, md5 = self.ref.md5_of_object(a.bucket, a.key)
            if (size, md5) != (self.big_size, self.big_md5):
                return False, f"object differs (size {size})"
            self.ref.delete_many(a.bucket, [a.key])
            return True, ""
        if row == "down_big":
            if not os.path.isfile(a.dst):
                return False, "no file written"
            if os.path.getsize(a.dst) != self.big_size or md5_file(a.dst) != self.big_md5:
                return False, f"file differs (size {os.path.getsize(a.dst)})"
            return True, ""
        if row == "up_many":
            got = self.ref.list(a.bucket, a.prefix)
            self.ref.delete_many(a.bucket, got)
            names = {}
            for k, (size, etag) in got.items():
                if k.endswith("/") and size == 0:
                    continue  # a folder object (zektool makes them unless -disableDirObject)
                n = k.rsplit("/", 1)[-1]
                names[n] = None if n in names else (size, etag)
            want = {n: (cfg.file_kib << 10, m) for n, m in self.many_md5.items()}
            if names != want:
                missing = len(set(want) - set(names))
                wrong = sum(1 for n in want if n in names and names[n] != want[n])
                extra = len(set(names) - set(want))
                return False, f"{missing} missing, {wrong} differ, {extra} extra of {len(want)}"
            return True, ""
        if row == "down_many":
            got = tree_md5s(a.dst)
            if got != self.many_md5:
                missing = len(set(self.many_md5) - set(got))
                wrong = sum(1 for n in self.many_md5 if n in got and got[n] != self.many_md5[n])
                extra = len(set(got) - set(self.many_md5))
                return False, f"{missing} missing, {wrong} differ, {extra} extra of {len(self.many_md5)}"
            return True, ""
        if row == "list":
            with open(out_path, "rb") as f:
                seen = {int(m) for m in re.findall(rb"obj-(\d{6})", f.read())}
            want = set(range(cfg.list_count))
            if seen != want:
                return False, f"{len(want - seen)} of {len(want)} keys not shown"
            return True, ""
        if row == "rm":
            left = self.ref.list(a.bucket, a.prefix)
            kept = self.ref.list(a.bucket, a.prefix.rstrip("/"))
            neighbours = len(kept) - len(left)
            self.ref.delete_many(a.bucket, kept)
            if left:
                return False, f"{len(left)} of {cfg.rm_count} objects left"
            if neighbours != 4:
                return False, f"deleted {4 - neighbours} objects outside the prefix"
            return True, ""
        raise ValueError(row)

    def run_cell(self, row, tool, run, case=None):
        a = self.cell_args(row, tool, run, case)
        argv = tool.argv(row, a)
        tag = f"{case.key}-" if case else ""
        log = os.path.join(self.logs, f"{tag}{row}-{tool.name}-{run}.log")
        self.emu.clear_journal()
        # The slowed server serves the timed command only, not the set-up and
        # the checks around it.
        slow = case.slow if case else None
        if slow:
            self.emu.configure(**slow)
        stages, note = [argv], ""
        load = load_average()
        try:
            wall, rss, code, cpu = run_timed(argv, tool.env, log, self.cfg.timeout)
            while code == 0:
                try:
                    argv = tool.next_argv(row, a, len(stages))
                except (OSError, ValueError) as e:
                    note = str(e)
                    break
                if argv is None:
                    break
                stages.append(argv)
                log = os.path.join(self.logs, f"{tag}{row}-{tool.name}-{run}.stage{len(stages)}.log")
                w, r, code, c = run_timed(argv, tool.env, log, self.cfg.timeout)
                wall, rss, cpu = wall + w, max(rss, r), cpu + c
        finally:
            if slow:
                self.emu.configure(**{k: 0 for k in slow})
        errors = self.error_replies()
        if code != 0:
            verified, note = False, f"exit {code}" + (" (time-out)" if code == 124 else "")
            if len(stages) > 1:
                note += f" (stage {len(stages)})"
        elif note:
            verified = False
        else:
            tool.finish(row, a)
            verified, note = self.verify(row, a, log)
        if row in ("up_big", "up_many", "rm"):
            # Whatever this run left in the service goes, so tmpfs stays small.
            self.ref.delete_prefix(a.bucket, f"{row}/{tool.name}/{run}")
        if row == "up_big":
            self.ref.abort_uploads(a.bucket, f"{row}/{tool.name}/{run}")
        shutil.rmtree(self.dst_dir(case), ignore_errors=True)
        m = Measure(wall, rss, code, verified, note, errors, cpu)
        m.argv, m.stages, m.log = stages[0], stages, log
        m.load, m.load_after = load, load_average()
        return m

    def error_replies(self):
        """Error replies the emulator sent during the command, by kind. A
        HEAD or GET of a missing object is how tools look before they write,
        so 404s are counted apart."""
        kinds = {}
        for r in self.emu.journal():
            if r.get("status", 0) >= 400:
                k = f'{r.get("method")} {r.get("status")} {r.get("code") or ""}'.strip()
                kinds[k] = kinds.get(k, 0) + 1
        return kinds

    # -- the whole run --------------------------------------------------------
    def run(self):
        for case in self.cases:
            print(f"== {case.title}", flush=True)
            hogs = start_hogs(self.cfg.hogs) if case.key == "loaded" else []
            case.hogs = len(hogs)
            sampler = LoadSampler().start()
            try:
                self.run_case(case)
            finally:
                case.sampled = sampler.stop()
                stop_hogs(hogs)

    def run_case(self, case):
        for row in self.case_rows(case):
            for t in self.tools:
                if t.unusable:
                    case.status[(row.key, t.name)] = t.unusable
                elif not t.supports(row.key):
                    case.status[(row.key, t.name)] = "not available"
        for run in range(1, self.cfg.runs + 1):
            for row in self.case_rows(case):
                for t in self.tools:
                    if (row.key, t.name) in case.status:
                        continue
                    m = self.run_best(row.key, t, run, case) if t.is_ceiling else self.run_cell(row.key, t, run, case)
                    case.results.setdefault((row.key, t.name), []).append(m)
                    mark = "ok" if m.verified else "FAILED " + m.note
                    if m.load is not None:
                        mark += f"  load {m.load:.1f}" + ("" if is_quiet(m, case.hogs) else " NOT QUIET")
                    if getattr(m, "shape", None):
                        mark += f" ({m.shape}; " + ", ".join(f"{k} {w:.2f} s" for k, w in m.walls.items()) + ")"
                    print(f"  run {run}/{self.cfg.runs}  {row.title:<34} {t.name:<8} "
                          f"{m.wall:8.2f} s  {m.cpu:7.2f} CPU-s  {m.rss_kib / 1024:7.1f} MiB  {mark}", flush=True)

    def run_best(self, row, tool, run, case=None):
        """A ceiling's run: the row once in each of the tool's shapes, one
        after another; the fastest counts. A shape that fails fails the run:
        a ceiling that cannot do the work in every shape is no ceiling."""
        tried = []
        for shape in tool.shapes(row):
            tool.shape = shape
            m = self.run_cell(row, tool, run, case)
            m.shape = shape
            tried.append(m)
        tool.shape = tool.SHAPES[0]
        failed = [m for m in tried if not m.verified]
        best = failed[0] if failed else min(tried, key=lambda m: m.wall)
        best.walls = {m.shape: m.wall for m in tried}
        # The load of the whole run: the highest any of its shapes met.
        loads = [m.load for m in tried if getattr(m, "load", None) is not None]
        best.load = max(loads) if loads else None
        best.tried = {m.shape: m.stages for m in tried}
        return best

    def close(self):
        if getattr(self, "ref", None):
            self.ref.close()
        if getattr(self, "emu", None):
            self.emu.stop()
        if getattr(self, "work", None) and not self.cfg.keep:
            shutil.rmtree(self.work, ignore_errors=True)
        if getattr(self, "disk_work", None):
            shutil.rmtree(self.disk_work, ignore_errors=True)


def start_hogs(n):
    """n busy loops, one process each: the fixed contention of the loaded case."""
    return [subprocess.Popen(["sh", "-c", "while :; do :; done"], stdin=subprocess.DEVNULL,
                             stdout=subprocess.DEVNULL, start_new_session=True) for _ in range(n)]


def stop_hogs(hogs):
    for p in hogs:
        try:
            os.killpg(p.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        p.wait()


class Case:
    """One table: the same rows under one condition of the machine or the server."""

    def __init__(self, key, title, slow=None, rows=None):
        self.key, self.title, self.slow = key, title, slow
        self.rows = rows  # the row keys of this case; None: every row
        self.dst_root = None  # where its downloads go; None: the work folder
        self.hogs = 0  # busy loops the case runs beside every command
        self.results = {}  # (row key, tool name) -> [Measure]
        self.status = {}  # (row key, tool name) -> text when the cell was not measured
        self.sampled = []  # the load averages sampled while the case ran


def make_cases(cfg):
    slow = {"service_time_ms": cfg.slow_service_ms, "delete_key_ms": cfg.slow_delete_key_ms,
            "bandwidth": int(cfg.slow_bandwidth_mib * (1 << 20))}
    known = {
        "idle": lambda: Case("idle", "idle machine"),
        "loaded": lambda: Case("loaded", f"machine loaded: {cfg.hogs} busy loops"
                                         f"{' (one per core)' if cfg.hogs == len(os.sched_getaffinity(0)) else ''}"
                                         " beside every command"),
        "slow": lambda: Case("slow", f"slowed emulator: {cfg.slow_service_ms:g} ms per request, "
                                     f"{cfg.slow_delete_key_ms:g} ms per key of a batch delete, "
                                     f"{cfg.slow_bandwidth_mib:g} MiB/s per connection", slow),
        "disk": lambda: Case("disk", f"downloads written to a disk: {fs_type(cfg.disk_root)} ({cfg.disk_root}), "
                                     "idle machine, the emulator on its usual folder",
                             rows={"down_big", "down_many"}),
    }
    return [known[k]() for k in cfg.cases]


# ---------------------------------------------------------------- report


def summarize(runs):
    """(median wall of the runs, peak RSS MiB, all verified, first failure
    note, median CPU seconds)."""
    ok = [m for m in runs if m.verified]
    failed = [m for m in runs if not m.verified]
    wall = statistics.median([m.wall for m in (ok or runs)])
    cpu = statistics.median([m.cpu for m in (ok or runs)])
    rss = max(m.rss_kib for m in runs) / 1024
    return wall, rss, not failed, (failed[0].note if failed else ""), cpu


def best_peer(row, results, tools, want=lambda t: t.is_peer):
    """(name, median wall, median CPU) of the fastest tool of the kind that
    passed every run of the row, or None."""
    best = None
    for t in tools:
        runs = results.get((row, t.name))
        if want(t) and runs:
            wall, _, ok, _, cpu = summarize(runs)
            if ok and (best is None or wall < best[1]):
                best = (t.name, wall, cpu)
    return best


def ceiling(row, results, tools):
    return best_peer(row, results, tools, want=lambda t: t.is_ceiling)


def floor(row, results, tools):
    return best_peer(row, results, tools, want=lambda t: getattr(t, "is_floor", False))


def read_lines(path):
    try:
        with open(path) as f:
            return f.read().splitlines()
    except OSError:
        return []


def machine():
    cpu = next((l.split(":", 1)[1].strip() for l in read_lines("/proc/cpuinfo") if l.startswith("model name")), "?")
    kib = next((int(l.split()[1]) for l in read_lines("/proc/meminfo") if l.startswith("MemTotal")), 0)
    return (f"nproc {len(os.sched_getaffinity(0))}, {cpu}, {kib / 1024 / 1024:.1f} GiB memory, "
            f"Linux {platform.release()}")


def fs_type(path):
    best, kind = "", "?"
    for line in read_lines("/proc/mounts"):
        f = line.split()
        if len(f) > 2 and (path + "/").startswith(f[1].rstrip("/") + "/") and len(f[1]) >= len(best):
            best, kind = f[1], f[2]
    return kind


def render(h, started):
    cfg = h.cfg
    out = [f"# zektool and peer tools against the emulator, {started:%Y-%m-%d %H:%M} UTC", ""]
    out.append(f"- Machine: {machine()}")
    out.append(f"- Emulator and all files on {fs_type(cfg.workroot)} ({cfg.workroot}); "
               f"median of {cfg.runs} run(s); concurrency given to each tool that takes it: {cfg.jobs}")
    out.append("- Versions: " + "; ".join(f"{t.name}: {t.version}" for t in h.tools))
    out.append("- Wall time: the command from start to exit. CPU: user + system seconds of the command and "
               "its processes (median of the runs). Peak RSS: the command's maximum resident set size as GNU "
               "time reports it (the largest process of its tree). × best peer: to the fastest peer that passed "
               "every check in the row. × curl: to the curl ceiling of the same case (bare signed requests, no "
               "listing, no check). × floor: to the bench's bare one-file client of the same case (bench/onefile_get: "
               "J ranged GETs at once, one thread each, written with pwrite at their offsets 1 MiB at a time; the "
               "big download only). Verified: checked through an independent client (object MD5s, sizes and "
               "ETags; file MD5s; every listed key; nothing left under the deleted prefix and every neighbour "
               "kept).")
    out.append(f"- Goal, per row and case: zektool ≤ 0.5× the best peer's wall time and CPU seconds ≤ the best "
               f"peer's; large objects within {CEILING_GOAL:g}× of the curl ceiling; the big download within "
               f"{FLOOR_GOAL:g}× of the floor.")
    out += load_lines(h)
    out += ["", "## The work of each row", ""]
    out += [f"- {row.title}: {row.work}" for row in h.rows]
    goals = []
    for case in h.cases:
        out += ["", f"## {case.title[0].upper()}{case.title[1:]}", ""]
        out += render_case(h, case, goals)
    out += ["", "## Goals", ""] + goals
    shapes = ceiling_shapes(h)
    if shapes:
        out += ["", "## The curl ceiling's shapes", "",
                "Each run of a ceiling row ran in every shape, one after another; the faster counts in the tables. "
                "processes: one curl process per stream; parallel: one `curl --parallel --parallel-immediate` "
                "process. Median wall time of each shape over the runs, and how often each was the faster:", ""]
        out += shapes
    unusable = [f"- {t.name}: {t.unusable}" for t in h.tools if t.unusable]
    if unusable:
        out += ["", "## Tools that could not run", ""] + unusable
    out += ["", "## Command lines", ""]
    seen = set()
    for case in h.cases:
        for t in h.tools:
            for row in h.rows:
                runs = case.results.get((row.key, t.name))
                if runs and (t.name, row.key) not in seen:
                    seen.add((t.name, row.key))
                    tried = getattr(runs[0], "tried", None) or {"": getattr(runs[0], "stages", None) or [runs[0].argv]}
                    for shape, stages in tried.items():
                        out.append(f"- {t.name}, {row.title}{f' ({shape})' if shape else ''}: "
                                   + ", then ".join(f"`{shorten(h, s)}`" for s in stages))
    details = []
    for case in h.cases:
        for (row, name), runs in sorted(case.results.items()):
            for i, m in enumerate(runs, 1):
                if m.errors:
                    details.append(f"- {case.key}, {row}, {name}, run {i}: error replies " +
                                   ", ".join(f"{k} ×{v}" for k, v in sorted(m.errors.items())))
                if not m.verified:
                    details.append(f"- {case.key}, {row}, {name}, run {i}: {m.note}; last lines of its output:")
                    details += ["      " + l for l in tail(m.log)]
    if details:
        out += ["", "## Error replies and failures", ""] + details
    return "\n".join(out) + "\n"


def render_case(h, case, goals):
    """The table of one case; appends its goal lines to `goals`."""
    out = ["| Row | Tool | Wall time (s) | × best peer | × curl | × floor | CPU (s) | Peak RSS (MiB) | Verified | Load |",
           "|---|---|---:|---:|---:|---:|---:|---:|---|---|"]
    for row in h.case_rows(case):
        best = best_peer(row.key, case.results, h.tools)
        top = ceiling(row.key, case.results, h.tools)
        bottom = floor(row.key, case.results, h.tools)
        for t in h.tools:
            runs = case.results.get((row.key, t.name))
            if not runs:
                out.append(f"| {row.title} | {t.name} | "
                           f"{short_status(case.status.get((row.key, t.name), 'not run'))} | — | — | — | — | — | — | — |")
                continue
            wall, rss, ok, note, cpu = summarize(runs)
            ratio = f"{wall / best[1]:.2f}×" if best and ok else "—"
            to_top = f"{wall / top[1]:.2f}×" if top and ok and not t.is_ceiling else "—"
            to_bottom = f"{wall / bottom[1]:.2f}×" if bottom and ok and not getattr(t, "is_floor", False) else "—"
            verdict = "yes" if ok else f"no: {note}"
            out.append(f"| {row.title} | {t.name} | {wall:.2f} | {ratio} | {to_top} | {to_bottom} | {cpu:.2f} | {rss:.0f} "
                       f"| {verdict} | {load_text(runs, getattr(case, 'hogs', 0))} |")
        goals.append(goal_line(h, case, row, best, top, bottom))
    z_rss = [(r.title, summarize(case.results[(r.key, "zektool")])[1]) for r in h.case_rows(case)
             if (r.key, "zektool") in case.results]
    if z_rss:
        goals.append(f"- {case.key}: zektool peak RSS per row: " + ", ".join(f"{t} {m:.0f} MiB" for t, m in z_rss))
    return out


def load_text(runs, hogs=0):
    """The 1-minute load averages at the start of the runs (min–max), and
    "not quiet" when one of them was."""
    loads = [m.load for m in runs if getattr(m, "load", None) is not None]
    if not loads:
        return "—"
    text = f"{min(loads):.1f}" if min(loads) == max(loads) else f"{min(loads):.1f}–{max(loads):.1f}"
    return text + ("" if all(is_quiet(m, hogs) for m in runs) else " not quiet")


def span(values):
    """min–max of the values, or the one value."""
    lo, hi = min(values), max(values)
    return f"{lo:.1f}" if f"{lo:.1f}" == f"{hi:.1f}" else f"{lo:.1f}–{hi:.1f}"


def load_lines(h):
    """The report's lines on the load the runs met: the rule, the range per
    case, and whether the whole run was quiet."""
    bound = quiet_bound()
    out = [f"- Load: the machine's 1-minute load average at the start of every run, beside it in every table. "
           f"A run is quiet when that load, less the busy loops its case runs on purpose, is at most "
           f"{bound:g} (half the {len(os.sched_getaffinity(0))} cores): beyond it other work competed for the "
           f"cores, and its figures carry that load."]
    loud, total = [], 0
    for case in h.cases:
        runs = [m for rs in case.results.values() for m in rs]
        loads = [m.load for m in runs if getattr(m, "load", None) is not None]
        if not loads:
            continue
        total += len(runs)
        noisy = [m for m in runs if not is_quiet(m, getattr(case, "hogs", 0))]
        sampled = getattr(case, "sampled", [])
        out.append(f"  - {case.key}: load {span(loads)} at the runs' starts"
                   + (f", {span(sampled)} sampled every {LOAD_EVERY:g} s while the case ran" if sampled else "")
                   + (f" ({case.hogs} of it the case's busy loops)" if getattr(case, "hogs", 0) else "")
                   + (f"; {len(noisy)} of {len(runs)} runs NOT quiet" if noisy else "; every run quiet"))
        loud += noisy
    if total:
        out.append("- This run was quiet." if not loud else
                   f"- This run was NOT quiet: {len(loud)} of {total} runs started above the bound; do not quote "
                   "its figures as those of a quiet machine.")
    return out


def ceiling_shapes(h):
    lines = []
    for case in h.cases:
        for row in h.case_rows(case):
            for t in h.tools:
                runs = case.results.get((row.key, t.name))
                if not t.is_ceiling or not runs or not all(getattr(m, "walls", None) for m in runs):
                    continue
                names = list(runs[0].walls)
                medians = ", ".join(f"{n} {statistics.median(m.walls[n] for m in runs):.2f} s" for n in names)
                kept = ", ".join(f"{n} ×{sum(1 for m in runs if m.shape == n)}" for n in names
                                 if any(m.shape == n for m in runs))
                lines.append(f"- {case.key}, {row.title}: {medians}; the faster: {kept}")
    return lines


def goal_line(h, case, row, best, top, bottom=None):
    head = f"- {case.key}, {row.title}: "
    z = case.results.get((row.key, "zektool"))
    if not z:
        return head + f"not measured ({case.status.get((row.key, 'zektool'), 'not run')})"
    wall, _, ok, note, cpu = summarize(z)
    if not ok:
        return head + f"NOT met (zektool failed: {note})"
    parts = []
    if best:
        r = wall / best[1]
        parts.append(f"wall {r:.2f}× the best peer ({best[0]}, {best[1]:.2f} s; goal ≤ {row.goal:g}×) — "
                     + ("met" if r <= row.goal else "NOT met"))
        parts.append(f"CPU {cpu:.2f} s against {best[2]:.2f} s — " + ("met" if cpu <= best[2] else "NOT met"))
    else:
        parts.append("no peer passed this row")
    def against(bound, name, goal):
        if not bound:
            parts.append(f"no {name} measured")
            return
        r = wall / bound[1]
        parts.append(f"{r:.2f}× the {name} ({bound[1]:.2f} s; goal ≤ {goal:g}×) — "
                     + ("met" if r <= goal else "NOT met"))

    if row.big:
        against(top, "curl ceiling", CEILING_GOAL)
    if row.key == "down_big":
        against(bottom, "floor", FLOOR_GOAL)
    return head + "; ".join(parts)


def short_status(text):
    """The table's form of a reason: its words before any parenthesis."""
    return text.split(" (", 1)[0]


def shorten(h, argv):
    # The launcher that places each range of the big download is printed
    # once, in bench/peers/README.md's words, not in every line.
    text = shlex.join(argv).replace(shlex.quote(Curl.PLACE), "'<start one curl per range, its output the file at the range's offset>'")
    text = text.replace(h.work, "$WORK")
    return text.replace(h.disk_work, "$DISK") if getattr(h, "disk_work", None) else text


def tail(path, n=6):
    try:
        with open(path, "rb") as f:
            lines = f.read()[-4000:].decode("utf-8", "replace").splitlines()
        return [l.replace("|", "/")[:200] for l in lines if l.strip()][-n:]
    except OSError:
        return []


# ------------------------------------------------------------------ main


def write_file(path, text):
    """Writes text so that a kill at any moment leaves the old file or the new
    one: a temporary file beside it, synced, renamed over it. A link is
    written through to its target; owner and mode of an existing file are
    kept; anything but a regular file is refused. Returns the path written."""
    path = os.path.realpath(path)
    old = None
    if os.path.lexists(path):
        old = os.stat(path)
        if not stat.S_ISREG(old.st_mode):
            raise SystemExit(f"bench-peers: {path} is not a regular file, it is not rewritten")
    fd, tmp = tempfile.mkstemp(prefix=".results-", dir=os.path.dirname(path))
    try:
        with os.fdopen(fd, "w") as f:
            f.write(text)
            f.flush()
            if old:
                os.fchmod(f.fileno(), stat.S_IMODE(old.st_mode))
                os.fchown(f.fileno(), old.st_uid, old.st_gid)
            else:
                os.fchmod(f.fileno(), 0o644)
            os.fsync(f.fileno())
        os.replace(tmp, path)
    except BaseException:
        os.unlink(tmp)
        raise
    dfd = os.open(os.path.dirname(path), os.O_RDONLY)
    try:
        os.fsync(dfd)
    finally:
        os.close(dfd)
    return path


def env_int(name, default):
    v = os.environ.get(name, "")
    return int(v) if v.strip() else default


def parse_args(argv):
    root = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    p = argparse.ArgumentParser(description="zektool against peer S3 tools, side by side, on the emulator.")
    p.add_argument("--build", default="build", help="build folder of zektool and zekemu (default build)")
    p.add_argument("--zektool", help="zektool binary (default BUILD/bin/zektool)")
    p.add_argument("--zekemu", help="emulator binary (default BUILD/bin/zekemu)")
    p.add_argument("--floor", help="the big download's bare client (default BUILD/bin/onefile_get)")
    p.add_argument("--quick", action="store_true", default=os.environ.get("PEERS_QUICK") == "1",
                   help="smoke sizes: 64 MiB, 200 files, 1000 objects to list and delete, 1 run")
    p.add_argument("--runs", type=int, default=None, help="runs per cell, median reported (PEERS_RUNS, default 3)")
    p.add_argument("--big-mib", type=int, default=None, help="size of the big file in MiB (PEERS_BIG_MIB, 1024)")
    p.add_argument("--files", type=int, default=None, help="number of small files (PEERS_FILES, 2000)")
    p.add_argument("--file-kib", type=int, default=None, help="size of a small file in KiB (PEERS_FILE_KIB, 16)")
    p.add_argument("--list-count", type=int, default=None, help="objects to list (PEERS_LIST, 10000)")
    p.add_argument("--rm-count", type=int, default=None, help="objects to delete (PEERS_RM, 10000)")
    p.add_argument("--jobs", type=int, default=env_int("PEERS_JOBS", 8),
                   help="concurrency given to tools that take one (PEERS_JOBS, 8)")
    p.add_argument("--tools", default=os.environ.get("PEERS_TOOLS", ",".join(TOOLS)),
                   help="comma-separated tools (default all: " + ",".join(TOOLS) + ")")
    p.add_argument("--rows", default=os.environ.get("PEERS_ROWS", "up_big,down_big,up_many,down_many,list,rm"),
                   help="comma-separated rows (default all)")
    p.add_argument("--workroot", default=os.environ.get("PEERS_WORKROOT", "/dev/shm"),
                   help="where the emulator's data and all files go (default /dev/shm, a tmpfs)")
    p.add_argument("--timeout", type=int, default=env_int("PEERS_TIMEOUT", 900), help="seconds per command")
    p.add_argument("--out", help="results file (default bench/peers/results-DATE[-quick].md)")
    p.add_argument("--keep", action="store_true", help="keep the work folder (logs, emulator data)")
    p.add_argument("--cases", default=os.environ.get("PEERS_CASES"),
                   help="comma-separated cases, each a table: idle, loaded (a busy loop per core beside every "
                        "command), slow (the emulator as a slower server), disk (the download rows writing to "
                        "--disk-root); default all, --quick: idle")
    p.add_argument("--disk-root", default=os.environ.get("PEERS_DISK_ROOT", "/var/tmp"),
                   help="disk case: a folder on a disk file system for the downloads (PEERS_DISK_ROOT, /var/tmp)")
    p.add_argument("--load", action="store_true", help="add the loaded case")
    p.add_argument("--slow", action="store_true", help="add the slowed-emulator case")
    p.add_argument("--hogs", type=int, default=env_int("PEERS_HOGS", len(os.sched_getaffinity(0))),
                   help="busy loops of the loaded case (PEERS_HOGS, default one per core)")
    p.add_argument("--slow-service-ms", type=float, default=5.0, help="slow case: service time per request (5)")
    p.add_argument("--slow-delete-key-ms", type=float, default=1.0,
                   help="slow case: service time per key of a batch delete (1)")
    p.add_argument("--slow-bandwidth-mib", type=float, default=32.0,
                   help="slow case: bandwidth cap per connection in MiB/s (32)")
    cfg = p.parse_args(argv)
    quick = cfg.quick
    for name, env, full, small in [("runs", "PEERS_RUNS", 3, 1), ("big_mib", "PEERS_BIG_MIB", 1024, 64),
                                   ("files", "PEERS_FILES", 2000, 200), ("file_kib", "PEERS_FILE_KIB", 16, 16),
                                   ("list_count", "PEERS_LIST", 10000, 1000), ("rm_count", "PEERS_RM", 10000, 1000)]:
        if getattr(cfg, name) is None:
            setattr(cfg, name, env_int(env, small if quick else full))
        if getattr(cfg, name) < 1:
            p.error(f"--{name.replace('_', '-')} must be at least 1")
    cases = cfg.cases.split(",") if cfg.cases else (["idle"] if quick else ["idle", "loaded", "slow", "disk"])
    cases = [c.strip() for c in cases if c.strip()]
    cases += [c for c, on in (("loaded", cfg.load), ("slow", cfg.slow)) if on and c not in cases]
    for c in cases:
        if c not in ("idle", "loaded", "slow", "disk"):
            p.error(f"unknown case {c!r}; known: idle, loaded, slow, disk")
    if not cases:
        p.error("no case to run")
    cfg.cases = cases
    if cfg.hogs < 1:
        p.error("--hogs must be at least 1")
    if min(cfg.slow_service_ms, cfg.slow_delete_key_ms) < 0 or cfg.slow_bandwidth_mib <= 0:
        p.error("the slow case's times must be at least 0 and its bandwidth above 0")
    cfg.tools = [t.strip() for t in cfg.tools.split(",") if t.strip()]
    cfg.rows = [r.strip() for r in cfg.rows.split(",") if r.strip()]
    for t in cfg.tools:
        if t not in TOOLS:
            p.error(f"unknown tool {t!r}; known: {', '.join(TOOLS)}")
    known_rows = {r.key for r in make_rows(cfg)}
    for r in cfg.rows:
        if r not in known_rows:
            p.error(f"unknown row {r!r}; known: {', '.join(sorted(known_rows))}")
    build = cfg.build if os.path.isabs(cfg.build) else os.path.join(root, cfg.build)
    cfg.zektool = os.path.abspath(cfg.zektool or os.path.join(build, "bin", "zektool"))
    cfg.zekemu = os.path.abspath(cfg.zekemu or os.path.join(build, "bin", "zekemu"))
    cfg.floor = os.path.abspath(cfg.floor or os.path.join(build, "bin", "onefile_get"))
    cfg.workroot = os.path.abspath(cfg.workroot)
    cfg.disk_root = os.path.abspath(cfg.disk_root)
    full = (cfg.big_mib, cfg.files, cfg.file_kib, cfg.list_count, cfg.rm_count) == (1024, 2000, 16, 10000, 10000)
    if not cfg.out:
        day = datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%d")
        cfg.out = os.path.join(root, "bench", "peers", f"results-{day}{'' if full else '-quick'}.md")
    return cfg


def main(argv=None):
    cfg = parse_args(sys.argv[1:] if argv is None else argv)
    if not os.access(GNU_TIME, os.X_OK):
        raise SystemExit(f"bench-peers: {GNU_TIME} is missing (Debian package time; scripts/setup-peers installs it)")
    if not os.access(cfg.zekemu, os.X_OK):
        raise SystemExit(f"bench-peers: no emulator at {cfg.zekemu}; build first (make build)")
    started = datetime.datetime.now(datetime.timezone.utc)
    h = Harness(cfg)
    try:
        h.prepare()
        for t in h.tools:
            print(f"{t.name:<8} {t.version}" + (f"  [{t.unusable}]" if t.unusable else ""), flush=True)
        h.run()
        report = render(h, started)
    finally:
        h.close()
    print()
    print(report, end="")
    print(f"\nwritten to {write_file(cfg.out, report)}")
    failed = sorted({f"{case.key}/{row}" for case in h.cases for (row, tool), runs in case.results.items()
                     if tool == "zektool" and not all(m.verified for m in runs)})
    if failed:
        print(f"bench-peers: zektool failed a check in: {', '.join(failed)}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
