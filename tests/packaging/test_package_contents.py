"""The built package as a file: lintian, its contents and their modes, the
program-file manifest of the stripped files, the units under systemd-analyze
and the udev rule. Nothing is installed here."""

import hashlib
import os
import re
import shutil
import subprocess
import tempfile
import unittest

from pkgharness import PACKAGE_VERSION, SOURCE_DIR, check, deb_path, require_root_and_dpkg, run

OVERRIDES = os.path.join(SOURCE_DIR, "packaging", "debian", "tavrik-rd.lintian-overrides")
# Present in every package; the helper programs join them once they are built.
REQUIRED = [
    "./usr/lib/tavrik-rd/TavrikRdService",
    "./usr/lib/tavrik-rd/libTavrik_API.so",
    "./usr/lib/tavrik-rd/libTAVRIK_SDK.so",
    "./usr/lib/tavrik-rd/ProgramFiles.sha256",
    "./etc/tavrik-rd/ConfigSettings.ini",
    "./lib/systemd/system/tavrik-rd.service",
    "./lib/systemd/system/tavrik-rd-upgrade.path",
    "./lib/systemd/system/tavrik-rd-upgrade.service",
    "./usr/lib/udev/rules.d/60-tavrik-rd.rules",
    "./usr/lib/sysusers.d/tavrik-rd.conf",
    "./usr/lib/tmpfiles.d/tavrik-rd.conf",
    "./usr/share/lintian/overrides/tavrik-rd",
]


class PackageFileTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        require_root_and_dpkg()
        cls.deb = deb_path()
        cls.tree = tempfile.mkdtemp(prefix="tavrik-deb-")
        check(["dpkg-deb", "-x", cls.deb, cls.tree])
        # "-rwxr-xr-x root/root 123 date time ./path[ -> target]"
        cls.entries = {}
        for line in check(["dpkg-deb", "-c", cls.deb]).splitlines():
            parts = line.split(None, 5)
            path = parts[5].split(" -> ")[0]
            cls.entries[path.rstrip("/") or "."] = (parts[0], parts[1])

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.tree, ignore_errors=True)

    def field(self, name):
        return check(["dpkg-deb", "-f", self.deb, name]).strip()

    def test_lintian_clean_and_every_override_has_a_reason(self):
        # Overridden tags do not fail; any other warning or error does.
        out = check(["lintian", "--fail-on", "error,warning", "--no-tag-display-limit", self.deb])
        self.assertNotRegex(out, r"(?m)^[EW]: ", out)
        previous = ""
        with open(OVERRIDES) as f:
            for line in f:
                line = line.strip()
                if line and not line.startswith("#"):
                    self.assertTrue(previous.startswith("# ") and len(previous) > 6,
                                    "override without a reason on the line above: " + line)
                previous = line

    def test_control_fields(self):
        self.assertEqual(self.field("Version"), PACKAGE_VERSION)
        self.assertEqual(self.field("Package"), "tavrik-rd")
        # Computed from the binaries (shlibdeps), not listed by hand.
        depends = self.field("Depends")
        names = [d.split()[0] for d in depends.split(",")]
        for library in ("libc6", "libssl", "libcurl", "libxml2", "libprotobuf"):
            self.assertTrue(any(n.startswith(library) for n in names), (library, depends))
        conffiles = subprocess.run(["dpkg-deb", "--ctrl-tarfile", self.deb], check=True,
                                   stdout=subprocess.PIPE).stdout
        with tempfile.TemporaryDirectory() as ctrl:
            subprocess.run(["tar", "-x", "-C", ctrl], input=conffiles, check=True)
            with open(os.path.join(ctrl, "conffiles")) as f:
                listed = f.read().split()
        self.assertIn("/etc/tavrik-rd/ConfigSettings.ini", listed)

    def test_contents_owners_and_modes(self):
        for path in REQUIRED:
            self.assertIn(path, self.entries)
        for path, (mode, owner) in self.entries.items():
            with self.subTest(path=path):
                self.assertEqual(owner, "root/root")
                if not mode.startswith("l"):
                    self.assertNotIn(mode[8], "w", "writable by others")
                    self.assertNotIn(mode[5], "w", "writable by the group")
        for path, (mode, _) in self.entries.items():
            if path.startswith("./usr/lib/tavrik-rd/"):
                self.assertEqual(mode, "-rw-r--r--" if path.endswith((".so", ".sha256"))
                                 else "-rwxr-xr-x", path)
        program = "./usr/lib/tavrik-rd/tavrik-rdctl"
        if program in self.entries:
            self.assertEqual(os.readlink(os.path.join(self.tree, "usr/bin/tavrik-rdctl")),
                             "../lib/tavrik-rd/tavrik-rdctl")
        agent = "./usr/lib/tavrik-rd/tavrik-rd-agent"
        self.assertEqual(agent in self.entries,
                         "./etc/xdg/autostart/tavrik-rd-agent.desktop" in self.entries)

    def test_manifest_matches_the_stripped_program_files(self):
        folder = os.path.join(self.tree, "usr/lib/tavrik-rd")
        with open(os.path.join(folder, "ProgramFiles.sha256")) as f:
            lines = f.read().splitlines()
        listed = {}
        for line in lines:
            digest, name = line.split("  ", 1)
            listed[name] = digest
        expected = sorted(n for n in os.listdir(folder)
                          if n == "TavrikRdService" or n.endswith(".so"))
        self.assertEqual(sorted(listed), expected)
        for name, digest in listed.items():
            with open(os.path.join(folder, name), "rb") as f:
                self.assertEqual(hashlib.sha256(f.read()).hexdigest(), digest, name)
        # Stripped: no symbol table left in the packaged executable.
        out = check(["readelf", "-S", "-W", os.path.join(folder, "TavrikRdService")])
        self.assertNotIn(".symtab", out)

    def test_service_exposure_is_ok(self):
        p = run(["systemd-analyze", "security", "--offline=true", "--no-pager",
                 "--root=" + self.tree, "tavrik-rd.service"])
        m = re.search(r"Overall exposure level for tavrik-rd\.service: (\d+\.\d+) (\w+)", p.stdout)
        self.assertIsNotNone(m, p.stdout)
        self.assertLessEqual(float(m.group(1)), 4.0, p.stdout)
        self.assertIn(m.group(2), ("OK", "SAFE"), p.stdout)

    def test_udev_rule_covers_the_deployment_sensors_and_no_one_else(self):
        with open(os.path.join(SOURCE_DIR, "deploy", "dev", "usb_ids.txt")) as f:
            ids = {line.strip().lower() for line in f
                   if line.strip() and not line.startswith("#")}
        with open(os.path.join(self.tree, "usr/lib/udev/rules.d/60-tavrik-rd.rules")) as f:
            rules = [line.strip() for line in f if line.strip() and not line.startswith("#")]
        seen = set()
        for rule in rules:
            with self.subTest(rule=rule):
                m = re.search(r'ATTR\{idVendor\}=="([0-9a-f]{4})", ATTR\{idProduct\}=="([0-9a-f]{4})"',
                              rule)
                self.assertIsNotNone(m)
                seen.add("%s:%s" % m.groups())
                self.assertIn('GROUP="tavrik-rd"', rule)
                self.assertIn('TAG+="uaccess"', rule)
                modes = re.findall(r'MODE="(\d+)"', rule)
                self.assertEqual(modes, ["0660"])
        self.assertEqual(seen, ids)


if __name__ == "__main__":
    unittest.main()
