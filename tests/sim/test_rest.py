"""The drive's HTTP interface (sim.rest) spoken with the standard library's own HTTP client."""

from __future__ import annotations

import base64
import http.client
import socket
import time
import unittest

from sim import constants as C
from sim.model import Drive, STRING_INDEX, NUMBERS_INDEX, DOMAIN_INDEX
from sim.rest import RestFrontEnd


class RestFrontEndTest(unittest.TestCase):
    def setUp(self) -> None:
        self.drive = Drive(sampler="none")
        self.fe = RestFrontEnd(self.drive, "127.0.0.1", 0).start()

    def tearDown(self) -> None:
        self.fe.stop()

    def call(self, method: str, path: str, body: str | None = None) -> tuple[int, str]:
        conn = http.client.HTTPConnection("127.0.0.1", self.fe.port, timeout=5)
        try:
            headers = {"Content-Type": "application/x-www-form-urlencoded"} if body is not None else {}
            conn.request(method, path, body=body, headers=headers)
            answer = conn.getresponse()
            return answer.status, answer.read().decode("latin-1")
        finally:
            conn.close()

    def test_reads_numbers_texts_and_bytes(self) -> None:
        self.assertEqual(self.call("GET", "/od/1000/00"), (200, f'"{C.FIRMWARE_DEVICE_TYPE:08X}"'))
        self.assertEqual(self.call("GET", "/od/1008/00"), (200, '"Corvane SimDrive"'))
        self.assertEqual(self.call("GET", "/od/4041/00"), (200, '"' + self.drive.identity.uid.hex().upper() + '"'))

    def test_writes_and_refusals(self) -> None:
        self.assertEqual(self.call("POST", f"/od/{NUMBERS_INDEX:04X}/06", '"FFFE"'), (200, "\r\n"))
        self.assertEqual(self.drive.get_object(NUMBERS_INDEX, 6), -2)
        self.assertEqual(self.call("POST", f"/od/{NUMBERS_INDEX:04X}/02", '"00000001"')[1], "Too much data")
        self.assertEqual(self.call("POST", f"/od/{NUMBERS_INDEX:04X}/04", '"01"')[1], "Too less data")
        text = base64.b64encode(b"abc").decode()
        self.assertEqual(self.call("POST", f"/od/{STRING_INDEX:04X}/00", f'"{text}"')[0], 200)
        self.assertEqual(self.call("GET", f"/od/{STRING_INDEX:04X}/00"), (200, '"abc"'))
        self.assertEqual(self.call("POST", "/od/1000/00", '"00000001"'), (400, "Read-only entry"))
        self.assertEqual(self.call("GET", "/od/7777/00"), (400, "Invalid index"))
        self.assertEqual(self.call("GET", "/od/1018/09"), (400, "Invalid subindex"))
        self.assertEqual(self.call("GET", "/nothing")[0], 404)

    def test_file_portions_must_follow_each_other(self) -> None:
        data = bytes(range(256)) * 3
        first = base64.b64encode(data[:512]).decode()
        second = base64.b64encode(data[512:]).decode()
        self.assertEqual(self.call("POST", "/fs/vmmcode.usr", f"offset:00000000,length:0200,data:;base64,{first}")[0], 200)
        self.assertEqual(self.call("POST", "/fs/vmmcode.usr", f"offset:00000300,length:0100,data:;base64,{second}"),
                         (400, "Invalid file offset"))
        self.assertEqual(self.call("POST", "/fs/vmmcode.usr", f"offset:00000200,length:0100,data:;base64,{second}")[0], 200)
        self.assertEqual(self.drive.strix_program, data)
        self.assertEqual(self.call("POST", "/fs/../x", "offset:00000000,length:0001,data:;base64,AA==")[0], 400)

    def test_faults(self) -> None:
        self.drive.faults.arm("http_status", 1, 500)
        self.assertEqual(self.call("GET", "/od/1000/00")[0], 500)
        self.drive.faults.arm("ignore_write", 1)
        self.call("POST", f"/od/{NUMBERS_INDEX:04X}/01", '"07"')
        self.assertEqual(self.drive.get_object(NUMBERS_INDEX, 1), 0)
        self.drive.faults.arm("exception", 1, C.ABORT_WRITE_ONLY)
        self.assertEqual(self.call("GET", f"/od/{DOMAIN_INDEX:04X}/00"), (400, "Write-only entry"))
        self.drive.faults.arm("disconnect", 1)
        with self.assertRaises((http.client.HTTPException, ConnectionError)):
            self.call("GET", "/od/1000/00")

    def wait_until(self, done) -> None:
        deadline = time.monotonic() + 30  # only against a hang
        while not done():
            self.assertLess(time.monotonic(), deadline, "the front end did not get there")
            time.sleep(0.01)

    def test_held_answers_wait_for_the_client(self) -> None:
        request = b"GET /od/1000/00 HTTP/1.0\r\n\r\n"
        # A dropped request keeps its connection until the client closes it.
        self.drive.faults.arm("drop", 1)
        with socket.create_connection(("127.0.0.1", self.fe.port), timeout=30) as sock:
            sock.sendall(request)
            self.wait_until(lambda: len(self.fe.held) == 1)
        self.wait_until(lambda: not self.fe.held)
        # A slow answer comes byte by byte, its last byte only once the client has closed its side.
        self.drive.faults.arm("slow_body", 1, 0)
        answer = (f'HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\nConnection: close\r\n\r\n'
                  f'"{C.FIRMWARE_DEVICE_TYPE:08X}"').encode()
        with socket.create_connection(("127.0.0.1", self.fe.port), timeout=30) as sock:
            sock.sendall(request)
            got = b""
            while len(got) < len(answer) - 1:
                got += sock.recv(4096)
            self.assertEqual(got, answer[:-1])
            sock.shutdown(socket.SHUT_WR)
            while chunk := sock.recv(4096):
                got += chunk
        self.assertEqual(got, answer)

    def test_no_listener_while_rebooting(self) -> None:
        self.drive.reboot_time = 5
        self.drive.reboot()
        with self.assertRaises(OSError):
            for _ in range(100):
                self.call("GET", "/od/1000/00")
                time.sleep(0.02)


if __name__ == "__main__":
    unittest.main()
