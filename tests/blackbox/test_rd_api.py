"""The RD API behind the installed listener: answers always come inside a
200 answer block, and the installed program folder carries the digests that
the per-request integrity check compares against."""

import hashlib
import os
import subprocess
import unittest

from rdharness import STAGE, ServiceTestCase, split_answer

INVALID_OPTIONS = ('errCode="100" errInfo="Invalid PidOptions input. XML should strictly '
                   'adhere to spec."')


class RdApiTest(ServiceTestCase):
    PORT_BLOCK = 21500  # 21300 and 21400 are taken by other files

    def curl(self, svc, method, body):
        out = subprocess.run(
            ["curl", "-s", "-i", "--max-time", "10", "-X", method, "--data-binary", body,
             "http://127.0.0.1:%d/rd/capture" % svc.port],
            check=True, stdout=subprocess.PIPE).stdout
        return split_answer(out)

    def test_capture_with_a_bad_body_answers_100_inside_a_200_block(self):
        svc = self.plain_service()
        for body in ("not xml at all", "<PidOptions><Other/></PidOptions>"):
            lines, _, answer = self.curl(svc, "CAPTURE", body)
            self.assertEqual(lines[0], "HTTP/1.1 200 OK")
            text = answer.decode()
            self.assertTrue(text.startswith("<PidData><Resp " + INVALID_OPTIONS), text)
            self.assertTrue(text.endswith("</PidData>"), text)
        svc.wait_log("In capture - PidOptXML NULL: 14 bytes")

    def test_capture_with_an_invalid_fcount_answers_120(self):
        svc = self.plain_service()
        _, _, answer = self.curl(svc, "CAPTURE",
                                 '<PidOptions><Opts fCount="11" fType="0"/></PidOptions>')
        self.assertIn(b'errCode="120" errInfo="Invalid value for fCount"', answer)

    def test_the_method_decides_the_answer_whatever_the_path(self):
        svc = self.plain_service()
        paths = [b"/", b"/rd/info", b"/rd/capture", b"/getDeviceInfo", b"/capture",
                 b"/rd/info?ts=1", b"/capture?x=/getDeviceInfo",
                 b"/127.0.0.1:%d/getDeviceInfo" % svc.port, b"/127.0.0.1:%d/capture" % svc.port]
        # What each method's answer starts with; the others get the 405 line.
        kinds = {b"RDSERVICE": b"<RDService status=", b"DEVICEINFO": b"<DeviceInfo dpId=",
                 b"CAPTURE": b"<PidData><Resp " + INVALID_OPTIONS.encode()}
        for method in (b"RDSERVICE", b"DEVICEINFO", b"CAPTURE", b"GET", b"POST", b"deviceinfo"):
            for path in paths:
                with self.subTest(method=method, path=path):
                    reply = svc.request(b"%s %s HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n\r\n"
                                        % (method, path, svc.port))
                    if method not in kinds:
                        self.assertEqual(reply, b"HTTP/1.1 405 Method Not Allowed")
                        continue
                    lines, headers, body = split_answer(reply)
                    self.assertEqual(lines[0], "HTTP/1.1 200 OK")
                    self.assertEqual(headers["Content-Length"], str(len(body)))
                    self.assertTrue(body.startswith(kinds[method]), body[:200])

    def test_a_changed_program_file_is_noticed(self):
        svc = self.plain_service()
        svc.request(b"RDSERVICE / HTTP/1.1\r\n\r\n")
        self.assertNotIn("Program files changed since installation", svc.log())
        with open(os.path.join(svc.prog, "libTAVRIK_SDK.so"), "ab") as f:
            f.write(b"\0")
        _, _, answer = split_answer(svc.request(b"RDSERVICE / HTTP/1.1\r\n\r\n"))
        self.assertIn(b'status="NOTREADY"', answer)
        svc.wait_log(" :Program files changed since installation\n")

    def test_installed_folder_lists_the_digests_of_its_program_files(self):
        if not STAGE:
            raise unittest.SkipTest("no installed program folder ($TAVRIK_STAGE)")
        with open(os.path.join(STAGE, "ProgramFiles.sha256")) as f:
            entries = [line.split("  ", 1) for line in f.read().splitlines()]
        names = [name for _, name in entries]
        self.assertIn("TavrikRdService", names)
        self.assertTrue(any(name.endswith(".so") for name in names), names)
        for digest, name in entries:
            with open(os.path.join(STAGE, name), "rb") as f:
                self.assertEqual(hashlib.sha256(f.read()).hexdigest(), digest, name)


if __name__ == "__main__":
    unittest.main()
