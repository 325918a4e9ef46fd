"""The simulator as a process: its command line, what it prints, its control channel."""

import base64
import os
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest

from sim import client as M
from sim import constants as C
from sim import wire
from sim.client import SerialMaster, TcpMaster
from sim.process import TESTS_DIR, SimProcess


class Process(unittest.TestCase):
    def test_serves_every_transport_and_obeys_its_control_channel(self):
        with SimProcess("--tcp", "127.0.0.1:0", "--udp", "127.0.0.1:0", "--pty-rtu", "--rtu-addresses", "3,4",
                        "--pty-ol", "2", "--serial", "S-ONE", "--product-code", "0x1234", "--reboot-time", "0.1") as sim:
            tcp = TcpMaster(*sim.tcp)
            self.assertEqual(tcp.exchange(M.read_request(0x4040, 0)).data, b"S-ONE")
            self.assertEqual(tcp.exchange(M.read_request(0x1018, 2)).number, 0x1234)

            sim.control("fault", name="exception", count=1, arg=0x06090030, index=0x1018)
            self.assertEqual(tcp.exchange(M.read_request(0x1018, 2)).abort_code, 0x06090030)
            self.assertEqual(tcp.exchange(M.read_request(0x1018, 2)).number, 0x1234)

            sim.control("set", index=0x2500, sub=4, value=99)
            self.assertEqual(tcp.exchange(M.read_request(0x2500, 4)).number, 99)
            self.assertEqual(sim.control("get", index=0x1008, sub=0)["hex"], b"Corvane SimDrive".hex())

            rtu = SerialMaster(sim.pty_rtu)
            frame = rtu.rtu(4, M.read_request(0x4040, 0))
            self.assertEqual(frame[1:-2][12:], b"SIM00000004")
            rtu.close()
            vcp = SerialMaster(sim.pty_ol_path(1))
            inner = vcp.ol(wire.rtu_frame(5, M.read_request(0x4040, 0)))
            self.assertEqual(inner[1:-2][12:], b"SIMVCP00001")
            vcp.close()

            sim.control("reboot", bootloader=True)
            udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            udp.settimeout(2)
            deadline = time.monotonic() + 30
            answer = None
            while answer is None and time.monotonic() < deadline:
                udp.sendto(wire.build_block(C.CMD_DATA_1K, 0x0200, bytes(range(256)) * 4), sim.udp)
                try:
                    answer = udp.recv(100)
                except OSError:
                    pass
            self.assertEqual(wire.parse_block(answer).data, C.OKAY)
            self.assertEqual(base64.b64decode(sim.control("image")["base64"]), bytes(range(256)) * 4)
            # Whatever reaches the bootloader's link is on record, also what it ignores.
            udp.sendto(bytes.fromhex("2b0d00000110"), sim.udp)
            deadline = time.monotonic() + 30
            while (sim.control("datagrams")["datagrams"][-1]["hex"] != "2b0d00000110"
                   and time.monotonic() < deadline):
                time.sleep(0.01)
            record = sim.control("datagrams", clear=True)["datagrams"]
            self.assertEqual(record[-1], {"frontend": "udp", "hex": "2b0d00000110"})
            self.assertEqual(wire.parse_block(bytes.fromhex(record[-2]["hex"])).command, C.CMD_DATA_1K)
            self.assertEqual(sim.control("datagrams")["datagrams"], [])
            state = sim.control("state")
            self.assertEqual(state["drives"]["3"]["mode"], "bootloader")
            self.assertEqual(state["drives"]["4"]["mode"], "firmware")
            self.assertEqual(set(state["frontends"]), {"tcp", "udp", "pty-rtu", "pty-ol", "pty-ol1"})
            for refused in (dict(op="no-such-operation"), dict(op="fault", name="ignore_pings")):  # not in a lab
                with self.subTest(**refused), self.assertRaises(RuntimeError):
                    sim.control(**refused)
            udp.close()
            tcp.close()
            sim.control("stop")
            self.assertEqual(sim.proc.wait(timeout=10), 0)

    def test_a_replugged_line_is_used_once_its_new_path_is_announced(self):
        """The answer to replug may reach the test before the reader of the simulator's output has taken the
        new path (here the reader is held at the line): announced_after waits for it, and the line it names
        answers."""
        with SimProcess("--pty-rtu", "--rtu-addresses", "3") as sim:
            take = sim._take
            let_through = threading.Event()

            def held_take(line):
                let_through.wait(30)
                take(line)

            sim._take = held_take
            for _ in range(2):
                let_through.clear()
                lines = sim.count("pty-rtu")
                sim.control("replug")
                self.assertEqual(sim.count("pty-rtu"), lines, "the path was taken before the answer")
                found = []
                waiter = threading.Thread(target=lambda: found.append(sim.announced_after("pty-rtu", lines)))
                waiter.start()
                waiter.join(0.2)
                self.assertEqual(found, [], "a path was given before the new one was announced")
                let_through.set()
                waiter.join(30)
                self.assertEqual(sim.count("pty-rtu"), lines + 1)
                self.assertEqual(found, [sim.pty_rtu])
                rtu = SerialMaster(found[0])
                try:
                    frame = rtu.rtu(3, M.read_request(0x4040, 0))
                finally:
                    rtu.close()
                self.assertEqual(frame[1:-2][12:], b"SIM00000003")
            with self.assertRaises(TimeoutError):
                sim.announced_after("pty-rtu", sim.count("pty-rtu"), timeout=0.2)

    def test_duration_ends_the_run_and_bad_arguments_are_refused(self):
        env = {"PYTHONPATH": TESTS_DIR}
        run = lambda *a: subprocess.run([sys.executable, "-m", "sim.drive", *a], capture_output=True,  # noqa: E731
                                        text=True, timeout=30, env=env)
        done = run("--tcp", "127.0.0.1:0", "--duration", "0.3")
        self.assertEqual(done.returncode, 0)
        self.assertEqual(done.stdout.splitlines()[-1], "ready")
        self.assertEqual(run().returncode, 2)
        for bad in (("--tcp", "127.0.0.1:0", "--fault", "bogus"), ("--udp-any", "no-such-interface0")):
            with self.subTest(args=bad):
                refused = run(*bad)
                self.assertEqual(refused.returncode, 2)
                self.assertIn("sim.drive: ", refused.stderr)

    def test_start_sees_the_ready_line_however_the_output_arrives(self):
        # A loaded machine hands the starter several lines in one read; a drive that fails says why.
        cases = {
            "one write": ("import sys, time\n"
                          "sys.stdout.write('tcp 127.0.0.1:1\\ncontrol /nowhere\\nready\\n'); sys.stdout.flush()\n"
                          "time.sleep(30)\n"),
            "no ready line": "import sys\nsys.stdout.write('tcp 127.0.0.1:1\\n'); sys.stderr.write('port taken')\n",
        }
        with tempfile.TemporaryDirectory(prefix="corvane-sim-") as folder:
            for name, body in cases.items():
                with self.subTest(name):
                    fake = os.path.join(folder, name.replace(" ", "-"))
                    with open(fake, "w") as out:
                        out.write(f"#!{sys.executable}\n{body}")
                    os.chmod(fake, 0o755)
                    if name == "one write":
                        with SimProcess(python=fake, control=False, start_timeout=20) as sim:
                            self.assertEqual(sim.tcp, ("127.0.0.1", 1))
                            self.assertEqual(sim.last("control"), "/nowhere")
                    else:
                        with self.assertRaisesRegex(RuntimeError, "port taken"):
                            SimProcess(python=fake, control=False, start_timeout=20)

    def test_ends_when_the_process_that_started_it_is_gone(self):
        # The starter waits for "ready", so the drive has seen its parent before the parent goes.
        starter = "\n".join([
            "import subprocess, sys",
            "p = subprocess.Popen([sys.executable, '-m', 'sim.drive', '--tcp', '127.0.0.1:0'],",
            "                     stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)",
            "for line in p.stdout:",
            "    if line.strip() == 'ready':",
            "        break",
            "print(p.pid)",
        ])
        done = subprocess.run([sys.executable, "-c", starter], capture_output=True, text=True, timeout=30,
                              env={"PYTHONPATH": TESTS_DIR})
        pid = int(done.stdout)
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline and _alive(pid):
            time.sleep(0.05)
        self.assertFalse(_alive(pid))


def _alive(pid: int) -> bool:
    """True while the process runs; an exited process that nobody has reaped yet counts as gone."""
    try:
        with open(f"/proc/{pid}/stat") as stat:
            return stat.read().rsplit(")", 1)[1].split()[0] != "Z"
    except OSError:
        return False

if __name__ == "__main__":
    unittest.main()
