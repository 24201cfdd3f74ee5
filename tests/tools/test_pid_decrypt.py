"""The PID decryptor against PidData answers built here, in both Pid forms."""

import base64
import datetime
import hashlib
import importlib.util
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import padding, rsa
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
from cryptography.x509.oid import NameOID

ROOT = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
TOOL = os.path.join(ROOT, "tools", "pid-decrypt", "pid_decrypt.py")
DEV = os.path.join(ROOT, "deploy", "dev")
SCHEMA = os.path.join(ROOT, "pid", "auth.proto")

module_spec = importlib.util.spec_from_file_location("pid_decrypt", TOOL)
pid_decrypt = importlib.util.module_from_spec(module_spec)
module_spec.loader.exec_module(pid_decrypt)


def read(path):
    with open(path, "rb") as f:
        return f.read()


UIDAI = x509.load_pem_x509_certificate(read(os.path.join(DEV, "uidai_S.crt")))
CA_KEY = serialization.load_pem_private_key(read(os.path.join(DEV, "private", "ca.key")), None)
CA = x509.load_pem_x509_certificate(read(os.path.join(DEV, "private", "ca.crt")))
DEVICE_KEY = rsa.generate_private_key(65537, 2048)
OTHER_KEY = rsa.generate_private_key(65537, 2048)
DC = "3f1c2a9e-7b44-4d0e-9a51-0c8e2d7f6b13"
SERIAL = "TSX2024000123"
INFO = {"dpId": "TAVRIK.TAVRIK", "rdsId": "TAVRIK.WIN.001", "rdsVer": "1.0.0", "dc": DC,
        "mi": "TSX-M1"}
TS = "2024-03-05T14:07:09"
FINGERS = [("LEFT_INDEX", os.urandom(300)), ("RIGHT_THUMB", os.urandom(517))]
POSITIONS = {"LEFT_INDEX": 3, "RIGHT_THUMB": 12, "UNKNOWN": 13}


def b64(data):
    return base64.b64encode(data).decode()


def device_cert(key, cn):
    now = datetime.datetime.now(datetime.timezone.utc)
    return (x509.CertificateBuilder()
            .subject_name(x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, cn)]))
            .issuer_name(CA.subject).public_key(key.public_key())
            .serial_number(x509.random_serial_number())
            .not_valid_before(now).not_valid_after(now + datetime.timedelta(days=30))
            .sign(CA_KEY, hashes.SHA256()))


MC = b64(device_cert(DEVICE_KEY, "TAVRIKDEV-" + DC).public_bytes(serialization.Encoding.PEM))


def dih(info=INFO, serial=SERIAL):
    serial_hash = b64(hashlib.sha256(serial.encode()).digest())
    joined = "".join(info[k] for k in ("dpId", "rdsId", "rdsVer", "dc", "mi")) + serial_hash
    return b64(hashlib.sha256(joined.encode()).digest())


def bs(template, ts=TS, key=DEVICE_KEY, twice=False):
    # The key store signs the signature input with SHA-256 and RSA.
    data = hashlib.sha256(template).digest() + ts.encode() + DC.encode()
    if twice:
        data = hashlib.sha256(data).digest()
    return b64(key.sign(data, padding.PKCS1v15(), hashes.SHA256()))


def xml_pid(ts=TS, dih_value=None, signatures=None):
    bios = "".join('<Bio type="FMR" posh="%s" bs="%s">%s</Bio>' % (
        posh, (signatures or {}).get(posh) or bs(t), b64(t)) for posh, t in FINGERS)
    return ('<Pid ts="%s" ver="2.0" wadh=""><Bios dih="%s">%s</Bios></Pid>' % (
        ts, dih_value or dih(), bios)).encode()


def varint(n):
    out = b""
    while True:
        b, n = n & 0x7F, n >> 7
        out += bytes([b | 0x80]) if n else bytes([b])
        if not n:
            return out


def fld(number, value):
    if isinstance(value, int):
        return varint(number << 3) + varint(value)
    value = value.encode() if isinstance(value, str) else value
    return varint(number << 3 | 2) + varint(len(value)) + value


def proto_pid(ts=TS, extra=b""):
    bios = b"".join(fld(1, fld(1, 0) + fld(2, POSITIONS[posh]) + fld(3, t) + fld(4, bs(t)))
                    for posh, t in FINGERS) + fld(2, dih())
    return fld(1, "2.0") + fld(2, ts) + fld(3, "") + fld(5, bios) + extra


def pid_data(pid, kind="X", data_ts=TS, hmac_of=None, skey_cert=UIDAI, ci=None, info=INFO,
             mc=MC, tag_flip=False):
    key = os.urandom(32)
    iv, aad = data_ts.encode()[7:19], data_ts.encode()[3:19]
    gcm = AESGCM(key)
    sealed = gcm.encrypt(iv, pid, aad)
    if tag_flip:
        sealed = sealed[:-1] + bytes([sealed[-1] ^ 1])
    hmac = gcm.encrypt(iv, hashlib.sha256(hmac_of or pid).digest(), aad)
    expiry = pid_decrypt.not_after(UIDAI)
    skey = skey_cert.public_key().encrypt(key, padding.PKCS1v15())
    return ('<PidData><Resp errCode="0" errInfo="" fCount="2" fType="2" iCount="0" pCount="0" '
            'nmPoints="30,31" qScore="70,80"/><DeviceInfo dpId="%s" rdsId="%s" rdsVer="%s" '
            'dc="%s" mi="%s" mc="%s"><additional_info><Param name="srno" value="%s"/>'
            '</additional_info></DeviceInfo>\n<Skey ci="%s">%s</Skey><Hmac>%s</Hmac>'
            '<Data type="%s">%s</Data></PidData>') % (
        info["dpId"], info["rdsId"], info["rdsVer"], info["dc"], info["mi"], mc, SERIAL,
        ci or expiry.strftime("%Y%m%d"), b64(skey), b64(hmac), kind,
        b64(data_ts.encode() + sealed))


class DecryptorTest(unittest.TestCase):
    def check(self, text):
        return pid_decrypt.check_pid_data(text)

    def test_both_forms_pass_with_the_same_bs_and_dih(self):
        xml = self.check(pid_data(xml_pid()))
        proto = self.check(pid_data(proto_pid(), kind="P"))
        for report in (xml, proto):
            self.assertTrue(report.ok, report.errors)
            self.assertEqual(report.ts, TS)
            self.assertIn("bs[1]", report.checks)
            self.assertIn("ci", report.checks)
        self.assertEqual(xml.pid_bytes, xml_pid())
        self.assertEqual(xml.pid, proto.pid)  # templates, bs, dih, posh, type, ts, ver, wadh
        self.assertIn('posh: RIGHT_THUMB', proto.pid_text())

    def test_failed_checks_are_named(self):
        wrong_info = dict(INFO, dc="0" * 36)
        cases = [
            ("hmac", pid_data(xml_pid(), hmac_of=b"another pid"), "Hmac is not the SHA-256"),
            ("dih", pid_data(xml_pid(dih_value=dih(serial="OTHER"))), "dih"),
            ("bs[0]", pid_data(xml_pid(signatures={"LEFT_INDEX": bs(FINGERS[0][1],
                                                                      key=OTHER_KEY)})),
             "finger 1 (LEFT_INDEX): bs does not verify"),
            ("bs[1]", pid_data(xml_pid(signatures={"RIGHT_THUMB": bs(FINGERS[1][1],
                                                                       twice=True)})),
             "hashed twice"),
            ("bs[0]", pid_data(xml_pid(signatures={"LEFT_INDEX": bs(FINGERS[0][1],
                                                                      ts="2024-03-05T14:07:10")})),
             "bs does not verify"),
            ("pid_ts", pid_data(xml_pid(ts="2024-03-05T14:07:10")), "differs from the ts"),
            ("dc", pid_data(xml_pid(), info=wrong_info), "not the device code"),
            ("ci", pid_data(xml_pid(), ci="20990101"), "not the UIDAI certificate expiry"),
            ("mc", pid_data(xml_pid(), mc=b64(b"no certificate")), "mc holds no certificate"),
            ("pid_parses", pid_data(b"<Pid ts='x'><Bios", kind="X"), "does not parse"),
            ("pid_parses", pid_data(proto_pid(extra=fld(9, "x")), kind="P"), "no field 9"),
            ("pid_parses", pid_data(fld(1, "2.0") + fld(2, TS), kind="P"), "lacks required"),
        ]
        for name, text, message in cases:
            report = self.check(text)
            self.assertFalse(report.ok, name)
            self.assertIs(report.checks.get(name), False, (name, report.checks))
            self.assertTrue(any(message in e for e in report.errors), (name, report.errors))

    def test_undecryptable_answers_raise(self):
        other_uidai = x509.load_pem_x509_certificate(read(os.path.join(DEV, "uidai_PP.crt")))
        cases = [
            (pid_data(xml_pid(), tag_flip=True), "wrong GCM tag"),
            # A wrong key may yield 32 random bytes (implicit rejection): then Data fails.
            (pid_data(xml_pid(), skey_cert=other_uidai), "does not decrypt"),
            # IV and AAD come from the ts in front of Data: another ts, another key stream.
            (pid_data(xml_pid(), data_ts="2024-03-06T14:07:09").replace(
                b64(b"2024-03-06T14:07:09")[:24], b64(TS.encode())[:24]), "wrong GCM tag"),
            ('<PidData><Resp errCode="720" errInfo="Device not ready"/></PidData>', "errCode=720"),
            ("<PidData>", "does not parse"),
        ]
        for text, message in cases:
            with self.assertRaises(pid_decrypt.InputError) as ctx:
                self.check(text)
            self.assertIn(message, str(ctx.exception))

    def test_demo_and_otp_pids_without_bios(self):
        pid = b'<Pid ts="%s" ver="2.0" wadh=""><Demo lang="06"><Pi ms="E" name="A &amp; B"/>' \
              b'</Demo><Pv otp="123456"/></Pid>' % TS.encode()
        report = self.check(pid_data(pid))
        self.assertTrue(report.ok, report.errors)
        self.assertEqual(report.pid["demo"]["Pi"][0]["name"], "A & B")
        self.assertNotIn("dih", report.checks)
        proto = fld(1, "2.0") + fld(2, TS) + fld(3, "") + fld(
            4, fld(1, 6) + fld(2, fld(1, 2) + fld(3, 90) + fld(7, fld(1, 1990)))) + fld(
            6, fld(1, "123456"))
        report = self.check(pid_data(proto, kind="P"))
        self.assertTrue(report.ok, report.errors)
        self.assertEqual(report.pid["demo"], {"lang": "Hindi", "pi": {
            "ms": "P", "mv": 90, "dob": {"year": 1990}}})

    @unittest.skipUnless(shutil.which("protoc") and os.path.exists(SCHEMA), "no protoc/schema")
    def test_decoder_agrees_with_the_service_schema(self):
        # The service's schema file encodes, the decoder (its own field table) reads.
        package = re.search(r"^package ([\w.]+);", read(SCHEMA).decode(), re.M).group(1)
        text = ('ver: "2.0" ts: "%s" wadh: "w" demo { lang: Urdu pi { ms: P name: "N" mv: 7 '
                'lname: "L" lmv: 8 gender: T dob { year: 1990 month: 3 day: 5 } dobt: A '
                'age: 33 email: "e" phone: "p" } pfa { ms: E av: "a" mv: 1 lav: "b" lmv: 2 } } '
                'bios { bio { type: FID posh: LEFT_RING content: "\\001\\377" bs: "s" } '
                'dih: "d" } pv { otp: "123456" pin: "9" }') % TS
        run = subprocess.run(["protoc", "--proto_path", os.path.dirname(SCHEMA),
                              "--encode=%s.Pid" % package, SCHEMA], input=text.encode(),
                             capture_output=True)
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertEqual(pid_decrypt.decode_message(run.stdout), {
            "ver": "2.0", "ts": TS, "wadh": "w",
            "demo": {"lang": "Urdu", "pi": {"ms": "P", "name": "N", "mv": 7, "lname": "L",
                                            "lmv": 8, "gender": "T", "dob": {
                                                "year": 1990, "month": 3, "day": 5},
                                            "dobt": "A", "age": 33, "email": "e", "phone": "p"},
                     "pfa": {"ms": "E", "av": "a", "mv": 1, "lav": "b", "lmv": 2}},
            "bios": {"bio": [{"type": "FID", "posh": "LEFT_RING", "content": b"\x01\xff",
                              "bs": "s"}], "dih": "d"},
            "pv": {"otp": "123456", "pin": "9"}})

    def test_command_line(self):
        fd, path = tempfile.mkstemp(suffix=".xml")
        os.close(fd)
        cases = [(pid_data(xml_pid()), 0, "all"), (pid_data(xml_pid(), ci="20990101"), 1,
                                                    "FAILED: Skey ci"), ("junk", 2, "parse")]
        try:
            for text, code, message in cases:
                with open(path, "w") as f:
                    f.write(text)
                run = subprocess.run([sys.executable, TOOL, path], capture_output=True, text=True)
                self.assertEqual(run.returncode, code, run.stderr)
                self.assertIn(message, run.stderr)
            run = subprocess.run([sys.executable, TOOL, "--json", "-"], input=pid_data(
                proto_pid(), kind="P"), capture_output=True, text=True)
            summary = json.loads(run.stdout)
            self.assertEqual((run.returncode, summary["ok"], summary["dataType"]), (0, True, "P"))
            self.assertEqual([f["templateLength"] for f in summary["fingers"]], [300, 517])
        finally:
            if os.path.exists(path):
                os.remove(path)


if __name__ == "__main__":
    unittest.main()
