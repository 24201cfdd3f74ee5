#!/usr/bin/env python3
"""Decrypts and checks a PidData answer the way the authentication server would.

    python3 tools/pid-decrypt/pid_decrypt.py [PIDDATA_FILE|-] [--key UIDAI_KEY]
            [--uidai-cert CERT] [--serial SERIAL] [--json]

Checks, in order: the session key decrypts (RSA PKCS#1 v1.5) to 32 bytes; Data
starts with a 19-character ts and the rest decrypts with AES-256-GCM (IV: the
last 12 characters of ts, AAD: the last 16); Hmac decrypts to the SHA-256 of
the Pid; the Pid parses (XML, or protocol-buffer bytes for Data type "P"); its
ts equals Data's; dih matches DeviceInfo and the serial number; every bs
verifies with the public key of the certificate in DeviceInfo mc; dc is the
device code named by that certificate; Skey ci is the expiry of the UIDAI
certificate that belongs to the key (when that certificate is at hand).

Prints the Pid (or, with --json, a summary). Exit status: 0 when every check
passes, 1 when a check fails, 2 when the input or the key cannot be read.

As a module: `check_pid_data(text)` returns a `PidReport`.
"""

import argparse
import base64
import glob
import hashlib
import json
import os
import re
import sys
import xml.etree.ElementTree as ET

from cryptography import x509
from cryptography.exceptions import InvalidSignature, InvalidTag
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import padding
from cryptography.hazmat.primitives.ciphers.aead import AESGCM

HERE = os.path.dirname(os.path.abspath(__file__))
DEPLOY_DEV = os.path.normpath(os.path.join(HERE, "..", "..", "deploy", "dev"))
DEFAULT_KEY = os.path.join(DEPLOY_DEV, "private", "uidai_S.key")
# Device certificates name the device as 10 characters of prefix and the code.
CN_PREFIX_LEN = 10
TS_RE = re.compile(r"^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}$")



def not_after(cert):
    """notAfter in UTC (cryptography before 42 has only the naive form)."""
    return getattr(cert, "not_valid_after_utc", None) or cert.not_valid_after

class InputError(Exception):
    """The answer or the key cannot be read at all (exit status 2)."""


# ------------------------------------------------- protocol-buffer decoding

# Field tables of the Pid schema: number -> (name, kind, repeated, target).
ENUMS = {
    "Gender": {1: "F", 2: "M", 3: "T"},
    "Dobt": {1: "V", 2: "D", 3: "A"},
    "LangCode": {1: "Assamese", 2: "Bengali", 5: "Gujarati", 6: "Hindi", 7: "Kannada",
                 11: "Malayalam", 12: "Manipuri", 13: "Marathi", 15: "Oriya", 16: "Punjabi",
                 20: "Tamil", 21: "Telugu", 22: "Urdu"},
    "Ms": {1: "E", 2: "P", 3: "F", 4: "S"},
    "BioType": {0: "FMR", 1: "FIR", 2: "IIR", 3: "FID"},
    "Position": {1: "LEFT_IRIS", 2: "RIGHT_IRIS", 3: "LEFT_INDEX", 4: "LEFT_LITTLE",
                 5: "LEFT_MIDDLE", 6: "LEFT_RING", 7: "LEFT_THUMB", 8: "RIGHT_INDEX",
                 9: "RIGHT_LITTLE", 10: "RIGHT_MIDDLE", 11: "RIGHT_RING", 12: "RIGHT_THUMB",
                 13: "UNKNOWN"},
}

S, B, I, E, M = "string", "bytes", "int32", "enum", "message"
SCHEMA = {
    "Pid": {1: ("ver", S, False, None), 2: ("ts", S, False, None), 3: ("wadh", S, False, None),
            4: ("demo", M, False, "Demo"), 5: ("bios", M, False, "Bios"),
            6: ("pv", M, False, "Pv")},
    "Demo": {1: ("lang", E, False, "LangCode"), 2: ("pi", M, False, "Pi"),
             3: ("pa", M, False, "Pa"), 4: ("pfa", M, False, "Pfa")},
    "Pi": {1: ("ms", E, False, "Ms"), 2: ("name", S, False, None), 3: ("mv", I, False, None),
           4: ("lname", S, False, None), 5: ("lmv", I, False, None),
           6: ("gender", E, False, "Gender"), 7: ("dob", M, False, "Dob"),
           8: ("dobt", E, False, "Dobt"), 9: ("age", I, False, None),
           10: ("email", S, False, None), 11: ("phone", S, False, None)},
    "Pa": {1: ("ms", E, False, "Ms"), **{
        n: (name, S, False, None) for n, name in enumerate(
            ["co", "house", "street", "lm", "loc", "vtc", "subdist", "dist", "state", "pc", "po",
             "country"], start=2)}},
    "Pfa": {1: ("ms", E, False, "Ms"), 2: ("av", S, False, None), 3: ("mv", I, False, None),
            4: ("lav", S, False, None), 5: ("lmv", I, False, None)},
    "Dob": {1: ("year", I, False, None), 2: ("month", I, False, None),
            3: ("day", I, False, None)},
    "Bios": {1: ("bio", M, True, "Bio"), 2: ("dih", S, False, None)},
    "Bio": {1: ("type", E, False, "BioType"), 2: ("posh", E, False, "Position"),
            3: ("content", B, False, None), 4: ("bs", S, False, None)},
    "Pv": {1: ("otp", S, False, None), 2: ("pin", S, False, None)},
}
REQUIRED = {"Pid": ["ver", "ts", "wadh"], "Dob": ["year"], "Bios": ["dih"],
            "Bio": ["type", "posh", "content", "bs"]}


def _varint(buf, pos):
    value = shift = 0
    while True:
        if pos >= len(buf):
            raise ValueError("truncated varint")
        b = buf[pos]
        pos += 1
        value |= (b & 0x7F) << shift
        if not b & 0x80:
            return value, pos
        shift += 7
        if shift > 63:
            raise ValueError("varint longer than 10 bytes")


def decode_message(buf, name="Pid"):
    """Decodes protocol-buffer bytes into a dict by the Pid schema.

    Enum values become their names, bytes stay bytes; unknown fields, wrong
    wire types and missing required fields raise ValueError."""
    fields, out, pos = SCHEMA[name], {}, 0
    while pos < len(buf):
        key, pos = _varint(buf, pos)
        number, wire = key >> 3, key & 7
        if number not in fields:
            raise ValueError("%s has no field %d" % (name, number))
        fname, kind, repeated, target = fields[number]
        if wire == 0:
            raw, pos = _varint(buf, pos)
            if kind not in (I, E):
                raise ValueError("%s.%s: varint for a %s field" % (name, fname, kind))
            raw &= 0xFFFFFFFFFFFFFFFF
            value = raw - (1 << 64) if raw >> 63 else raw
            if not -(1 << 31) <= value < (1 << 31):
                raise ValueError("%s.%s: %d is out of the int32 range" % (name, fname, value))
            if kind == E:
                if value not in ENUMS[target]:
                    raise ValueError("%s.%s: %d is no %s value" % (name, fname, value, target))
                value = ENUMS[target][value]
        elif wire == 2:
            length, pos = _varint(buf, pos)
            if pos + length > len(buf):
                raise ValueError("%s.%s: length runs past the end" % (name, fname))
            chunk, pos = bytes(buf[pos:pos + length]), pos + length
            if kind == S:
                value = chunk.decode("utf-8")
            elif kind == B:
                value = chunk
            elif kind == M:
                value = decode_message(chunk, target)
            else:
                raise ValueError("%s.%s: length-delimited for a %s field" % (name, fname, kind))
        else:
            raise ValueError("%s.%s: unexpected wire type %d" % (name, fname, wire))
        if repeated:
            out.setdefault(fname, []).append(value)
        else:
            out[fname] = value
    for req in REQUIRED.get(name, []):
        if req not in out:
            raise ValueError("%s lacks required field %s" % (name, req))
    return out


def message_text(msg, indent=0):
    """Protocol-buffer text form; bytes are shown as Base64."""
    pad, lines = "  " * indent, []
    for key, value in msg.items():
        for item in value if isinstance(value, list) else [value]:
            if isinstance(item, dict):
                lines.append("%s%s {" % (pad, key))
                lines.extend(message_text(item, indent + 1))
                lines.append("%s}" % pad)
            elif isinstance(item, bytes):
                lines.append('%s%s: "%s"  # Base64' % (pad, key, base64.b64encode(item).decode()))
            elif isinstance(item, str) and not (key in ("type", "posh", "ms", "lang", "gender",
                                                       "dobt")):
                lines.append("%s%s: %s" % (pad, key, json.dumps(item)))
            else:
                lines.append("%s%s: %s" % (pad, key, item))
    return lines if indent else "\n".join(lines) + "\n"


# ---------------------------------------------------------------- XML Pid


def _element_dict(el):
    d = dict(el.attrib)
    for child in el:
        d.setdefault(child.tag, []).append(_element_dict(child))
    text = (el.text or "").strip()
    if text:
        d["#text"] = text
    return d


def pid_from_xml(pid_bytes):
    """The XML Pid as the same dict shape as the protocol-buffer form."""
    root = ET.fromstring(pid_bytes)
    if root.tag != "Pid":
        raise ValueError("root element is %s, not Pid" % root.tag)
    pid = {k: root.get(k) for k in ("ver", "ts", "wadh") if root.get(k) is not None}
    for req in ("ver", "ts", "wadh"):
        if req not in pid:
            raise ValueError("Pid lacks attribute %s" % req)
    bios = root.find("Bios")
    if bios is not None:
        if bios.get("dih") is None:
            raise ValueError("Bios lacks attribute dih")
        entries = []
        for bio in bios.findall("Bio"):
            for attr in ("type", "posh", "bs"):
                if bio.get(attr) is None:
                    raise ValueError("Bio lacks attribute %s" % attr)
            try:
                content = base64.b64decode((bio.text or "").strip(), validate=True)
            except Exception:
                raise ValueError("Bio content is not Base64")
            entries.append({"type": bio.get("type"), "posh": bio.get("posh"),
                            "content": content, "bs": bio.get("bs")})
        pid["bios"] = {"bio": entries, "dih": bios.get("dih")} if entries else \
            {"dih": bios.get("dih")}
    for tag, key in (("Demo", "demo"), ("Pv", "pv")):
        el = root.find(tag)
        if el is not None:
            pid[key] = _element_dict(el)
    return pid


# --------------------------------------------------------------- checks


def b64decode_strict(text, what):
    try:
        return base64.b64decode(text.strip().encode("ascii"), validate=True)
    except Exception:
        raise InputError("%s is not Base64" % what)


def load_certificate(mc):
    """mc holds Base64 of the certificate's PEM text (DER and bare PEM accepted)."""
    text = mc.strip()
    if text.startswith("-----BEGIN"):
        return x509.load_pem_x509_certificate(text.encode())
    raw = base64.b64decode(text.encode("ascii"), validate=True)
    if raw.lstrip().startswith(b"-----BEGIN"):
        return x509.load_pem_x509_certificate(raw)
    return x509.load_der_x509_certificate(raw)


def verify_bs(public_key, bs, signed):
    """None when bs verifies, else a reason.

    The device's key store signs the signature input with SHA-256 and RSA
    (PKCS#1 v1.5), so the DigestInfo holds SHA-256 of the input itself."""
    try:
        sig = base64.b64decode(bs.encode("ascii"), validate=True)
    except Exception:
        return "bs is not Base64"
    try:
        public_key.verify(sig, signed, padding.PKCS1v15(), hashes.SHA256())
        return None
    except InvalidSignature:
        pass
    except Exception as e:
        return "bs check failed: %s" % e
    try:  # name the likely mix-up precisely
        public_key.verify(sig, hashlib.sha256(signed).digest(), padding.PKCS1v15(),
                          hashes.SHA256())
        return "bs covers the SHA-256 of the signature input (hashed twice), not the input"
    except Exception:
        return "bs does not verify with the mc certificate"


def find_uidai_cert(private_key, explicit=None):
    """The UIDAI certificate whose public key belongs to the private key."""
    paths = [explicit] if explicit else sorted(glob.glob(os.path.join(DEPLOY_DEV, "uidai_*.crt")))
    mine = private_key.public_key().public_numbers()
    for path in paths:
        try:
            with open(path, "rb") as f:
                cert = x509.load_pem_x509_certificate(f.read())
        except (OSError, ValueError):
            continue
        if cert.public_key().public_numbers() == mine:
            return cert
    return None


class PidReport:
    """What the checks found. `ok` is True only when every check passed."""

    def __init__(self):
        self.checks = {}     # name -> True / False
        self.errors = []     # one clear sentence per failed check
        self.ts = None
        self.data_type = None
        self.pid_bytes = None
        self.pid = None      # dict form of the Pid
        self.device_info = {}
        self.serial = None

    @property
    def ok(self):
        return bool(self.checks) and all(self.checks.values()) and not self.errors

    def check(self, name, passed, message=None):
        self.checks[name] = bool(passed)
        if not passed:
            self.errors.append(message or name)
        return passed

    def pid_text(self):
        if self.pid_bytes is None:
            return ""
        if self.data_type == "X":
            return self.pid_bytes.decode("utf-8", "replace")
        return message_text(self.pid) if self.pid is not None else ""

    def summary(self):
        def plain(v):
            if isinstance(v, bytes):
                return base64.b64encode(v).decode()
            if isinstance(v, dict):
                return {k: plain(x) for k, x in v.items()}
            if isinstance(v, list):
                return [plain(x) for x in v]
            return v
        bios = (self.pid or {}).get("bios", {})
        return {
            "ok": self.ok, "errors": self.errors, "checks": self.checks, "ts": self.ts,
            "dataType": self.data_type, "deviceInfo": self.device_info, "serial": self.serial,
            "fingers": [{"type": b.get("type"), "posh": b.get("posh"),
                         "templateLength": len(b.get("content", b""))}
                        for b in bios.get("bio", [])],
            "pidLength": len(self.pid_bytes) if self.pid_bytes is not None else None,
            "pid": plain(self.pid), "pidText": self.pid_text(),
        }


def load_private_key(path):
    try:
        with open(path, "rb") as f:
            return serialization.load_pem_private_key(f.read(), None)
    except (OSError, ValueError, TypeError) as e:
        raise InputError("cannot read the UIDAI private key %s: %s" % (path, e))


def check_pid_data(pid_data, key_path=DEFAULT_KEY, private_key=None, serial=None,
                   uidai_cert=None):
    """Decrypts and checks one PidData answer (text or bytes).

    Raises InputError when the answer cannot be decrypted at all; otherwise
    returns a PidReport whose errors name every failed check."""
    key = private_key or load_private_key(key_path)
    if isinstance(pid_data, str):
        pid_data = pid_data.encode("utf-8")
    try:
        root = ET.fromstring(pid_data.strip())
    except ET.ParseError as e:
        raise InputError("PidData does not parse as XML: %s" % e)
    if root.tag != "PidData":
        raise InputError("root element is %s, not PidData" % root.tag)
    report = PidReport()
    resp = root.find("Resp")
    if resp is not None and resp.get("errCode") not in (None, "0"):
        raise InputError("PidData is an error answer: errCode=%s errInfo=%s" % (
            resp.get("errCode"), resp.get("errInfo")))
    skey_el, hmac_el, data_el, info_el = (root.find(t) for t in
                                          ("Skey", "Hmac", "Data", "DeviceInfo"))
    for el, tag in ((skey_el, "Skey"), (hmac_el, "Hmac"), (data_el, "Data")):
        if el is None or not (el.text or "").strip():
            raise InputError("PidData has no %s" % tag)
    if info_el is not None:
        report.device_info = {k: info_el.get(k, "") for k in
                              ("dpId", "rdsId", "rdsVer", "dc", "mi", "mc")}
        for param in info_el.iter("Param"):
            if param.get("name") in ("srno", "serial_number") and report.serial is None:
                report.serial = param.get("value")
    if serial is not None:
        report.serial = serial

    # Session key.
    try:
        session_key = key.decrypt(b64decode_strict(skey_el.text, "Skey"), padding.PKCS1v15())
    except InputError:
        raise
    except Exception:
        raise InputError("Skey does not decrypt with this UIDAI key")
    if len(session_key) != 32:
        # OpenSSL's implicit rejection hands back random bytes for a wrong key.
        raise InputError("Skey does not decrypt to a 32-byte session key with this UIDAI key "
                         "(%d bytes)" % len(session_key))

    # Data: ts, then ciphertext and tag.
    data = b64decode_strict(data_el.text, "Data")
    ts = data[:19].decode("ascii", "replace")
    if len(data) < 19 + 16 or not TS_RE.match(ts):
        raise InputError("Data does not start with a ts (found %r)" % ts)
    report.ts = ts
    iv, aad = ts.encode()[7:19], ts.encode()[3:19]
    gcm = AESGCM(session_key)
    try:
        pid_bytes = gcm.decrypt(iv, data[19:], aad)
    except InvalidTag:
        raise InputError("Data does not decrypt: wrong GCM tag for the IV and AAD of ts %s "
                         "(or Skey was made for another UIDAI key)" % ts)
    report.pid_bytes = pid_bytes
    report.check("data_decrypts", True)

    # Hmac.
    try:
        digest = gcm.decrypt(iv, b64decode_strict(hmac_el.text, "Hmac"), aad)
        report.check("hmac", digest == hashlib.sha256(pid_bytes).digest(),
                     "Hmac is not the SHA-256 of the decrypted Pid")
    except (InvalidTag, InputError) as e:
        report.check("hmac", False, "Hmac does not decrypt (%s)" % (
            e if isinstance(e, InputError) else "wrong GCM tag"))

    # The Pid itself.
    report.data_type = data_el.get("type")
    try:
        if report.data_type == "X":
            report.pid = pid_from_xml(pid_bytes)
        elif report.data_type == "P":
            report.pid = decode_message(pid_bytes)
        else:
            report.check("pid_parses", False, "Data type is %r, neither X nor P" %
                         report.data_type)
            return report
    except (ValueError, ET.ParseError, UnicodeDecodeError) as e:
        report.check("pid_parses", False, "Pid does not parse: %s" % e)
        return report
    report.check("pid_parses", True)
    report.check("pid_ts", report.pid.get("ts") == ts,
                 "Pid ts %r differs from the ts of Data %r" % (report.pid.get("ts"), ts))

    if uidai_cert is not False:
        cert = find_uidai_cert(key, uidai_cert)
        if cert is not None:
            t = not_after(cert)
            want = "%d%02d%02d" % (t.year, t.month, t.day)
            report.check("ci", skey_el.get("ci") == want,
                         "Skey ci %r is not the UIDAI certificate expiry %s" % (
                             skey_el.get("ci"), want))

    if "bios" in report.pid:
        check_biometrics(report)
    return report


def check_biometrics(report):
    info, bios = report.device_info, report.pid["bios"]
    if not info:
        report.check("device_info", False, "PidData has no DeviceInfo to check dih and bs")
        return
    if report.serial is None:
        report.check("serial", False, "no serial number (srno) to recompute dih")
    else:
        serial_hash = base64.b64encode(hashlib.sha256(report.serial.encode()).digest()).decode()
        joined = "".join(info[k][:50] for k in ("dpId", "rdsId", "rdsVer", "dc", "mi"))
        dih = base64.b64encode(hashlib.sha256((joined + serial_hash).encode()).digest()).decode()
        report.check("dih", bios.get("dih") == dih,
                     "dih %r differs from the recomputed %r" % (bios.get("dih"), dih))
    try:
        cert = load_certificate(info.get("mc", ""))
    except Exception as e:
        report.check("mc", False, "DeviceInfo mc holds no certificate: %s" % e)
        return
    report.check("mc", True)
    cns = cert.subject.get_attributes_for_oid(x509.oid.NameOID.COMMON_NAME)
    cn = cns[0].value if cns else ""
    report.check("dc", cn[CN_PREFIX_LEN:] == info["dc"],
                 "dc %r is not the device code of the mc certificate (CN %r)" % (info["dc"], cn))
    for i, bio in enumerate(bios.get("bio", [])):
        signed = hashlib.sha256(bio["content"]).digest() + report.ts.encode() + \
            info["dc"][:50].encode()
        reason = verify_bs(cert.public_key(), bio["bs"], signed)
        report.check("bs[%d]" % i, reason is None,
                     "finger %d (%s): %s" % (i + 1, bio.get("posh"), reason))


def main(argv=None):
    ap = argparse.ArgumentParser(description="Decrypt and check a PidData answer")
    ap.add_argument("input", nargs="?", default="-", help="PidData XML file, - for stdin")
    ap.add_argument("--key", default=DEFAULT_KEY, help="UIDAI private key (PEM)")
    ap.add_argument("--uidai-cert", help="UIDAI certificate for the ci check "
                    "(default: the one of the deployment that matches the key)")
    ap.add_argument("--serial", help="serial number for dih (default: DeviceInfo srno)")
    ap.add_argument("--json", action="store_true", help="print a JSON summary")
    args = ap.parse_args(argv)
    try:
        if args.input == "-":
            text = sys.stdin.buffer.read()
        else:
            with open(args.input, "rb") as f:
                text = f.read()
        report = check_pid_data(text, key_path=args.key, serial=args.serial,
                                uidai_cert=args.uidai_cert)
    except OSError as e:
        print("pid-decrypt: cannot read input: %s" % e, file=sys.stderr)
        return 2
    except InputError as e:
        print("pid-decrypt: %s" % e, file=sys.stderr)
        return 2
    if args.json:
        print(json.dumps(report.summary(), indent=2))
    else:
        sys.stdout.write(report.pid_text())
        if not report.pid_text().endswith("\n"):
            sys.stdout.write("\n")
    for error in report.errors:
        print("pid-decrypt: FAILED: %s" % error, file=sys.stderr)
    if report.ok:
        print("pid-decrypt: all %d checks passed" % len(report.checks), file=sys.stderr)
    return 0 if report.ok else 1


if __name__ == "__main__":
    sys.exit(main())
