"""The reference side of the peer benchmark: the emulator and a small S3 client.

The harness never trusts a tool's own word about what it did. It prepares the
sources and checks every result through this client, which shares no code with
any tool under test: V2 header signatures, path-style requests, keep-alive
connections (one per thread), Python's standard library only.
"""
import base64
import email.utils
import hashlib
import hmac
import http.client
import os
import re
import subprocess
import threading
import time
import urllib.parse
import xml.etree.ElementTree as ET
from concurrent.futures import ThreadPoolExecutor

BLOCK = 1 << 20


class S3Error(Exception):
    def __init__(self, method, target, status, body):
        code = re.search(rb"<Code>([^<]*)</Code>", body or b"")
        self.status = status
        self.code = code.group(1).decode() if code else ""
        super().__init__(f"{method} {target}: {status} {self.code}")


def _local(tag):
    return tag.rsplit("}", 1)[-1]


def _child_text(elem, name):
    for c in elem:
        if _local(c.tag) == name:
            return c.text or ""
    return ""


class Client:
    """Signed requests to one endpoint; safe to use from many threads."""

    def __init__(self, port, ak, sk):
        self.port, self.ak, self.sk = port, ak, sk
        self._local = threading.local()
        self._all, self._lock = [], threading.Lock()

    def _conn(self, fresh=False):
        c = getattr(self._local, "conn", None)
        if c is None or fresh:
            if c is not None:
                c.close()
            c = http.client.HTTPConnection("127.0.0.1", self.port, timeout=120)
            self._local.conn = c
            with self._lock:
                self._all.append(c)
        return c

    def close(self):
        with self._lock:
            for c in self._all:
                c.close()
            self._all = []

    def _sign(self, method, resource, headers):
        amz = "".join(f"{k.lower()}:{v}\n" for k, v in sorted(headers.items()) if k.lower().startswith("x-amz-"))
        sts = "\n".join([method, headers.get("Content-MD5", ""), headers.get("Content-Type", ""), headers["Date"], ""])
        sts += amz + resource
        sig = base64.b64encode(hmac.new(self.sk.encode(), sts.encode(), hashlib.sha1).digest()).decode()
        return f"AWS {self.ak}:{sig}"

    def request(self, method, bucket, key="", query=None, subresource="", body=None, headers=None, sink=None):
        """Sends one request; returns (status, headers, body bytes). With a
        sink, the body of a 200 reply goes to sink(chunk) instead."""
        path = "/" + bucket + ("/" + urllib.parse.quote(key, safe="/-_.~") if key else "")
        target = path
        if subresource:
            target += "?" + subresource
        if query:
            target += ("&" if subresource else "?") + urllib.parse.urlencode(query)
        resource = path + ("?" + subresource if subresource else "")
        hdrs = dict(headers or {})
        hdrs["Date"] = email.utils.formatdate(usegmt=True)
        hdrs["Authorization"] = self._sign(method, resource, hdrs)
        for attempt in range(2):
            conn = self._conn(fresh=attempt > 0)
            try:
                if hasattr(body, "seek"):
                    body.seek(0)
                conn.request(method, target, body=body, headers=hdrs)
                resp = conn.getresponse()
                if sink is not None and resp.status == 200:
                    while True:
                        chunk = resp.read(BLOCK)
                        if not chunk:
                            break
                        sink(chunk)
                    data = b""
                else:
                    data = resp.read()
                return resp.status, dict(resp.getheaders()), data
            except (ConnectionError, http.client.HTTPException):
                # A keep-alive connection the server closed: once more on a new one.
                if attempt or sink is not None:
                    raise
        raise AssertionError("unreachable")

    def _ok(self, method, bucket, key="", **kw):
        status, hdrs, data = self.request(method, bucket, key, **kw)
        if status >= 300:
            raise S3Error(method, f"/{bucket}/{key}", status, data)
        return hdrs, data

    def make_bucket(self, bucket):
        status, _, data = self.request("PUT", bucket)
        if status >= 300 and b"BucketAlreadyOwnedByYou" not in data:
            raise S3Error("PUT", "/" + bucket, status, data)

    def put(self, bucket, key, data):
        """Puts bytes, or the file at a path (streamed)."""
        if isinstance(data, (bytes, bytearray)):
            self._ok("PUT", bucket, key, body=data, headers={"Content-Length": str(len(data))})
            return
        with open(data, "rb") as f:
            size = os.fstat(f.fileno()).st_size
            self._ok("PUT", bucket, key, body=f, headers={"Content-Length": str(size)})

    def put_in_parts(self, bucket, key, path, part_size):
        """Puts the file as a multipart upload: the object's ETag is then no
        MD5 of its bytes, so no client can check one against it."""
        _, data = self._ok("POST", bucket, key, subresource="uploads")
        upload = _child_text(ET.fromstring(data), "UploadId")
        size = os.path.getsize(path)
        parts = []
        with open(path, "rb") as f:
            for n, at in enumerate(range(0, max(size, 1), part_size), 1):
                f.seek(at)
                chunk = f.read(part_size)
                hdrs, _ = self._ok("PUT", bucket, key, subresource=f"partNumber={n}&uploadId={upload}", body=chunk,
                                   headers={"Content-Length": str(len(chunk))})
                parts.append((n, {k.lower(): v for k, v in hdrs.items()}["etag"]))
        body = "<CompleteMultipartUpload>" + "".join(
            f"<Part><PartNumber>{n}</PartNumber><ETag>{e}</ETag></Part>" for n, e in parts)
        body = (body + "</CompleteMultipartUpload>").encode()
        _, data = self._ok("POST", bucket, key, subresource=f"uploadId={upload}", body=body,
                           headers={"Content-Length": str(len(body))})
        if b"<Error>" in data:
            raise RuntimeError(f"completing {bucket}/{key}: {data[:300]!r}")

    def signed_headers(self, method, bucket, key, subresource=""):
        """Date and Authorization for a bare request of another client (no
        Content-MD5, no Content-Type, no x-amz- headers). A subresource
        (`uploads`, `partNumber=N&uploadId=ID`, `uploadId=ID`) is signed as
        the request will carry it after the `?`."""
        hdrs = {"Date": email.utils.formatdate(usegmt=True)}
        resource = "/" + bucket + "/" + urllib.parse.quote(key, safe="/-_.~")
        if subresource:
            resource += "?" + subresource
        hdrs["Authorization"] = self._sign(method, resource, hdrs)
        return hdrs

    def md5_of_object(self, bucket, key):
        """(size, MD5 hex) of the object's bytes as served."""
        h, n = hashlib.md5(), 0

        def sink(chunk):
            nonlocal n
            h.update(chunk)
            n += len(chunk)

        status, _, data = self.request("GET", bucket, key, sink=sink)
        if status != 200:
            raise S3Error("GET", f"/{bucket}/{key}", status, data)
        return n, h.hexdigest()

    def list(self, bucket, prefix=""):
        """Every object under the prefix: {key: (size, etag without quotes)}."""
        out, marker = {}, ""
        while True:
            q = {"prefix": prefix, "max-keys": "1000"}
            if marker:
                q["marker"] = marker
            _, data = self._ok("GET", bucket, query=q)
            root = ET.fromstring(data)
            last = ""
            for c in root:
                if _local(c.tag) == "Contents":
                    last = _child_text(c, "Key")
                    out[last] = (int(_child_text(c, "Size") or 0), _child_text(c, "ETag").strip('"'))
            if _child_text(root, "IsTruncated") != "true":
                return out
            nxt = _child_text(root, "NextMarker") or last
            if not nxt or nxt <= marker:
                raise RuntimeError(f"listing of {bucket}/{prefix} does not advance at {marker!r}")
            marker = nxt

    def delete_many(self, bucket, keys):
        keys = list(keys)
        for i in range(0, len(keys), 1000):
            body = "<Delete><Quiet>true</Quiet>"
            for k in keys[i : i + 1000]:
                body += "<Object><Key>" + k.replace("&", "&amp;").replace("<", "&lt;") + "</Key></Object>"
            body = (body + "</Delete>").encode()
            md5 = base64.b64encode(hashlib.md5(body).digest()).decode()
            _, data = self._ok(
                "POST",
                bucket,
                subresource="delete",
                body=body,
                headers={"Content-MD5": md5, "Content-Length": str(len(body))},
            )
            if b"<Error>" in data:
                raise RuntimeError(f"batch delete in {bucket}: {data[:300]!r}")

    def abort_uploads(self, bucket, prefix):
        """Aborts every unfinished multipart upload under the prefix (what a
        failed parts upload leaves holds the service's memory and disk)."""
        while True:
            _, data = self._ok("GET", bucket, subresource="uploads", query={"prefix": prefix})
            ups = [(_child_text(u, "Key"), _child_text(u, "UploadId"))
                   for u in ET.fromstring(data) if _local(u.tag) == "Upload"]
            for key, upload in ups:
                self._ok("DELETE", bucket, key, subresource="uploadId=" + upload)
            if not ups:
                return

    def delete_prefix(self, bucket, prefix):
        self.delete_many(bucket, self.list(bucket, prefix))

    def put_many(self, bucket, items, threads=16):
        """items: (key, bytes or path) pairs, put in parallel."""
        with ThreadPoolExecutor(threads) as pool:
            for f in [pool.submit(self.put, bucket, k, v) for k, v in items]:
                f.result()


def read_text(path):
    try:
        with open(path) as f:
            return f.read()
    except FileNotFoundError:
        return ""


class Emulator:
    """zekemu on a free loopback port with its data folder at `data`."""

    def __init__(self, binary, data, ak, sk, log_path):
        os.makedirs(data, exist_ok=True)
        port_file = os.path.join(data, "..", "emulator.port")
        self.log = open(log_path, "wb")
        # The emulator exits when our end of this pipe closes (its end is the
        # only one handed on), so a bench that dies leaves no server behind.
        lifeline, self.lifeline = os.pipe()
        self.proc = subprocess.Popen(
            [binary, "--listen", "127.0.0.1:0", "--data", data, "--cred", f"{ak}:{sk}", "--port-file", port_file,
             "--lifeline", str(lifeline)],
            stdout=self.log,
            stderr=subprocess.STDOUT,
            pass_fds=(lifeline,),
        )
        os.close(lifeline)
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            text = read_text(port_file)
            if text.strip():
                self.port = int(text)
                break
            if self.proc.poll() is not None:
                raise RuntimeError(f"the emulator exited at start (status {self.proc.returncode}); see {log_path}")
            time.sleep(0.02)
        else:
            self.stop()
            raise RuntimeError("the emulator did not start within 10 s")
        # The control path answers only the token the emulator wrote (mode
        # 0600) beside its port file before naming the port.
        self.control_headers = {"x-zekemu-control-token": read_text(port_file + ".token").strip()}
        self.control = http.client.HTTPConnection("127.0.0.1", self.port, timeout=30)

    def _control(self, method, path, body=None):
        for attempt in range(2):
            try:
                self.control.request(method, path, body=body, headers=self.control_headers)
                resp = self.control.getresponse()
                data = resp.read()
                if resp.status == 403:
                    raise RuntimeError(f"emulator control {method} {path}: refused: {data[:200]!r}")
                return data
            except (ConnectionError, http.client.HTTPException):
                self.control.close()
                self.control = http.client.HTTPConnection("127.0.0.1", self.port, timeout=30)
                if attempt:
                    raise

    def clear_journal(self):
        self._control("DELETE", "/__zekemu/journal")

    def configure(self, **settings):
        """Changes settings of the running emulator (POST /__zekemu/config);
        returns the values in force."""
        import json

        self.control.request("POST", "/__zekemu/config", body=json.dumps(settings), headers=self.control_headers)
        resp = self.control.getresponse()
        data = resp.read()
        if resp.status != 200:
            raise RuntimeError(f"emulator config {settings}: {resp.status} {data[:200]!r}")
        return json.loads(data)

    def add_rules(self, rules):
        """Fault rules (a rule or a list; emulator/README.md) from now on."""
        import json

        self.control.request("POST", "/__zekemu/rules", body=json.dumps(rules), headers=self.control_headers)
        resp = self.control.getresponse()
        data = resp.read()
        if resp.status != 200:
            raise RuntimeError(f"emulator rules {rules}: {resp.status} {data[:200]!r}")

    def clear_rules(self):
        self._control("DELETE", "/__zekemu/rules")

    def journal(self):
        import json

        return [json.loads(line) for line in self._control("GET", "/__zekemu/journal").splitlines() if line.strip()]

    def stop(self):
        self.control.close()
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        if self.lifeline >= 0:
            os.close(self.lifeline)
            self.lifeline = -1
        self.log.close()
