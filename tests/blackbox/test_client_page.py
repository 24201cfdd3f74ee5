"""The sample client page (tools/client-page) in headless Chromium, driven
through chromedriver's WebDriver protocol, against a registered service with
the simulated sensor, over plain HTTP and over HTTPS. The page is served from
another origin than the service, so every RDSERVICE, DEVICEINFO and CAPTURE
call goes through a real browser's CORS preflight.

Port block 21900-21999: service ranges from 21900, the page server at 21980
and up, chromedriver at 21990 and up.
"""

import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.error
import urllib.request

from lifeharness import LifecycleMixin, MgmtSim, TIME_SCALE
from rdharness import SOURCE_DIR, ServiceTestCase, make_certificate, split_answer

CHROMIUM = "/usr/bin/chromium"
CHROMEDRIVER = "/usr/bin/chromedriver"
PAGE_DIR = os.path.join(SOURCE_DIR, "tools", "client-page")
PAGE_PORT = 21980
DRIVER_PORT = 21990



def wait_port(port, timeout=10.0):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return
        except OSError:
            time.sleep(0.05)
    raise AssertionError("nothing listens on port %d after %.0fs" % (port, timeout))


def stop_group(proc):
    """Ends a process started in a session of its own, with everything it
    started (chromedriver's Chromium and its helpers)."""
    # The group outlives its leader while helpers of the browser still run.
    for sig in (signal.SIGTERM, signal.SIGKILL):
        try:
            os.killpg(proc.pid, sig)
        except ProcessLookupError:
            break
        try:
            proc.wait(5)
        except subprocess.TimeoutExpired:
            pass
        if sig == signal.SIGTERM:
            time.sleep(0.2)
    proc.wait(5)


class WebDriver:
    """The few W3C WebDriver commands the test needs, over plain HTTP."""

    def __init__(self, case, port, root, https, extra_args=(), env=None):
        """https: accept any certificate of the service. extra_args go to
        Chromium; env (HOME, for the certificate database) to chromedriver
        and so to Chromium."""
        self.url = "http://127.0.0.1:%d" % port
        log = open(os.path.join(root, "chromedriver.log"), "wb")
        self.proc = subprocess.Popen(
            [CHROMEDRIVER, "--port=%d" % port, "--allowed-ips=127.0.0.1"],
            stdout=log, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL,
            start_new_session=True, env=env)
        log.close()
        case.addCleanup(stop_group, self.proc)
        wait_port(port)
        args = ["--headless=new", "--no-sandbox", "--disable-dev-shm-usage", "--disable-gpu",
                "--user-data-dir=" + os.path.join(root, "chromium-profile"),
                "--no-first-run", "--no-default-browser-check"]
        if https:
            args.append("--ignore-certificate-errors")  # the service's self-signed certificate
        args.extend(extra_args)
        caps = {"capabilities": {"alwaysMatch": {
            "browserName": "chrome",
            "acceptInsecureCerts": https,
            "goog:chromeOptions": {"binary": CHROMIUM, "args": args},
            "goog:loggingPrefs": {"browser": "ALL", "performance": "ALL"},
        }}}
        self.session = self.call("POST", "/session", caps, timeout=60)["sessionId"]
        case.addCleanup(self.quit)

    def call(self, method, path, body=None, timeout=30):
        data = None if body is None else json.dumps(body).encode()
        req = urllib.request.Request(self.url + path, data=data, method=method,
                                     headers={"Content-Type": "application/json"})
        try:
            with urllib.request.urlopen(req, timeout=timeout) as r:
                return json.loads(r.read().decode())["value"]
        except urllib.error.HTTPError as e:
            raise AssertionError("WebDriver %s %s: %s" % (method, path, e.read()[:2000]))

    def session_call(self, method, path, body=None, timeout=30):
        return self.call(method, "/session/%s%s" % (self.session, path), body, timeout)

    def quit(self):
        try:
            self.session_call("DELETE", "", timeout=10)
        except Exception:
            pass  # the process group is ended anyway

    def open(self, url):
        self.session_call("POST", "/url", {"url": url})

    def text(self, element_id):
        return self.session_call("POST", "/execute/sync", {
            "script": "var e = document.getElementById(arguments[0]);"
                      "return e === null ? null : e.textContent;",
            "args": [element_id]})

    def click(self, element_id):
        element = self.session_call("POST", "/element",
                                    {"using": "css selector", "value": "#" + element_id})
        self.session_call("POST", "/element/%s/click" % list(element.values())[0], {})

    def log(self, kind):
        return self.session_call("POST", "/se/log", {"type": kind})

    def wait_text(self, element_id, check, what, timeout=30.0):
        """The text of #element_id once check(text) holds; an AssertionError
        naming the page's error and the browser's log after `timeout`."""
        deadline = time.monotonic() + timeout
        seen = None
        while time.monotonic() < deadline:
            seen = self.text(element_id)
            if seen is not None and check(seen):
                return seen
            time.sleep(0.1)
        raise AssertionError("%s: #%s is %r after %.0fs; page error %r; browser log:\n%s"
                             % (what, element_id, seen, timeout, self.text("error"),
                                json.dumps(self.log("browser"), indent=1)[:4000]))

    def run_async(self, script, *args):
        """Runs script in the page; it hands its result to its last argument."""
        return self.session_call("POST", "/execute/async", {"script": script, "args": list(args)},
                                 timeout=60)


class ClientPageTest(LifecycleMixin, ServiceTestCase):
    PORT_BLOCK = 21900

    def setUp(self):
        for program in (CHROMIUM, CHROMEDRIVER):
            if not os.access(program, os.X_OK):
                self.skipTest(program + " is not installed (scripts/install-deps)")

    def ready_service(self, https):
        sim = MgmtSim(self)
        first, last = self.ports()
        svc = self.service(sim.settings(first, last, CommunicationMode="0" if https else "1"),
                           env={"TAVRIK_TIME_SCALE": TIME_SCALE})
        svc.sensor_file = os.path.join(svc.root, "sensor.txt")
        self.set_sensor(svc, "capture_ms: 0\n")
        svc.extra_env["TAVRIK_SIM"] = svc.sensor_file
        if https:
            make_certificate(svc.prog)
        svc.start()
        self.wait_status(svc, "READY")
        return svc, first, last

    def serve_page(self, port, root):
        log = open(os.path.join(root, "page-server.log"), "wb")
        proc = subprocess.Popen(
            [sys.executable, "-m", "http.server", str(port), "--bind", "127.0.0.1",
             "--directory", PAGE_DIR],
            stdout=log, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL,
            start_new_session=True)
        log.close()
        self.addCleanup(stop_group, proc)
        wait_port(port)

    def preflighted_methods(self, browser):
        """Methods of the CORS preflights Chromium sent, from its network log."""
        methods = []
        for entry in browser.log("performance"):
            message = json.loads(entry["message"])["message"]
            if message.get("method") != "Network.requestWillBeSentExtraInfo":
                continue
            headers = message["params"].get("headers", {})
            for name, value in headers.items():
                if name.lower() == "access-control-request-method":
                    methods.append(value)
        return methods

    def run_page(self, https):
        svc, first, last = self.ready_service(https)
        mode = 1 if https else 0
        root = tempfile.mkdtemp(prefix="tavrik-page-")
        self.addCleanup(shutil.rmtree, root, True)
        self.serve_page(PAGE_PORT + mode, root)
        browser = WebDriver(self, DRIVER_PORT + mode, root, https)

        # The scan covers ports where nothing listens, too. A generous time-out
        # per port: sanitizer builds on a busy machine answer slowly.
        scheme = "https" if https else "http"
        browser.open("http://127.0.0.1:%d/index.html?scheme=%s&from=%d&to=%d&timeout=8000"
                     % (PAGE_PORT + mode, scheme, first, last))
        browser.click("scan")  # the page scans on a click only
        browser.wait_text("scan-state", lambda t: t.startswith(("found", "no ")),
                          "discovery")
        self.assertEqual(browser.text("scan-state"), "found 1")
        self.assertEqual(browser.text("rd-status"), "READY")
        self.assertEqual(browser.text("capture-path"), "/127.0.0.1:%d/capture" % svc.port)
        self.assertEqual(browser.text("deviceinfo-path"),
                         "/127.0.0.1:%d/getDeviceInfo" % svc.port)

        browser.click("deviceinfo")
        browser.wait_text("deviceinfo-state", lambda t: t.startswith("answered"),
                          "device information")
        self.assertEqual(browser.text("deviceinfo-state"), "answered")
        dc = browser.text("di-dc")
        self.assertRegex(dc, r"^[0-9a-f-]{36}$")
        self.assertTrue(browser.text("di-mc").endswith(" chars)"), browser.text("di-mc"))
        self.assertRegex(browser.text("di-params"), r"^srno=\S+, serial_number=\S+$")

        browser.click("capture")
        browser.wait_text("capture-state", lambda t: t in ("answered", "failed"), "capture")
        self.assertEqual(browser.text("error"), "")
        self.assertEqual(browser.text("resp-errCode"), "0")
        self.assertEqual(browser.text("resp-fCount"), "1")
        self.assertRegex(browser.text("resp-qScore"), r"^\d+$")
        self.assertEqual(browser.text("cap-dc"), dc)
        # The session key is sealed with a 2048-bit RSA key.
        self.assertTrue(browser.text("size-Skey").startswith("256 bytes"),
                        browser.text("size-Skey"))
        self.assertRegex(browser.text("size-Data"), r"^\d+ bytes")

        # A page that sends headers of its own (as jQuery and many fetch
        # wrappers do) to a hard-coded path: the preflight grants the headers,
        # the method decides the answer.
        answer = browser.run_async(
            "var done = arguments[arguments.length - 1];"
            "fetch(arguments[0], {method: 'DEVICEINFO', cache: 'no-store', headers: {"
            "  'X-Requested-With': 'XMLHttpRequest', 'Cache-Control': 'no-cache'}})"
            ".then(function (r) { return r.text(); })"
            ".then(done, function (e) { done('failed: ' + e); });",
            "%s://127.0.0.1:%d/rd/info" % (scheme, svc.port))
        self.assertTrue(answer.startswith("<DeviceInfo dpId="), answer[:300])
        self.assertIn('dc="%s"' % dc, answer)

        # Every call was preflighted by the browser and answered by the service.
        self.assertEqual(sorted(set(self.preflighted_methods(browser))),
                         ["CAPTURE", "DEVICEINFO", "RDSERVICE"])
        log = svc.log()
        if not https:  # the plain listener logs each request it receives
            for method in ("RDSERVICE", "DEVICEINFO", "CAPTURE"):
                self.assertIn("ReceiveBytes: OPTIONS preflight " + method, log)
        # Only the two device queries read the key store; their preflights did not.
        self.assertEqual(log.count("getDeviceInfo pass"), 2, log[-3000:])
        return svc

    def check_private_network_preflight(self, svc):
        for ask, granted in ((b"Access-Control-Request-Private-Network: true\r\n", True),
                             (b"", False)):
            reply = svc.request(b"OPTIONS /127.0.0.1/getDeviceInfo HTTP/1.1\r\n"
                                b"Host: 127.0.0.1:%d\r\nOrigin: https://bank.example\r\n"
                                b"Access-Control-Request-Method: DEVICEINFO\r\n%s\r\n"
                                % (svc.port, ask))
            lines, headers, body = split_answer(reply)
            self.assertEqual(lines[0], "HTTP/1.1 200 OK")
            self.assertEqual(headers.get("Access-Control-Allow-Private-Network"),
                             "true" if granted else None)
            self.assertEqual(headers["Access-Control-Allow-Origin"], "https://bank.example")
            self.assertEqual(headers["Content-Length"], "0")
            self.assertEqual(body, b"")

    def test_http(self):
        svc = self.run_page(https=False)
        self.check_private_network_preflight(svc)

    def test_https(self):
        svc = self.run_page(https=True)
        self.check_private_network_preflight(svc)


if __name__ == "__main__":
    unittest.main()
