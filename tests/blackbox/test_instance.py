"""One service process per machine (per log folder, where the lock lives)."""

import os
import unittest

from rdharness import ServiceTestCase, settings_text

ALREADY_RUNNING = " :An instance of Tavrik RD Service is already running.\n"


class SingleInstanceTest(ServiceTestCase):
    PORT_BLOCK = 21200

    def test_second_instance_exits_73_and_first_keeps_serving(self):
        first, last = self.ports()
        svc = self.service(settings_text(PortBegin=first, PortEnd=last)).start()
        self.assertTrue(os.path.isfile(os.path.join(svc.log_dir, "tavrik-rd.lock")))
        # 73: the service manager does not restart it (nothing a restart cures).
        self.assertEqual(svc.run_to_exit(), 73)
        self.assertEqual(svc.log().count(ALREADY_RUNNING), 1)
        reply = svc.request(b"RDSERVICE / HTTP/1.1\r\n\r\n")
        self.assertTrue(reply.startswith(b"HTTP/1.1 200 OK\n"), reply)
        # Only the first process ever listened.
        self.assertEqual(svc.log().count(" :Inside initServer\n"), 1)

        # Once the first copy is gone, a new one starts normally.
        svc.stop()
        svc.start()
        self.assertEqual(svc.port, first)
        self.assertEqual(svc.log().count(" :Inside initServer\n"), 2)


if __name__ == "__main__":
    unittest.main()
