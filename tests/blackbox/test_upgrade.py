"""The server-ordered upgrade and the server's commands against a running
service: what it refuses leaves the key store, the settings and a READY
service untouched; a good package is handed over to the root installer; and,
once the project's package can be built, the installer puts a newer version
in place that answers."""

import glob
import os
import shutil
import subprocess
import tempfile
import unittest

from lifeharness import LifecycleMixin, MgmtSim
from rdharness import SOURCE_DIR, ServiceTestCase


def read_bytes(path):
    try:
        with open(path, "rb") as f:
            return f.read()
    except FileNotFoundError:
        return None


class UpgradeTest(LifecycleMixin, ServiceTestCase):
    PORT_BLOCK = 22200

    def kept(self, svc):
        return {name: read_bytes(os.path.join(svc.prog, name))
                for name in ("tsxDevice.p12", "ConfigSettings.ini", "certdata")}

    def assert_untouched(self, svc, before, what):
        self.wait_status(svc, "READY")
        self.assertEqual(self.kept(svc), before, what)
        self.assertFalse(os.path.exists(os.path.join(svc.update_dir, "request")), what)
        self.assertEqual(self.status(svc), "READY", what)

    def test_refused_upgrades_and_replayed_commands_change_nothing(self):
        sim = MgmtSim(self)
        svc = self.ready_service(sim)
        before = self.kept(svc)
        self.assertIsNotNone(before["tsxDevice.p12"])
        cases = [
            ("commands: upgrade\nupgrade_payload: tampered\n",
             "Update refused: package signature invalid"),
            ("commands: upgrade\nupgrade_payload: badsig\n",
             "Update refused: package signature invalid"),
            ("commands: upgrade\nupgrade_payload: unsigned\n",
             "Unable to update Tavrik RD with Error: -110"),
            ("commands: upgrade\nupgrade_payload: missing\n",
             "Unable to update Tavrik RD with Error: -110"),
            ("commands: upgrade\nupgrade_scheme: http\n",
             "Update refused: the download is not https"),
            ("commands: upgrade\nupgrade_version: 1.0.4\n",
             "Update refused: version 1.0.4 is not newer"),
            ("commands: upgrade\nupgrade_version: 1.0.5\n",
             "Update refused: version 1.0.5 is not newer"),
            ("commands: upgrade\ncommand_device: DEV-OTHER\n",
             "_RDM_RDServiceUpgrade refused: command names another device"),
            ("commands: destroy\ncommand_device: DEV-OTHER\n",
             "_RDM_RDServiceDestroy refused: command names another device"),
            ("commands: reregister\ncommand_device: DEV-OTHER\n",
             "Device Command refused: command names another device"),
        ]
        for control, line in cases:
            self.next_telemetry(svc, sim, "whitelisted: 1\n" + control)
            svc.wait_log(line, timeout=20)
            self.assert_untouched(svc, before, control)
        self.assertEqual(len(sim.requests("/registration")), 1)

    def test_unverified_server_cannot_destroy(self):
        sim = MgmtSim(self)
        # Certificate checks turned off: the unsigned destroy is not acted on.
        svc = self.ready_service(sim, settings={"ValidateCertificate": "1"})
        before = self.kept(svc)
        self.next_telemetry(svc, sim, "whitelisted: 1\ncommands: destroy\n")
        svc.wait_log("_RDM_RDServiceDestroy refused: unsigned command from an unverified server",
                     timeout=20)
        self.assert_untouched(svc, before, "destroy")

    def test_good_package_is_handed_over(self):
        sim = MgmtSim(self)
        svc = self.ready_service(sim)
        before = self.kept(svc)
        self.next_telemetry(svc, sim, "whitelisted: 1\ncommands: upgrade\nupgrade_version: 2.0.7\n")
        request = os.path.join(svc.update_dir, "request")
        self.wait_for("the handover", lambda: os.path.exists(request), svc=svc)
        with open(request) as f:
            self.assertEqual(f.read(), "2.0.7\n")
        self.assertEqual(len(read_bytes(os.path.join(svc.update_dir, "tavrik-rd.deb.sig"))), 256)
        self.wait_status(svc, "READY")
        self.assertEqual(self.kept(svc), before)
        self.check_capture(svc)


class PackageUpgradeTest(LifecycleMixin, ServiceTestCase):
    """With the project's package: the installed older version is replaced
    by a newer signed one through the handover and the root installer."""
    PORT_BLOCK = 22300
    NEW_VERSION = "9.9.9"

    def setUp(self):
        # The package tests' fixture (normal build only) built the older one.
        self.package_dir = os.environ.get("TAVRIK_PACKAGE_DIR")
        if not self.package_dir:
            raise unittest.SkipTest("no package built for this build (sanitizer builds have none)")
        if os.geteuid() != 0 or shutil.which("dpkg") is None:
            raise unittest.SkipTest("installs a package: needs root and dpkg")

    def build_package(self, version):
        out = tempfile.mkdtemp(prefix="tavrik-pkg-")
        self.addCleanup(shutil.rmtree, out, True)
        subprocess.run([os.path.join(SOURCE_DIR, "packaging", "build-deb"), version, out],
                       check=True, stdout=subprocess.DEVNULL)
        found = glob.glob(os.path.join(out, "tavrik-rd_%s_*.deb" % version))
        self.assertEqual(len(found), 1, found)
        return found[0]

    def installed_version(self):
        r = subprocess.run(["dpkg-query", "-W", "-f=${Version}", "tavrik-rd"],
                           capture_output=True, text=True)
        return r.stdout if r.returncode == 0 else None

    def test_newer_signed_package_is_installed_and_answers(self):
        found = glob.glob(os.path.join(self.package_dir, "tavrik-rd_*.deb"))
        self.assertEqual(len(found), 1, found)
        old = found[0]
        old_version = os.environ["TAVRIK_PACKAGE_VERSION"]
        new = self.build_package(self.NEW_VERSION)
        # Purged on every path, also when an assertion fails half-way.
        self.addCleanup(subprocess.run, ["dpkg", "--purge", "tavrik-rd"],
                        stdout=subprocess.DEVNULL)
        subprocess.run(["dpkg", "-i", old], check=True, stdout=subprocess.DEVNULL)
        self.assertEqual(self.installed_version(), old_version)

        # The running (flat) service gets the command and hands the package
        # over in its program folder, which is its state folder here.
        sim = MgmtSim(self)
        svc = self.lifecycle_service(sim)
        svc.extra_env["TAVRIK_UPDATE_DIR"] = os.path.join(svc.prog, "update")
        os.makedirs(svc.extra_env["TAVRIK_UPDATE_DIR"])
        svc.start()
        self.wait_status(svc, "READY")
        self.next_telemetry_upgrade(svc, sim, new)
        request = os.path.join(svc.prog, "update", "request")
        self.wait_for("the handover", lambda: os.path.exists(request), svc=svc)

        installer = "/usr/lib/tavrik-rd/tavrik-rd-upgrade"
        self.assertTrue(os.path.exists(installer))
        r = subprocess.run([installer, "--state-dir", svc.prog], capture_output=True, text=True,
                           timeout=300)
        with open(os.path.join(svc.prog, "update", "result")) as f:
            self.assertEqual(f.read(), "installed %s\n" % self.NEW_VERSION, r.stderr)
        self.assertEqual(self.installed_version(), self.NEW_VERSION)
        self.assertFalse(os.path.exists(os.path.join(svc.prog, "tsxDevice.p12")))
        self.assertFalse(os.path.exists(request))

        # The new version answers: the installed program, in a folder of its
        # own wired to the simulator, registers and reports its version.
        svc.stop()
        newsvc = self.lifecycle_service(sim)
        for name in os.listdir("/usr/lib/tavrik-rd"):
            src = os.path.join("/usr/lib/tavrik-rd", name)
            if os.path.isfile(src):
                shutil.copy2(src, os.path.join(newsvc.prog, name))
        newsvc.start()
        self.wait_status(newsvc, "READY")
        self.assertEqual(self.device_info(newsvc)["rdsVer"], self.NEW_VERSION)

    def next_telemetry_upgrade(self, svc, sim, package):
        count = len(sim.requests("/telemetry"))
        sim.set_control("whitelisted: 1\ncommands: upgrade\nupgrade_version: %s\n"
                        "upgrade_package: %s\n" % (self.NEW_VERSION, package))
        self.set_sensor(svc, "capture_ms: 0\nattached: 0\n")
        self.wait_status(svc, "NOTREADY")
        self.set_sensor(svc, "capture_ms: 0\nattached: 1\n")
        self.wait_for("a telemetry request", lambda: len(sim.requests("/telemetry")) > count,
                      svc=svc)


if __name__ == "__main__":
    unittest.main()
