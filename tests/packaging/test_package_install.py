"""The package on this machine: dpkg -i, the installed files and their owners,
the service run from its unit's ExecStart as its own user against the
management-server simulator up to a checked capture, then dpkg -r and
dpkg --purge. The package is purged on every path.

Ports 22800-22849.
"""

import glob
import grp
import os
import pwd
import re
import stat
import time
import unittest

import pkgharness as h
from pkgharness import PACKAGE_VERSION, SERVICE_FOLDERS, ServiceTestHelpers

ENABLE_LINKS = ("/etc/systemd/system/multi-user.target.wants/tavrik-rd.service",
                "/etc/systemd/system/paths.target.wants/tavrik-rd-upgrade.path")
CONFIG = "/etc/tavrik-rd/ConfigSettings.ini"


def owner_and_mode(path):
    st = os.lstat(path)
    return (pwd.getpwuid(st.st_uid).pw_name, grp.getgrgid(st.st_gid).gr_name,
            stat.S_IMODE(st.st_mode))


class PackageInstallTest(ServiceTestHelpers, unittest.TestCase):
    def setUp(self):
        h.require_root_and_dpkg()
        h.purge()  # a left-over of an interrupted run
        self.addCleanup(h.purge)

    def installed_files(self):
        return [p for p in h.check(["dpkg", "-L", h.PACKAGE]).splitlines()
                if not os.path.isdir(p)]

    def unit_complaints(self):
        """What systemd-analyze verify finds in the installed units."""
        upgrade = os.path.join(h.PROGRAM_DIR, "tavrik-rd-upgrade")
        out = []
        for unit in ("tavrik-rd.service", "tavrik-rd-upgrade.path", "tavrik-rd-upgrade.service"):
            p = h.run(["systemd-analyze", "verify", "--man=no", "/lib/systemd/system/" + unit])
            for line in p.stdout.splitlines():
                # The one-shot joins the package with its own program's build.
                if not os.path.exists(upgrade) and line.endswith(
                        "Command %s is not executable: No such file or directory" % upgrade):
                    continue
                out.append(line)
        return out

    def test_install_reinstall_remove_purge(self):
        h.install()
        # Users and groups, from the sysusers entry.
        account = pwd.getpwnam("tavrik-rd")
        self.assertLess(account.pw_uid, 1000)
        self.assertIn(account.pw_shell, ("/usr/sbin/nologin", "/sbin/nologin"))
        grp.getgrnam("tavrik-rd-admin")

        table = [
            ("/var/lib/tavrik-rd", ("tavrik-rd", "tavrik-rd", 0o700)),
            ("/var/log/tavrik-rd", ("tavrik-rd", "tavrik-rd", 0o750)),
            ("/etc/tavrik-rd", ("root", "tavrik-rd", 0o750)),
            (CONFIG, ("root", "tavrik-rd", 0o640)),
            ("/usr/lib/tavrik-rd", ("root", "root", 0o755)),
            ("/usr/lib/tavrik-rd/TavrikRdService", ("root", "root", 0o755)),
            ("/usr/lib/tavrik-rd/ProgramFiles.sha256", ("root", "root", 0o644)),
        ]
        for path, expected in table:
            with self.subTest(path=path):
                self.assertEqual(owner_and_mode(path), expected)
        self.assertEqual(self.unit_complaints(), [])
        for link in ENABLE_LINKS:
            self.assertTrue(os.path.islink(link), link)
        self.assertIn("Status: install ok installed", h.check(["dpkg", "-s", h.PACKAGE]))

        # An operator's edit of the settings survives a reinstall.
        with open(CONFIG, "a") as f:
            f.write("# edited by the operator\r\n")
        h.install()
        with open(CONFIG) as f:
            self.assertIn("# edited by the operator", f.read())
        self.assertEqual(owner_and_mode(CONFIG), ("root", "tavrik-rd", 0o640))

        # What the service would have written by now.
        with open("/var/lib/tavrik-rd/tsxDevice.p12", "wb") as f:
            f.write(b"state")
        with open("/var/log/tavrik-rd/RDLogs.txt", "w") as f:
            f.write("log\n")
        files = self.installed_files()

        h.check(["dpkg", "-r", h.PACKAGE])
        self.assertEqual(h.package_status(), "config-files")
        self.assertTrue(os.path.exists("/var/lib/tavrik-rd/tsxDevice.p12"))
        self.assertTrue(os.path.exists(CONFIG))
        self.assertFalse(os.path.exists("/usr/lib/tavrik-rd"))

        h.check(["dpkg", "--purge", h.PACKAGE])
        self.assertEqual(h.package_status(), "")
        left = [p for p in list(SERVICE_FOLDERS) + list(ENABLE_LINKS) + files
                if os.path.lexists(p)]
        left += glob.glob("/var/lib/systemd/deb-systemd-helper-enabled/**/*tavrik*", recursive=True)
        left += glob.glob("/var/lib/systemd/deb-systemd-helper-masked/*tavrik*")
        self.assertEqual(left, [])

    def test_service_from_the_unit_registers_and_captures(self):
        h.install()
        sim = self.simulator()
        self.configure(sim, 22800, 22804)
        program_files = sorted(os.listdir(h.PROGRAM_DIR))
        svc = self.service()
        self.wait_status(svc, "READY")
        self.assertIn("READY=1", "\n".join(svc.notifications(timeout=5)).split("\n"))

        info = self.device_info(svc)
        self.assertEqual(info["rdsVer"], PACKAGE_VERSION)
        self.check_capture(svc)

        # Everything it wrote is in its own folders, owned by it.
        self.assertEqual(sorted(os.listdir(h.PROGRAM_DIR)), program_files)
        store = "/var/lib/tavrik-rd/tsxDevice.p12"
        self.assertEqual(owner_and_mode(store)[:2], ("tavrik-rd", "tavrik-rd"))
        self.assertEqual(owner_and_mode(store)[2] & 0o077, 0)
        self.assertTrue(os.path.getsize("/var/log/tavrik-rd/RDLogs.txt") > 0)

        # A second instance gives way with the code the unit does not restart on.
        self.assertTrue(os.path.isfile("/run/tavrik-rd/tavrik-rd.lock"))
        second = h.ServiceUnderTest(self).start()
        second.proc.wait(20)
        restart_prevented = h.one(svc.unit, "RestartPreventExitStatus").split()
        self.assertIn(str(second.proc.returncode), restart_prevented)
        self.assertEqual(self.status(svc), "READY")

        svc.stop()
        h.check(["dpkg", "-r", h.PACKAGE])
        self.assertTrue(os.path.exists(store))
        h.check(["dpkg", "--purge", h.PACKAGE])
        self.assertEqual([p for p in SERVICE_FOLDERS if os.path.lexists(p)], [])


if __name__ == "__main__":
    unittest.main()
