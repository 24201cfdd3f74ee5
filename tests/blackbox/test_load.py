"""The installed service under load on loopback: 10,000 mixed requests from a
pool of clients (valid discovery, device queries, captures and preflights;
garbage, unknown methods, bad PidOptions, oversize bodies, wrong
Content-Length, binary; clients that disconnect half-way), clients that stall
until the listener's read time-out cuts them, and captures running all the
time from threads of their own. The service must answer every valid request,
never use the sensor for two captures at once (the simulated sensor's
overlap log stays empty), and give back its threads and descriptors. A
smaller round does the same over HTTPS, with clients that stop in or before
the handshake.

Port block 21800-21899.
"""

import os
import random
import re
import socket
import ssl
import struct
import threading
import time
import unittest

import rdharness
from lifeharness import LifecycleMixin, MgmtSim, TIME_SCALE, pid_decrypt
from rdharness import ServiceTestCase, make_certificate, split_answer

TOTAL = 10000
TOTAL_HTTPS = 2000
POOL_CLIENTS = 24
CAPTURE_CLIENTS = 3
STALL_CLIENTS = 8
# The listener's read time-out (ListenerOptions::readTimeoutMs): a request must
# arrive whole within it, and what came by then is handled.
READ_TIMEOUT = 5.0
CLIENT_TIMEOUT = 30.0
CAPTURE_MS = 30
SEED = 9

NOT_ALLOWED = b"HTTP/1.1 405 Method Not Allowed"
NOT_ALLOWED_TLS = b"405 Method Not Allowed\nContent-Type: text/xml"
BUSY = (b'errCode="710" errInfo="Being used by another application"')


def pid_options(fcount=1, fmt="0", extra=""):
    return ('<PidOptions ver="1.0"><Opts fCount="%d" fType="0" format="%s" pidVer="2.0" '
            'timeout="10000" posh="LEFT_INDEX"%s/></PidOptions>' % (fcount, fmt, extra)).encode()


def capture_request(body, length=None):
    return (b"CAPTURE /capture HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: %d\r\n\r\n"
            % (len(body) if length is None else length)) + body


# Bodies of a capture that the service refuses before it touches the sensor,
# with the code each one is answered with.
BAD_PID_OPTIONS = [
    (b"<PidOptions", b"100"),
    (b"not xml at all \x00\xff", b"100"),
    (pid_options(fcount=11), b"120"),
    (pid_options(extra=' pidVer="1.0"').replace(b'pidVer="2.0" ', b""), b"150"),
    (pid_options(extra=' iCount="1"'), b"760"),
    (b'<!DOCTYPE a [<!ENTITY e SYSTEM "file:///etc/passwd">]><PidOptions>&e;</PidOptions>',
     b"100"),
]

DISCOVERY = b"RDSERVICE / HTTP/1.1\r\nHost: 127.0.0.1\r\nOrigin: http://bank.example\r\n\r\n"
DEVICEINFO = b"DEVICEINFO /getDeviceInfo HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"


def count_entries(path):
    try:
        return len(os.listdir(path))
    except OSError:
        return None


TLS_CLIENT = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
TLS_CLIENT.check_hostname = False
TLS_CLIENT.verify_mode = ssl.CERT_NONE


class Client:
    """One loopback connection, over TLS when asked."""

    def __init__(self, port, tls=False, timeout=CLIENT_TIMEOUT):
        self.raw = socket.create_connection(("127.0.0.1", port), timeout=timeout)
        self.sock = self.raw
        if tls:
            self.sock = TLS_CLIENT.wrap_socket(self.raw, server_hostname="127.0.0.1")

    def send(self, data):
        try:
            self.sock.sendall(data)
            return True
        except OSError:  # the service may close first (oversize requests)
            return False

    def read_all(self):
        return rdharness.read_all(self.sock, self.sock.gettimeout())

    def close(self, reset=False):
        if reset:  # an abortive close: the service sees RST, not FIN
            self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        self.sock.close()


class LoadTest(LifecycleMixin, ServiceTestCase):
    PORT_BLOCK = 21800

    # ---- answers --------------------------------------------------------
    def check_block(self, reply):
        """A whole answer block: status line, matching Content-Length; the body."""
        lines, headers, body = split_answer(reply)
        self.assertEqual("HTTP/1.1 200 OK", lines[0], reply[:200])
        self.assertEqual(str(len(body)), headers.get("Content-Length"), reply[:300])
        return body

    def check_discovery(self, body, host=None):
        """host: the one the answer names; HTTPS answers name the request's Host."""
        if host is None:
            host = b"127.0.0.1" if self.tls else b"127.0.0.1:%d" % self.svc.port
        m = re.match(rb'<RDService status="(READY|USED)" info="Tavrik_RD_Service">\n'
                     rb'<Interface id="CAPTURE" path="/%s/capture" />\n'
                     rb'<Interface id="DEVICEINFO" path="/%s/getDeviceInfo" />\n'
                     rb'</RDService>$' % (re.escape(host), re.escape(host)), body)
        self.assertTrue(m, body[:300])
        return "discovery_" + m.group(1).decode().lower()

    def check_device_info(self, body):
        values = dict(re.findall(rb' (\w+)="([^"]*)"', body.split(b"<additional_info")[0]))
        self.assertTrue(body.startswith(b"<DeviceInfo "), body[:200])
        self.assertEqual({b"dpId", b"rdsId", b"rdsVer", b"dc", b"mi", b"mc"}, set(values))
        if all(values.values()):
            return "deviceinfo"
        # Refused while a capture holds the device: the same element, empty.
        self.assertFalse(any(values.values()), body[:300])
        return "deviceinfo_busy"

    def check_capture(self, body):
        if BUSY in body:
            self.assertTrue(body.startswith(b"<PidData><Resp " + BUSY), body[:200])
            return "capture_busy"
        self.assertTrue(body.startswith(b'<PidData><Resp errCode="0" errInfo=""'), body[:300])
        with self.lock:
            self.captured.append(body)
        return "capture_ok"

    def check_error(self, body, code):
        self.assertTrue(body.startswith(b'<PidData><Resp errCode="%s" errInfo="' % code),
                        body[:200])
        return "error_" + code.decode()

    # ---- clients --------------------------------------------------------
    def exchange(self, data, shut_write=False, tls=None):
        c = Client(self.svc.port, self.tls if tls is None else tls)
        try:
            c.send(data)
            if shut_write:
                c.sock.shutdown(socket.SHUT_WR)
            return c.read_all()
        finally:
            c.close()

    def job(self, kind, arg):
        """Runs one request; returns the kind of answer it got."""
        if kind == "discovery":
            return self.check_discovery(self.check_block(self.exchange(DISCOVERY)))
        if kind == "deviceinfo":
            return self.check_device_info(self.check_block(self.exchange(DEVICEINFO)))
        if kind == "capture":
            return self.check_capture(self.check_block(self.exchange(capture_request(arg))))
        if kind == "preflight":
            method, path = arg
            reply = self.exchange(b"OPTIONS %s HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                                  b"Origin: https://bank.example\r\n"
                                  b"Access-Control-Request-Method: %s\r\n\r\n" % (path, method))
            # Answered from its headers alone, with an empty body.
            self.assertEqual(b"", self.check_block(reply))
            _, headers, _ = split_answer(reply)
            self.assertEqual("RDSERVICE, CAPTURE, DEVICEINFO",
                             headers.get("Access-Control-Allow-Methods"))
            self.assertEqual("https://bank.example", headers.get("Access-Control-Allow-Origin"))
            return "preflight"
        if kind in ("garbage", "unknown_method", "binary"):
            self.assertEqual(NOT_ALLOWED if not self.tls else NOT_ALLOWED_TLS, self.exchange(arg))
            return "not_allowed"
        if kind == "not_tls":
            # Plain text to the HTTPS port: the handshake fails, nothing is answered.
            self.assertEqual(b"", self.exchange(arg, tls=False))
            return "handshake_refused"
        if kind == "bad_pid_options":
            body, code = arg
            return self.check_error(self.check_block(self.exchange(capture_request(body))), code)
        if kind == "odd_path":
            # The method decides, whatever the path.
            body = self.check_block(self.exchange(arg))
            if arg.startswith(b"DEVICEINFO"):
                return self.check_device_info(body)
            return self.check_error(body, b"100")  # a capture without PidOptions
        if kind == "oversize":
            # Refused after the header block: closed without an answer.
            self.assertEqual(b"", self.exchange(arg))
            return "oversize_refused"
        if kind == "short_body":
            # Fewer bytes than declared, then the client's FIN: what came is handled.
            body = self.check_block(self.exchange(arg, shut_write=True))
            if body.startswith(b"<RDService"):
                return self.check_discovery(body)
            return self.check_error(body, b"100")
        if kind == "long_body":
            # More bytes than declared: the body is cut to the declared length.
            return self.check_error(self.check_block(self.exchange(arg)), b"100")
        if kind == "hang_up":
            data, reset, plain = arg  # plain: before any TLS handshake
            c = Client(self.svc.port, self.tls and not plain)
            c.send(data)
            c.close(reset=reset)
            return "hung_up"
        raise AssertionError("unknown job " + kind)

    def make_jobs(self, rnd):
        half = DISCOVERY[:len(DISCOVERY) // 2]
        table = [  # (weight, kind, argument maker)
            (30, "discovery", lambda: None),
            (10, "deviceinfo", lambda: None),
            (4, "capture", lambda: pid_options(fmt=rnd.choice("01"))),
            (8, "preflight", lambda: rnd.choice([(b"RDSERVICE", b"/"),
                                                 (b"DEVICEINFO", b"/getDeviceInfo"),
                                                 (b"CAPTURE", b"/capture")])),
            (4, "garbage", lambda: rnd.choice([b"hello\r\n\r\n", b"\r\n\r\n",
                                               b"x" * 3000 + b"\n\n", b"GET\r\n\r\n"])),
            (5, "unknown_method", lambda: rnd.choice([b"GET / HTTP/1.1\r\n\r\n",
                                                      b"POST /capture HTTP/1.1\r\n\r\n",
                                                      b"capture /capture HTTP/1.1\r\n\r\n",
                                                      b"OPTIONS / HTTP/1.1\r\n\r\n"])),
            (4, "binary",
             lambda: b"\x00\x01" + bytes(rnd.getrandbits(8) for _ in range(200)) + b"\n\n"),
            (8, "bad_pid_options", lambda: rnd.choice(BAD_PID_OPTIONS)),
            (3, "odd_path", lambda: rnd.choice([b"DEVICEINFO /nope HTTP/1.1\r\n\r\n",
                                                b"CAPTURE /../x HTTP/1.1\r\n\r\n"])),
            (2, "oversize", lambda: capture_request(b"<" * (70 * 1024))),
            (3, "short_body", lambda: rnd.choice([
                capture_request(pid_options()[:40], length=500),
                b"RDSERVICE / HTTP/1.1\r\nContent-Length: 100\r\n\r\nabc"])),
            (3, "long_body", lambda: capture_request(pid_options(), length=20)),
            (8, "hang_up", lambda: rnd.choice([
                (half, False, False), (half, True, False), (DISCOVERY, True, False),
                (DEVICEINFO, False, False), (capture_request(pid_options()), False, False),
                (b"CAPTURE /capture", True, False), (b"", True, True),
                (b"\x16\x03\x01", False, True)])),
        ]
        if self.tls:
            # A TLS client cannot half-close; plain text meets the handshake instead.
            table = [row for row in table if row[1] != "short_body"]
            table.append((3, "not_tls", lambda: DISCOVERY))
        kinds = [(kind, maker) for weight, kind, maker in table for _ in range(weight)]
        jobs = []
        for _ in range(self.total):
            kind, maker = rnd.choice(kinds)
            jobs.append((kind, maker()))
        return jobs

    # ---- background clients -------------------------------------------
    def run_captures(self, n):
        fmt = "01"[n % 2]
        while self.claim():
            reply = self.exchange(capture_request(pid_options(fcount=1 + n % 2, fmt=fmt)))
            what = self.check_capture(self.check_block(reply))
            self.tally(what)
            if what == "capture_busy":
                time.sleep(0.01)  # another capture client holds the sensor

    def run_stalls(self, n):
        """Clients that stop part-way and wait: the listener cuts them at its
        read time-out and handles what came."""
        i = 0
        while self.claim():
            # Nothing at all (over HTTPS: no handshake either), or the request line only.
            partial = b"" if (i + n) % 2 == 0 else DISCOVERY[:DISCOVERY.index(b"\n") + 1]
            i += 1
            start = time.monotonic()
            c = Client(self.svc.port, self.tls and bool(partial))
            try:
                c.send(partial)
                reply = c.read_all()
            finally:
                c.close()
            waited = time.monotonic() - start
            with self.lock:
                self.stall_waits.append(waited)
            if partial:
                # No Host line came: the answer names the bound address.
                host = b"127.0.0.1:%d" % self.svc.port
                self.tally("stalled_" + self.check_discovery(self.check_block(reply), host))
            else:
                self.assertEqual(b"", reply)
                self.tally("stalled_silent")

    def claim(self):
        """Takes one request of the whole count; False once all are taken."""
        with self.lock:
            if self.done.is_set() or self.issued >= self.total:
                return False
            self.issued += 1
            return True

    def tally(self, what):
        with self.lock:
            self.answers[what] = self.answers.get(what, 0) + 1

    def guarded(self, fn, *args):
        try:
            fn(*args)
        except BaseException as e:  # reported by the main thread
            with self.lock:
                self.failures.append("%s%r: %r" % (fn.__name__, args, e))
            self.done.set()

    def pool_worker(self, jobs):
        while self.claim():
            with self.lock:
                kind, arg = jobs.pop()
            try:
                self.tally(self.job(kind, arg))
            except BaseException as e:
                shown = arg if kind != "oversize" else "(70 KiB body)"
                with self.lock:
                    self.failures.append("%s %r: %r" % (kind, shown, e))
                self.done.set()

    def monitor(self):
        while not self.monitor_done.is_set():
            threads = count_entries(self.task_dir)
            fds = count_entries(self.fd_dir)
            with self.lock:
                if threads is not None:
                    self.peak_threads = max(self.peak_threads, threads)
                if fds is not None:
                    self.peak_fds = max(self.peak_fds, fds)
            time.sleep(0.02)

    def settled_counts(self):
        """Thread and descriptor counts once they hold still for half a second."""
        last = None
        for _ in range(100):
            now = (count_entries(self.task_dir), count_entries(self.fd_dir))
            if now == last:
                return now
            last = now
            time.sleep(0.5)
        return last

    # ---- the test -------------------------------------------------------
    def test_http_mixed_load_while_capturing(self):
        self.run_load(TOTAL, tls=False)

    def test_https_mixed_load_while_capturing(self):
        self.run_load(TOTAL_HTTPS, tls=True)

    def run_load(self, total, tls):
        self.total, self.tls = total, tls
        sim = MgmtSim(self)
        first, last = self.ports()
        svc = self.service(sim.settings(first, last, CommunicationMode="0" if tls else "1"),
                           env={"TAVRIK_TIME_SCALE": TIME_SCALE})
        self.svc = svc
        svc.sensor_file = os.path.join(svc.root, "sensor.txt")
        overlap_log = os.path.join(svc.root, "overlaps.txt")
        self.set_sensor(svc, "capture_ms: %d\noverlap_log: %s\n" % (CAPTURE_MS, overlap_log))
        svc.extra_env["TAVRIK_SIM"] = svc.sensor_file
        if tls:
            make_certificate(svc.prog)
        svc.start()
        self.assertEqual("https" if tls else "http", svc.scheme)
        self.wait_status(svc, "READY")
        proc = svc.procs[0]
        self.task_dir = "/proc/%d/task" % proc.pid
        self.fd_dir = "/proc/%d/fd" % proc.pid
        base_threads, base_fds = self.settled_counts()

        self.lock = threading.Lock()
        self.done = threading.Event()
        self.monitor_done = threading.Event()
        self.answers, self.failures, self.captured, self.stall_waits = {}, [], [], []
        self.issued = 0
        self.peak_threads, self.peak_fds = base_threads, base_fds
        # More jobs than the pool can take: the background clients' requests
        # count towards the total too.
        jobs = self.make_jobs(random.Random(SEED))
        started = time.monotonic()
        # Daemons, and the monitor stopped on every path: a failure never hangs the run.
        monitor = threading.Thread(target=self.monitor, daemon=True)
        monitor.start()
        self.addCleanup(self.monitor_done.set)

        def spawn(fn, *args):
            return threading.Thread(target=self.guarded, args=(fn,) + args, daemon=True)

        background = ([spawn(self.run_captures, n) for n in range(CAPTURE_CLIENTS)] +
                      [spawn(self.run_stalls, n) for n in range(STALL_CLIENTS)])
        pool = [spawn(self.pool_worker, jobs) for _ in range(POOL_CLIENTS)]
        for t in background + pool:
            t.start()
        for t in pool + background:
            t.join(READ_TIMEOUT + CLIENT_TIMEOUT + 120)
        elapsed = time.monotonic() - started
        self.assertEqual([], self.failures[:5])
        self.assertIsNone(proc.poll(), "service ended under load")

        # Every connection thread ends and every socket closes soon after.
        deadline = time.monotonic() + READ_TIMEOUT + 5
        counts = None
        while time.monotonic() < deadline:
            counts = (count_entries(self.task_dir), count_entries(self.fd_dir))
            if counts == (base_threads, base_fds):
                break
            time.sleep(0.1)
        self.monitor_done.set()
        monitor.join()
        self.assertEqual((base_threads, base_fds), counts, "threads and descriptors")

        # The service still answers, and the sensor never ran two captures at once.
        self.assertEqual("discovery_ready",
                         self.check_discovery(self.check_block(svc.request(DISCOVERY))))
        self.assertFalse(os.path.exists(overlap_log) and os.path.getsize(overlap_log) > 0,
                         "overlapping captures noted")
        self.assertEqual(total, sum(self.answers.values()))
        self.assertGreater(self.answers.get("capture_ok", 0), 0, self.answers)
        self.assertGreater(self.answers.get("capture_busy", 0), 0, self.answers)
        # A stall is cut at the read time-out, not sooner and not much later.
        for waited in self.stall_waits:
            self.assertGreaterEqual(waited, READ_TIMEOUT - 0.1)
            self.assertLess(waited, READ_TIMEOUT * 3)  # slack for a loaded sanitizer run
        # The captures that succeeded (about 50 of them at most) are sound as the
        # authentication server sees them.
        checked = self.captured[::max(1, len(self.captured) // 50)]
        for body in checked:
            report = pid_decrypt.check_pid_data(body)
            self.assertTrue(report.ok, report.errors)

        print("\n%s load: %d requests in %.1f s (%.0f/s); captures decrypted: %d of %d\n"
              "answers: %s\nthreads %d/%d/%d, descriptors %d/%d/%d (baseline/peak/final); "
              "stalls cut after %.2f-%.2f s"
              % (svc.scheme, total, elapsed, total / elapsed,
                 len(checked), len(self.captured),
                 dict(sorted(self.answers.items())), base_threads, self.peak_threads, counts[0],
                 base_fds, self.peak_fds, counts[1], min(self.stall_waits or [0]),
                 max(self.stall_waits or [0])))


if __name__ == "__main__":
    unittest.main()
