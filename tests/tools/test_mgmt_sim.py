"""The management-server simulator on its own, driven by a small client written
here from the protocol (not from the service's code)."""

import base64
import hashlib
import json
import os
import socket
import ssl
import subprocess
import sys
import tempfile
import time
import unittest

from cryptography import x509
from cryptography.exceptions import InvalidSignature
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives import padding as sympadding
from cryptography.hazmat.primitives.asymmetric import padding, rsa
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
from cryptography.hazmat.primitives.ciphers.aead import AESGCM

ROOT = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
SERVER = os.path.join(ROOT, "tools", "mgmt-sim", "server.py")
DEV = os.path.join(ROOT, "deploy", "dev")
CA = os.path.join(DEV, "private", "ca.crt")
PLACEHOLDER = "RGI-3258-2390-916"


def read(path, mode="rb"):
    with open(path, mode) as f:
        return f.read()


MGMT_PUB = serialization.load_pem_public_key(read(os.path.join(DEV, "mgmt_A.pub")))
SHARED1, SHARED2 = read(os.path.join(DEV, "shared_A.txt"), "r").split()[:2]
KEYS = [rsa.generate_private_key(65537, 2048) for _ in range(3)]


def b64(data):
    return base64.b64encode(data).decode()


def int_b64(n):
    return b64(n.to_bytes((n.bit_length() + 7) // 8, "big"))


def lookup(text, key):
    """The service's key lookup: a text search, not a JSON parser."""
    i = text.find(key[:50])
    if i < 0:
        return None
    j = text.find(":", i + len(key[:50]))
    if j < 0:
        return None
    start = j + 2 if text[j + 1:j + 2] == '"' else j + 1
    k = start
    while k < len(text):
        c = text[k]
        if c == '"' or c == "}" or (c == "," and text[k + 1:k + 2] == '"'):
            return text[start:k]
        k += 1
    return None


def region(text, key):
    """The first command object of a command array, or None for "[]"."""
    i = text.find('"%s":' % key)
    after = i + len(key) + 3
    if text[after:after + 2] == "[]":
        return None
    start = text.find("[{", after)
    return text[start:text.find("}],", start) + 3]


def verify(text, signature_b64):
    try:
        MGMT_PUB.verify(base64.b64decode(signature_b64), text.encode(), padding.PKCS1v15(),
                        hashes.SHA256())
        return True
    except Exception:
        return False


def device_command_ok(reg):
    signed = "".join(lookup(reg, k) for k in ("modelId", "deviceCode", "commandId", "command",
                                              "commandData", "priority", "timestamp"))
    return verify(signed, lookup(reg, "signature"))


def host_command_data(reg):
    i = reg.find("commandData")
    start = reg.find("{", i)
    return reg[start:reg.find("}", start) + 1].replace('\\"', '"')


def host_command_ok(reg):
    signed = (lookup(reg, "commandId") + lookup(reg, "command") + host_command_data(reg) +
              lookup(reg, "priority") + lookup(reg, "timestamp"))
    return verify(signed, lookup(reg, "signature"))


def auth_header(method, path, body, date, key1=SHARED1):
    digest = body
    for _ in range(1024):
        digest = hashlib.sha256(digest).digest()
    to_sign = "\n".join([method, str(len(body)), digest.hex(), "application/json", date,
                         "rdm/" + SHARED2 + path + "/"]).encode()
    for _ in range(1024):
        to_sign = hashlib.sha512(to_sign).digest()
    iv = os.urandom(16)
    padder = sympadding.PKCS7(128).padder()
    padded = padder.update(to_sign.hex().encode()) + padder.finalize()
    enc = Cipher(algorithms.AES(base64.b64decode(key1)), modes.CBC(iv)).encryptor()
    return "auth rdm:%s:%s" % (SHARED2, b64(iv + enc.update(padded) + enc.finalize()))


def sign(key, text, hash_twice=False):
    # The device's key store signs the text with SHA-256 and RSA.
    data = hashlib.sha256(text.encode()).digest() if hash_twice else text.encode()
    return b64(key.sign(data, padding.PKCS1v15(), hashes.SHA256()))


def pem_wrap(body):
    body = body.replace("\r\n", "")
    return ("-----BEGIN CERTIFICATE-----" + "".join("\n" + body[i:i + 63] for i in
            range(0, len(body), 63)) + "\n-----END CERTIFICATE-----").encode()


def start_simulator(folder, *extra):
    """Starts the simulator on a free port; returns the process and the port."""
    port_file = os.path.join(folder, "port")
    proc = subprocess.Popen(
        [sys.executable, SERVER, "--port", "0", "--port-file", port_file, "--control",
         os.path.join(folder, "control.txt"), "--log", os.path.join(folder, "requests.jsonl")]
        + list(extra), stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    deadline = time.time() + 10
    while not os.path.exists(port_file):
        if proc.poll() is not None or time.time() > deadline:
            raise RuntimeError("simulator did not start: %s" % proc.stderr.read())
        time.sleep(0.05)
    return proc, int(read(port_file, "r"))


class SimulatorTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        cls.control = os.path.join(cls.tmp.name, "control.txt")
        cls.log = os.path.join(cls.tmp.name, "requests.jsonl")
        cls.proc, cls.port = start_simulator(cls.tmp.name)
        cls.tls = ssl.create_default_context(cafile=CA)

    @classmethod
    def tearDownClass(cls):
        cls.proc.terminate()
        cls.proc.wait(5)
        cls.proc.stderr.close()
        cls.tmp.cleanup()

    def setUp(self):
        self.set_control("")

    def set_control(self, text):
        with open(self.control, "w") as f:
            f.write(text)

    # -- transport

    def exchange(self, method, path, body=b"", headers=None, host="localhost", target=None,
                 timeout=10):
        """Sends one request; returns (status or None, head, body bytes)."""
        raw = socket.create_connection(("127.0.0.1", self.port), timeout=timeout)
        conn = self.tls.wrap_socket(raw, server_hostname=host)
        data = b""
        try:
            lines = ["%s %s HTTP/1.1" % (method, target or path),
                     "Host: 127.0.0.1:%d" % self.port, "Content-Length: %d" % len(body)]
            lines += ["%s: %s" % kv for kv in (headers or {}).items()]
            conn.sendall(("\r\n".join(lines) + "\r\n\r\n").encode() + body)
            data = b""
            while True:
                chunk = conn.recv(65536)
                if not chunk:
                    break
                data += chunk
        except (ssl.SSLError, OSError):
            pass  # a dropped or silent connection answers what arrived
        finally:
            conn.close()
        if not data:
            return None, "", b""
        head, _, payload = data.partition(b"\r\n\r\n")
        head = head.decode("latin-1")
        if "Transfer-Encoding: chunked" in head:
            out = b""
            while True:
                size_line, _, payload = payload.partition(b"\r\n")
                size = int(size_line, 16)
                if size == 0:
                    break
                out, payload = out + payload[:size], payload[size + 2:]
            payload = out
        return int(head.split(" ")[1]), head, payload

    def post(self, path, body, method="POST", signed=True, **kw):
        headers = {"Content-Type": "application/json"}
        if signed:
            date = time.strftime("%Y-%m-%dT%H:%M:%S")
            headers["AuthorizationInformation"] = auth_header(method, path, body.encode(), date)
            headers["Service-Date"] = date
        status, _, payload = self.exchange(method, path, body.encode(), headers, **kw)
        return status, payload.decode("utf-8", "replace")

    def last_log(self):
        return json.loads(read(self.log, "r").splitlines()[-1])

    # -- the device side of the protocol

    def register(self, token=PLACEHOLDER, key=KEYS[0], serial="SN-0042", corrupt_reply=False):
        ms = str(int(time.time()) * 1000)
        ts = time.strftime("%Y-%m-%dT%H:%M:%S", time.localtime(int(ms) // 1000))
        iv, aad = ts.encode()[7:19], ts.encode()[3:19]
        nums = key.public_key().public_numbers()
        data = ('{"serialNo": "%s", "idHash":"%s", "modelId": "TSX-M1", "oneTimeToken": "%s", '
                '"deviceKeyModulas": "%s", "deviceKeyPublicExponent": "%s", "timestamp":%s, '
                '"complianceLevel": "L0", "hostId": "host-1"}') % (
            serial, b64(hashlib.sha256(serial.encode()).digest()), token, int_b64(nums.n),
            int_b64(nums.e), ms)
        session = os.urandom(32)
        body = ('{"registerDeviceData": "%s", "timestamp":%s, "encSessionKey": "%s", '
                '"keyGenType": "clientSide", "tenantPublicKeyId": "123"}') % (
            b64(AESGCM(session).encrypt(iv, data.encode(), aad)), ms,
            b64(MGMT_PUB.encrypt(session, padding.PKCS1v15())))
        status, answer = self.post("/registration", body)
        if status != 200:
            return status, answer, None
        sealed = base64.b64decode(lookup(answer, "registerDeviceData"))
        plain = AESGCM(session).decrypt(iv, sealed, aad)  # checks the tag
        return status, answer, lookup(plain.decode(), "deviceCode")

    def telemetry(self, code):
        ms = str(int(time.time()) * 1000)
        body = ('{"inProcessServerCommandIds":[], "deviceEvents": [{"modelId":"TSX-M1", '
                '"deviceCode": "%s", "eventId":"0A1B2C", "eventSouce": "RDService", '
                '"eventType": "_RDM_DeviceConnected", "eventData":"", "eventTimestamp":%s, '
                '"geolocation":"", "signature":"", "timestamp":%s, "tenantPublicKeyId": 123, '
                '"rdServiceVersion":"1.0.0", "complianceLevel":"L0"}], "hostId": "host-1", '
                '"rdServiceVersion":"1.0.0", "tenantPublicKeyId":123, "platform":"MSWindows", '
                '"platformVersion":"2.0.1", "rdServiceId":"TAVRIK.RD", "sdkVersion":"2.0.1.34", '
                '"timestamp":%s}') % (code, ms, ms, ms)
        return self.post("/telemetry", body)

    def rotate_post(self, code, signer, offered):
        ms = str(int(time.time()) * 1000)
        nums = offered.public_key().public_numbers()
        mod, exp = int_b64(nums.n), int_b64(nums.e)
        body = ('{"deviceKeyData":{"modelId": "TSX-M1", "deviceCode": "%s", "timestamp":%s, '
                '"newDeviceKeyModulas": "%s", "newDeviceKeyPublicExponent": "%s", '
                '"signature":"%s"}, "keyGenType": "clientSide", "tenantPublicKeyId": "123", '
                '"complianceLevel": "L0", "hostId": "host-1", "rdServiceVersion": "1.0.0"}') % (
            code, ms, mod, exp, sign(signer, "TSX-M1" + code + ms + mod + exp))
        return self.post("/keyrotation", body)

    def rotate_put(self, code, txn, signer, error_message="", hash_twice=False):
        ms = str(int(time.time()) * 1000)
        body = ('{"deviceKeyData":{"modelId": "TSX-M1", "deviceCode": "%s", "timestamp":%s, '
                '"txnId": "%s", "status": "success", "errorMessage":"%s", "signature":"%s"}, '
                '"keyGenType": "clientSide", "tenantPublicKeyId": "123", '
                '"complianceLevel": "L0", "hostId": "host-1"}') % (
            code, ms, txn, error_message,
            sign(signer, "TSX-M1" + code + ms + txn + "success" + error_message, hash_twice))
        return self.post("/keyrotation/" + txn, body, method="PUT")

    # -- tests

    def test_certificate_is_issued_by_dev_ca_for_both_names(self):
        for host in ("localhost", "127.0.0.1"):
            status, _, _ = self.exchange("GET", "/update/x", host=host)
            self.assertEqual(status, 200, host)
        strict = ssl.create_default_context()  # system store only: must not trust it
        raw = socket.create_connection(("127.0.0.1", self.port), timeout=5)
        with self.assertRaises(ssl.SSLCertVerificationError):
            strict.wrap_socket(raw, server_hostname="localhost")
        raw.close()

    def test_registration_rotation_round_trip(self):
        self.set_control("whitelisted: 1\nrotate_after: 2\n")
        status, answer, code = self.register()
        self.assertEqual(status, 200, answer)
        self.assertEqual(len(code), 36)
        entry = self.last_log()
        self.assertEqual((entry["method"], entry["path"], entry["notes"]["auth"]),
                         ("POST", "/registration", "ok"))
        self.assertIn('"serialNo": "SN-0042"', entry["notes"]["registerDeviceData"])
        self.assertIn("AuthorizationInformation", entry["headers"])

        # Two rounds without commands, then the first rotation, signed.
        for _ in range(2):
            status, answer = self.telemetry(code)
            self.assertEqual(status, 200)
            self.assertIsNone(region(answer, "deviceCommands"), answer)
        status, answer = self.telemetry(code)
        reg = region(answer, "deviceCommands")
        self.assertEqual(lookup(reg, "command"), "_RDM_RotateKey")
        self.assertEqual(lookup(reg, "deviceCode"), code)
        self.assertTrue(device_command_ok(reg))

        # POST signed with the registration key, offering a new key.
        status, answer = self.rotate_post(code, KEYS[0], KEYS[1])
        self.assertEqual(status, 200, answer)
        fields = ("txnId", "status", "uidaiKeyModulas", "uidaiKeyPublicExponent", "uidaiCI",
                  "signedDeviceCert", "deviceCode", "timestamp", "uidaiPreProdCI",
                  "uidaiPreProdKeyModulas", "uidaiPreProdKeyPublicExponent")
        self.assertTrue(verify("".join(lookup(answer, k) for k in fields),
                               lookup(answer, "signature")))
        self.assertEqual(lookup(answer, "status"), "success")
        self.assertEqual(lookup(answer, "errorMessage"), "")
        cert = x509.load_pem_x509_certificate(pem_wrap(lookup(answer, "signedDeviceCert")))
        ca = x509.load_pem_x509_certificate(read(CA))
        ca.public_key().verify(cert.signature, cert.tbs_certificate_bytes, padding.PKCS1v15(),
                               cert.signature_hash_algorithm)
        self.assertEqual(cert.issuer, ca.subject)
        cn = cert.subject.get_attributes_for_oid(x509.oid.NameOID.COMMON_NAME)[0].value
        self.assertEqual((len(cn), cn[10:]), (46, code))
        self.assertEqual(cert.public_key().public_numbers(), KEYS[1].public_key().public_numbers())
        uidai = read(os.path.join(DEV, "uidai_S.crt"), "r")
        self.assertEqual(lookup(answer, "uidaiCert"),
                         "".join(l for l in uidai.splitlines() if "-----" not in l))

        # PUT: a signature by another key is refused, the device key's accepted.
        txn = lookup(answer, "txnId")
        status, refused = self.rotate_put(code, txn, KEYS[2])
        self.assertEqual((status, lookup(refused, "errorCode")), (500, "1104"))
        status, refused = self.rotate_put(code, txn, KEYS[1], hash_twice=True)
        self.assertEqual(status, 500)
        self.assertIn("hashed twice", self.last_log()["notes"]["signature"])
        status, answer = self.rotate_put(code, txn, KEYS[1])
        self.assertEqual(status, 200, answer)
        self.assertEqual(self.last_log()["path"], "/keyrotation/" + txn)

        # Rotation on command: signed with the certified key, offering it again.
        status, answer = self.rotate_post(code, KEYS[1], KEYS[1])
        self.assertEqual(status, 200, answer)
        status, answer = self.rotate_post(code, KEYS[2], KEYS[2])  # an unknown key
        self.assertEqual((status, lookup(answer, "errorCode")), (500, "1104"))

    def test_not_whitelisted_until_the_token(self):
        self.set_control("whitelisted: 0\ntoken: OTP-7781\n")
        for token in (PLACEHOLDER, "OTP-0000"):
            status, answer, _ = self.register(token=token)
            self.assertEqual((status, lookup(answer, "errorCode")), (500, "1105"), token)
            self.assertTrue(lookup(answer, "errorMessage"))
        status, _, code = self.register(token="OTP-7781")
        self.assertEqual((status, len(code)), (200, 36))

    def test_request_signature_is_checked_when_present(self):
        body = '{"deviceEvents": [{"modelId":"TSX-M1", "deviceCode": "dc"}]}'
        date = "2024-03-05T14:07:09"
        cases = [
            ("signed over this body", auth_header("POST", "/telemetry", body.encode(), date), 200),
            ("signed over another body", auth_header("POST", "/telemetry", b"{}", date), 500),
            ("signed for another path", auth_header("POST", "/registration", body.encode(),
                                                    date), 500),
            ("wrong first shared key", auth_header("POST", "/telemetry", body.encode(), date,
                                                   key1=b64(bytes(32))), 500),
            ("empty value", "", 500),
        ]
        for name, value, want in cases:
            status, _, _ = self.exchange("POST", "/telemetry", body.encode(), {
                "AuthorizationInformation": value, "Service-Date": date})
            self.assertEqual(status, want, name)
        status, _ = self.post("/telemetry", body, signed=False)
        self.assertEqual((status, self.last_log()["notes"]["auth"]), (200, "absent"))

    def test_absolute_url_target_of_the_socket_path(self):
        body = '{"deviceEvents": [{"modelId":"TSX-M1", "deviceCode": "dc"}]}'
        url = "https://127.0.0.1:%d/telemetry" % self.port
        status, head = self.post("/telemetry", body, target=url)
        self.assertEqual(status, 200)
        entry = self.last_log()
        self.assertEqual((entry["target"], entry["path"], entry["notes"]["auth"]),
                         (url, "/telemetry", "ok"))

    def test_telemetry_commands_are_signed_and_queued(self):
        self.set_control("commands: rotate, reregister, display+destroy, verify, upgrade, none\n")
        expected = [("_RDM_RotateKey", None), ("_RDM_Reregister", None),
                    ("_RDM_DisplayToUser", "_RDM_RDServiceDestroy"),
                    ("_RDM_VerifyDeviceFacts", None), (None, "_RDM_RDServiceUpgrade"), (None, None)]
        for device, host in expected:
            status, answer = self.telemetry("dc-1")
            self.assertEqual(status, 200)
            dreg, hreg = region(answer, "deviceCommands"), region(answer, "hostCommands")
            self.assertEqual(lookup(dreg, "command") if dreg else None, device, answer)
            self.assertEqual(lookup(hreg, "command") if hreg else None, host, answer)
            if dreg:
                self.assertTrue(device_command_ok(dreg), device)
            if hreg:
                self.assertTrue(host_command_ok(hreg), host)
        self.assertNotIn("commands", read(self.control, "r"))
        status, answer = self.telemetry("dc-1")
        self.assertIn('"deviceCommands":[],"hostCommands":[]', answer)

    def test_upgrade_download(self):
        self.set_control("commands: upgrade\nupgrade_version: 2.1.0\n")
        _, answer = self.telemetry("dc-2")
        data = host_command_data(region(answer, "hostCommands"))
        url, version = lookup(data, "downloadUrl"), lookup(data, "upgradeVersion")
        self.assertEqual(version, "2.1.0")
        self.assertTrue(url.startswith("https://127.0.0.1:%d/update/" % self.port), url)
        path = url.split(str(self.port), 1)[1]
        self.assertTrue(path.endswith(".deb"), path)
        with open(os.path.join(DEV, "update.pub"), "rb") as f:
            update_key = serialization.load_pem_public_key(f.read())

        def verifies(package, signature):
            try:
                update_key.verify(signature, package, padding.PKCS1v15(), hashes.SHA256())
                return True
            except InvalidSignature:
                return False

        # payload: package status, signature status, whether the signature verifies
        for payload, deb_status, sig_status, good in (
                ("good", 200, 200, True), ("tampered", 200, 200, False),
                ("badsig", 200, 200, False), ("unsigned", 200, 404, False),
                ("missing", 404, 200, False)):
            self.set_control("upgrade_version: 2.1.0\nupgrade_payload: %s\n" % payload)
            status, _, package = self.exchange("GET", path)
            self.assertEqual(status, deb_status, payload)
            status, _, signature = self.exchange("GET", path + ".sig")
            self.assertEqual(status, sig_status, payload)
            if deb_status == 200 and sig_status == 200:
                self.assertEqual(len(signature), 256, payload)
                self.assertEqual(verifies(package, signature), good, payload)
            if deb_status == 200:
                self.assertTrue(package.startswith(b"!<arch>\ndebian-binary"), payload)
        # The package's control fields follow the scenario (dpkg-deb reads them).
        self.set_control("upgrade_version: 2.1.0\npackage_version: 2.1.1\n")
        _, _, package = self.exchange("GET", path)
        with tempfile.NamedTemporaryFile(suffix=".deb") as f:
            f.write(package)
            f.flush()
            fields = subprocess.run(["dpkg-deb", "-f", f.name, "Package", "Version"],
                                    capture_output=True, text=True, check=True).stdout
        self.assertEqual(fields, "Package: tavrik-rd\nVersion: 2.1.1\n")

    def test_fail_modes(self):
        body = '{"deviceEvents": [{"modelId":"TSX-M1", "deviceCode": "dc"}]}'
        self.set_control("fail: 500 2\n")
        for _ in range(2):
            status, answer = self.post("/telemetry", body)
            self.assertEqual(status, 500)
            self.assertTrue(lookup(answer, "errorMessage"))
        self.assertEqual(self.post("/telemetry", body)[0], 200)

        self.set_control("fail: drop\n")
        self.assertEqual(self.post("/telemetry", body), (None, ""))
        self.assertEqual(self.last_log()["status"], "drop")

        self.set_control("fail: timeout\ntimeout_seconds: 1\n")
        started = time.time()
        self.assertEqual(self.post("/telemetry", body, timeout=5), (None, ""))
        self.assertGreaterEqual(time.time() - started, 0.9)

        self.set_control("fail: badsig\ncommands: rotate+upgrade\n")
        _, answer = self.telemetry("dc-3")
        self.assertFalse(device_command_ok(region(answer, "deviceCommands")))
        self.assertFalse(host_command_ok(region(answer, "hostCommands")))

        # fail_on spares other paths; badsig on registration is a wrong GCM tag.
        self.set_control("fail: badsig\nfail_on: /registration\n")
        self.assertEqual(self.telemetry("dc-3")[0], 200)
        from cryptography.exceptions import InvalidTag
        with self.assertRaises(InvalidTag):
            self.register()
        self.assertEqual(read(self.control, "r").strip(), "")

    def test_key_rotation_answer_signature_bad_and_crlf(self):
        self.set_control("rotate_after: 0\n")
        _, _, code = self.register(key=KEYS[2], serial="SN-7")
        self.set_control("fail: badsig\nfail_on: /keyrotation\ncert_crlf: 1\n")
        status, answer = self.rotate_post(code, KEYS[2], KEYS[1])
        self.assertEqual(status, 200)
        self.assertIn("\r\n", lookup(answer, "signedDeviceCert"))
        fields = ("txnId", "status", "uidaiKeyModulas", "uidaiKeyPublicExponent", "uidaiCI",
                  "signedDeviceCert", "deviceCode", "timestamp", "uidaiPreProdCI",
                  "uidaiPreProdKeyModulas", "uidaiPreProdKeyPublicExponent")
        covered = "".join(lookup(answer, k).replace("\r\n", "") for k in fields)
        self.assertFalse(verify(covered, lookup(answer, "signature")))
        status, answer = self.rotate_post(code, KEYS[2], KEYS[1])  # fail consumed
        covered = "".join(lookup(answer, k).replace("\r\n", "") for k in fields)
        self.assertTrue(verify(covered, lookup(answer, "signature")))
        x509.load_pem_x509_certificate(pem_wrap(lookup(answer, "signedDeviceCert")))

    def test_chunked_answers(self):
        self.set_control("chunked: 1\ncommands: rotate+upgrade\n")
        status, head, body = self.exchange("POST", "/telemetry", json.dumps(
            {"deviceEvents": [{"modelId": "M", "deviceCode": "dc"}]}).encode())
        self.assertEqual(status, 200)
        self.assertIn("Transfer-Encoding: chunked", head)
        self.assertTrue(device_command_ok(region(body.decode(), "deviceCommands")))

    def test_bad_requests_do_not_stop_the_server(self):
        # Garbage without TLS, a broken request line, malformed JSON, unknown path.
        raw = socket.create_connection(("127.0.0.1", self.port), timeout=5)
        raw.sendall(b"\x00\x01garbage\r\n\r\n")
        raw.close()
        self.assertEqual(self.exchange("BROKEN", "/x", target="/x EXTRA")[0], None)
        for path in ("/registration", "/keyrotation", "/telemetry"):
            status, answer = self.post(path, "{not json")
            self.assertEqual(status, 500, path)
            self.assertEqual(lookup(answer, "errorCode"), "1101")
        self.assertEqual(self.post("/nowhere", "{}")[0], 404)
        self.assertEqual(self.post("/telemetry", '{"deviceEvents": [{"modelId":"M", '
                                                 '"deviceCode": "dc"}]}')[0], 200)
        self.assertIsNone(self.proc.poll())
        for line in read(self.log, "r").splitlines():
            entry = json.loads(line)
            self.assertTrue({"method", "path", "headers", "status"} <= set(entry))


class PlainSimulatorTest(unittest.TestCase):
    def test_plain_http_serves_and_names_http_downloads(self):
        with tempfile.TemporaryDirectory() as folder:
            with open(os.path.join(folder, "control.txt"), "w") as f:
                f.write("commands: upgrade\n")
            proc, port = start_simulator(folder, "--plain")
            try:
                raw = socket.create_connection(("127.0.0.1", port), timeout=5)
                body = b'{"deviceEvents": [{"modelId":"M", "deviceCode": "dc"}]}'
                raw.sendall(b"POST /telemetry HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n"
                            b"Content-Length: %d\r\n\r\n%s" % (port, len(body), body))
                answer = b""
                while True:
                    chunk = raw.recv(65536)
                    if not chunk:
                        break
                    answer += chunk
                raw.close()
                text = answer.decode()
                self.assertTrue(text.startswith("HTTP/1.1 200 OK\r\n"), text)
                data = host_command_data(region(text, "hostCommands"))
                self.assertTrue(lookup(data, "downloadUrl").startswith(
                    "http://127.0.0.1:%d/update/" % port))
            finally:
                proc.terminate()
                proc.wait(5)
                proc.stderr.close()


if __name__ == "__main__":
    unittest.main()
