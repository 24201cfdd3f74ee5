"""HTTPS that browsers and programs trust, in a scratch root: the trust set-up
(enable/disable, driven through https_trust_tool) against the installed
service, a Python client that trusts only the scratch system store, the sample
page in headless Chromium without --ignore-certificate-errors (HOME pointing
at a scratch folder whose certificate database got the local CA), local
network access from a public origin, and the listener's fallback to HTTP.

Port block 22700-22799: service ranges from 22700, the page server at 22780
and up, chromedriver at 22790 and up.
"""

import http.server
import os
import shutil
import socket
import ssl
import subprocess
import tempfile
import threading
import time
import unittest

from lifeharness import LifecycleMixin, MgmtSim, TIME_SCALE
from rdharness import ServiceTestCase, settings_text
from test_client_page import CHROMEDRIVER, CHROMIUM, PAGE_DIR, WebDriver

TOOL = os.environ.get("TAVRIK_HTTPS_TRUST_TOOL", "")
PAGE_PORT = 22780
DRIVER_PORT = 22790
BROWSER_ARGS = ["--disable-quic", "--disable-background-networking",
                "--disable-component-update", "--disable-sync"]
FALLBACK_LINE = "HTTPS certificate missing or unusable (%s); answering over HTTP"


def run(*argv):
    subprocess.run(argv, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


class ScratchMachine:
    """A file-system root with a system trust store holding one public root,
    and home folders whose Chromium certificate database trusts the test's
    page CA (so the page's own origin is https and trusted)."""

    def __init__(self, case):
        self.root = tempfile.mkdtemp(prefix="tavrik-trust-")
        case.addCleanup(shutil.rmtree, self.root, True)
        r = self.root
        for d in ("etc/ssl/certs", "usr/share/ca-certificates/public", "pki"):
            os.makedirs(os.path.join(r, d))
        with open(os.path.join(r, "etc/passwd"), "w") as f:
            f.write("root:x:0:0:root:/root:/bin/bash\n")
        run("openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", "/dev/null",
            "-out", os.path.join(r, "usr/share/ca-certificates/public/other.crt"),
            "-days", "2", "-subj", "/CN=Other public root")
        with open(os.path.join(r, "etc/ca-certificates.conf"), "w") as f:
            f.write("public/other.crt\n")
        run("update-ca-certificates", "--certsconf", r + "/etc/ca-certificates.conf",
            "--certsdir", r + "/usr/share/ca-certificates",
            "--localcertsdir", r + "/usr/local/share/ca-certificates",
            "--etccertsdir", r + "/etc/ssl/certs", "--hooksdir", r + "/none")
        self.bundle = os.path.join(r, "etc/ssl/certs/ca-certificates.crt")
        # The page server's CA and certificate (localhost).
        pki = os.path.join(r, "pki")
        self.page_ca = os.path.join(pki, "page-ca.crt")
        run("openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
            "-nodes", "-keyout", pki + "/page-ca.key", "-out", self.page_ca, "-days", "2",
            "-subj", "/CN=Page test CA", "-addext", "basicConstraints=critical,CA:TRUE",
            "-addext", "keyUsage=critical,keyCertSign")
        run("openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
            "-keyout", pki + "/page.key", "-out", pki + "/page.csr", "-subj", "/CN=localhost")
        with open(pki + "/ext", "w") as f:
            f.write("subjectAltName=DNS:localhost\nextendedKeyUsage=serverAuth\n")
        run("openssl", "x509", "-req", "-in", pki + "/page.csr", "-CA", self.page_ca,
            "-CAkey", pki + "/page-ca.key", "-CAcreateserial", "-days", "2",
            "-extfile", pki + "/ext", "-out", pki + "/page.crt")
        self.page_cert = (pki + "/page.crt", pki + "/page.key")

    def home(self, name):
        """A home folder whose ~/.pki/nssdb trusts the page CA only."""
        home = os.path.join(self.root, "home", name)
        db = os.path.join(home, ".pki", "nssdb")
        os.makedirs(db)
        run("certutil", "-N", "-d", "sql:" + db, "--empty-password")
        run("certutil", "-A", "-d", "sql:" + db, "-n", "page test CA", "-t", "C,,",
            "-i", self.page_ca)
        return home

    def trust(self, verb, svc, homes=()):
        argv = [TOOL, verb, "--root", self.root,
                "--settings", os.path.join(svc.prog, "ConfigSettings.ini"),
                "--state-dir", svc.prog]
        for h in homes:
            argv += ["--home", h]
        done = subprocess.run(argv, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=60)
        return done.returncode, done.stdout.decode()

    def client_request(self, port, host):
        """RDSERVICE over HTTPS with the scratch system store as the only trust."""
        ctx = ssl.create_default_context(cafile=self.bundle)
        with socket.create_connection(("127.0.0.1", port), timeout=10) as raw:
            with ctx.wrap_socket(raw, server_hostname=host) as tls:
                tls.sendall(b"RDSERVICE / HTTP/1.1\r\nHost: %s:%d\r\n\r\n"
                            % (host.encode(), port))
                data = b""
                while True:
                    chunk = tls.recv(65536)
                    if not chunk:
                        return data
                    data += chunk


class QuietPageHandler(http.server.SimpleHTTPRequestHandler):
    def __init__(self, *args, **kwargs):
        super().__init__(*args, directory=PAGE_DIR, **kwargs)

    def log_message(self, *args):
        pass


class PageServer:
    """tools/client-page over HTTPS on localhost, in a thread of the test."""

    def __init__(self, case, port, cert):
        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", port), QuietPageHandler)
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(*cert)
        self.server.socket = ctx.wrap_socket(self.server.socket, server_side=True)
        thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        thread.start()
        case.addCleanup(self.server.server_close)
        case.addCleanup(self.server.shutdown)


class TrustedHttpsTest(LifecycleMixin, ServiceTestCase):
    PORT_BLOCK = 22700

    def setUp(self):
        missing = [p for p in (CHROMIUM, CHROMEDRIVER, TOOL) if not p or not os.access(p, os.X_OK)]
        for tool in ("certutil", "update-ca-certificates"):
            if shutil.which(tool) is None:
                missing.append(tool)
        if missing:
            self.skipTest("missing: %s (scripts/install-deps, $TAVRIK_HTTPS_TRUST_TOOL)"
                          % ", ".join(missing))
        self.machine = ScratchMachine(self)

    def trusted_service(self, homes):
        """A registered service whose HTTPS was set up by the trust tool."""
        sim = MgmtSim(self)
        first, last = self.ports()
        svc = self.service(sim.settings(first, last, CommunicationMode="1"),
                           env={"TAVRIK_TIME_SCALE": TIME_SCALE})
        svc.sensor_file = os.path.join(svc.root, "sensor.txt")
        self.set_sensor(svc, "capture_ms: 0\n")
        svc.extra_env["TAVRIK_SIM"] = svc.sensor_file
        rc, out = self.machine.trust("enable", svc, homes)
        self.assertEqual(rc, 0, out)
        svc.start()
        self.assertEqual(svc.scheme, "https")  # enable switched the settings
        self.wait_status(svc, "READY")
        return svc

    def browser(self, home, n, extra=()):
        root = tempfile.mkdtemp(prefix="tavrik-chromium-")
        self.addCleanup(shutil.rmtree, root, True)
        env = dict(os.environ, HOME=home)
        return WebDriver(self, DRIVER_PORT + n, root, False,
                         extra_args=BROWSER_ARGS + list(extra), env=env)

    def scan(self, browser, page_port, svc):
        browser.open("https://localhost:%d/index.html?scheme=https&from=%d&to=%d&timeout=8000"
                     % (page_port, svc.port, svc.port))
        browser.click("scan")
        return browser.wait_text("scan-state",
                                 lambda t: t.startswith(("found", "no ", "blocked")), "discovery")

    def capture(self, browser):
        browser.click("deviceinfo")
        browser.wait_text("deviceinfo-state", lambda t: t.startswith(("answered", "failed")),
                          "device information")
        self.assertEqual(browser.text("deviceinfo-state"), "answered", browser.text("error"))
        self.assertRegex(browser.text("di-dc"), r"^[0-9a-f-]{36}$")
        browser.click("capture")
        browser.wait_text("capture-state", lambda t: t in ("answered", "failed"), "capture")
        self.assertEqual(browser.text("error"), "")
        self.assertEqual(browser.text("resp-errCode"), "0")
        self.assertEqual(browser.text("resp-fCount"), "1")
        self.assertEqual(browser.text("cap-dc"), browser.text("di-dc"))

    def test_browser_and_client_trust_follow_enable_and_disable(self):
        trusted = self.machine.home("trusted")
        untrusted = self.machine.home("untrusted")
        svc = self.trusted_service([trusted])
        PageServer(self, PAGE_PORT, self.machine.page_cert)

        # Without the CA in its database the page finds nothing...
        browser = self.browser(untrusted, 0)
        self.assertEqual(self.scan(browser, PAGE_PORT, svc), "no service found")
        self.assertIn("ERR_CERT_AUTHORITY_INVALID", str(browser.log("browser")))
        browser.quit()
        # ...with it, the same page finds the service, reads DEVICEINFO and captures.
        browser = self.browser(trusted, 1)
        self.assertEqual(self.scan(browser, PAGE_PORT, svc), "found 1")
        self.assertEqual(browser.text("rd-status"), "READY")
        self.capture(browser)

        # A program trusting the system store alone: trusted for each name...
        for host in ("127.0.0.1", "localhost"):
            with self.subTest(host=host):
                reply = self.machine.client_request(svc.port, host)
                self.assertIn(b"<RDService status=\"READY\"", reply)
        # ...until disable takes the CA out again.
        rc, out = self.machine.trust("disable", svc)
        self.assertEqual(rc, 0, out)
        with self.assertRaises(ssl.SSLCertVerificationError):
            self.machine.client_request(svc.port, "127.0.0.1")
        for name in ("server.key", "server.crt"):
            self.assertFalse(os.path.exists(os.path.join(svc.prog, name)), name)
        with open(os.path.join(svc.prog, "ConfigSettings.ini")) as f:
            self.assertTrue(f.read().startswith("CommunicationMode:1\n"))

    def test_local_network_access_from_a_public_origin(self):
        home = self.machine.home("kiosk")
        svc = self.trusted_service([home])
        PageServer(self, PAGE_PORT + 1, self.machine.page_cert)
        public = ["--ip-address-space-overrides=127.0.0.1:%d=public" % (PAGE_PORT + 1)]
        for n, setting in ((2, "granted"), (3, "denied")):
            with self.subTest(permission=setting):
                browser = self.browser(home, n, public)
                browser.open("https://localhost:%d/index.html" % (PAGE_PORT + 1))
                browser.session_call("POST", "/permissions", {
                    "descriptor": {"name": "loopback-network"}, "state": setting})
                state = self.scan(browser, PAGE_PORT + 1, svc)
                if setting == "granted":
                    self.assertEqual(state, "found 1")
                    self.capture(browser)
                else:
                    self.assertEqual(state, "blocked by the browser")
                    self.assertIn("access to local network devices is blocked",
                                  browser.text("error"))
                    self.assertIn("loopback", str(browser.log("browser")))
                browser.quit()


class HttpsFallbackTest(ServiceTestCase):
    PORT_BLOCK = 22750

    def test_missing_or_unusable_certificate_answers_over_http(self):
        for files, reason in (({}, "server.key or server.crt missing"),
                              ({"server.crt": "junk\n", "server.key": "junk\n"},
                               "server.crt is not a certificate")):
            with self.subTest(reason=reason):
                first, last = self.ports()
                svc = self.service(settings_text(CommunicationMode="0", PortBegin=first,
                                                 PortEnd=last))
                for name, text in files.items():
                    svc.write_file(name, text)
                svc.start()
                self.assertEqual(svc.scheme, "http")
                reply = svc.request(b"RDSERVICE / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
                self.assertIn(b"<RDService status=", reply)
                log = svc.log()
                self.assertEqual(log.count(FALLBACK_LINE % reason), 1, log)


if __name__ == "__main__":
    unittest.main()
