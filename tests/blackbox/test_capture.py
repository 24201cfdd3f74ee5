"""CAPTURE through the installed service, from registration to a checked
answer: the service registers with the management-server simulator, turns
"READY", captures from the simulated sensor, and every answer is decrypted and
checked by the independent PID decryptor as the authentication server would.

Port block 21700-21799.
"""

import os
import re
import unittest

from lifeharness import LifecycleMixin, MgmtSim, TIME_SCALE, pid_decrypt
from rdharness import ServiceTestCase, make_certificate

DEVICE_KEY = "0123456789abcdeffedcba987654321089abcdef01234567"


def pid_options(fcount, fmt="0", otp=None, demo="", posh=None):
    attrs = ['fCount="%d"' % fcount, 'format="%s"' % fmt, 'pidVer="2.0"', 'timeout="10000"']
    if fcount:
        attrs.append('fType="0"')
    if otp:
        attrs.append('otp="%s"' % otp)
    if posh:
        attrs.append('posh="%s"' % posh)
    return ('<PidOptions ver="1.0"><Opts %s/>%s</PidOptions>' % (" ".join(attrs), demo)).encode()


class CaptureTest(LifecycleMixin, ServiceTestCase):
    PORT_BLOCK = 21700

    def ready(self, https=False, sensor="", device_key=""):
        sim = MgmtSim(self)
        first, last = self.ports()
        svc = self.service(sim.settings(first, last, CommunicationMode="0" if https else "1",
                                        DeviceKey=device_key),
                           env={"TAVRIK_TIME_SCALE": TIME_SCALE})
        svc.sensor_file = os.path.join(svc.root, "sensor.txt")
        self.set_sensor(svc, "capture_ms: 0\n" + sensor)
        svc.extra_env["TAVRIK_SIM"] = svc.sensor_file
        if https:
            make_certificate(svc.prog)
        svc.start()
        self.assertEqual(svc.scheme, "https" if https else "http")
        self.wait_status(svc, "READY")
        return svc

    def checked(self, svc, body):
        answer = self.capture(svc, body)
        self.assertEqual(self.err_code(answer), "0", answer[:300])
        report = pid_decrypt.check_pid_data(answer)
        self.assertTrue(report.ok, report.errors)
        return answer, report

    def check_one_and_ten_fingers(self, svc):
        answer, report = self.checked(svc, pid_options(1, posh="LEFT_INDEX"))
        self.assertEqual(report.data_type, "X")
        self.assertEqual([b["posh"] for b in report.pid["bios"]["bio"]], ["LEFT_INDEX"])
        answer, report = self.checked(svc, pid_options(10, fmt="1", posh="RIGHT_THUMB"))
        self.assertEqual(report.data_type, "P")
        self.assertEqual(len(report.pid["bios"]["bio"]), 10)
        points = re.search(rb'nmPoints="([^"]*)"', answer).group(1).split(b",")
        self.assertEqual(len(points), 10)

    def test_http_one_and_ten_fingers(self):
        self.check_one_and_ten_fingers(self.ready())

    def test_https_one_and_ten_fingers(self):
        self.check_one_and_ten_fingers(self.ready(https=True))

    def test_demo_and_otp_members(self):
        svc = self.ready()
        demo = '<Demo lang="06"><Pi name="A &quot;B&quot; &amp; &lt;C&gt;" gender="F"/></Demo>'
        _, report = self.checked(svc, pid_options(0, demo=demo))
        self.assertNotIn("bios", report.pid)
        # Escaped in the block, so the value comes back whole.
        self.assertIn(b'name="A &quot;B&quot; &amp; &lt;C&gt;"', report.pid_bytes)
        _, report = self.checked(svc, pid_options(0, fmt="1", otp="123456", demo=demo))
        self.assertEqual(report.pid["pv"]["otp"], "123456")
        _, report = self.checked(svc, pid_options(2, otp="654321"))
        self.assertEqual(len(report.pid["bios"]["bio"]), 2)
        self.assertIn(b'<Pv otp="654321"/>', report.pid_bytes)

    def test_secure_sensor(self):
        svc = self.ready(sensor="force_encryption: 1\nkey: %s\n" % DEVICE_KEY,
                         device_key=DEVICE_KEY)
        answer, report = self.checked(svc, pid_options(2, fmt="1"))
        self.assertEqual(len(report.pid["bios"]["bio"]), 2)
        self.assertIn("getPIDProto_BIO_Secure", svc.log())


if __name__ == "__main__":
    unittest.main()
