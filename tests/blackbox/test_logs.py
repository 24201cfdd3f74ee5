"""What the service's logs hold and how large its log folder grows: no OTP,
demographic value or wadh of a capture reaches any file of the log folder,
files and folders are for owner and group only, and a client sending 60 KB
bodies as fast as it can keeps the folder within its cap.

Port block 22000-22099.
"""

import os
import signal
import stat
import threading
import time
import unittest

from lifeharness import LifecycleMixin, MgmtSim, TIME_SCALE
from rdharness import ServiceTestCase, request

OTP = "482913"
NAME = "Asha Quorvelle"
PHONE = "9876501234"
WADH = "c2VjcmV0d2FkaHZhbHVlZm9ydGhpc2NhcHR1cmUxMjM="
SECRETS = (OTP, NAME, PHONE, WADH)


def capture_body(padding=0, fcount=1, fmt="0", demo=True):
    members = ('<Demo lang="06"><Pi name="%s" gender="F" phone="%s"/>'
               '<Pa street="%s"/></Demo>' % (NAME, PHONE, "s" * padding)) if demo else ""
    return ('<PidOptions ver="1.0"><Opts fCount="%d" fType="0" format="%s" pidVer="2.0" '
            'timeout="10000" posh="UNKNOWN" otp="%s" wadh="%s"/>%s</PidOptions>'
            % (fcount, fmt, OTP, WADH, members)).encode()


def capture_request(port, body):
    return (b"CAPTURE /capture HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nContent-Type: text/xml\r\n"
            b"Content-Length: %d\r\n\r\n" % (port, len(body))) + body


def folder_files(folder):
    """Every regular file (the harness's run folder is the log folder, so the
    lock and the control socket sit here too)."""
    for top, _, names in os.walk(folder):
        for name in names:
            path = os.path.join(top, name)
            if os.path.isfile(path):
                yield path


def folder_bytes(folder):
    total = 0
    for path in folder_files(folder):
        try:
            total += os.lstat(path).st_size
        except FileNotFoundError:
            pass  # rotated away while we looked
    return total


class LogTest(LifecycleMixin, ServiceTestCase):
    PORT_BLOCK = 22000

    def assert_no_secret(self, svc):
        files = list(folder_files(svc.log_dir))
        self.assertTrue(files)
        for path in files + [os.path.join(svc.root, "stderr0.txt")]:
            with open(path, "rb") as f:
                text = f.read().decode("utf-8", "replace")
            for secret in SECRETS:
                # Names the file only: the failure message must not copy it.
                self.assertFalse(secret in text, "%s holds a value of the capture" % path)

    def test_a_capture_leaves_no_secret_in_any_log_file(self):
        sim = MgmtSim(self)
        first, last = self.ports()
        svc = self.service(sim.settings(first, last, CommunicationMode="1"),
                           env={"TAVRIK_TIME_SCALE": TIME_SCALE})
        svc.sensor_file = os.path.join(svc.root, "sensor.txt")
        self.set_sensor(svc, "capture_ms: 0\n")
        svc.extra_env["TAVRIK_SIM"] = svc.sensor_file
        svc.start()
        self.wait_status(svc, "READY")
        # Demographic and OTP members only, then two fingerprints with the OTP.
        for body in (capture_body(fcount=0, fmt="1"), capture_body(fcount=2, demo=False)):
            answer = self.capture(svc, body)
            self.assertIn(b'errCode="0"', answer, answer[:300])
        svc.wait_log("In capture - Capture Return Code: 0")
        svc.stop()
        self.assert_no_secret(svc)
        # The request's shape is logged instead of its values.
        self.assertIn("ReceiveBytes: CAPTURE /capture, body %d bytes, fCount=0 fType=0 format=1 "
                      "env=- timeout=10000, otp present, demo present"
                      % len(capture_body(fcount=0, fmt="1")), svc.log())
        for path in list(folder_files(svc.log_dir)):
            if path.endswith(".lock"):
                continue
            self.assertEqual(stat.S_IMODE(os.stat(path).st_mode) & 0o137, 0, path)
        self.assertEqual(stat.S_IMODE(os.stat(svc.log_dir).st_mode), 0o750)

    def test_answered_requests_are_on_file_when_the_service_is_stopped(self):
        # Answered requests' entries may wait a moment to be written together;
        # a stop must not lose them, and the process still ends by the signal.
        for sig in (signal.SIGTERM, signal.SIGINT):
            with self.subTest(signal=sig.name):
                svc = self.plain_service()
                for _ in range(20):
                    self.assertIn(b"<RDService ", svc.request(b"RDSERVICE / HTTP/1.1\r\n\r\n"))
                time.sleep(0.02)  # the last entries are queued, not yet due
                proc = svc.procs[0]
                proc.send_signal(sig)
                self.assertEqual(proc.wait(5), -sig)
                log = svc.log()
                self.assertEqual(log.count(" :ReceiveBytes: RDSERVICE /, body 0 bytes\n"), 20, log)
                self.assertEqual(log.count(" :Request answer sent and closed\n"), 20, log)

    def test_60_kb_bodies_as_fast_as_they_come_stay_within_the_cap(self):
        cap = 256 * 1024
        first, last = self.ports()
        from rdharness import settings_text
        svc = self.service(settings_text(PortBegin=str(first), PortEnd=str(last)),
                           env={"TAVRIK_LOG_MAX_BYTES": str(cap)}).start()
        body = capture_body(padding=60 * 1024 - len(capture_body()))
        self.assertEqual(len(body), 60 * 1024)
        data = capture_request(svc.port, body)
        # Two logs (general and this month's), each at most four files.
        folder_cap = 2 * 4 * cap
        stop_at = time.monotonic() + 8.0
        sent = [0]
        largest = [0]
        lock = threading.Lock()

        def client():
            while time.monotonic() < stop_at:
                request(svc.port, data, timeout=10.0)
                with lock:
                    sent[0] += 1

        def watch():
            while time.monotonic() < stop_at:
                size = folder_bytes(svc.log_dir)
                with lock:
                    largest[0] = max(largest[0], size)
                time.sleep(0.02)

        threads = [threading.Thread(target=client) for _ in range(8)] + [
            threading.Thread(target=watch)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        svc.stop()
        final = folder_bytes(svc.log_dir)
        rotated = sorted(os.path.basename(p) for p in folder_files(svc.log_dir))
        print("\n60 KB bodies: %d requests in 8 s (%.0f/s, %.1f MB sent); log folder at most "
              "%d bytes, %d at the end, cap %d; files %s"
              % (sent[0], sent[0] / 8.0, sent[0] * len(data) / 1e6, largest[0], final,
                 folder_cap, rotated))
        self.assertIn("RDLogs.txt.3", rotated)  # the flood did fill the log several times over
        self.assertNotIn("RDLogs.txt.4", rotated)
        self.assertLessEqual(largest[0], folder_cap)
        self.assert_no_secret(svc)


if __name__ == "__main__":
    unittest.main()
