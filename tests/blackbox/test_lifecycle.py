"""The device lifecycle of the installed service, end to end: the simulated
sensor, the management-server simulator and scripted dialogs around a running
service whose pauses are shortened by $TAVRIK_TIME_SCALE."""

import os
import time
import unittest

from cryptography import x509
from cryptography.x509.oid import NameOID

from lifeharness import (NEW_DEVICE_QUESTION, NOT_WHITELISTED_BOX, REGISTERED_BOX, LifecycleMixin,
                         MgmtSim, certificate_of)
from rdharness import SOURCE_DIR, ServiceTestCase

TOKEN_DIALOG = "token|To register your device Please enter mandatory One Time Token"
PLACEHOLDER = '"oneTimeToken": "RGI-3258-2390-916"'


class LifecycleTest(LifecycleMixin, ServiceTestCase):
    PORT_BLOCK = 21400

    def test_fresh_install_registers_and_captures(self):
        sim = MgmtSim(self)
        # A tenth of the real pauses: the first pass sleeps 640 ms before registering.
        svc = self.lifecycle_service(sim, time_scale="0.1").start()
        started = time.monotonic()
        self.assertEqual(self.status(svc), "NOTREADY")
        self.wait_status(svc, "READY", timeout=15)
        self.assertGreater(time.monotonic() - started, 0.5)

        regs = sim.requests("/registration")
        self.assertEqual(len(regs), 1)
        self.assertIn(PLACEHOLDER, regs[0]["notes"]["registerDeviceData"])
        self.assertIn('"serialNo": "23410A0117"', regs[0]["notes"]["registerDeviceData"])
        self.assertEqual(self.dialogs(svc), [REGISTERED_BOX])
        for name in ("tsxDevice.p12", "certdata"):
            self.assertTrue(os.path.exists(os.path.join(svc.prog, name)), name)
        self.assertFalse(os.path.exists(os.path.join(svc.prog, "tsxDevice_temp.p12")))

        info = self.device_info(svc)
        self.assertEqual(len(info["dc"]), 36, info)
        self.assertEqual(info["mi"], "TSX4100E3L0SW")
        cert = certificate_of(info["mc"])
        cn = cert.subject.get_attributes_for_oid(NameOID.COMMON_NAME)[0].value
        self.assertEqual(cn, "TAVRIKDEV-" + info["dc"])
        with open(os.path.join(SOURCE_DIR, "deploy", "dev", "private", "ca.crt"), "rb") as f:
            ca = x509.load_pem_x509_certificate(f.read())
        self.assertEqual(cert.issuer, ca.subject)  # the server's certificate, not the self-signed one

        report = self.check_capture(svc)
        self.assertEqual(len(report.pid["bios"]["bio"]), 1)
        self.assertEqual(self.status(svc), "READY")

    def test_unplugged_sensor_is_not_ready_until_plugged_back(self):
        sim = MgmtSim(self)
        svc = self.ready_service(sim)
        telemetry = len(sim.requests("/telemetry"))

        self.set_sensor(svc, "capture_ms: 0\nattached: 0\n")
        self.wait_status(svc, "NOTREADY")
        answer = self.capture(svc)
        self.assertEqual(self.err_code(answer), "720", answer[:300])
        # NOTREADY may come first from a serial-number read the unplug cut off.
        svc.wait_log(" :Error in Device Connection\n", timeout=20)

        self.set_sensor(svc, "capture_ms: 0\nattached: 1\n")
        self.wait_status(svc, "READY")
        # Back from an unplug the service reports to the server at once, and
        # does not register again.
        self.assertGreater(len(sim.requests("/telemetry")), telemetry)
        self.assertEqual(len(sim.requests("/registration")), 1)

    def test_key_store_of_another_machine_is_replaced_only_on_ok(self):
        sim = MgmtSim(self)
        svc = self.ready_service(sim)
        svc.stop()
        with open(svc.machine_id_file, "w") as f:
            f.write("0f0e0d0c-0b0a-0908-0706-050403020100\n")
        with open(svc.answers_file, "w") as f:
            f.write("CANCEL\n" * 100)
        svc.start()

        # Cancel: not ready, and the question comes back on the next pass.
        self.wait_for("two questions",
                      lambda: self.dialogs(svc).count(NEW_DEVICE_QUESTION) >= 2, svc=svc)
        self.assertEqual(self.status(svc), "NOTREADY")
        self.assertEqual(len(sim.requests("/registration")), 1)
        self.assertTrue(os.path.exists(os.path.join(svc.prog, "tsxDevice.p12")))

        # The script is re-read at every dialog: from the next question on, OK.
        asked = self.dialogs(svc).count(NEW_DEVICE_QUESTION)
        with open(svc.answers_file, "w") as f:
            f.write("CANCEL\n" * asked + "OK\n" * 100)
        self.wait_status(svc, "READY")
        answers = self.dialog_answers(svc)
        questions = [a for d, a in answers if d == NEW_DEVICE_QUESTION]
        self.assertGreaterEqual(len(questions), 3)
        self.assertEqual(questions, ["CANCEL"] * (len(questions) - 1) + ["OK"])
        self.assertEqual([d for d, _ in answers],
                         [REGISTERED_BOX] + [NEW_DEVICE_QUESTION] * len(questions) +
                         [REGISTERED_BOX])
        regs = sim.requests("/registration")
        self.assertEqual(len(regs), 2)
        self.assertIn('"hostId": "0f0e0d0c0b0a09080706050403020100"',
                      regs[1]["notes"]["registerDeviceData"])

    def test_not_whitelisted_device_registers_with_a_typed_token(self):
        sim = MgmtSim(self, control="whitelisted: 0\ntoken: 4711-0815-42\n")
        # The not-whitelisted notice takes no answer: the script's line is the token.
        svc = self.lifecycle_service(sim, answers="TOKEN 4711-0815-42\n").start()
        self.wait_status(svc, "READY")
        self.assertEqual(self.dialogs(svc), [NOT_WHITELISTED_BOX, TOKEN_DIALOG, REGISTERED_BOX])
        regs = sim.requests("/registration")
        self.assertEqual([r["status"] for r in regs], [500, 200])
        self.assertIn(PLACEHOLDER, regs[0]["notes"]["registerDeviceData"])
        self.assertIn('"oneTimeToken": "4711-0815-42"', regs[1]["notes"]["registerDeviceData"])

    def test_removed_checksum_file_deletes_both_key_stores(self):
        sim = MgmtSim(self)
        svc = self.ready_service(sim)
        key_store = os.path.join(svc.prog, "tsxDevice.p12")
        with open(key_store, "rb") as f:
            before = f.read()
        svc.write_file("tsxDevice_temp.p12", b"left over")
        os.remove(os.path.join(svc.prog, "certdata"))

        self.wait_for("a second registration", lambda: len(sim.requests("/registration")) == 2,
                      svc=svc)
        self.wait_status(svc, "READY")
        self.assertIn(" :Checksum file not found\n", svc.log())
        self.assertFalse(os.path.exists(os.path.join(svc.prog, "tsxDevice_temp.p12")))
        self.assertTrue(os.path.exists(os.path.join(svc.prog, "certdata")))
        with open(key_store, "rb") as f:
            self.assertNotEqual(f.read(), before)


if __name__ == "__main__":
    unittest.main()
