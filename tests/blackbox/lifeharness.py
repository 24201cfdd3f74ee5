"""Helpers of the black-box tests that need the whole device lifecycle: the
management-server simulator on a free port, a service whose settings point at
it with the simulated sensor and scripted dialogs, and waits on what the
service and the simulator record.

Port blocks (see rdharness.py): 21400-21499 test_lifecycle.py,
21600-21699 test_server_commands.py.
"""

import base64
import json
import os
import re
import subprocess
import sys
import tempfile
import time
import shutil

from rdharness import SOURCE_DIR, settings_text, split_answer

sys.path.insert(0, os.path.join(SOURCE_DIR, "tools", "pid-decrypt"))
import pid_decrypt  # noqa: E402

# The pass's sleeps (6.4 s on a fresh install) shrink to 64 ms.
TIME_SCALE = "0.01"
NOT_WHITELISTED_BOX = ("Tavrik RD Registration Error|Your Device is not Whitelisted in Management "
                       "Server.  Press OK to Register the Device Manually by Entering the OTP ")
REGISTERED_BOX = "Tavrik RD Registration Result|Device has been Registered Successfully"
NEW_DEVICE_QUESTION = ("Tavrik RD Keystore Error|You have plugged in a new / different device/"
                       "changed the machine with old machine keystore, which is not registered on "
                       "this machine If you press OK you will not be able to access old device  and "
                       "will be able to register this new device.")
CAPTURE_ONE = (b'<PidOptions ver="1.0"><Opts fCount="1" fType="0" format="0" pidVer="2.0" '
               b'timeout="10000" posh="LEFT_INDEX"/></PidOptions>')


class MgmtSim:
    """The management-server simulator (HTTPS, environment S) on a free port."""

    def __init__(self, case, control="whitelisted: 1\n"):
        self.root = tempfile.mkdtemp(prefix="tavrik-sim-")
        self.control_file = os.path.join(self.root, "control.txt")
        self.log_file = os.path.join(self.root, "log.jsonl")
        self.set_control(control)
        port_file = os.path.join(self.root, "port")
        self.proc = subprocess.Popen(
            [sys.executable, os.path.join(SOURCE_DIR, "tools", "mgmt-sim", "server.py"),
             "--port", "0", "--port-file", port_file, "--control", self.control_file,
             "--log", self.log_file, "--env", "S"],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        case.addCleanup(self.stop)
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            if os.path.exists(port_file):
                with open(port_file) as f:
                    text = f.read().strip()
                if text:
                    self.port = int(text)
                    return
            time.sleep(0.05)
        raise AssertionError("management-server simulator did not start")

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            self.proc.wait(5)
        shutil.rmtree(self.root, ignore_errors=True)

    def set_control(self, text):
        with open(self.control_file, "w") as f:
            f.write(text)

    def requests(self, path=""):
        """Logged requests (dicts) whose path starts with path."""
        try:
            with open(self.log_file) as f:
                lines = f.read().splitlines()
        except FileNotFoundError:
            return []
        out = []
        for line in lines:
            try:
                r = json.loads(line)
            except ValueError:
                continue  # a line still being written
            if r.get("path", "").startswith(path):
                out.append(r)
        return out

    def settings(self, first, last, **overrides):
        base = "https://127.0.0.1:%d" % self.port
        values = dict(PortBegin=str(first), PortEnd=str(last), Registration=base + "/registration",
                      Keyrotation=base + "/keyrotation", Telemetry=base + "/telemetry",
                      Domain="127.0.0.1", URL_Port=str(self.port),
                      # The simulator's certificate comes from the dev CA.
                      ServerCAFile=os.path.join(SOURCE_DIR, "deploy", "dev", "private", "ca.crt"))
        values.update(overrides)
        return settings_text(**values)


class LifecycleMixin:
    """For ServiceTestCase classes: a service wired to a simulator, a sensor
    file and a dialog script, and waits on its state."""

    def lifecycle_service(self, sim, sensor="attached: 1\n", answers="", time_scale=TIME_SCALE,
                          settings=None, env=None):
        """`settings` replaces values of the simulator's settings, `env` adds
        to the service's environment."""
        first, last = self.ports()
        extra = {"TAVRIK_TIME_SCALE": time_scale}
        extra.update(env or {})
        svc = self.service(sim.settings(first, last, **(settings or {})), env=extra)
        svc.sensor_file = os.path.join(svc.root, "sensor.txt")
        svc.answers_file = os.path.join(svc.root, "answers.txt")
        self.set_sensor(svc, "capture_ms: 0\n" + sensor)
        with open(svc.answers_file, "w") as f:
            f.write(answers)
        svc.extra_env.update(TAVRIK_SIM=svc.sensor_file, TAVRIK_DIALOG_ANSWERS=svc.answers_file)
        return svc

    @staticmethod
    def set_sensor(svc, text):
        with open(svc.sensor_file, "w") as f:
            f.write(text)

    @staticmethod
    def status(svc):
        _, _, body = split_answer(svc.request(b"RDSERVICE / HTTP/1.1\r\n\r\n"))
        m = re.search(rb'<RDService status="([^"]*)"', body)
        if not m:
            raise AssertionError("no discovery answer: %r" % body[:200])
        return m.group(1).decode()

    def wait_status(self, svc, status, timeout=20.0):
        deadline = time.monotonic() + timeout
        seen = None
        while time.monotonic() < deadline:
            seen = self.status(svc)
            if seen == status:
                return
            time.sleep(0.05)
        self.fail("status %r, not %r, after %.0fs; dialogs: %s\nlog tail:\n%s"
                  % (seen, status, timeout, self.dialogs(svc), svc.log()[-3000:]))

    def wait_for(self, what, check, timeout=20.0, svc=None):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if check():
                return
            time.sleep(0.05)
        self.fail("%s: not within %.0fs%s" % (what, timeout,
                                               "; log tail:\n" + svc.log()[-3000:] if svc else ""))

    def next_telemetry(self, svc, sim, control):
        """Sets the simulator's scenario, then unplugs and replugs the sensor,
        after which the service runs its telemetry exchange at once."""
        count = len(sim.requests("/telemetry"))
        sim.set_control(control)
        self.set_sensor(svc, "capture_ms: 0\nattached: 0\n")
        self.wait_status(svc, "NOTREADY")
        self.set_sensor(svc, "capture_ms: 0\nattached: 1\n")
        self.wait_for("a telemetry request", lambda: len(sim.requests("/telemetry")) > count,
                      svc=svc)

    @staticmethod
    def dialogs(svc):
        """Dialogs shown so far, as "caption|text" (line breaks as blanks)."""
        try:
            with open(svc.dialog_log) as f:
                lines = f.read().splitlines()
        except FileNotFoundError:
            return []
        return [line.rsplit("|", 1)[0] for line in lines]

    @staticmethod
    def dialog_answers(svc):
        """Dialogs shown so far, as ("caption|text", answer) pairs."""
        try:
            with open(svc.dialog_log) as f:
                lines = f.read().splitlines()
        except FileNotFoundError:
            return []
        return [tuple(line.rsplit("|", 1)) for line in lines]

    def ready_service(self, sim, **kw):
        """A started service that has registered and turned "READY"."""
        svc = self.lifecycle_service(sim, **kw).start()
        self.wait_status(svc, "READY")
        return svc

    @staticmethod
    def device_info(svc):
        _, _, body = split_answer(svc.request(b"DEVICEINFO /getDeviceInfo HTTP/1.1\r\n\r\n"))
        values = dict((k.decode(), v.decode())
                       for k, v in re.findall(rb' (\w+)="([^"]*)"', body.split(b"<additional_info")[0]))
        return values

    @staticmethod
    def capture(svc, body=CAPTURE_ONE, timeout=10.0):
        reply = svc.request(b"CAPTURE /capture HTTP/1.1\r\nContent-Length: %d\r\n\r\n"
                            % len(body) + body, timeout=timeout)
        _, _, answer = split_answer(reply)
        return answer

    @staticmethod
    def err_code(answer):
        m = re.search(rb'errCode="([^"]*)"', answer)
        return m.group(1).decode() if m else None

    def check_capture(self, svc):
        answer = self.capture(svc)
        self.assertEqual(self.err_code(answer), "0", answer[:300])
        report = pid_decrypt.check_pid_data(answer)
        self.assertTrue(report.ok, report.errors)
        return report


def certificate_of(mc):
    """The device certificate of a DeviceInfo mc value (Base64 of PEM)."""
    from cryptography import x509
    return x509.load_pem_x509_certificate(base64.b64decode(mc))


def public_key_der(cert):
    from cryptography.hazmat.primitives import serialization
    return cert.public_key().public_bytes(serialization.Encoding.DER,
                                          serialization.PublicFormat.SubjectPublicKeyInfo)
