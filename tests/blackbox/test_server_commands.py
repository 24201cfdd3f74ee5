"""Commands of the management server's telemetry answers, carried out by the
running service; and the RD API staying responsive while the lifecycle thread
waits on the server."""

import glob
import os
import time
import unittest

from lifeharness import (REGISTERED_BOX, LifecycleMixin, MgmtSim, certificate_of,
                         public_key_der)
from rdharness import ServiceTestCase


class ServerCommandsTest(LifecycleMixin, ServiceTestCase):
    PORT_BLOCK = 21600

    @staticmethod
    def monthly_log(svc):
        text = ""
        for path in glob.glob(os.path.join(svc.log_dir, "*", "*_log.txt")):
            with open(path) as f:
                text += f.read()
        return text

    def test_rotate_reregister_and_destroy(self):
        sim = MgmtSim(self)
        svc = self.ready_service(sim)
        first = self.device_info(svc)
        rotations = len(sim.requests("/keyrotation"))

        # Rotation: a new certificate for the same key and device code.
        self.next_telemetry(svc, sim, "whitelisted: 1\ncommands: rotate\n")
        self.wait_status(svc, "READY")
        self.assertEqual(len(sim.requests("/keyrotation")), rotations + 2)  # POST and PUT
        rotated = self.device_info(svc)
        self.assertEqual(rotated["dc"], first["dc"])
        old, new = certificate_of(first["mc"]), certificate_of(rotated["mc"])
        self.assertNotEqual(new.serial_number, old.serial_number)
        self.assertEqual(public_key_der(new), public_key_der(old))
        self.assertIn(" :Key Rotation Has been Done Successfully\n", self.monthly_log(svc))
        self.check_capture(svc)

        # Re-registration: the key store goes and the device registers anew.
        self.next_telemetry(svc, sim, "whitelisted: 1\ncommands: reregister\n")
        self.wait_for("a second registration", lambda: len(sim.requests("/registration")) == 2,
                      svc=svc)
        self.wait_status(svc, "READY")
        self.assertIn(" :Device has been De-registered. Going to Re-register the device\n",
                      self.monthly_log(svc))
        second = self.device_info(svc)
        self.assertNotEqual(second["dc"], first["dc"])

        # Destruction (unsigned host command): the same, once more.
        self.next_telemetry(svc, sim, "whitelisted: 1\ncommands: destroy\n")
        self.wait_for("a third registration", lambda: len(sim.requests("/registration")) == 3,
                      svc=svc)
        self.wait_status(svc, "READY")
        third = self.device_info(svc)
        self.assertNotIn(third["dc"], (first["dc"], second["dc"]))
        self.check_capture(svc)

    def test_stop_during_reregistration_recovers_without_anyone(self):
        sim = MgmtSim(self)
        svc = self.ready_service(sim)
        first = self.device_info(svc)

        # Re-registration, stopped hard while the first key-rotation POST
        # waits for its answer.
        self.next_telemetry(svc, sim, "whitelisted: 1\ncommands: reregister\n"
                                      "hold_keyrotation: 1\n")
        self.wait_for("the key-rotation request held",
                      lambda: "hold_keyrotation: held" in open(sim.control_file).read(), svc=svc)
        proc = svc.procs[-1]
        proc.kill()
        proc.wait(5)
        sim.set_control("whitelisted: 1\n")  # lets the held request go
        self.assertFalse(os.path.exists(os.path.join(svc.prog, "tsxDevice.p12")))

        # Started again: registered anew and ready, with no one answering anything.
        svc.start()
        self.wait_status(svc, "READY", timeout=30)
        self.assertEqual(len(sim.requests("/registration")), 3)
        second = self.device_info(svc)
        self.assertEqual(len(second["dc"]), 36, second)
        self.assertNotEqual(second["dc"], first["dc"])
        self.check_capture(svc)
        self.assertEqual(set(self.dialogs(svc)), {REGISTERED_BOX})
        for name in ("tsxDevice_temp.p12", "tsxDevice_new.p12"):
            self.assertFalse(os.path.exists(os.path.join(svc.prog, name)), name)

    def test_requests_are_answered_while_telemetry_waits_on_the_server(self):
        sim = MgmtSim(self)
        svc = self.ready_service(sim)
        self.next_telemetry(svc, sim, "whitelisted: 1\nfail: timeout\nfail_on: /telemetry\n"
                                      "timeout_seconds: 5\n")
        self.assertEqual(sim.requests("/telemetry")[-1]["status"], "timeout")

        began = time.monotonic()
        answer = self.capture(svc, timeout=3)
        self.assertEqual(self.err_code(answer), "720", answer[:300])
        self.assertEqual(self.status(svc), "NOTREADY")
        self.assertEqual(self.device_info(svc)["dc"], "")
        self.assertLess(time.monotonic() - began, 2.0)
        self.assertEqual(sim.requests("/telemetry")[-1]["status"], "timeout")  # still waiting

        # Once the server answers again the pass completes.
        self.wait_status(svc, "READY", timeout=30)
        self.check_capture(svc)


if __name__ == "__main__":
    unittest.main()
