"""The installed service's loopback listener, seen from a client."""

import os
import socket
import time
import unittest

from rdharness import ServiceTestCase, make_certificate, settings_text, split_answer


PID_OPTIONS = (b'<?xml version="1.0"?>\r\n<PidOptions ver="1.0">\r\n'
               b'  <Opts fCount="1" fType="2" format="0" pidVer="2.0" timeout="10000"/>\r\n'
               b'</PidOptions>\r\n')


class PlainListenerTest(ServiceTestCase):
    PORT_BLOCK = 21100

    def check_answer(self, reply, port, origin):
        lines, headers, body = split_answer(reply)
        self.assertEqual(lines[0], "HTTP/1.1 200 OK")
        self.assertEqual(list(headers), ["CACHE-CONTROL", "Content-Length", "LOCATION",
                                         "Content-Type", "Connection",
                                         "Access-Control-Allow-Origin"])
        self.assertEqual(headers["Content-Length"], str(len(body)))
        self.assertEqual(headers["LOCATION"], "http://127.0.0.1:%d/" % port)
        self.assertEqual(headers["Access-Control-Allow-Origin"], origin)
        self.assertNotIn(b"\r", reply[:len(reply) - len(body)])
        return body

    def test_port_fallback_when_first_port_is_taken(self):
        first, last = self.ports()
        blocker = socket.socket()
        blocker.bind(("127.0.0.1", first))
        blocker.listen(1)
        self.addCleanup(blocker.close)
        svc = self.service(settings_text(PortBegin=first, PortEnd=last)).start()
        self.assertEqual(svc.port, first + 1)
        body = self.check_answer(svc.request(b"RDSERVICE / HTTP/1.1\r\n\r\n"), svc.port, "null")
        self.assertIn(b'path="/127.0.0.1:%d/capture"' % svc.port, body)

    def test_unknown_methods_get_the_plain_405(self):
        svc = self.plain_service()
        for req in (b"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n",
                    b"OPTIONS /capture HTTP/1.1\r\nOrigin: http://localhost:4200\r\n\r\n",
                    b"rdservice / HTTP/1.1\r\n\r\n"):
            with self.subTest(req=req):
                self.assertEqual(svc.request(req), b"HTTP/1.1 405 Method Not Allowed")

    def test_preflight_is_answered_from_its_headers_alone(self):
        svc = self.plain_service()
        cases = [  # (Access-Control-Request-Headers line, granted headers)
            (b"", "content-type"),
            (b"Access-Control-Request-Headers: cache-control,content-type,x-requested-with\r\n",
             "cache-control, content-type, x-requested-with"),
            (b"Access-Control-Request-Headers: x-a\rSet-Cookie: s=1\r\n", "x-a"),
            (b"Access-Control-Request-Headers: x-a; evil=1\r\n", "content-type"),
            (b"Access-Control-Request-Headers: " + b"x" * 600 + b"\r\n", "content-type"),
        ]
        for method in (b"CAPTURE", b"DEVICEINFO", b"RDSERVICE"):
            for asked, granted in cases:
                with self.subTest(method=method, asked=asked[:60]):
                    reply = svc.request(b"OPTIONS /127.0.0.1/capture HTTP/1.1\r\n"
                                        b"Host: 127.0.0.1\r\n"
                                        b"Access-Control-Request-Method: %s\r\n%s"
                                        b"Origin: http://localhost:4200\r\n\r\n"
                                        % (method, asked))
                    lines, headers, body = split_answer(reply)
                    self.assertEqual(lines[0], "HTTP/1.1 200 OK")
                    self.assertEqual(list(headers), [
                        "CACHE-CONTROL", "Access-Control-Allow-Methods",
                        "Access-Control-Allow-Headers", "Content-Type", "Content-Length",
                        "Connection", "Access-Control-Allow-Origin"])
                    self.assertEqual(headers["Access-Control-Allow-Methods"],
                                     "RDSERVICE, CAPTURE, DEVICEINFO")
                    self.assertEqual(headers["Access-Control-Allow-Headers"], granted)
                    self.assertEqual(headers["Content-Length"], "0")
                    self.assertEqual(headers["Access-Control-Allow-Origin"],
                                     "http://localhost:4200")
                    self.assertEqual(body, b"")
                    self.assertNotIn(b"\r", reply)
        # Nothing of them reached the RD API: no device query, no capture.
        svc.wait_log("ReceiveBytes: OPTIONS preflight RDSERVICE")
        log = svc.log()
        self.assertNotIn("getDeviceInfo", log)
        self.assertNotIn("In capture", log)

    def test_discovery_whatever_the_target_and_origin_rules(self):
        svc = self.plain_service()
        cases = [
            (b"Referer: http://localhost:8080/app/page.html?x=1\r\n", "http://localhost:8080"),
            (b"Origin: https://portal.example:8443\r\n", "https://portal.example:8443"),
            (b"Origin: null\r\n", "null"),
            (b"", "null"),
        ]
        for header, origin in cases:
            with self.subTest(origin=origin):
                reply = svc.request(b"RDSERVICE /some/capture?x=1 HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                                    + header + b"\r\n")
                body = self.check_answer(reply, svc.port, origin)
                self.assertTrue(body.startswith(b'<RDService status="'), body)

    def test_late_multi_line_body_is_received_whole(self):
        svc = self.plain_service()
        head = (b"CAPTURE /capture HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: text/xml\r\n"
                b"Content-Length: %d\r\n\r\n" % len(PID_OPTIONS))
        started = time.monotonic()
        reply = svc.request(head, pause=1.2, later=PID_OPTIONS)
        self.assertGreater(time.monotonic() - started, 1.1)
        self.check_answer(reply, svc.port, "null")
        svc.wait_log(" :ReceiveBytes: CAPTURE /capture, body %d bytes," % len(PID_OPTIONS))
        svc.wait_log(" :Request answer sent and closed\n")

    def test_plain_discovery_is_quick(self):
        svc = self.plain_service()
        started = time.monotonic()
        svc.request(b"RDSERVICE / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
        self.assertLess(time.monotonic() - started, 0.8)


class SetUpFailureTest(ServiceTestCase):
    PORT_BLOCK = 21150

    def test_set_up_failures_end_the_process(self):
        first, last = self.ports()
        cases = [
            (dict(CommunicationMode="2"), False, "Invalid Communication Mode!!"),
            (dict(CommunicationMode=None), False, "Invalid Communication Mode!!"),
            (dict(CommunicationMode="0", PortBegin=last, PortEnd=first), True,
             "URL_Port may be in Use !!"),
        ]
        for overrides, cert, logged in cases:
            with self.subTest(logged=logged, settings=overrides):
                overrides.setdefault("PortBegin", first)
                overrides.setdefault("PortEnd", last)
                svc = self.service(settings_text(**overrides))
                if cert:
                    make_certificate(svc.prog)
                # Non-zero, so the service manager restarts it.
                self.assertEqual(svc.run_to_exit(), 1)
                self.assertIn(" :" + logged + "\n", svc.log())

    def test_missing_settings_file(self):
        svc = self.service()
        os.remove(os.path.join(svc.prog, "ConfigSettings.ini"))
        self.assertEqual(svc.run_to_exit(), 1)
        svc.wait_log(" :Error in Reading Config File!!\n")


class HttpsListenerTest(ServiceTestCase):
    PORT_BLOCK = 21170

    def setUp(self):
        first, last = self.ports()
        self.svc = self.service(settings_text(CommunicationMode="0", PortBegin=first,
                                              PortEnd=last))
        make_certificate(self.svc.prog)
        self.svc.start()
        self.cafile = os.path.join(self.svc.prog, "server.crt")

    def test_answers_over_tls_with_the_request_host(self):
        self.assertEqual(self.svc.scheme, "https")
        reply = self.svc.request(b"DEVICEINFO /getDeviceInfo HTTP/1.1\r\nHost: localhost:%d\r\n"
                                 b"Referer: https://localhost:3000/p\r\n\r\n" % self.svc.port,
                                 cafile=self.cafile)
        lines, headers, body = split_answer(reply)
        self.assertEqual(lines[0], "HTTP/1.1 200 OK")
        self.assertEqual(headers["LOCATION"], "http://localhost:%d/" % self.svc.port)
        self.assertEqual(headers["Access-Control-Allow-Origin"], "https://localhost:3000")
        self.assertEqual(headers["Content-Length"], str(len(body)))

    def test_unknown_method_gets_the_https_405(self):
        self.assertEqual(self.svc.request(b"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n",
                                          cafile=self.cafile),
                         b"405 Method Not Allowed\nContent-Type: text/xml")

    def test_plain_client_on_tls_port_is_dropped_and_service_goes_on(self):
        from rdharness import request
        self.assertEqual(request(self.svc.port, b"RDSERVICE / HTTP/1.1\r\n\r\n", timeout=10), b"")
        reply = self.svc.request(b"RDSERVICE / HTTP/1.1\r\n\r\n", cafile=self.cafile)
        self.assertTrue(reply.startswith(b"HTTP/1.1 200 OK\n"), reply)


if __name__ == "__main__":
    unittest.main()
