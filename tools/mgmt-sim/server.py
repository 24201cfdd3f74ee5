#!/usr/bin/env python3
"""Management-server simulator: the server side of registration, key rotation,
telemetry with commands, and the upgrade download.

Written independently of the service (Python, python3-cryptography, stdlib),
so that a mistake on either side shows up as a failed exchange.

    python3 tools/mgmt-sim/server.py --port PORT --control FILE [--log FILE]
            [--deploy deploy/dev] [--env S|PP|P] [--plain] [--port-file FILE]

The control file holds "key: value" lines and is re-read at every request:

    whitelisted: 1|0        registration without a valid one-time token is
                            refused with error 1105 when 0 (default 1)
    token: TEXT             the one-time token accepted when not whitelisted
    commands: a, b+c, ...   queue of telemetry answers; each item is one answer,
                            "+" joins several commands in the same answer.
                            Names: rotate, reregister, display, verify,
                            destroykey (device); upgrade, destroy (host); none;
                            or any literal "_RDM_..." name.
    rotate_after: N         telemetry rounds after a registration before the
                            first "_RDM_RotateKey" (default 0; "never" or -1:
                            never)
    fail: MODE [COUNT]      500 | drop | badsig | timeout, for the next COUNT
                            requests (default 1)
    fail_on: PATH           only requests whose path starts with PATH fail
    timeout_seconds: N      how long "timeout" holds the connection (default 10)
    chunked: 1              answers use chunked transfer coding (500-byte chunks)
    cert_crlf: 1            certificate values of the key-rotation answer carry
                            CR LF every 64 characters
    upgrade_version: TEXT   the version named in the upgrade command (default 2.0.2)
    -- upgrade package (see the "Upgrade package" block below) --
    upgrade_payload: good|tampered|unsigned|badsig|missing
                            what /update/ serves: a signed package (default),
                            one changed after signing, no ".sig" (404), a
                            signature by another key, or a 404 for the package
    upgrade_scheme: http    the command names a plain-http download
    upgrade_package: PATH   serve this .deb (signed here) instead of a built one
    package_name, package_version, package_arch
                            control fields of the built package (defaults:
                            tavrik-rd, the command's version, this machine's)
    -- command replay and signature variants --
    command_device: CODE    commands name this device code instead of the caller's
    command_age_hours: N    command timestamps N hours in the past
    signature_digest: 1     commands are signed over the SHA-256 digest of the
                            text instead of the text
    hold_keyrotation: 1     hold the next key-rotation POST unanswered (see
                            "held key-rotation answer" below)

Consumed state is written back to the control file: a used "fail" is counted
down and removed (with its "fail_on"), a served "commands" item is dropped.

Every request is appended to the log file as one JSON object per line, after
its answer has been sent (a "timeout" request is logged before the wait).

Server-side choices, kept as simple as the device side allows:
- Refusals are HTTP 500 with {"errorCode":N,"errorMessage":"..."}: the device
  reads errorCode and errorMessage only from a 500 answer (any other status
  counts as no answer).
- Answers are compact JSON ("key":value, no blanks) and every answer closes
  the connection: the device's socket path reads until the server closes.
- The accepted one-time token is not used up: a device whose registration
  fails later on asks its user again and may send the same token.
- The registration reply reuses the session key, IV and AAD of the request, as
  the device decrypts it with them; its GCM tag is always correct.
- Key-rotation requests must be signed with a key this process knows for the
  device code (its registration key or its certified key); for a device code
  it has never seen (the simulator was restarted) the offered key must sign.
- Accepted requests need no AuthorizationInformation; one that is sent must
  be right.
"""

import argparse
import base64
import datetime
import hashlib
import ipaddress
import json
import os
import secrets
import socket
import ssl
import sys
import tempfile
import threading
import time
import traceback
import uuid
from urllib.parse import urlsplit

from cryptography import x509
from cryptography.exceptions import InvalidSignature, InvalidTag
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives import padding as sympadding
from cryptography.hazmat.primitives.asymmetric import ec, padding, rsa
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
from cryptography.x509.oid import ExtendedKeyUsageOID, NameOID

# Placeholder token that a device sends before the user typed one.
PLACEHOLDER_TOKEN = "RGI-3258-2390-916"
# Device certificates name the device as 10 characters of prefix and the code.
CN_PREFIX = "TAVRIKDEV-"
assert len(CN_PREFIX) == 10

# Error codes of the answers. 1105 is what the service reacts to; the others
# only need to be distinct and show up in its log.
ERR_BAD_REQUEST = 1101
ERR_DECRYPT = 1102
ERR_AUTH = 1103
ERR_SIGNATURE = 1104
ERR_NOT_WHITELISTED = 1105
ERR_UNKNOWN_TXN = 1106
ERR_SIMULATED = 1500

DEVICE_COMMANDS = {
    "rotate": "_RDM_RotateKey",
    "reregister": "_RDM_Reregister",
    "display": "_RDM_DisplayToUser",
    "verify": "_RDM_VerifyDeviceFacts",
    "destroykey": "_RDM_DestroyDeviceKey",
}
HOST_COMMANDS = {
    "upgrade": "_RDM_RDServiceUpgrade",
    "destroy": "_RDM_RDServiceDestroy",
}


# ------------------------------------------------------------ Upgrade package
# The upgrade command names a Debian package and its detached signature (the
# URL with ".sig" appended: raw RSA PKCS#1 v1.5 SHA-256 over the file, made
# with the provider's update key, deploy/dev/private/update.key).

def deb_architecture():
    try:
        import subprocess
        return subprocess.run(["dpkg", "--print-architecture"], capture_output=True, text=True,
                              check=True).stdout.strip()
    except (OSError, ValueError, Exception):
        import platform
        return {"x86_64": "amd64", "aarch64": "arm64"}.get(platform.machine(), platform.machine())


def ar_member(name, data):
    head = "%-16s%-12s%-6s%-6s%-8s%-10s`\n" % (name, "0", "0", "0", "100644", len(data))
    return head.encode("ascii") + data + (b"\n" if len(data) % 2 else b"")


def build_deb(name, version, arch):
    """A minimal package: debian-binary, control.tar.xz with ./control, and
    an empty data.tar.xz."""
    import io
    import tarfile

    def tar_xz(files):
        buf = io.BytesIO()
        with tarfile.open(fileobj=buf, mode="w:xz") as tar:
            for path, data in files:
                info = tarfile.TarInfo(path)
                info.size = len(data)
                info.mtime = 0
                tar.addfile(info, io.BytesIO(data))
        return buf.getvalue()

    control = ("Package: %s\nVersion: %s\nArchitecture: %s\nMaintainer: Tavrik Dev <dev@invalid>\n"
               "Description: upgrade test package\n" % (name, version, arch)).encode()
    return (b"!<arch>\n" + ar_member("debian-binary", b"2.0\n") +
            ar_member("control.tar.xz", tar_xz([("./control", control)])) +
            ar_member("data.tar.xz", tar_xz([])))


def update_payload(deploy, values, command_version):
    """(package bytes, signature bytes or None) for the scenario."""
    path = values.get("upgrade_package", "").strip()
    if path:
        with open(path, "rb") as f:
            package = f.read()
    else:
        package = build_deb(values.get("package_name", "tavrik-rd").strip(),
                            values.get("package_version", command_version).strip(),
                            values.get("package_arch", deb_architecture()).strip())
    kind = values.get("upgrade_payload", "good").strip().lower()
    key = deploy.update_key
    if kind == "badsig":
        key = rsa.generate_private_key(public_exponent=65537, key_size=2048)
    signature = key.sign(package, padding.PKCS1v15(), hashes.SHA256())
    if kind == "tampered":
        package = package[:-1] + bytes([package[-1] ^ 1])
    return package, (None if kind == "unsigned" else signature)


def command_signature(key, text, values):
    """The command signature: over the text, or (signature_digest: 1) over its
    SHA-256 digest, the two readings a server may take."""
    if values.get("signature_digest", "0").strip() == "1":
        return b64e(key.sign(hashlib.sha256(text.encode("utf-8")).digest(), padding.PKCS1v15(),
                             hashes.SHA256()))
    return sign_text(key, text)


def command_timestamp(values):
    try:
        hours = float(values.get("command_age_hours", "0"))
    except ValueError:
        hours = 0.0
    return str((int(time.time()) - int(hours * 3600)) * 1000)



def not_after(cert):
    """notAfter in UTC (cryptography before 42 has only the naive form)."""
    return getattr(cert, "not_valid_after_utc", None) or cert.not_valid_after

class Reject(Exception):
    """A request the server refuses: answered 500 with errorCode/errorMessage."""

    def __init__(self, code, message):
        super().__init__(message)
        self.code = code
        self.message = message


# ---------------------------------------------------------------- helpers


def b64e(data):
    return base64.b64encode(data).decode("ascii")


def b64d(text, what):
    try:
        return base64.b64decode(text.encode("ascii"), validate=True)
    except Exception:
        raise Reject(ERR_BAD_REQUEST, "%s is not Base64" % what)


def int_bytes(n):
    return n.to_bytes(max(1, (n.bit_length() + 7) // 8), "big")


def now_ms_text():
    return str(int(time.time()) * 1000)


def local_time_text(ms_text):
    """The device's "%Y-%m-%dT%H:%M:%S" local time for its milliseconds text.

    The device takes both from one clock reading, so the local time follows
    from the milliseconds in this machine's time zone."""
    try:
        seconds = int(ms_text) // 1000
    except (TypeError, ValueError):
        raise Reject(ERR_BAD_REQUEST, "timestamp is not a number")
    return time.strftime("%Y-%m-%dT%H:%M:%S", time.localtime(seconds))


def iv_aad(ts):
    b = ts.encode("ascii")
    return b[7:19], b[3:19]


def sign_text(key, text):
    # The server signs the concatenated texts themselves: the PKCS#1 v1.5
    # DigestInfo holds SHA-256 of the text.
    return b64e(key.sign(text.encode("utf-8"), padding.PKCS1v15(), hashes.SHA256()))


def verify_device_signature(public_key, signature_b64, text):
    """None when a signature made by the device's key store verifies, else a reason.

    The device's key store signs the data with SHA-256 and RSA (PKCS#1 v1.5),
    so the DigestInfo holds SHA-256 of the data itself."""
    try:
        sig = base64.b64decode(signature_b64.encode("ascii"), validate=True)
    except Exception:
        return "signature is not Base64"
    data = text.encode("utf-8")
    try:
        public_key.verify(sig, data, padding.PKCS1v15(), hashes.SHA256())
        return None
    except InvalidSignature:
        pass
    except Exception as e:  # wrong key type or size
        return "signature check failed: %s" % e
    # Name the likely mix-up precisely.
    try:
        public_key.verify(sig, hashlib.sha256(data).digest(), padding.PKCS1v15(), hashes.SHA256())
        return "signature covers the SHA-256 of the text (hashed twice), not the text"
    except Exception:
        return "signature does not verify"


def corrupt_b64(sig_b64):
    raw = bytearray(base64.b64decode(sig_b64))
    raw[len(raw) // 2] ^= 0x5A
    return b64e(bytes(raw))


def parse_json(body, what):
    try:
        # Numbers are kept as their text: signatures cover the text as sent.
        obj = json.loads(body.decode("utf-8"), parse_int=str, parse_float=str)
    except Exception as e:
        raise Reject(ERR_BAD_REQUEST, "%s is not valid JSON: %s" % (what, e))
    if not isinstance(obj, dict):
        raise Reject(ERR_BAD_REQUEST, "%s is not a JSON object" % what)
    return obj


def field(obj, key, what):
    value = obj.get(key)
    if value is None:
        raise Reject(ERR_BAD_REQUEST, "%s lacks %s" % (what, key))
    if not isinstance(value, str):
        raise Reject(ERR_BAD_REQUEST, "%s: %s is not a text" % (what, key))
    return value


def compact(obj):
    # No blank after a colon: the service's key lookup does not skip blanks.
    return json.dumps(obj, separators=(",", ":"))


def cert_values(cert):
    nums = cert.public_key().public_numbers()
    expiry = not_after(cert)
    return {
        "modulus": b64e(int_bytes(nums.n)),
        "exponent": b64e(int_bytes(nums.e)),
        "ci": "%d%02d%02d" % (expiry.year, expiry.month, expiry.day),
        "body": b64e(cert.public_bytes(serialization.Encoding.DER)),
    }


def with_crlf(text, width=64):
    return "\r\n".join(text[i:i + width] for i in range(0, len(text), width))


# ------------------------------------------------------------- deployment


class Deployment:
    """Keys and certificates of one environment of a deployment folder."""

    def __init__(self, folder, env):
        self.folder = folder
        self.env = env
        letter = "B" if env == "P" else "A"
        priv = os.path.join(folder, "private")
        with open(os.path.join(priv, "mgmt_%s.key" % letter), "rb") as f:
            self.mgmt_key = serialization.load_pem_private_key(f.read(), None)
        with open(os.path.join(folder, "shared_%s.txt" % letter)) as f:
            lines = [l.strip() for l in f.read().splitlines() if l.strip()]
        self.shared_key1, self.shared_key2 = lines[0], lines[1]
        self.uidai = self._cert(os.path.join(folder, "uidai_%s.crt" % env))
        self.uidai_pp = self._cert(os.path.join(folder, "uidai_PP.crt"))
        self.ca_cert = self._cert(os.path.join(priv, "ca.crt"))
        with open(os.path.join(priv, "ca.key"), "rb") as f:
            self.ca_key = serialization.load_pem_private_key(f.read(), None)
        with open(os.path.join(priv, "update.key"), "rb") as f:
            self.update_key = serialization.load_pem_private_key(f.read(), None)

    @staticmethod
    def _cert(path):
        with open(path, "rb") as f:
            return x509.load_pem_x509_certificate(f.read())

    def issue(self, subject, public_key, days, extensions):
        now = datetime.datetime.now(datetime.timezone.utc)
        builder = (x509.CertificateBuilder()
                   .subject_name(subject)
                   .issuer_name(self.ca_cert.subject)
                   .public_key(public_key)
                   .serial_number(x509.random_serial_number())
                   .not_valid_before(now - datetime.timedelta(minutes=5))
                   .not_valid_after(now + datetime.timedelta(days=days)))
        for ext, critical in extensions:
            builder = builder.add_extension(ext, critical)
        builder = builder.add_extension(
            x509.AuthorityKeyIdentifier.from_issuer_public_key(self.ca_key.public_key()), False)
        builder = builder.add_extension(x509.SubjectKeyIdentifier.from_public_key(public_key), False)
        return builder.sign(self.ca_key, hashes.SHA256())

    def issue_server_cert(self):
        key = ec.generate_private_key(ec.SECP256R1())
        subject = x509.Name([x509.NameAttribute(NameOID.ORGANIZATION_NAME, "Tavrik Dev"),
                             x509.NameAttribute(NameOID.COMMON_NAME, "localhost")])
        san = x509.SubjectAlternativeName([x509.DNSName("localhost"),
                                           x509.IPAddress(ipaddress.ip_address("127.0.0.1"))])
        cert = self.issue(subject, key.public_key(), 30, [
            (x509.BasicConstraints(ca=False, path_length=None), True),
            (san, False),
            (x509.ExtendedKeyUsage([ExtendedKeyUsageOID.SERVER_AUTH]), False),
        ])
        return key, cert

    def issue_device_cert(self, public_key, device_code):
        subject = x509.Name([x509.NameAttribute(NameOID.COUNTRY_NAME, "IN"),
                             x509.NameAttribute(NameOID.ORGANIZATION_NAME, "Tavrik Dev"),
                             x509.NameAttribute(NameOID.COMMON_NAME, CN_PREFIX + device_code)])
        usage = x509.KeyUsage(digital_signature=True, content_commitment=True,
                              key_encipherment=False, data_encipherment=False,
                              key_agreement=False, key_cert_sign=False, crl_sign=False,
                              encipher_only=False, decipher_only=False)
        return self.issue(subject, public_key, 365, [
            (x509.BasicConstraints(ca=False, path_length=None), True), (usage, True)])


# ---------------------------------------------------------- control file


class Control:
    """The scenario file: read afresh at every request, consumed state written
    back (atomically) so that the file always shows what is still to come."""

    def __init__(self, path):
        self.path = path
        self.lock = threading.Lock()

    def _lines(self):
        try:
            with open(self.path, encoding="utf-8") as f:
                return f.read().splitlines()
        except FileNotFoundError:
            return []

    @staticmethod
    def _split(line):
        if line.lstrip().startswith("#") or ":" not in line:
            return None, None
        key, value = line.split(":", 1)
        return key.strip(), value.strip()

    def read(self):
        values = {}
        for line in self._lines():
            key, value = self._split(line)
            if key:
                values[key] = value
        return values

    def update(self, changes):
        """Sets (value text) or removes (None) keys, keeping the other lines."""
        lines, seen = [], set()
        for line in self._lines():
            key, _ = self._split(line)
            if key in changes:
                if key in seen or changes[key] is None:
                    continue
                seen.add(key)
                lines.append("%s: %s" % (key, changes[key]))
            else:
                lines.append(line)
        for key, value in changes.items():
            if key not in seen and value is not None:
                lines.append("%s: %s" % (key, value))
        tmp = "%s.tmp%d" % (self.path, os.getpid())
        with open(tmp, "w", encoding="utf-8") as f:
            f.write("\n".join(lines) + ("\n" if lines else ""))
        os.replace(tmp, self.path)

    def take_failure(self, path):
        """The failure mode that applies to this request, consumed; or None."""
        with self.lock:
            values = self.read()
            fail_words = values.get("fail", "").split()
            if not fail_words:
                return None
            on = values.get("fail_on", "")
            if on and not path.startswith(on):
                return None
            mode = fail_words[0].lower()
            count = 1
            if len(fail_words) > 1:
                try:
                    count = int(fail_words[1])
                except ValueError:
                    count = 1
            if count > 1:
                self.update({"fail": "%s %d" % (mode, count - 1)})
            else:
                self.update({"fail": None, "fail_on": None})
            return mode

    def take_commands(self):
        """The next queued answer as a list of command names (maybe empty)."""
        with self.lock:
            queue = [item.strip() for item in self.read().get("commands", "").split(",")]
            queue = [item for item in queue if item]
            if not queue:
                return []
            rest = queue[1:]
            self.update({"commands": ", ".join(rest) if rest else None})
            return [c.strip() for c in queue[0].split("+") if c.strip()]


# ------------------------------------------------- held key-rotation answer
# "hold_keyrotation: 1" holds the next key-rotation POST: the simulator writes
# "hold_keyrotation: held" into the control file and answers nothing until a
# test changes or removes that line (at most HOLD_LIMIT_SECONDS), so that the
# device can be stopped while it waits. The request is then served as usual.

HOLD_LIMIT_SECONDS = 60


def hold_keyrotation(control, req):
    if req["method"] != "POST" or req["path"] != "/keyrotation":
        return
    with control.lock:
        if control.read().get("hold_keyrotation", "") != "1":
            return
        control.update({"hold_keyrotation": "held"})
    deadline = time.monotonic() + HOLD_LIMIT_SECONDS
    while time.monotonic() < deadline and control.read().get("hold_keyrotation") == "held":
        time.sleep(0.05)


# ------------------------------------------------------------ the server


class Simulator:
    def __init__(self, deploy, control, log_path, plain, port):
        self.deploy = deploy
        self.control = control
        self.log_path = log_path
        self.plain = plain
        self.port = port
        self.state_lock = threading.Lock()
        self.log_lock = threading.Lock()
        self.devices = {}  # device code -> dict
        self.txns = {}     # txnId -> dict
        self.seq = 0
        self.command_seq = 100

    # -- logging

    def log(self, record):
        with self.log_lock:
            self.seq += 1
            record = dict(seq=self.seq, **record)
            if self.log_path:
                with open(self.log_path, "a", encoding="utf-8") as f:
                    f.write(json.dumps(record) + "\n")

    # -- request signature

    def check_authorization(self, req, notes):
        value = req["headers"].get("AuthorizationInformation")
        if value is None:
            notes["auth"] = "absent"
            return
        reason = self._auth_reason(req, value)
        notes["auth"] = "ok" if reason is None else "invalid: " + reason
        if reason:
            raise Reject(ERR_AUTH, "AuthorizationInformation invalid: " + reason)

    def _auth_reason(self, req, value):
        prefix = "auth rdm:"
        if not value.startswith(prefix):
            return "value does not start with 'auth rdm:'"
        parts = value[len(prefix):].split(":")
        if len(parts) != 2:
            return "value is not 'auth rdm:KEY:SIGNATURE'"
        key2, token = parts
        if key2 != self.deploy.shared_key2:
            return "unknown key identifier"
        date = req["headers"].get("Service-Date")
        if date is None:
            return "no Service-Date header"
        body = req["body"]
        digest = body
        for _ in range(1024):
            digest = hashlib.sha256(digest).digest()
        to_sign = "\n".join([req["method"], str(len(body)), digest.hex(), "application/json",
                             date, "rdm/" + key2 + req["path"] + "/"])
        expected = to_sign.encode("utf-8")
        for _ in range(1024):
            expected = hashlib.sha512(expected).digest()
        expected = expected.hex()
        try:
            raw = base64.b64decode(token.encode("ascii"), validate=True)
        except Exception:
            return "signature is not Base64"
        if len(token) != 216 or len(raw) != 160:
            return "signature has %d characters, not 216" % len(token)
        key = base64.b64decode(self.deploy.shared_key1)
        dec = Cipher(algorithms.AES(key), modes.CBC(raw[:16])).decryptor()
        padded = dec.update(raw[16:]) + dec.finalize()
        try:
            unpadder = sympadding.PKCS7(128).unpadder()
            plain = unpadder.update(padded) + unpadder.finalize()
        except ValueError:
            return "bad padding (wrong key)"
        if plain.decode("latin-1") != expected:
            return "request digest differs (string to sign: %r)" % to_sign
        return None

    # -- registration

    def registration(self, req, values, failure, notes):
        env = parse_json(req["body"], "registration envelope")
        notes["tenantPublicKeyId"] = env.get("tenantPublicKeyId")
        ms = field(env, "timestamp", "registration envelope")
        ts = local_time_text(ms)
        try:
            session_key = self.deploy.mgmt_key.decrypt(
                b64d(field(env, "encSessionKey", "registration envelope"), "encSessionKey"),
                padding.PKCS1v15())
        except Reject:
            raise
        except Exception:
            raise Reject(ERR_DECRYPT, "encSessionKey does not decrypt")
        if len(session_key) != 32:
            raise Reject(ERR_DECRYPT, "session key has %d bytes, not 32" % len(session_key))
        iv, aad = iv_aad(ts)
        sealed = b64d(field(env, "registerDeviceData", "registration envelope"),
                      "registerDeviceData")
        try:
            plain = AESGCM(session_key).decrypt(iv, sealed, aad)
        except InvalidTag:
            raise Reject(ERR_DECRYPT, "registerDeviceData does not decrypt (tag, IV or AAD of %s)"
                         % ts)
        notes["registerDeviceData"] = plain.decode("utf-8", "replace")
        data = parse_json(plain, "registration data")
        what = "registration data"
        serial = field(data, "serialNo", what)
        if field(data, "idHash", what) != b64e(hashlib.sha256(serial.encode("utf-8")).digest()):
            raise Reject(ERR_BAD_REQUEST, "idHash is not the hash of serialNo")
        if field(data, "timestamp", what) != ms:
            raise Reject(ERR_BAD_REQUEST, "timestamp differs from the envelope's")
        n = int.from_bytes(b64d(field(data, "deviceKeyModulas", what), "deviceKeyModulas"), "big")
        e = int.from_bytes(b64d(field(data, "deviceKeyPublicExponent", what),
                                "deviceKeyPublicExponent"), "big")
        try:
            reg_key = rsa.RSAPublicNumbers(e, n).public_key()
        except Exception:
            raise Reject(ERR_BAD_REQUEST, "device key is no RSA public key")
        token = field(data, "oneTimeToken", what)
        if values.get("whitelisted", "1").strip() != "1":
            accepted = values.get("token", "")
            if not accepted or token != accepted:
                notes["whitelisted"] = False
                raise Reject(ERR_NOT_WHITELISTED,
                             "Device is not whitelisted; register it with a one time token")
        code = str(uuid.uuid4())
        with self.state_lock:
            self.devices[code] = {"reg_key": reg_key, "cert_key": None, "pending": True,
                                  "rounds": 0, "serial": serial}
        notes["deviceCode"] = code
        reply = AESGCM(session_key).encrypt(iv, compact({"deviceCode": code}).encode(), aad)
        if failure == "badsig":
            reply = reply[:-1] + bytes([reply[-1] ^ 0x01])  # a wrong GCM tag
        return compact({"registerDeviceData": b64e(reply), "status": "success"})

    # -- key rotation

    def keyrotation_post(self, req, failure, notes):
        body = parse_json(req["body"], "key-rotation request")
        kd = body.get("deviceKeyData")
        if not isinstance(kd, dict):
            raise Reject(ERR_BAD_REQUEST, "key-rotation request lacks deviceKeyData")
        what = "deviceKeyData"
        model, code, ms = field(kd, "modelId", what), field(kd, "deviceCode", what), \
            field(kd, "timestamp", what)
        mod, exp = field(kd, "newDeviceKeyModulas", what), field(kd, "newDeviceKeyPublicExponent",
                                                                  what)
        notes["deviceCode"] = code
        try:
            offered = rsa.RSAPublicNumbers(int.from_bytes(b64d(exp, what), "big"),
                                           int.from_bytes(b64d(mod, what), "big")).public_key()
        except Reject:
            raise
        except Exception:
            raise Reject(ERR_BAD_REQUEST, "offered key is no RSA public key")
        with self.state_lock:
            device = self.devices.get(code)
        # The request is signed with the key the server already knows: the
        # registration key (first rotation) or the certified key (on command).
        # A device this process has not seen (the simulator was restarted)
        # proves possession of the offered key instead.
        if device:
            candidates = [k for k in (device["reg_key"], device["cert_key"]) if k is not None]
        else:
            candidates = [offered]
        signed = model + code + ms + mod + exp
        reasons = [verify_device_signature(k, field(kd, "signature", what), signed) for k in candidates]
        if all(reasons):
            notes["signature"] = reasons[0]
            raise Reject(ERR_SIGNATURE, "key-rotation signature invalid: " + reasons[0])
        notes["signature"] = "ok"
        cert = self.deploy.issue_device_cert(offered, code)
        txn = secrets.token_hex(8)
        with self.state_lock:
            self.txns[txn] = {"deviceCode": code, "key": offered, "done": False}
            if device:
                device["pending"] = False
        notes["txnId"] = txn
        uidai, pp = cert_values(self.deploy.uidai), cert_values(self.deploy.uidai_pp)
        signed_cert = b64e(cert.public_bytes(serialization.Encoding.DER))
        answer = {
            "status": "success", "txnId": txn, "uidaiCert": uidai["body"],
            "uidaiKeyModulas": uidai["modulus"], "uidaiKeyPublicExponent": uidai["exponent"],
            "uidaiCI": uidai["ci"], "signedDeviceCert": signed_cert, "deviceCode": code,
            "timestamp": now_ms_text(), "uidaiPreProdCI": pp["ci"],
            "uidaiPreProdKeyModulas": pp["modulus"],
            "uidaiPreProdKeyPublicExponent": pp["exponent"], "errorCode": "0",
            "errorMessage": "",
        }
        # The signature covers the certificate without line breaks, however sent.
        covered = "".join(answer[k] for k in (
            "txnId", "status", "uidaiKeyModulas", "uidaiKeyPublicExponent", "uidaiCI",
            "signedDeviceCert", "deviceCode", "timestamp", "uidaiPreProdCI",
            "uidaiPreProdKeyModulas", "uidaiPreProdKeyPublicExponent"))
        signature = sign_text(self.deploy.mgmt_key, covered)
        answer["signature"] = corrupt_b64(signature) if failure == "badsig" else signature
        crlf = self.control.read().get("cert_crlf", "0").strip() == "1"
        if crlf:
            answer["signedDeviceCert"] = with_crlf(signed_cert)
            answer["uidaiCert"] = with_crlf(uidai["body"])
        # The service reads literal CR LF pairs, which JSON would escape.
        return compact(answer).replace("\\r\\n", "\r\n")

    def keyrotation_put(self, req, txn_id, notes):
        body = parse_json(req["body"], "key-rotation confirmation")
        kd = body.get("deviceKeyData")
        if not isinstance(kd, dict):
            raise Reject(ERR_BAD_REQUEST, "key-rotation confirmation lacks deviceKeyData")
        what = "deviceKeyData"
        notes["txnId"] = txn_id
        with self.state_lock:
            txn = self.txns.get(txn_id)
        if txn is None:
            raise Reject(ERR_UNKNOWN_TXN, "Unknown transaction " + txn_id)
        if field(kd, "txnId", what) != txn_id:
            raise Reject(ERR_BAD_REQUEST, "txnId differs from the URL's")
        code = field(kd, "deviceCode", what)
        if code != txn["deviceCode"]:
            raise Reject(ERR_BAD_REQUEST, "deviceCode differs from the transaction's")
        signed = (field(kd, "modelId", what) + code + field(kd, "timestamp", what) + txn_id +
                  field(kd, "status", what) + field(kd, "errorMessage", what))
        reason = verify_device_signature(txn["key"], field(kd, "signature", what), signed)
        notes["signature"] = reason or "ok"
        if reason:
            raise Reject(ERR_SIGNATURE, "key-rotation confirmation signature invalid: " + reason)
        with self.state_lock:
            txn["done"] = True
            device = self.devices.setdefault(code, {"reg_key": None, "cert_key": None,
                                                    "pending": False, "rounds": 0})
            device["cert_key"] = txn["key"]
        return compact({"status": "success", "txnId": txn_id})

    # -- telemetry

    def telemetry(self, req, values, failure, notes):
        body = parse_json(req["body"], "telemetry event")
        events = body.get("deviceEvents")
        if not isinstance(events, list) or not events or not isinstance(events[0], dict):
            raise Reject(ERR_BAD_REQUEST, "telemetry event lacks deviceEvents")
        event = events[0]
        code = field(event, "deviceCode", "deviceEvents")
        model = field(event, "modelId", "deviceEvents")
        notes["deviceCode"] = code
        hold = rotate_now = False
        with self.state_lock:
            device = self.devices.get(code)
            if device and device["pending"]:
                device["rounds"] += 1
                try:
                    limit = int(values.get("rotate_after", "0").strip())
                except ValueError:
                    limit = -1  # "never"
                if limit < 0 or device["rounds"] <= limit:
                    hold = True
                else:
                    device["pending"] = False
                    rotate_now = True
        # While a registration waits for its first rotation the queue is left
        # alone; the rotation answer also carries the next queued item.
        names = [] if hold else self.control.take_commands()
        if rotate_now:
            names = ["rotate"] + names
        notes["commands"] = names
        host = req["headers"].get("Host") or "127.0.0.1:%d" % self.port
        device_cmds, host_cmds = [], []
        for name in names:
            if name.lower() == "none":
                continue
            command = DEVICE_COMMANDS.get(name.lower()) or HOST_COMMANDS.get(name.lower()) or name
            named = values.get("command_device", "").strip() or code
            if command in HOST_COMMANDS.values():
                host_cmds.append(self._host_command(command, host, values, named))
            else:
                device_cmds.append(self._device_command(command, model, named, values))
        if failure == "badsig":
            for cmd in device_cmds + host_cmds:
                cmd["signature"] = corrupt_b64(cmd["signature"])
        return "{%s,%s,%s}" % (
            '"deviceCommands":[%s]' % ",".join(compact(c) for c in device_cmds),
            '"hostCommands":[%s]' % ",".join(compact(c) for c in host_cmds),
            '"status":"success"')

    def _next_command_id(self):
        with self.state_lock:
            self.command_seq += 1
            return str(self.command_seq)

    def _device_command(self, command, model, code, values):
        # "command" leads the object: the service finds keys by plain text
        # search, and "command" would otherwise match "commandData".
        cmd = {"command": command, "commandData": "Sent by the simulator" if command ==
               "_RDM_DisplayToUser" else "", "commandId": self._next_command_id(),
               "deviceCode": code, "modelId": model, "priority": "1",
               "timestamp": command_timestamp(values)}
        cmd["signature"] = command_signature(self.deploy.mgmt_key, "".join(cmd[k] for k in (
            "modelId", "deviceCode", "commandId", "command", "commandData", "priority",
            "timestamp")), values)
        return cmd

    def _host_command(self, command, host, values, code):
        if command == "_RDM_RDServiceUpgrade":
            scheme = "http" if self.plain or values.get("upgrade_scheme", "").strip() == "http" \
                else "https"
            version = values.get("upgrade_version", "2.0.2").strip()
            data = compact({"downloadUrl": "%s://%s/update/tavrik-rd_%s.deb" % (scheme, host,
                                                                                version),
                            "upgradeVersion": version, "deviceCode": code})
        else:
            data = compact({"deviceCode": code})
        cmd = {"command": command, "commandData": data, "commandId": self._next_command_id(),
               "priority": "1", "timestamp": command_timestamp(values)}
        # commandData travels as a JSON text inside a string (quotes escaped);
        # the signature covers it unescaped.
        cmd["signature"] = command_signature(self.deploy.mgmt_key, "".join(cmd[k] for k in (
            "commandId", "command", "commandData", "priority", "timestamp")), values)
        return cmd

    # -- download

    def update(self, path, values, notes):
        kind = values.get("upgrade_payload", "good").strip().lower()
        notes["payload"] = kind
        want_sig = path.endswith(".sig")
        if kind == "missing" and not want_sig:
            return 404, b"not found\n", "text/plain"
        package, signature = update_payload(self.deploy, values,
                                            values.get("upgrade_version", "2.0.2").strip())
        if want_sig:
            if signature is None:
                return 404, b"not found\n", "text/plain"
            return 200, signature, "application/octet-stream"
        return 200, package, "application/vnd.debian.binary-package"

    # -- one request

    def route(self, req, values, failure, notes):
        method, path = req["method"], req["path"]
        if path == "/registration" and method == "POST":
            self.check_authorization(req, notes)
            return 200, self.registration(req, values, failure, notes).encode(), None
        if path == "/keyrotation" and method == "POST":
            self.check_authorization(req, notes)
            return 200, self.keyrotation_post(req, failure, notes).encode(), None
        if path.startswith("/keyrotation/") and method == "PUT":
            self.check_authorization(req, notes)
            return 200, self.keyrotation_put(req, path[len("/keyrotation/"):], notes).encode(), None
        if path == "/telemetry" and method == "POST":
            self.check_authorization(req, notes)
            return 200, self.telemetry(req, values, failure, notes).encode(), None
        if path.startswith("/update/") and method == "GET":
            return self.update(path, values, notes)
        return 404, compact({"errorCode": 404, "errorMessage": "No such resource"}).encode(), None

    def handle(self, conn, client):
        req = read_request(conn)
        if req is None:
            return
        hold_keyrotation(self.control, req)
        values = self.control.read()
        failure = self.control.take_failure(req["path"])
        notes = {}
        record = {"time": datetime.datetime.now().isoformat(timespec="milliseconds"),
                  "client": "%s:%d" % client, "tls": not self.plain,
                  "method": req["method"], "target": req["target"], "path": req["path"],
                  "headers": req["headers"], "head": req["head"]}
        try:
            record["body"] = req["body"].decode("utf-8")
        except UnicodeDecodeError:
            record["body_b64"] = b64e(req["body"])
        if failure:
            notes["fail"] = failure
        if failure == "drop":
            record.update(status="drop", notes=notes)
            self.log(record)
            return
        if failure == "timeout":
            record.update(status="timeout", notes=notes)
            self.log(record)
            try:
                seconds = float(values.get("timeout_seconds", "10"))
            except ValueError:
                seconds = 10.0
            time.sleep(max(0.0, seconds))
            return
        if failure == "500":
            status, body, ctype = 500, compact({"errorCode": ERR_SIMULATED,
                                                "errorMessage": "Simulated server failure"}
                                               ).encode(), None
        else:
            try:
                status, body, ctype = self.route(req, values, failure, notes)
            except Reject as r:
                notes["error"] = r.message
                status, body, ctype = 500, compact({"errorCode": r.code,
                                                    "errorMessage": r.message}).encode(), None
        chunked = values.get("chunked", "0").strip() == "1"
        send_response(conn, status, body, ctype or "application/json", chunked)
        record.update(status=status, notes=notes)
        try:
            record["response"] = body.decode("utf-8")
        except UnicodeDecodeError:
            record["response_b64"] = b64e(body)
        self.log(record)


# ------------------------------------------------------------ HTTP layer

REASONS = {100: "Continue", 200: "OK", 404: "Not Found", 500: "Internal Server Error"}
MAX_HEAD = 64 * 1024
MAX_BODY = 4 * 1024 * 1024


def read_request(conn):
    """One HTTP/1.1 request; None when the peer sent nothing usable."""
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = conn.recv(8192)
        if not chunk:
            return None
        data += chunk
        if len(data) > MAX_HEAD:
            return None
    head, rest = data.split(b"\r\n\r\n", 1)
    head_text = head.decode("latin-1")
    lines = head_text.split("\r\n")
    parts = lines[0].split(" ")
    if len(parts) != 3:
        return None
    method, target, _ = parts
    headers = {}
    for line in lines[1:]:
        if ":" in line:
            name, value = line.split(":", 1)
            headers[name.strip()] = value.strip()
    lower = {k.lower(): v for k, v in headers.items()}
    try:
        length = int(lower.get("content-length", "0"))
    except ValueError:
        length = 0
    length = max(0, min(length, MAX_BODY))
    if lower.get("expect", "").lower() == "100-continue" and len(rest) < length:
        conn.sendall(b"HTTP/1.1 100 Continue\r\n\r\n")
    body = rest
    while len(body) < length:
        chunk = conn.recv(65536)
        if not chunk:
            break
        body += chunk
    # The socket path of the service sends the absolute URL as the target.
    split = urlsplit(target)
    path = split.path or "/"
    if split.query:
        path += "?" + split.query
    return {"method": method, "target": target, "path": path, "headers": headers,
            "head": head_text + "\r\n\r\n", "body": body[:length]}


def send_response(conn, status, body, ctype, chunked):
    head = "HTTP/1.1 %d %s\r\nContent-Type: %s\r\nConnection: close\r\n" % (
        status, REASONS.get(status, "Error"), ctype)
    if chunked:
        payload = b"".join(b"%x\r\n%s\r\n" % (len(body[i:i + 500]), body[i:i + 500])
                           for i in range(0, len(body), 500)) + b"0\r\n\r\n"
        head += "Transfer-Encoding: chunked\r\n\r\n"
    else:
        payload = body
        head += "Content-Length: %d\r\n\r\n" % len(body)
    conn.sendall(head.encode("latin-1") + payload)


def serve(sim, listener, context):
    def one(sock, client):
        conn = sock
        try:
            sock.settimeout(30)
            if context is not None:
                conn = context.wrap_socket(sock, server_side=True)
            sim.handle(conn, client)
            if context is not None:
                try:
                    conn.unwrap()
                except (OSError, ValueError, ssl.SSLError):
                    pass
        except (OSError, ssl.SSLError) as e:
            print("mgmt-sim: connection %s:%d: %s" % (client[0], client[1], e), file=sys.stderr)
        except Exception:
            traceback.print_exc()
        finally:
            try:
                conn.close()
            except OSError:
                pass

    while True:
        try:
            sock, client = listener.accept()
        except OSError as e:
            print("mgmt-sim: accept: %s" % e, file=sys.stderr)
            time.sleep(0.05)
            continue
        threading.Thread(target=one, args=(sock, client), daemon=True).start()


def make_tls_context(deploy):
    key, cert = deploy.issue_server_cert()
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "server.pem")
        with open(path, "wb") as f:
            f.write(key.private_bytes(serialization.Encoding.PEM,
                                      serialization.PrivateFormat.PKCS8,
                                      serialization.NoEncryption()))
            f.write(cert.public_bytes(serialization.Encoding.PEM))
        context.load_cert_chain(path)
    return context


def main(argv=None):
    here = os.path.dirname(os.path.abspath(__file__))
    default_deploy = os.path.normpath(os.path.join(here, "..", "..", "deploy", "dev"))
    ap = argparse.ArgumentParser(description="Management-server simulator")
    ap.add_argument("--port", type=int, required=True, help="port on 127.0.0.1 (0: any free)")
    ap.add_argument("--control", required=True, help="scenario file (key: value lines)")
    ap.add_argument("--log", help="request log, one JSON object per line")
    ap.add_argument("--deploy", default=default_deploy, help="deployment folder")
    ap.add_argument("--env", default="S", choices=["S", "PP", "P"],
                    help="environment: S and PP use key set A, P key set B")
    ap.add_argument("--plain", action="store_true", help="serve plain HTTP instead of HTTPS")
    ap.add_argument("--port-file", help="write the bound port here once listening")
    args = ap.parse_args(argv)

    deploy = Deployment(args.deploy, args.env)
    context = None if args.plain else make_tls_context(deploy)
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", args.port))
    listener.listen(64)
    port = listener.getsockname()[1]
    sim = Simulator(deploy, Control(args.control), args.log, args.plain, port)
    if args.port_file:
        tmp = args.port_file + ".tmp"
        with open(tmp, "w") as f:
            f.write("%d\n" % port)
        os.replace(tmp, args.port_file)
    print("mgmt-sim listening on %s://127.0.0.1:%d" % ("http" if args.plain else "https", port),
          flush=True)
    try:
        serve(sim, listener, context)
    except KeyboardInterrupt:
        pass
    return 0


if __name__ == "__main__":
    sys.exit(main())
