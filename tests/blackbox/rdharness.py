"""Shared harness of the black-box tests.

Each test gets a fresh temporary folder holding a copy of the installed program
folder (made once per ctest run by the blackbox_install fixture, found through
$TAVRIK_STAGE), its own "ConfigSettings.ini", log folder, update folder and
machine-id file. The service is started from there with the platform
overrides pointing into the folder, talked to over raw loopback sockets (so the
exact bytes are visible) and always killed at the end.

Port blocks, so test files can run in parallel (ctest -j): every test class
claims its own block of ports through PORT_BLOCK and hands out ranges from it
with self.ports(); a file's classes share that file's hundred. In use:
  21100-21199  test_listener.py (classes at 21100, 21150, 21170)
  21200-21299  test_instance.py
  21400-21499  test_lifecycle.py
  21500-21599  test_rd_api.py
  21600-21699  test_server_commands.py
  21700-21799  test_capture.py
  21800-21899  test_load.py
  21900-21999  test_client_page.py
  22000-22099  test_logs.py
  22100-22199  test_operator.py (classes at 22100, 22150, 22170)
  22200-22399  test_upgrade.py (classes at 22200, 22300)
  22700-22799  test_https_trust.py
  22800-22899  the package tests (tests/packaging)
Later files take 22400, 22500, ...
"""

import os
import re
import shutil
import signal
import socket
import ssl
import subprocess
import tempfile
import time
import unittest

STAGE = os.environ.get("TAVRIK_STAGE", "")
SOURCE_DIR = os.environ.get(
    "TAVRIK_SOURCE_DIR",
    os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "..")))
PROGRAM = "TavrikRdService"

# Keys of the default settings file, in its order (see deploy/ConfigSettings.ini).
DEFAULT_SETTINGS = [
    ("CommunicationMode", "1"),
    ("PortBegin", "11100"),
    ("PortEnd", "11120"),
    ("RDEnviroment", "0"),
    ("RDServiceLogs", "1"),
    ("ClientValidation", "1"),
    ("ValidateCertificate", "0"),
    ("DeviceKey", ""),
    ("ProxyConfig", "0"),
    ("SrNoTag", "1"),
    ("SpeechGuide", "0"),
    ("Registration", "https://127.0.0.1:8443/registration"),
    ("Keyrotation", "https://127.0.0.1:8443/keyrotation"),
    ("Telemetry", "https://127.0.0.1:8443/telemetry"),
    ("Domain", "127.0.0.1"),
    ("URL_Port", "8443"),
]

# Reports of the address, leak, undefined-behaviour and thread sanitizers in
# a process's standard error.
SANITIZER_MARKS = ("ERROR: AddressSanitizer", "ERROR: LeakSanitizer", "runtime error:",
                   "WARNING: ThreadSanitizer")


def settings_text(**overrides):
    """The default settings with some values replaced; a value of None drops
    the key. Keys not in the default list are appended at the end."""
    lines = []
    seen = set()
    for key, value in DEFAULT_SETTINGS:
        seen.add(key)
        value = overrides.get(key, value)
        if value is not None:
            lines.append("%s:%s" % (key, value))
    for key, value in overrides.items():
        if key not in seen and value is not None:
            lines.append("%s:%s" % (key, value))
    return "\r\n".join(lines) + "\r\n"


def make_certificate(folder, cn="127.0.0.1"):
    """Writes server.crt and server.key (RSA 2048, self-signed, SAN IP and
    localhost) into folder with the openssl command line."""
    subprocess.run(
        ["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes",
         "-keyout", os.path.join(folder, "server.key"),
         "-out", os.path.join(folder, "server.crt"),
         "-days", "2", "-subj", "/CN=" + cn,
         "-addext", "subjectAltName=IP:127.0.0.1,DNS:localhost"],
        check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def read_all(sock, timeout):
    """Everything the peer sends until it closes or resets; a time-out raises."""
    sock.settimeout(timeout)
    chunks = []
    while True:
        try:
            data = sock.recv(65536)
        except (ConnectionResetError, ssl.SSLError):
            break
        if not data:
            break
        chunks.append(data)
    return b"".join(chunks)


def request(port, data, tls=False, cafile=None, timeout=10.0, pause=0.0, later=b""):
    """Sends data (bytes) to 127.0.0.1:port, optionally more bytes after a
    pause, and returns everything the service writes until it closes."""
    raw = socket.create_connection(("127.0.0.1", port), timeout=timeout)
    sock = raw
    try:
        if tls:
            ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
            if cafile:
                ctx.load_verify_locations(cafile)
            else:
                ctx.check_hostname = False
                ctx.verify_mode = ssl.CERT_NONE
            sock = ctx.wrap_socket(raw, server_hostname="127.0.0.1")
        sock.sendall(data)
        if later:
            time.sleep(pause)
            sock.sendall(later)
        return read_all(sock, timeout)
    finally:
        sock.close()


def split_answer(reply):
    """Splits an answer block into (header lines, body); checks its length."""
    head, sep, body = reply.partition(b"\n\n")
    if not sep:
        raise AssertionError("no header end in %r" % reply[:200])
    lines = head.decode("latin-1").split("\n")
    headers = {}
    for line in lines[1:]:
        name, _, value = line.partition(": ")
        headers[name] = value
    return lines, headers, body


class RdService:
    """One service process in its own temporary program folder."""

    def __init__(self, settings=None, env=None, keep=False):
        if not STAGE or not os.path.isfile(os.path.join(STAGE, PROGRAM)):
            raise unittest.SkipTest("no installed program folder ($TAVRIK_STAGE)")
        self.root = tempfile.mkdtemp(prefix="tavrik-bb-")
        self.prog = os.path.join(self.root, "program")
        shutil.copytree(STAGE, self.prog, symlinks=True)
        self.log_dir = os.path.join(self.root, "log")
        self.update_dir = os.path.join(self.root, "update")
        os.makedirs(self.log_dir)
        os.makedirs(self.update_dir)
        self.machine_id_file = os.path.join(self.root, "machine-id")
        with open(self.machine_id_file, "w") as f:
            f.write("4c4c4544-0032-4a10-8048-b4c04f4d3732\n")
        self.dialog_log = os.path.join(self.root, "dialogs.txt")
        self.keep = keep
        self.procs = []
        self.port = None
        self.scheme = None
        self.extra_env = dict(env or {})
        if settings is not None:
            self.write_settings(settings)

    # ---- folder --------------------------------------------------------
    def write_settings(self, text):
        self.write_file("ConfigSettings.ini", text)

    def write_file(self, name, data):
        mode = "wb" if isinstance(data, bytes) else "w"
        with open(os.path.join(self.prog, name), mode) as f:
            f.write(data)

    def environment(self):
        env = dict(os.environ)
        for name in ("DISPLAY", "WAYLAND_DISPLAY", "TAVRIK_DIALOG_ANSWERS", "TAVRIK_SIM",
                     "TAVRIK_TIME_SCALE"):
            env.pop(name, None)  # never a real dialog; nothing inherited
        env.update({
            "TAVRIK_LOG_DIR": self.log_dir,
            # Settings, state, lock and control socket stay in the test's
            # folders also when the settings file is gone and the folder no
            # longer counts as a flat program folder (never the installed
            # package's, which the package tests may have in place meanwhile).
            "TAVRIK_CONFIG_DIR": self.prog,
            "TAVRIK_STATE_DIR": self.prog,
            "TAVRIK_RUN_DIR": self.log_dir,
            "TAVRIK_UPDATE_DIR": self.update_dir,
            "TAVRIK_MACHINE_ID_FILE": self.machine_id_file,
            "TAVRIK_DIALOG_LOG": self.dialog_log,
        })
        env.update(self.extra_env)
        return env

    # ---- processes -----------------------------------------------------
    def spawn(self):
        """Starts one more process of the program; returns its Popen."""
        n = len(self.procs)
        out = open(os.path.join(self.root, "stdout%d.txt" % n), "wb")
        err = open(os.path.join(self.root, "stderr%d.txt" % n), "wb")
        proc = subprocess.Popen([os.path.join(self.prog, PROGRAM)], cwd=self.root,
                                env=self.environment(), stdout=out, stderr=err,
                                stdin=subprocess.DEVNULL)
        out.close()
        err.close()
        self.procs.append(proc)
        return proc

    def output(self, n=0, stream="stdout"):
        with open(os.path.join(self.root, "%s%d.txt" % (stream, n)), "rb") as f:
            return f.read().decode("utf-8", "replace")

    def start(self, timeout=15.0):
        """Starts the service and waits until it listens; returns self."""
        proc = self.spawn()
        n = len(self.procs) - 1
        deadline = time.monotonic() + timeout
        pattern = re.compile(r"listening on (https?)://127\.0\.0\.1:(\d+)/")
        while time.monotonic() < deadline:
            m = pattern.search(self.output(n))
            if m:
                self.scheme, self.port = m.group(1), int(m.group(2))
                return self
            if proc.poll() is not None:
                raise AssertionError("service ended with %s before listening; log:\n%s\n%s"
                                     % (proc.returncode, self.log(), self.output(n, "stderr")))
            time.sleep(0.02)
        raise AssertionError("service did not listen within %.0fs; log:\n%s" % (timeout, self.log()))

    def run_to_exit(self, timeout=15.0):
        """Starts a process and waits for it to end; returns its exit code."""
        proc = self.spawn()
        try:
            return proc.wait(timeout)
        except subprocess.TimeoutExpired:
            raise AssertionError("service still running after %.0fs; log:\n%s"
                                 % (timeout, self.log()))

    def stop(self):
        """Ends every process started here; fails on a sanitizer report."""
        for proc in self.procs:
            if proc.poll() is None:
                proc.send_signal(signal.SIGTERM)
                try:
                    proc.wait(5)
                except subprocess.TimeoutExpired:
                    proc.kill()
                    proc.wait()
        reports = []
        for n in range(len(self.procs)):
            err = self.output(n, "stderr")
            if any(mark in err for mark in SANITIZER_MARKS):
                reports.append(err)
        self.procs = []
        if reports:
            raise AssertionError("sanitizer report:\n" + "\n".join(reports))

    def cleanup(self):
        try:
            self.stop()
        finally:
            if not self.keep:
                shutil.rmtree(self.root, ignore_errors=True)

    # ---- observation -----------------------------------------------------
    def log(self):
        try:
            with open(os.path.join(self.log_dir, "RDLogs.txt"), "rb") as f:
                return f.read().decode("utf-8", "replace")
        except FileNotFoundError:
            return ""

    def wait_log(self, text, timeout=10.0):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if text in self.log():
                return
            time.sleep(0.02)
        raise AssertionError("%r not logged within %.0fs; log:\n%s" % (text, timeout, self.log()))

    def request(self, data, **kw):
        kw.setdefault("tls", self.scheme == "https")
        return request(self.port, data, **kw)


class ServiceTestCase(unittest.TestCase):
    """Base class: self.service() makes a service that is always cleaned up,
    self.ports(n) hands out port ranges from the file's PORT_BLOCK."""

    PORT_BLOCK = None
    _next_port = None

    def ports(self, count=5):
        cls = type(self)
        if cls.PORT_BLOCK is None:
            raise AssertionError("set PORT_BLOCK for this test file")
        if cls._next_port is None:
            cls._next_port = cls.PORT_BLOCK
        first = cls._next_port
        cls._next_port += count
        if cls._next_port > cls.PORT_BLOCK + 100:
            raise AssertionError("port block exhausted")
        return first, first + count - 1

    def service(self, settings=None, **kw):
        svc = RdService(settings, **kw)
        self.addCleanup(svc.cleanup)
        return svc

    def plain_service(self, **overrides):
        """A started plain-mode service on a fresh port range."""
        first, last = self.ports()
        overrides.setdefault("PortBegin", str(first))
        overrides.setdefault("PortEnd", str(last))
        return self.service(settings_text(**overrides)).start()
