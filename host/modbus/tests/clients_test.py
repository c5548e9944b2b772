#!/usr/bin/env python3
"""Modbus clients that we did not write, against the real PLC.

Each test starts plc-host serve (the shipped module, run threaded at a
lowered base tick, its I/O image served over Modbus TCP) on a free loopback
port and talks to it with mbpoll (a command-line Modbus master) and pymodbus
(a Modbus stack of its own). Every wait is bounded, plc-host is told to end
by itself after a while, and every test stops the plc-host it started.

Environment: PLC_HOST (the plc-host executable), PLC_MODULE (the module it
loads; default: the one built with it), PLC_MBPOLL (mbpoll, default from
PATH).
"""
import json
import logging
import os
import random
import re
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time
import unittest

from pymodbus.client import ModbusTcpClient
from pymodbus.pdu import ExceptionResponse

logging.getLogger("pymodbus").setLevel(logging.CRITICAL)

PLC_HOST = os.environ.get("PLC_HOST", "plc-host")
PLC_MODULE = os.environ.get("PLC_MODULE")
MBPOLL = os.environ.get("PLC_MBPOLL", "mbpoll")
TICK_MS = 5
# Outputs are polled this long before a step is called failed: far more than
# the few cycles each step needs, so a busy machine does not fail the test.
SETTLE_S = 10.0
# Each step first waits this many cycles, so that a wrong change has time to
# show even where the expected outputs equal the previous ones.
MIN_CYCLES = 6

ILLEGAL_FUNCTION = 1
ILLEGAL_DATA_ADDRESS = 2
ILLEGAL_DATA_VALUE = 3
SERVER_DEVICE_FAILURE = 4

# A module with word, double-word and long located variables, REAL and LREAL
# among them (register_module.c, or the example examples/modbus_io built by
# plc-build), and its variable map (none: the one beside the module).
REGISTER_MODULE = os.environ.get("PLC_REGISTER_MODULE")
REGISTER_MAP = os.environ.get("PLC_REGISTER_MAP")


# plc-host serve stops by itself after this long, should a test never stop it.
SERVE_LIMIT = "120s"


class Server:
    """plc-host serve on 127.0.0.1, any free port; its output to a temp file."""

    def __init__(self, *args, module=None, variable_map=None, env=None):
        self._log = tempfile.NamedTemporaryFile(mode="w+", prefix="plc-host-serve-", suffix=".log")
        module = module or PLC_MODULE
        module = (["--module", module] if module else []) + (
            ["--map", variable_map] if variable_map else [])
        self.proc = subprocess.Popen(
            [PLC_HOST, *module, "--tick-ms", str(TICK_MS), "serve", "--listen", "127.0.0.1:0",
             "--duration", SERVE_LIMIT, *args],
            stdin=subprocess.DEVNULL, stdout=self._log, stderr=subprocess.STDOUT, env=env)
        self.port = None
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline and self.proc.poll() is None:
            m = re.search(r"modbus: listening on 127\.0\.0\.1:(\d+)", self.log())
            if m:
                self.port = int(m.group(1))
                return
            time.sleep(0.02)
        self.stop()
        raise RuntimeError("plc-host serve did not start listening:\n" + self.log())

    def log(self):
        with open(self._log.name, encoding="utf-8", errors="replace") as f:
            return f.read()

    def wait_log(self, pattern, timeout=20.0):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if re.search(pattern, self.log()):
                return True
            time.sleep(0.02)
        return False

    def stop(self):
        """Stops plc-host as Ctrl-C would; returns its exit code."""
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGINT)
            try:
                self.proc.wait(timeout=30)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait(timeout=30)
        return self.proc.returncode


def mbpoll(port, *args):
    """One mbpoll run: PDU addressing (-0), one poll (-1), 2 s time-out."""
    return subprocess.run(
        [MBPOLL, "-m", "tcp", "-p", str(port), "-0", "-1", "-o", "2", *args],
        stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=60)


def parse_mbpoll_values(out):
    return [int(v) for _, v in re.findall(r"^\[(\d+)\]:\s+(\d+)\s*$", out, re.MULTILINE)]


class MbpollClient:
    name = "mbpoll"

    def __init__(self, port):
        self.port = port

    def _read(self, table, first, count):
        r = mbpoll(self.port, "-t", table, "-r", str(first), "-c", str(count), "127.0.0.1")
        if r.returncode != 0:
            raise AssertionError(f"mbpoll read failed ({r.returncode}): {r.stderr}")
        values = parse_mbpoll_values(r.stdout)
        if len(values) != count:
            raise AssertionError(f"mbpoll printed {values}:\n{r.stdout}")
        return values

    def read_coils(self, first, count):
        return self._read("0", first, count)

    def read_discrete_inputs(self, first, count):
        return self._read("1", first, count)

    def write_coils(self, first, values):
        r = mbpoll(self.port, "-t", "0", "-r", str(first), "127.0.0.1",
                   *[str(v) for v in values])
        if r.returncode != 0 or f"Written {len(values)} references" not in r.stdout:
            raise AssertionError(f"mbpoll write failed ({r.returncode}): {r.stdout}{r.stderr}")

    def close(self):
        pass


class PymodbusClient:
    name = "pymodbus"

    def __init__(self, port):
        self.client = ModbusTcpClient("127.0.0.1", port=port, timeout=5, retries=0)
        if not self.client.connect():
            raise AssertionError("pymodbus could not connect")

    def read_coils(self, first, count):
        r = self.client.read_coils(first, count, slave=1)
        if r.isError():
            raise AssertionError(f"read coils {first}+{count}: {r}")
        return [int(b) for b in r.bits[:count]]

    def read_discrete_inputs(self, first, count):
        r = self.client.read_discrete_inputs(first, count, slave=1)
        if r.isError():
            raise AssertionError(f"read discrete inputs {first}+{count}: {r}")
        return [int(b) for b in r.bits[:count]]

    def write_coils(self, first, values):
        if len(values) == 1:
            r = self.client.write_coil(first, bool(values[0]), slave=1)
        else:
            r = self.client.write_coils(first, [bool(v) for v in values], slave=1)
        if r.isError():
            raise AssertionError(f"write coils {first}: {r}")

    def close(self):
        self.client.close()


X = None  # leave the input as it is / don't care about the output
# PROGRAM0's latch sequence: inputs %IX0.0..%IX1.0 to write through coils
# 100-108, then the outputs %QX0.0..%QX1.1 expected on coils 0-9.
LATCH_SEQUENCE = [
    ("%IX0.0 off, %IX0.1 on: nothing latched",
     [0, 1, 0, 0, 0, X, X, X, X], [0, 0, 0, 0, 0, 0, 0, 0, 0, 0]),
    ("%IX0.4 on: the enable latch, then %QX0.1 and its copy %QX0.6",
     [X, X, X, X, 1, X, X, X, X], [X, 1, X, 0, 0, 0, 1, 0, 0, 0]),
    ("%IX0.4 off: %QX0.1 holds",
     [X, X, X, X, 0, X, X, X, X], [X, 1, X, 0, 0, 0, 1, 0, 0, 0]),
    ("%IX0.1 off: %QX0.1 drops, its fall sets %QX0.5 and %QX0.7",
     [X, 0, X, X, X, X, X, X, X], [X, 0, X, 0, 0, 1, 0, 1, 0, 0]),
    ("%IX0.3 on: %QX0.5 drops, its rise sets %QX0.4 and %QX1.0",
     [X, X, X, 1, X, X, X, X, X], [X, 0, X, 0, 1, 0, 0, 0, 1, 0]),
    ("%IX0.3 off, %IX0.0 on: the latches hold",
     [1, X, X, 0, X, X, X, X, X], [X, 0, X, 0, 1, 0, 0, 0, 1, 0]),
    ("%IX0.2 on: %QX0.4 drops, its rise sets %QX0.3 and %QX1.1",
     [X, X, 1, X, X, X, X, X, X], [X, 0, X, 1, 0, 0, 0, 0, 0, 1]),
    ("%IX0.2 off, %IX0.0 off: %QX0.3 drops, the fall clears the enable latch",
     [0, X, 0, X, X, X, X, X, X], [X, 0, X, 0, 0, 0, 0, 0, 0, 0]),
    ("%IX0.1 on without enable: nothing latched",
     [X, 1, X, X, X, X, X, X, X], [X, 0, X, 0, 0, 0, 0, 0, 0, 0]),
    ("%IX0.1 off without enable: %QX0.5 stays off",
     [X, 0, X, X, X, X, X, X, X], [X, 0, X, 0, 0, 0, 0, 0, 0, 0]),
]


def matches(seen, expected):
    return all(e is None or s == e for s, e in zip(seen, expected))


def settle(client, first, expected):
    """Waits a few cycles, then polls the coils until they match `expected`
    or SETTLE_S passes; returns what was seen last."""
    time.sleep(MIN_CYCLES * TICK_MS / 1000)
    deadline = time.monotonic() + SETTLE_S
    while True:
        seen = client.read_coils(first, len(expected))
        if matches(seen, expected) or time.monotonic() > deadline:
            return seen
        time.sleep(TICK_MS / 1000)


# plc-host's exit status after Ctrl-C (SIGINT): the PLC stopped, the summary
# printed.
INTERRUPTED = 130


class ServerTest(unittest.TestCase):
    serve_args = ()
    module = None
    variable_map = None

    def setUp(self):
        self.server = Server(*self.serve_args, module=self.module, variable_map=self.variable_map)
        self.port = self.server.port
        self.clients = []

    def tearDown(self):
        for c in self.clients:
            c.close()
        rc = self.server.stop()
        log = self.server.log()
        self.assertEqual(rc, INTERRUPTED, log)
        # The server closed before the PLC stopped and the summary came.
        stopped = log.find("modbus: stopped: ")
        self.assertGreaterEqual(stopped, 0, log)
        self.assertIn("summary: ", log[stopped:])
        self.assertIn("result: interrupted", log[stopped:])

    def pymodbus(self):
        c = PymodbusClient(self.port)
        self.clients.append(c)
        return c


class LatchSequence(ServerTest):
    def run_sequence(self, client):
        inputs = [0] * 9
        self.assertEqual(client.read_coils(0, 10), [0] * 10, "outputs after the start")
        for what, write, expected in LATCH_SEQUENCE:
            with self.subTest(client=client.name, step=what):
                inputs = [i if w is None else w for i, w in zip(inputs, write)]
                client.write_coils(100, inputs)
                seen = settle(client, 0, expected)
                self.assertTrue(matches(seen, expected), f"outputs {seen}, expected {expected}")
                self.assertEqual(client.read_coils(100, 9), inputs, "input coils")
                self.assertEqual(client.read_discrete_inputs(0, 9), inputs, "discrete inputs")

    def test_whole_sequence_through_mbpoll(self):
        self.run_sequence(MbpollClient(self.port))

    def test_whole_sequence_through_pymodbus(self):
        self.run_sequence(self.pymodbus())

    def test_a_written_output_is_held_by_its_latch_and_cleared_by_its_reset(self):
        # Writing coil 1 is a host write to %QX0.1's byte: with %IX0.1 on the
        # latch holds it (and copies it to %QX0.6); with %IX0.1 off the next
        # cycle clears it.
        mb = MbpollClient(self.port)
        py = self.pymodbus()
        py.write_coils(100, [1, 1, 0, 0, 0, 0, 0, 0, 0])  # %IX0.0 and %IX0.1 on
        self.assertTrue(matches(settle(py, 0, [0] * 10), [0] * 10))
        mb.write_coils(1, [1])  # single-coil write through mbpoll
        seen = settle(py, 0, [0, 1, 0, 0, 0, 0, 1, 0, 0, 0])
        self.assertEqual(seen, [0, 1, 0, 0, 0, 0, 1, 0, 0, 0])
        py.write_coils(101, [0])  # %IX0.1 off: the reset
        seen = settle(mb, 0, [0, 0, 0, 0, 0, X, 0, X, 0, 0])
        self.assertTrue(matches(seen, [0, 0, 0, 0, 0, X, 0, X, 0, 0]), seen)
        py.write_coils(1, [1])  # written while the reset holds: cleared again
        seen = settle(py, 0, [0, 0, 0, 0, 0, X, 0, X, 0, 0])
        self.assertTrue(matches(seen, [0, 0, 0, 0, 0, X, 0, X, 0, 0]), seen)

    def test_outputs_the_program_does_not_touch_keep_what_was_written(self):
        py = self.pymodbus()
        py.write_coils(0, [1, 0, 1, 0, 0, 0, 0, 0, 0, 0])  # %QX0.0 and %QX0.2
        seen = settle(py, 0, [1, 0, 1, 0, 0, 0, 0, 0, 0, 0])
        self.assertEqual(seen, [1, 0, 1, 0, 0, 0, 0, 0, 0, 0])


class DiscreteInputs(ServerTest):
    def test_inputs_written_through_coils_read_back_through_both_clients(self):
        py = self.pymodbus()
        mb = MbpollClient(self.port)
        rng = random.Random(8)
        for n in range(6):
            pattern = [rng.randint(0, 1) for _ in range(9)]
            writer = py if n % 2 == 0 else mb
            writer.write_coils(100, pattern)
            with self.subTest(pattern=pattern):
                self.assertEqual(py.read_discrete_inputs(0, 9), pattern)
                self.assertEqual(mb.read_discrete_inputs(0, 9), pattern)
                self.assertEqual(mb.read_coils(100, 9), pattern)
                # Parts of the range, at both ends.
                self.assertEqual(py.read_discrete_inputs(5, 4), pattern[5:])
                self.assertEqual(mb.read_discrete_inputs(0, 2), pattern[:2])
        # The unused inputs %IX0.5..%IX1.0 are only ever changed by us.
        py.write_coils(105, [1, 0, 1, 1])
        time.sleep(MIN_CYCLES * TICK_MS / 1000)
        self.assertEqual(mb.read_discrete_inputs(5, 4), [1, 0, 1, 1])


class Exceptions(ServerTest):
    def expect_exception(self, response, function, code):
        self.assertIsInstance(response, ExceptionResponse, str(response))
        self.assertEqual(response.function_code, function | 0x80)
        self.assertEqual(response.exception_code, code)

    def test_addresses_outside_the_map_get_illegal_data_address(self):
        c = self.pymodbus().client
        cases = [
            ("coil 10", lambda: c.read_coils(10, 1, slave=1), 0x01),
            ("coils 0..10", lambda: c.read_coils(0, 11, slave=1), 0x01),
            ("coil 99", lambda: c.read_coils(99, 1, slave=1), 0x01),
            ("coils 100..109", lambda: c.read_coils(100, 10, slave=1), 0x01),
            ("coil 65535", lambda: c.read_coils(65535, 1, slave=1), 0x01),
            ("discrete input 9", lambda: c.read_discrete_inputs(9, 1, slave=1), 0x02),
            ("discrete input 100", lambda: c.read_discrete_inputs(100, 1, slave=1), 0x02),
            ("write coil 50", lambda: c.write_coil(50, True, slave=1), 0x05),
            ("write coil 109", lambda: c.write_coil(109, True, slave=1), 0x05),
            ("write coils 9..10", lambda: c.write_coils(9, [True, True], slave=1), 0x0F),
            ("write coils 99..100", lambda: c.write_coils(99, [True, True], slave=1), 0x0F),
        ]
        for what, call, function in cases:
            with self.subTest(what):
                self.expect_exception(call(), function, ILLEGAL_DATA_ADDRESS)
        # A refused write changed nothing.
        self.assertEqual(c.read_coils(0, 10, slave=1).bits[:10], [False] * 10)
        self.assertEqual(c.read_coils(100, 9, slave=1).bits[:9], [False] * 9)

    def test_unsupported_functions_get_illegal_function(self):
        c = self.pymodbus().client
        cases = [
            ("read exception status", lambda: c.read_exception_status(slave=1), 0x07),
            ("diagnostics", lambda: c.diag_query_data(0x1234, slave=1), 0x08),
            ("mask write register", lambda: c.mask_write_register(0, 0xFF, 0, slave=1), 0x16),
        ]
        for what, call, function in cases:
            with self.subTest(what):
                self.expect_exception(call(), function, ILLEGAL_FUNCTION)
        # The register functions are served; this module has no registers.
        registers = [
            ("read holding registers", lambda: c.read_holding_registers(0, 1, slave=1), 0x03),
            ("read input registers", lambda: c.read_input_registers(0, 1, slave=1), 0x04),
            ("write register", lambda: c.write_register(0, 1, slave=1), 0x06),
            ("write registers", lambda: c.write_registers(0, [1, 2], slave=1), 0x10),
            ("read/write registers",
             lambda: c.readwrite_registers(read_address=0, read_count=1, write_address=0,
                                           write_registers=[1], slave=1), 0x17),
        ]
        for what, call, function in registers:
            with self.subTest(what):
                self.expect_exception(call(), function, ILLEGAL_DATA_ADDRESS)
        self.assertFalse(c.read_coils(0, 1, slave=1).isError())

    def test_mbpoll_reports_the_exceptions(self):
        cases = [
            ("holding registers", ["-t", "4", "-r", "0"], "Illegal data address"),
            ("input registers", ["-t", "3", "-r", "0"], "Illegal data address"),
            ("coil 10", ["-t", "0", "-r", "10"], "Illegal data address"),
            ("discrete input 9", ["-t", "1", "-r", "9"], "Illegal data address"),
            ("coils 5..14", ["-t", "0", "-r", "5", "-c", "10"], "Illegal data address"),
        ]
        for what, args, message in cases:
            with self.subTest(what):
                r = mbpoll(self.port, *args, "127.0.0.1")
                self.assertNotEqual(r.returncode, 0)
                self.assertIn(message, r.stdout + r.stderr)
        r = mbpoll(self.port, "-t", "0", "-r", "50", "127.0.0.1", "1")
        self.assertNotEqual(r.returncode, 0)
        self.assertIn("Illegal data address", r.stdout + r.stderr)
        self.assertEqual(MbpollClient(self.port).read_coils(0, 10), [0] * 10)


def raw_connect(port):
    s = socket.create_connection(("127.0.0.1", port), timeout=10)
    s.settimeout(10)
    return s


def closed_by_server(sock, timeout=20.0):
    """True when the server closes `sock` within `timeout`."""
    sock.settimeout(timeout)
    try:
        while True:
            if sock.recv(512) == b"":
                return True
    except ConnectionResetError:
        return True
    except socket.timeout:
        return False


def recv_exact(sock, n):
    data = b""
    while len(data) < n:
        chunk = sock.recv(n - len(data))
        if not chunk:
            break
        data += chunk
    return data


class BadClients(ServerTest):
    serve_args = ("--frame-timeout", "500")

    def test_garbage_and_half_frames_do_not_disturb_a_working_client(self):
        good = self.pymodbus()
        good.write_coils(100, [0, 1, 0, 0, 1, 0, 0, 0, 0])
        stop = threading.Event()
        errors = []
        served = [0]

        def keep_working():
            # The working client reads and writes throughout; every request
            # must be answered correctly.
            toggle = 0
            try:
                while not stop.is_set() and served[0] < 100000:
                    toggle ^= 1
                    good.write_coils(108, [toggle])
                    if good.read_discrete_inputs(8, 1) != [toggle]:
                        errors.append("read back a wrong input")
                    served[0] += 1
            except AssertionError as e:  # a failed request
                errors.append(str(e))

        worker = threading.Thread(target=keep_working)
        worker.start()
        try:
            rng = random.Random(42)
            # Garbage that is not a Modbus TCP header: closed at once.
            garbage = raw_connect(self.port)
            garbage.sendall(bytes([0, 1, 0x13, 0x37]) + bytes(rng.randrange(256) for _ in range(60)))
            # A frame announcing more bytes than a frame can hold.
            too_long = raw_connect(self.port)
            too_long.sendall(struct.pack(">HHHB", 1, 0, 0xFFFF, 1))
            # Half a frame, then gone.
            quitter = raw_connect(self.port)
            quitter.sendall(struct.pack(">HHHB", 1, 0, 6, 1) + b"\x0f")
            quitter.close()
            # Half a frame, then silence: closed at the frame time-out.
            staller = raw_connect(self.port)
            staller.sendall(struct.pack(">HHH", 1, 0, 6))
            # A well-framed request with an unknown function code and junk:
            # answered with an exception, and the connection goes on.
            junk = raw_connect(self.port)
            junk.sendall(struct.pack(">HHHB", 0x0777, 0, 5, 0x99) + bytes([0x5A, 1, 2, 3]))
            self.assertEqual(recv_exact(junk, 9), struct.pack(">HHHBBB", 0x0777, 0, 3, 0x99,
                                                              0xDA, ILLEGAL_FUNCTION))
            junk.sendall(struct.pack(">HHHBBHH", 0x0778, 0, 6, 0x99, 0x02, 0, 9))
            self.assertEqual(len(recv_exact(junk, 11)), 11)

            self.assertTrue(closed_by_server(garbage), "garbage client left open")
            self.assertTrue(closed_by_server(too_long), "oversized frame left open")
            self.assertTrue(closed_by_server(staller), "stalled client left open")
            self.assertTrue(self.server.wait_log(r"closed: disconnected in the middle of a frame"))
            self.assertTrue(self.server.wait_log(r"closed: stalled in the middle of a frame"))
            self.assertTrue(self.server.wait_log(r"closed: not a Modbus TCP frame header"))
            for s in (garbage, too_long, staller, junk):
                s.close()
            deadline = time.monotonic() + 20
            before = served[0]
            while served[0] < before + 20 and time.monotonic() < deadline and not errors:
                time.sleep(0.01)
        finally:
            stop.set()
            worker.join(timeout=60)
        self.assertEqual(errors, [])
        self.assertGreater(served[0], 20)
        # The working connection was never cut.
        self.assertEqual(len(re.findall(r"connected \(", self.server.log())), 6)
        self.assertEqual(good.read_coils(0, 10), [0, 1, 0, 0, 0, 0, 1, 0, 0, 0])


class ManyClients(ServerTest):
    serve_args = ("--max-clients", "50")

    def test_fifty_clients_connected_at_once_are_all_served_and_the_next_refused(self):
        clients = [self.pymodbus() for _ in range(50)]
        self.assertTrue(self.server.wait_log(r"connected \(50 of 50\)"))
        pattern = [1, 0, 1, 1, 0, 1, 0, 0, 1]
        clients[0].write_coils(100, pattern)
        barrier = threading.Barrier(50, timeout=60)
        failures = []

        def work(i, c):
            try:
                barrier.wait()
                for _ in range(10):
                    if c.read_discrete_inputs(0, 9) != pattern:
                        failures.append(f"client {i}: wrong inputs")
                    if len(c.read_coils(0, 10)) != 10:
                        failures.append(f"client {i}: wrong outputs")
            except Exception as e:  # noqa: BLE001 - collected for the report
                failures.append(f"client {i}: {e!r}")

        threads = [threading.Thread(target=work, args=(i, c)) for i, c in enumerate(clients)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(timeout=120)
        self.assertEqual(failures, [])
        # One more: accepted by the kernel, closed by the server, and the
        # fifty go on.
        extra = raw_connect(self.port)
        self.assertTrue(closed_by_server(extra))
        extra.close()
        self.assertTrue(self.server.wait_log(r"refused: 50 clients already connected"))
        for c in clients:
            self.assertEqual(c.read_discrete_inputs(0, 9), pattern)
        self.assertNotIn("closed:", self.server.log())


def f32_regs(x, big=True):
    hi, lo = struct.unpack(">HH", struct.pack(">f", x))
    return [hi, lo] if big else [lo, hi]


def regs_f32(regs, big=True):
    hi, lo = regs if big else reversed(regs)
    return struct.unpack(">f", struct.pack(">HH", hi, lo))[0]


def i32_regs(x, big=True):
    hi, lo = struct.unpack(">HH", struct.pack(">i", x))
    return [hi, lo] if big else [lo, hi]


def regs_i32(regs, big=True):
    hi, lo = regs if big else reversed(regs)
    return struct.unpack(">i", struct.pack(">HH", hi, lo))[0]


class RegisterModule(ServerTest):
    """The register module: LEVEL_OUT = 2 * RAW_LEVEL, COUNT_OUT = COUNT_IN + 1,
    FLOW = FLOW_RAW * SCALE (REAL), MOTOR = START AND RUN, BIG_OUT = BIG_IN."""
    module = REGISTER_MODULE
    variable_map = REGISTER_MAP
    big = True

    def wait_holding(self, c, first, count, predicate):
        deadline = time.monotonic() + SETTLE_S
        while True:
            r = c.read_holding_registers(first, count, slave=1)
            self.assertFalse(r.isError(), str(r))
            if predicate(r.registers) or time.monotonic() > deadline:
                return r.registers
            time.sleep(TICK_MS / 1000)

    def expect_exception(self, response, function, code):
        self.assertIsInstance(response, ExceptionResponse, str(response))
        self.assertEqual(response.function_code, function | 0x80)
        self.assertEqual(response.exception_code, code)

    def exercise_every_function_code(self):
        c = self.pymodbus().client
        big = self.big
        # 6: write single register (an INT input through the input area).
        self.assertFalse(c.write_register(100, 0xFFF9, slave=1).isError())  # -7
        self.assertEqual(c.read_input_registers(0, 1, slave=1).registers, [0xFFF9])  # 4
        regs = self.wait_holding(c, 0, 1, lambda r: r == [0xFFF2])  # 3: -14
        self.assertEqual(regs, [0xFFF2])
        # 16: a DINT input, and REAL scaling: FLOW = FLOW_RAW * SCALE.
        self.assertFalse(c.write_registers(102, i32_regs(70000, big), slave=1).isError())
        self.assertFalse(c.write_registers(104, f32_regs(2.5, big), slave=1).isError())
        self.assertFalse(c.write_registers(16, f32_regs(4.0, big), slave=1).isError())
        regs = self.wait_holding(c, 2, 4, lambda r: regs_i32(r[0:2], big) == 70001
                                 and regs_f32(r[2:4], big) == 10.0)
        self.assertEqual(regs_i32(regs[0:2], big), 70001)
        self.assertEqual(regs_f32(regs[2:4], big), 10.0)
        self.assertEqual(regs_i32(c.read_input_registers(2, 2, slave=1).registers, big), 70000)
        # 23: write SPARE_W and read it back in one request.
        r = c.readwrite_registers(read_address=20, read_count=1, write_address=20,
                                  write_registers=[77], slave=1)
        self.assertFalse(r.isError(), str(r))
        self.assertEqual(r.registers, [77])
        # 5, 15, 1, 2: START through coil 100, RUN (%MX1.0) at coil 8, MOTOR at coil 0.
        self.assertFalse(c.write_coil(100, True, slave=1).isError())
        self.assertFalse(c.write_coils(8, [True], slave=1).isError())
        self.assertEqual(c.read_discrete_inputs(0, 1, slave=1).bits[:1], [True])
        deadline = time.monotonic() + SETTLE_S
        while not c.read_coils(0, 1, slave=1).bits[0] and time.monotonic() < deadline:
            time.sleep(TICK_MS / 1000)
        self.assertTrue(c.read_coils(0, 1, slave=1).bits[0])

    def test_every_function_code_through_pymodbus(self):
        self.exercise_every_function_code()

    def test_mbpoll_reads_and_writes_words_integers_and_floats(self):
        # mbpoll -B: the most significant register first, as the server's default.
        r = mbpoll(self.port, "-t", "4:float", "-B", "-r", "16", "127.0.0.1", "3.5")
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        r = mbpoll(self.port, "-t", "4:int", "-B", "-r", "102", "--", "127.0.0.1", "-123456")
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        r = mbpoll(self.port, "-t", "4:float", "-B", "-r", "104", "127.0.0.1", "2")
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        c = self.pymodbus().client
        self.wait_holding(c, 2, 4, lambda x: regs_i32(x[0:2]) == -123455 and regs_f32(x[2:4]) == 7.0)
        r = mbpoll(self.port, "-t", "4:int", "-B", "-r", "2", "127.0.0.1")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertRegex(r.stdout, r"\[2\]:\s+-123455")
        r = mbpoll(self.port, "-t", "4:float", "-B", "-r", "4", "127.0.0.1")
        self.assertRegex(r.stdout, r"\[4\]:\s+7(\.0+)?\b")
        r = mbpoll(self.port, "-t", "3:int", "-B", "-r", "2", "127.0.0.1")  # input registers
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertRegex(r.stdout, r"\[2\]:\s+-123456\b")
        # Refusals as mbpoll reports them.
        r = mbpoll(self.port, "-t", "4", "-r", "30", "127.0.0.1", "200")  # SMALL is a SINT
        self.assertNotEqual(r.returncode, 0)
        self.assertIn("Illegal data value", r.stdout + r.stderr)
        r = mbpoll(self.port, "-t", "4", "-r", "1", "127.0.0.1")  # a hole
        self.assertIn("Illegal data address", r.stdout + r.stderr)

    def test_range_refusals_write_nothing(self):
        c = self.pymodbus().client
        cases = [
            ("SINT 200", lambda: c.write_register(30, 200, slave=1), 0x06, ILLEGAL_DATA_VALUE),
            ("SINT -129", lambda: c.write_register(30, 0xFF7F, slave=1), 0x06, ILLEGAL_DATA_VALUE),
            ("half a DINT", lambda: c.write_register(102, 1, slave=1), 0x06, ILLEGAL_DATA_ADDRESS),
            ("a DINT and a hole", lambda: c.write_registers(102, [0, 1, 2], slave=1), 0x10,
             ILLEGAL_DATA_ADDRESS),
            ("read across a hole", lambda: c.read_holding_registers(0, 3, slave=1), 0x03,
             ILLEGAL_DATA_ADDRESS),
            ("read past the inputs", lambda: c.read_input_registers(11, 2, slave=1), 0x04,
             ILLEGAL_DATA_ADDRESS),
            ("write an input register's address", lambda: c.write_register(112, 1, slave=1), 0x06,
             ILLEGAL_DATA_ADDRESS),
            ("past a subrange's top", lambda: c.write_register(20, 101, slave=1), 0x06, ILLEGAL_DATA_VALUE),
            ("below a subrange's bottom", lambda: c.write_register(20, 0xFFF5, slave=1), 0x06,
             ILLEGAL_DATA_VALUE),
            ("a subrange by function 23",
             lambda: c.readwrite_registers(read_address=20, read_count=1, write_address=20,
                                           write_registers=[500], slave=1), 0x17, ILLEGAL_DATA_VALUE),
        ]
        for what, call, function, code in cases:
            with self.subTest(what):
                self.expect_exception(call(), function, code)
        self.assertFalse(c.write_register(20, 0xFFF6, slave=1).isError())  # -10, the bottom
        self.assertEqual(c.read_holding_registers(20, 1, slave=1).registers, [0xFFF6])
        self.assertFalse(c.write_register(30, 0xFF80, slave=1).isError())  # -128 fits
        self.assertEqual(c.read_holding_registers(30, 1, slave=1).registers, [0xFF80])
        self.assertEqual(c.read_input_registers(2, 2, slave=1).registers, [0, 0])


class RegisterModuleLittleWordOrder(RegisterModule):
    serve_args = ("--word-order", "little")
    big = False

    def test_mbpoll_reads_and_writes_words_integers_and_floats(self):
        # mbpoll without -B: the least significant register first.
        r = mbpoll(self.port, "-t", "4:int", "-r", "102", "--", "127.0.0.1", "-5")
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        c = self.pymodbus().client
        self.wait_holding(c, 2, 2, lambda x: regs_i32(x, big=False) == -4)
        r = mbpoll(self.port, "-t", "4:int", "-r", "2", "127.0.0.1")
        self.assertRegex(r.stdout, r"\[2\]:\s+-4")

    def test_range_refusals_write_nothing(self):
        pass  # the word order does not change them: RegisterModule has them


class RegisterModuleForced(ServerTest):
    module = REGISTER_MODULE
    variable_map = REGISTER_MAP
    serve_args = ("--force", "RAW_LEVEL=7", "--force", "RUN=1")

    def test_a_forced_variable_reads_as_forced_and_refuses_writes(self):
        c = self.pymodbus().client
        deadline = time.monotonic() + SETTLE_S
        while c.read_input_registers(0, 1, slave=1).registers != [7] and time.monotonic() < deadline:
            time.sleep(TICK_MS / 1000)
        self.assertEqual(c.read_input_registers(0, 1, slave=1).registers, [7])
        self.assertEqual(c.read_holding_registers(100, 1, slave=1).registers, [7])
        self.assertEqual(c.read_coils(8, 1, slave=1).bits[:1], [True])
        for what, call, function in [
            ("an INT input", lambda: c.write_register(100, 3, slave=1), 0x06),
            ("a BOOL memory", lambda: c.write_coil(8, False, slave=1), 0x05),
        ]:
            with self.subTest(what):
                r = call()
                self.assertIsInstance(r, ExceptionResponse, str(r))
                self.assertEqual(r.function_code, function | 0x80)
                self.assertEqual(r.exception_code, SERVER_DEVICE_FAILURE)
        # The program goes on seeing the forced value.
        self.assertEqual(self.wait_forced(c), [14])
        r = mbpoll(self.port, "-t", "4", "-r", "100", "127.0.0.1", "3")
        self.assertNotEqual(r.returncode, 0)
        self.assertIn("failure", (r.stdout + r.stderr).lower())

    def wait_forced(self, c):
        deadline = time.monotonic() + SETTLE_S
        while True:
            regs = c.read_holding_registers(0, 1, slave=1).registers
            if regs == [14] or time.monotonic() > deadline:
                return regs
            time.sleep(TICK_MS / 1000)


class ForceThenWrite(unittest.TestCase):
    """A force set by an attached console: a Modbus write to the variable
    right after the console has the force accepted must be refused."""

    def setUp(self):
        self.runtime = tempfile.TemporaryDirectory(prefix="plc-host-xdg-")
        os.chmod(self.runtime.name, 0o700)
        self.env = dict(os.environ, XDG_RUNTIME_DIR=self.runtime.name)
        self.server = Server(env=self.env)

    def tearDown(self):
        self.assertEqual(self.server.stop(), INTERRUPTED, self.server.log())
        self.runtime.cleanup()

    def attach(self, commands):
        r = subprocess.run([PLC_HOST, "attach"], input=commands, capture_output=True, text=True,
                           timeout=60, env=self.env)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        return r.stdout

    def test_a_write_right_after_the_force_is_accepted_gets_exception_4(self):
        c = PymodbusClient(self.server.port).client
        try:
            for round in range(10):
                with self.subTest(round=round):
                    self.attach("force IX0.4 1\n")
                    r = c.write_coil(104, False, slave=1)
                    self.assertIsInstance(r, ExceptionResponse, str(r))
                    self.assertEqual(r.exception_code, SERVER_DEVICE_FAILURE)
                    self.attach("release IX0.4\n")
                    r = c.write_coil(104, False, slave=1)
                    self.assertFalse(r.isError(), str(r))
        finally:
            c.close()


class PrintMap(unittest.TestCase):
    def print_map(self, *args):
        variable_map = ["--map", REGISTER_MAP] if REGISTER_MAP else []  # else the one beside the module
        return subprocess.run([PLC_HOST, "--module", REGISTER_MODULE, *variable_map, "serve",
                               "--print-map", *args], capture_output=True, text=True, timeout=60)

    def test_the_table_and_its_json_name_every_row(self):
        r = self.print_map()
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertRegex(r.stdout, r"input register\s+2-3\s+COUNT_IN\s+%ID2\s+DINT\s+read only")
        self.assertRegex(r.stdout, r"holding register\s+102-103\s+COUNT_IN\s+%ID2\s+DINT\s+read / write \(writes the input\)")
        self.assertRegex(r.stdout, r"holding register\s+8-11\s+TOTAL\s+%QL8\s+LREAL\s+read / write")
        self.assertRegex(r.stdout, r"coil\s+8\s+RUN\s+%MX1.0\s+BOOL")
        self.assertNotIn("listening", r.stdout)  # printed, not served
        r = self.print_map("--json", "--input-offset", "1000", "--word-order", "little")
        self.assertEqual(r.returncode, 0, r.stderr)
        doc = json.loads(r.stdout)
        self.assertEqual(doc["word_order"], "little")
        self.assertEqual(doc["input_offset"], 1000)
        rows = {(m["table"], m["first"]): m for m in doc["map"]}
        self.assertEqual(rows[("holding register", 1002)]["variable"], "COUNT_IN")
        self.assertEqual(rows[("holding register", 1002)]["last"], 1003)
        self.assertEqual(rows[("holding register", 16)]["type"], "REAL")
        self.assertEqual(len(doc["map"]), 21)

    def test_this_builds_map_is_as_it_was(self):
        r = subprocess.run([PLC_HOST, *(["--module", PLC_MODULE] if PLC_MODULE else []), "serve", "--print-map",
                            "--json"], capture_output=True, text=True, timeout=60)
        self.assertEqual(r.returncode, 0, r.stderr)
        rows = [(m["table"], m["first"], m["address"]) for m in json.loads(r.stdout)["map"]]
        expected = [("coil", i, f"%QX{i // 8}.{i % 8}") for i in range(10)]
        expected += [("coil", 100 + i, f"%IX{i // 8}.{i % 8}") for i in range(9)]
        expected += [("discrete input", i, f"%IX{i // 8}.{i % 8}") for i in range(9)]
        self.assertEqual(rows, expected)


def test_ids():
    """The ids of every test case, for registering each with CTest."""
    suite = unittest.defaultTestLoader.loadTestsFromModule(__import__(__name__))

    def walk(s):
        for t in s:
            if isinstance(t, unittest.TestSuite):
                yield from walk(t)
            else:
                yield t.id().split(".", 1)[1]

    return list(walk(suite))


if __name__ == "__main__":
    if sys.argv[1:] == ["--list"]:
        print("\n".join(test_ids()))
    else:
        unittest.main()
