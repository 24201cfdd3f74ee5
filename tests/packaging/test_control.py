"""Operators and the running service through tavrik-rdctl: the one-time token
of a device that is not whitelisted, the key-store question answered (and
nothing deleted while nobody answers), and the control socket refusing a user
outside tavrik-rd-admin.

Ports 22850-22899.
"""

import os
import subprocess
import time
import unittest

import pkgharness as h
from pkgharness import ServiceTestHelpers

RDCTL = "/usr/bin/tavrik-rdctl"
TOKEN = "4711-0815-42"
OTHER_MACHINE = "0f0e0d0c-0b0a-0908-0706-050403020100\n"


def rdctl(*args, user=None):
    """tavrik-rdctl as root, or as `user` with that user's groups."""
    cmd = [RDCTL] + list(args)
    if user:
        cmd = ["setpriv", "--reuid", user, "--regid", user, "--init-groups"] + cmd
    return h.run(cmd, timeout=20)


class ControlTest(ServiceTestHelpers, unittest.TestCase):
    def setUp(self):
        h.require_root_and_dpkg()
        h.purge()
        self.addCleanup(h.purge)
        h.install()

    def registrations(self, sim):
        return [r for r in sim.requests("/registration") if r.get("status") == 200]

    def test_token_given_with_rdctl_registers_a_device_not_whitelisted(self):
        sim = self.simulator("whitelisted: 0\ntoken: %s\n" % TOKEN)
        self.configure(sim, 22850, 22854)
        svc = self.service()
        # The notice comes first, then the token question; nothing goes on
        # until an operator acts.
        deadline = time.monotonic() + 60
        while self.status(svc) != "READY":
            self.assertLess(time.monotonic(), deadline, rdctl("status").stdout)
            if rdctl("token", TOKEN).returncode != 0:
                rdctl("answer", "ok")
            time.sleep(0.2)
        regs = self.registrations(sim)
        self.assertEqual(len(regs), 1)
        self.assertIn('"oneTimeToken": "%s"' % TOKEN, regs[0]["notes"]["registerDeviceData"])
        self.check_capture(svc)
        # The token never reaches a log.
        self.assertNotIn(TOKEN, h.service_log())

    def test_key_store_question_waits_for_an_operator(self):
        sim = self.simulator()
        self.configure(sim, 22860, 22864)
        svc = self.service()
        self.wait_status(svc, "READY")
        svc.stop()
        machine_id = os.path.join(svc.root, "machine-id")
        with open(machine_id, "w") as f:
            f.write(OTHER_MACHINE)
        os.chmod(machine_id, 0o644)
        svc = self.service(env={"TAVRIK_MACHINE_ID_FILE": machine_id})
        deadline = time.monotonic() + 30
        while "keystore" not in rdctl("status").stdout.lower():
            self.assertLess(time.monotonic(), deadline, rdctl("status").stdout)
            time.sleep(0.2)
        # Unanswered, it stays a question: the key store is kept.
        time.sleep(3)
        self.assertEqual(self.status(svc), "NOTREADY")
        self.assertTrue(os.path.exists("/var/lib/tavrik-rd/tsxDevice.p12"))
        self.assertEqual(len(self.registrations(sim)), 1)
        out = rdctl("answer", "ok")
        self.assertEqual(out.returncode, 0, out.stdout)
        self.wait_status(svc, "READY")
        self.assertEqual(len(self.registrations(sim)), 2)

    def test_only_root_and_admins_reach_the_socket(self):
        sim = self.simulator()
        self.configure(sim, 22870, 22874)
        self.wait_status(self.service(), "READY")
        users = {"member": "tavrik-rd-test-admin", "outsider": "tavrik-rd-test-other"}
        for name in users.values():
            h.check(["useradd", "--system", "--no-create-home", "--shell", "/usr/sbin/nologin",
                     name])
            self.addCleanup(subprocess.run, ["userdel", name], stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL)
        h.check(["usermod", "-a", "-G", "tavrik-rd-admin", users["member"]])
        for who, user, allowed in (("root", None, True), ("member", users["member"], True),
                                   ("outsider", users["outsider"], False)):
            with self.subTest(who=who):
                out = rdctl("status", "--json", user=user)
                self.assertEqual(out.returncode == 0, allowed, out.stdout)
                if allowed:
                    self.assertIn('"READY"', out.stdout)


if __name__ == "__main__":
    unittest.main()
