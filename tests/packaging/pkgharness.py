"""Shared harness of the package tests.

They need root and dpkg: they install the package built by the package_build
fixture ($TAVRIK_DEB) on this machine and purge it again on every path. No
systemd runs as PID 1 here, so a test plays systemd's part: it reads the
installed unit, makes the folders the unit names with their modes and owners,
and starts the unit's ExecStart as the unit's user with the environment the
unit would give.
"""

import glob
import grp
import os
import pwd
import re
import shlex
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import unittest

SOURCE_DIR = os.environ.get(
    "TAVRIK_SOURCE_DIR",
    os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "..")))
PACKAGE_DIR = os.environ.get("TAVRIK_PACKAGE_DIR", "")
PACKAGE_VERSION = os.environ.get("TAVRIK_PACKAGE_VERSION", "")
PACKAGE = "tavrik-rd"
UNIT = "/lib/systemd/system/tavrik-rd.service"
PROGRAM_DIR = "/usr/lib/tavrik-rd"
# Every folder the package or its service makes; none may outlive a purge.
SERVICE_FOLDERS = ("/etc/tavrik-rd", "/var/lib/tavrik-rd", "/var/log/tavrik-rd", "/run/tavrik-rd")

sys.path.insert(0, os.path.join(SOURCE_DIR, "tests", "blackbox"))


def require_root_and_dpkg():
    """Skips the test (with the reason) where the package cannot be handled."""
    if os.geteuid() != 0:
        raise unittest.SkipTest("package tests need root (they install the package)")
    if shutil.which("dpkg") is None or shutil.which("dpkg-deb") is None:
        raise unittest.SkipTest("package tests need dpkg")


def deb_path():
    found = glob.glob(os.path.join(PACKAGE_DIR, "tavrik-rd_%s_*.deb" % PACKAGE_VERSION))
    if not found:
        # The package_build fixture skipped (its output says why) or never ran.
        raise unittest.SkipTest("no package of version %r in %r" % (PACKAGE_VERSION, PACKAGE_DIR))
    if len(found) != 1:
        raise AssertionError("expected one package in %r for version %r, found %r"
                             % (PACKAGE_DIR, PACKAGE_VERSION, found))
    return found[0]


def run(args, **kw):
    """Runs a command; returns the CompletedProcess (text output)."""
    kw.setdefault("stdout", subprocess.PIPE)
    kw.setdefault("stderr", subprocess.STDOUT)
    return subprocess.run(args, text=True, **kw)


def check(args, **kw):
    p = run(args, **kw)
    if p.returncode != 0:
        raise AssertionError("%s exited %d:\n%s" % (" ".join(args), p.returncode, p.stdout))
    return p.stdout


def package_status():
    """dpkg's status word of the package ("installed", "config-files") or ""."""
    p = run(["dpkg-query", "-W", "-f=${db:Status-Status}", PACKAGE])
    return p.stdout.strip() if p.returncode == 0 else ""


def stop_service_processes():
    """Ends every process running the installed service (a test's left-over)."""
    exe = os.path.join(PROGRAM_DIR, "TavrikRdService")
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            if os.readlink("/proc/%s/exe" % entry).startswith(exe):
                os.kill(int(entry), 9)
        except OSError:
            pass


def purge():
    """Purges the package if any trace of it is installed."""
    stop_service_processes()
    if package_status():
        check(["dpkg", "--purge", PACKAGE])


def install():
    """Installs the built package; the caller purges it."""
    return check(["dpkg", "-i", deb_path()], env=dict(os.environ, DEBIAN_FRONTEND="noninteractive"))


def read_unit(path=UNIT, section="Service"):
    """One section of a unit file as {key: [values in order]} (a key may repeat)."""
    values = {}
    current = None
    with open(path) as f:
        for raw in f:
            line = raw.strip()
            if not line or line[0] in "#;":
                continue
            if line.startswith("[") and line.endswith("]"):
                current = line[1:-1]
                continue
            if current == section and "=" in line:
                key, _, value = line.partition("=")
                values.setdefault(key.strip(), []).append(value.strip())
    return values


def one(unit, key, default=None):
    values = unit.get(key)
    return values[-1] if values else default


class ServiceUnderTest:
    """The installed unit's ExecStart run as the unit's user, with the folders
    and environment systemd would give it. stop() ends it."""

    def __init__(self, case, extra_env=None):
        self.case = case
        self.unit = read_unit()
        self.user = one(self.unit, "User")
        self.group = one(self.unit, "Group")
        self.root = tempfile.mkdtemp(prefix="tavrik-pkg-")
        os.chmod(self.root, 0o755)
        self.proc = None
        self.notify_path = os.path.join(self.root, "notify")
        self.notify = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.notify.bind(self.notify_path)
        os.chmod(self.notify_path, 0o777)
        self.notes = []
        self.extra_env = dict(extra_env or {})
        case.addCleanup(self.cleanup)

    def make_folders(self):
        """The unit's Configuration/State/Logs/RuntimeDirectory, as systemd makes them."""
        uid = pwd.getpwnam(self.user).pw_uid
        gid = grp.getgrnam(self.group).gr_gid
        env = {}
        for kind, base, var, chown in (("Configuration", "/etc", "CONFIGURATION_DIRECTORY", False),
                                       ("State", "/var/lib", "STATE_DIRECTORY", True),
                                       ("Logs", "/var/log", "LOGS_DIRECTORY", True),
                                       ("Runtime", "/run", "RUNTIME_DIRECTORY", True)):
            name = one(self.unit, kind + "Directory")
            if not name:
                continue
            path = os.path.join(base, name)
            os.makedirs(path, exist_ok=True)
            if chown:
                os.chown(path, uid, gid)
                os.chmod(path, int(one(self.unit, kind + "DirectoryMode", "0755"), 8))
            env[var] = path
        return env

    def environment(self):
        account = pwd.getpwnam(self.user)
        env = {"PATH": "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin",
               "HOME": account.pw_dir, "USER": self.user, "LOGNAME": self.user,
               "SHELL": account.pw_shell, "NOTIFY_SOCKET": self.notify_path,
               "LANG": "C.UTF-8"}
        folders = self.make_folders()
        env.update(folders)
        # The platform's own overrides, pointing where systemd's do.
        for ours, theirs in (("TAVRIK_CONFIG_DIR", "CONFIGURATION_DIRECTORY"),
                             ("TAVRIK_STATE_DIR", "STATE_DIRECTORY"),
                             ("TAVRIK_LOG_DIR", "LOGS_DIRECTORY"),
                             ("TAVRIK_RUN_DIR", "RUNTIME_DIRECTORY")):
            if theirs in folders:
                env[ours] = folders[theirs]
        for line in self.unit.get("Environment", []):
            for item in shlex.split(line):
                key, _, value = item.partition("=")
                env[key] = value
        env.update(self.extra_env)
        return env

    def command(self):
        """setpriv with the unit's user, groups and no-new-privileges, then ExecStart."""
        exec_start = shlex.split(one(self.unit, "ExecStart"))
        groups = [str(grp.getgrnam(g).gr_gid)
                  for line in self.unit.get("SupplementaryGroups", []) for g in line.split()]
        cmd = ["setpriv", "--reuid", self.user, "--regid", self.group]
        cmd += ["--groups", ",".join(groups)] if groups else ["--clear-groups"]
        if one(self.unit, "NoNewPrivileges") == "yes":
            cmd.append("--no-new-privs")
        if one(self.unit, "CapabilityBoundingSet") == "":
            cmd += ["--bounding-set", "-all", "--inh-caps", "-all"]
        return cmd + exec_start

    def start(self):
        umask = int(one(self.unit, "UMask", "0022"), 8)
        self.stdout = open(os.path.join(self.root, "stdout.txt"), "wb")
        self.stderr = open(os.path.join(self.root, "stderr.txt"), "wb")
        self.proc = subprocess.Popen(self.command(), env=self.environment(), cwd="/",
                                     stdout=self.stdout, stderr=self.stderr,
                                     stdin=subprocess.DEVNULL,
                                     preexec_fn=lambda: os.umask(umask))
        return self

    def output(self, stream="stdout"):
        with open(os.path.join(self.root, stream + ".txt"), "rb") as f:
            return f.read().decode("utf-8", "replace")

    def wait_port(self, timeout=20.0):
        """The loopback port the service says it listens on."""
        deadline = time.monotonic() + timeout
        pattern = re.compile(r"listening on (https?)://127\.0\.0\.1:(\d+)/")
        while time.monotonic() < deadline:
            m = pattern.search(self.output())
            if m:
                self.scheme, self.port = m.group(1), int(m.group(2))
                return self.port
            if self.proc.poll() is not None:
                raise AssertionError("service ended with %s before listening:\n%s\n%s"
                                     % (self.proc.returncode, self.output(), self.output("stderr")))
            time.sleep(0.05)
        raise AssertionError("service did not listen within %.0fs:\n%s\n%s"
                             % (timeout, self.output(), self.output("stderr")))

    def notifications(self, timeout=0.0):
        """Every sd_notify datagram received so far (waiting up to timeout for one)."""
        self.notify.settimeout(timeout if timeout > 0 else 0.001)
        try:
            while True:
                self.notes.append(self.notify.recv(4096).decode("utf-8", "replace"))
                self.notify.settimeout(0.001)
        except (socket.timeout, BlockingIOError):
            pass
        return self.notes

    def stop(self):
        if self.proc is not None and self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        return self.proc.returncode if self.proc is not None else None

    def cleanup(self):
        self.stop()
        for f in (getattr(self, "stdout", None), getattr(self, "stderr", None)):
            if f is not None:
                f.close()
        self.notify.close()
        shutil.rmtree(self.root, ignore_errors=True)


class ServiceTestHelpers:
    """For unittest.TestCase classes: the simulator, the installed settings
    pointed at it, the service from its unit, and the service's answers."""

    def simulator(self, control="whitelisted: 1\n"):
        from lifeharness import MgmtSim
        return MgmtSim(self, control)

    def configure(self, sim, first, last, **overrides):
        """Points the installed settings at the simulator, as an operator would."""
        with open("/etc/tavrik-rd/ConfigSettings.ini", "w") as f:
            f.write(sim.settings(first, last, **overrides))

    def service(self, sensor="attached: 1\n", env=None):
        """The unit's service with the simulated sensor, listening."""
        from lifeharness import TIME_SCALE
        svc = ServiceUnderTest(self, extra_env=env)
        svc.sensor_file = os.path.join(svc.root, "sensor.txt")
        with open(svc.sensor_file, "w") as f:
            f.write("capture_ms: 0\n" + sensor)
        os.chmod(svc.sensor_file, 0o644)
        svc.extra_env.setdefault("TAVRIK_SIM", svc.sensor_file)
        svc.extra_env.setdefault("TAVRIK_TIME_SCALE", TIME_SCALE)
        if not os.path.exists("/etc/machine-id") or os.path.getsize("/etc/machine-id") == 0:
            # A bare container has no machine id; the key store needs one.
            machine_id = os.path.join(svc.root, "machine-id")
            with open(machine_id, "w") as f:
                f.write("4c4c4544-0032-4a10-8048-b4c04f4d3732\n")
            os.chmod(machine_id, 0o644)
            svc.extra_env.setdefault("TAVRIK_MACHINE_ID_FILE", machine_id)
        svc.start()
        svc.wait_port()
        return svc

    @staticmethod
    def ask(svc, data, timeout=10.0):
        from rdharness import request, split_answer
        return split_answer(request(svc.port, data, tls=svc.scheme == "https", timeout=timeout))

    def status(self, svc):
        _, _, body = self.ask(svc, b"RDSERVICE / HTTP/1.1\r\n\r\n")
        m = re.search(rb'<RDService status="([^"]*)"', body)
        if not m:
            raise AssertionError("no discovery answer: %r" % body[:200])
        return m.group(1).decode()

    def wait_status(self, svc, status, timeout=30.0):
        deadline = time.monotonic() + timeout
        seen = None
        while time.monotonic() < deadline:
            seen = self.status(svc)
            if seen == status:
                return
            if svc.proc.poll() is not None:
                break
            time.sleep(0.1)
        self.fail("status %r, not %r, after %.0fs\nstderr:\n%s\nlog tail:\n%s"
                  % (seen, status, timeout, svc.output("stderr")[-2000:], service_log()[-3000:]))

    def device_info(self, svc):
        _, _, body = self.ask(svc, b"DEVICEINFO /getDeviceInfo HTTP/1.1\r\n\r\n")
        head = body.split(b"<additional_info")[0]
        return dict((k.decode(), v.decode()) for k, v in re.findall(rb' (\w+)="([^"]*)"', head))

    def check_capture(self, svc):
        from lifeharness import CAPTURE_ONE, pid_decrypt
        _, _, answer = self.ask(svc, b"CAPTURE /capture HTTP/1.1\r\nContent-Length: %d\r\n\r\n"
                                % len(CAPTURE_ONE) + CAPTURE_ONE)
        m = re.search(rb'errCode="([^"]*)"', answer)
        self.assertEqual(m.group(1) if m else None, b"0", answer[:300])
        report = pid_decrypt.check_pid_data(answer)
        self.assertTrue(report.ok, report.errors)
        return report


def service_log():
    try:
        with open("/var/log/tavrik-rd/RDLogs.txt", "rb") as f:
            return f.read().decode("utf-8", "replace")
    except OSError:
        return ""
