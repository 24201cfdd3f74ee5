"""The operator's control of the installed service: questions wait for an
answer given with tavrik-rdctl (never a default), the one-time token typed
with it, its status for scripts, who may use the control socket, readiness
for the service manager."""

import json
import os
import pwd
import shutil
import socket
import subprocess
import tempfile
import time
import unittest

from lifeharness import NEW_DEVICE_QUESTION, LifecycleMixin, MgmtSim
from rdharness import STAGE, ServiceTestCase, settings_text

RDCTL = "tavrik-rdctl"
# tavrik-rdctl's exit codes.
NOT_RUNNING, NO_ACCESS, NO_QUESTION, WRONG_ANSWER = 2, 3, 4, 5


def rdctl(svc_or_dir, *args, stdin=None, user=None):
    """Runs the installed tavrik-rdctl against a service's run folder (its log
    folder in a flat program folder); returns (exit code, stdout, stderr)."""
    run_dir = svc_or_dir if isinstance(svc_or_dir, str) else svc_or_dir.log_dir
    program = os.path.join(STAGE, RDCTL)
    if not os.path.isfile(program):
        raise unittest.SkipTest("no installed %s ($TAVRIK_STAGE)" % RDCTL)
    cmd = [program, "--run-dir", run_dir] + list(args)
    if user:
        pw = pwd.getpwnam(user)
        cmd = ["setpriv", "--reuid", str(pw.pw_uid), "--regid", str(pw.pw_gid),
               "--clear-groups"] + cmd
    p = subprocess.run(cmd, input=stdin, capture_output=True, text=True, timeout=20)
    return p.returncode, p.stdout, p.stderr


class OperatorControlTest(LifecycleMixin, ServiceTestCase):
    PORT_BLOCK = 22100

    def status_json(self, svc):
        rc, out, err = rdctl(svc, "status", "--json")
        self.assertEqual(rc, 0, err)
        return json.loads(out)

    def wait_question(self, svc, kind):
        """Waits until the service's pending question is of that kind."""
        found = {}

        def pending():
            q = self.status_json(svc)["question"]
            found["q"] = q
            return q is not None and q["kind"] == kind
        self.wait_for("a pending %s question" % kind, pending, svc=svc)
        return found["q"]

    def test_key_store_question_waits_for_the_operator(self):
        sim = MgmtSim(self)
        svc = self.ready_service(sim)
        svc.stop()
        with open(svc.machine_id_file, "w") as f:
            f.write("0f0e0d0c-0b0a-0908-0706-050403020100\n")
        svc.start()

        q = self.wait_question(svc, "ok-cancel")
        self.assertEqual("%s|%s" % (q["caption"], q["text"].replace("\n", " ")),
                         NEW_DEVICE_QUESTION)
        # Nobody answers: nothing happens, however long, and discovery still answers.
        time.sleep(1.0)
        self.assertEqual(self.status(svc), "NOTREADY")
        self.assertEqual(len(sim.requests("/registration")), 1)
        self.assertTrue(os.path.exists(os.path.join(svc.prog, "tsxDevice.p12")))
        self.assertEqual(self.status_json(svc)["question"]["id"], q["id"])

        rc, out, err = rdctl(svc, "status")
        self.assertEqual(rc, 0, err)
        self.assertIn("answer with: tavrik-rdctl answer ok|cancel", out)
        self.assertEqual(rdctl(svc, "answer", "yes")[0], WRONG_ANSWER)
        self.assertEqual(rdctl(svc, "token", "1234")[0], WRONG_ANSWER)
        self.assertEqual(rdctl(svc, "answer", "ok")[:2], (0, "Answered.\n"))

        self.wait_status(svc, "READY")
        self.assertEqual(len(sim.requests("/registration")), 2)
        self.assertEqual([a for d, a in self.dialog_answers(svc) if d == NEW_DEVICE_QUESTION],
                         ["OK"])
        self.assertEqual(rdctl(svc, "answer", "ok")[0], NO_QUESTION)

        status = self.status_json(svc)
        self.assertEqual(status["status"], "READY")
        self.assertTrue(status["registered"])
        self.assertEqual(status["deviceCode"], self.device_info(svc)["dc"])
        self.assertEqual(status["sensor"], {"present": True, "model": "TSX4100E3L0SW",
                                            "serial": "23410A0117"})
        self.assertEqual(status["listener"],
                         {"port": svc.port, "scheme": svc.scheme, "httpsProblem": None})
        self.assertIsNotNone(status["lastExchange"])
        self.assertIsNone(status["question"])
        answered = [m for m in status["messages"] if m["kind"] == "ok-cancel"]
        self.assertEqual([m["answer"] for m in answered], ["OK"])

    def test_not_whitelisted_device_registers_with_the_operators_token(self):
        token = "4711-0815-42"
        sim = MgmtSim(self, control="whitelisted: 0\ntoken: %s\n" % token)
        svc = self.lifecycle_service(sim).start()
        self.wait_question(svc, "token")
        self.assertEqual(rdctl(svc, "answer", "ok")[0], WRONG_ANSWER)
        # From standard input, so the token shows in no process list.
        rc, out, err = rdctl(svc, "token", "-", stdin=token + "\n")
        self.assertEqual(rc, 0, err)
        self.wait_status(svc, "READY")

        regs = sim.requests("/registration")
        self.assertEqual([r["status"] for r in regs], [500, 200])
        self.assertIn('"oneTimeToken": "%s"' % token, regs[1]["notes"]["registerDeviceData"])
        rc, out, _ = rdctl(svc, "messages")
        self.assertEqual(rc, 0)
        self.assertIn("not Whitelisted", out)
        self.assertIn("-> TOKEN", out)
        with open(svc.dialog_log) as f:
            dialogs = f.read()
        for where in (svc.log(), out, dialogs, svc.output(0, "stderr")):
            self.assertNotIn(token, where)
        status = self.status_json(svc)
        self.assertTrue(status["registered"])
        self.assertEqual(len(status["deviceCode"]), 36)

    def test_clear_exit_codes_without_a_service_or_a_question(self):
        empty = tempfile.mkdtemp(prefix="tavrik-norun-")
        self.addCleanup(shutil.rmtree, empty, True)
        rc, _, err = rdctl(empty, "status")
        self.assertEqual(rc, NOT_RUNNING)
        self.assertIn("not running", err)
        self.assertEqual(rdctl(empty, "answer", "maybe")[0], 1)

        first, last = self.ports()
        svc = self.service(settings_text(PortBegin=first, PortEnd=last)).start()
        self.assertEqual(rdctl(svc, "answer", "cancel")[0], NO_QUESTION)
        self.assertEqual(rdctl(svc, "token", "-", stdin="")[0], 1)

    def test_a_user_outside_the_operators_group_is_refused(self):
        if os.geteuid() != 0:
            self.skipTest("needs root to run tavrik-rdctl as the user nobody")
        if shutil.which("setpriv") is None:
            self.skipTest("setpriv is not installed")
        first, last = self.ports()
        svc = self.service(settings_text(PortBegin=first, PortEnd=last)).start()
        # Only the credential check may stop nobody: the folders are open to it.
        for path in (svc.root, svc.log_dir):
            os.chmod(path, 0o755)
        rc, _, err = rdctl(svc, "status", user="nobody")
        self.assertEqual(rc, NO_ACCESS, err)
        self.assertIn("tavrik-rd-admin", err)
        self.assertEqual(rdctl(svc, "status")[0], 0)  # root is served


class DesktopAgentTest(LifecycleMixin, ServiceTestCase):
    """tavrik-rd-agent with a stand-in zenity that notes its arguments and
    presses OK (or types the token), so no display is needed."""
    PORT_BLOCK = 22170

    def agent(self, svc, answer_token=""):
        program = os.path.join(STAGE, "tavrik-rd-agent")
        if not os.path.isfile(program):
            self.skipTest("no installed tavrik-rd-agent ($TAVRIK_STAGE)")
        bin_dir = os.path.join(svc.root, "bin")
        os.makedirs(bin_dir)
        calls = os.path.join(svc.root, "zenity-calls.txt")
        with open(os.path.join(bin_dir, "zenity"), "w") as f:
            # One record per call, ended by a line "--" (texts hold line breaks).
            f.write('#!/bin/sh\nprintf "%%s\\n--\\n" "$*" >> %s\n'
                    'case "$1" in --entry) echo "%s";; esac\nexit 0\n' % (calls, answer_token))
        os.chmod(os.path.join(bin_dir, "zenity"), 0o755)
        env = dict(os.environ, DISPLAY=":99", PATH=bin_dir + ":" + os.environ["PATH"])
        proc = subprocess.Popen([program, "--run-dir", svc.log_dir, "--poll-ms", "100"], env=env,
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

        def stop():
            proc.terminate()
            proc.wait(5)
        self.addCleanup(stop)
        return calls

    @staticmethod
    def calls(path):
        try:
            with open(path) as f:
                return [c for c in f.read().split("\n--\n") if c]
        except FileNotFoundError:
            return []

    def test_agent_shows_the_question_and_sends_the_answer(self):
        sim = MgmtSim(self)
        svc = self.ready_service(sim)
        svc.stop()
        with open(svc.machine_id_file, "w") as f:
            f.write("0f0e0d0c-0b0a-0908-0706-050403020100\n")
        svc.start()
        calls = self.agent(svc)
        self.wait_status(svc, "READY")
        questions = [c for c in self.calls(calls) if c.startswith("--question")]
        self.assertEqual(len(questions), 1, self.calls(calls))
        self.assertIn("--title=Tavrik RD Keystore Error", questions[0])
        self.assertIn("--icon-name=dialog-warning", questions[0])
        self.assertEqual(len(sim.requests("/registration")), 2)
        # The registration notice that followed shows as an information box.
        self.wait_for("the registration notice", lambda: any(
            c.startswith("--info --title=Tavrik RD Registration Result")
            for c in self.calls(calls)), svc=svc)

    def test_agent_gives_the_typed_token(self):
        token = "4711-0815-42"
        sim = MgmtSim(self, control="whitelisted: 0\ntoken: %s\n" % token)
        svc = self.lifecycle_service(sim).start()
        calls = self.agent(svc, answer_token=token)
        self.wait_status(svc, "READY")
        self.assertTrue(any(c.startswith("--entry --hide-text") for c in self.calls(calls)))
        regs = sim.requests("/registration")
        self.assertIn('"oneTimeToken": "%s"' % token, regs[-1]["notes"]["registerDeviceData"])


class ReadinessTest(ServiceTestCase):
    PORT_BLOCK = 22150

    def ready_datagram(self, address, name):
        rx = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.addCleanup(rx.close)
        rx.bind(address)
        rx.settimeout(15)
        first, last = self.ports()
        svc = self.service(settings_text(PortBegin=first, PortEnd=last),
                           env={"NOTIFY_SOCKET": name})
        svc.start()
        data = rx.recv(4096)
        return svc, data

    def test_ready_is_sent_once_the_listener_is_open(self):
        folder = tempfile.mkdtemp(prefix="tavrik-notify-")
        self.addCleanup(shutil.rmtree, folder, True)
        path = os.path.join(folder, "notify")
        svc, data = self.ready_datagram(path, path)
        self.assertEqual(data, b"READY=1")
        reply = svc.request(b"RDSERVICE / HTTP/1.1\r\n\r\n")
        self.assertTrue(reply.startswith(b"HTTP/1.1 200 OK\n"), reply)

    def test_ready_reaches_an_abstract_socket(self):
        name = "tavrik-notify-%d-%d" % (os.getpid(), time.monotonic_ns())
        _, data = self.ready_datagram("\0" + name, "@" + name)
        self.assertEqual(data, b"READY=1")


if __name__ == "__main__":
    unittest.main()
