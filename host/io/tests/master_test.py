#!/usr/bin/env python3
"""plc-host as a Modbus I/O master, against simulated I/O couplers.

Each test starts plc-host serve with the register module (register_module.c)
and an --io device on loopback, and watches the module's image through
plc-host's own Modbus server. The coupler is a pymodbus server in a process
of its own (so that a test can unplug it and plug it in again), whose
coils and discrete inputs are one table and whose holding and input
registers another: the test sets the coupler's inputs by writing its
holding registers and coils, and reads there what the master wrote. For a
coupler that answers late or sends garbage, the test runs a small one of
its own on a raw socket.

The register module: LEVEL_OUT (%QW0) = 2 * RAW_LEVEL (%IW0), MOTOR (%QX0.0)
= START (%IX0.0) AND RUN (%MX1.0), COUNT_OUT (%QD2) = COUNT_IN (%ID2) + 1.

Environment: PLC_HOST, PLC_REGISTER_MODULE, PLC_REGISTER_MAP.
"""
import json
import logging
import os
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

logging.getLogger("pymodbus").setLevel(logging.CRITICAL)

PLC_HOST = os.environ.get("PLC_HOST", "plc-host")
MODULE = os.environ.get("PLC_REGISTER_MODULE")
MAP = os.environ.get("PLC_REGISTER_MAP")
# Generous bounds: the machine is shared and busy.
SETTLE_S = 15.0
PERIOD_MS = 200


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


SIMULATOR = r"""
import logging, sys
from pymodbus.server import StartTcpServer
from pymodbus.datastore import ModbusSequentialDataBlock, ModbusSlaveContext, ModbusServerContext
logging.getLogger("pymodbus").setLevel(logging.CRITICAL)
bits = ModbusSequentialDataBlock(0, [0] * 256)
regs = ModbusSequentialDataBlock(0, [0] * 256)
slave = ModbusSlaveContext(di=bits, co=bits, hr=regs, ir=regs, zero_mode=True)
StartTcpServer(context=ModbusServerContext(slaves=slave, single=True),
               address=("127.0.0.1", int(sys.argv[1])))
"""


class Coupler:
    """A pymodbus server as a remote I/O coupler, in a process of its own."""

    def __init__(self, port):
        self.port = port
        self.proc = None
        self.start()

    def start(self):
        self.proc = subprocess.Popen([sys.executable, "-c", SIMULATOR, str(self.port)],
                                     stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL)
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline:
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
                break
            except OSError:
                time.sleep(0.05)
        self.client = ModbusTcpClient("127.0.0.1", port=self.port, timeout=5, retries=0)
        assert self.client.connect(), "the simulated coupler did not start"

    def stop(self):
        self.client.close()
        if self.proc and self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait(timeout=30)


class Host:
    """plc-host serve with the register module and the given --io devices."""

    def __init__(self, *io, extra=()):
        self._log = tempfile.NamedTemporaryFile(mode="w+", prefix="plc-host-io-", suffix=".log")
        args = [PLC_HOST, "--module", MODULE, "--map", MAP, "serve", "--listen", "127.0.0.1:0",
                "--duration", "120s", *extra]
        for d in io:
            args += ["--io", d]
        self.proc = subprocess.Popen(args, stdin=subprocess.DEVNULL, stdout=self._log,
                                     stderr=subprocess.STDOUT)
        deadline = time.monotonic() + 30
        self.port = None
        while time.monotonic() < deadline and self.proc.poll() is None:
            m = re.search(r"listening on 127\.0\.0\.1:(\d+)", self.log())
            if m:
                self.port = int(m.group(1))
                break
            time.sleep(0.02)
        if self.port is None:
            self.stop()
            raise RuntimeError("plc-host did not start:\n" + self.log())
        self.client = ModbusTcpClient("127.0.0.1", port=self.port, timeout=5, retries=0)
        assert self.client.connect()

    def log(self):
        with open(self._log.name, encoding="utf-8", errors="replace") as f:
            return f.read()

    def wait_log(self, pattern, timeout=SETTLE_S):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if re.search(pattern, self.log()):
                return True
            time.sleep(0.02)
        return False

    def input_register(self, address):
        return self.client.read_input_registers(address, 1, slave=1).registers[0]

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGINT)
            try:
                self.proc.wait(timeout=30)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait(timeout=30)
        return self.proc.returncode


# plc-host's exit status after Ctrl-C (SIGINT): the PLC stopped, the summary
# printed.
INTERRUPTED = 130


def check_ended_well(test, host):
    rc = host.stop()
    log = host.log()
    test.assertEqual(rc, INTERRUPTED, log)
    test.assertNotRegex(log, r"ThreadSanitizer|AddressSanitizer|runtime error:", log)
    test.assertIn("summary: ", log)


def wait_for(predicate, timeout=SETTLE_S, step=0.005):
    deadline = time.monotonic() + timeout
    while True:
        if predicate():
            return True
        if time.monotonic() > deadline:
            return False
        time.sleep(step)


def device(port, *items):
    return f"modbus-tcp://127.0.0.1:{port}?unit=1&period={PERIOD_MS}&" + "&".join(items)


class AgainstPymodbus(unittest.TestCase):
    def setUp(self):
        self.coupler = Coupler(free_port())
        # Inputs from input registers 10.. and discrete inputs 10..; the
        # outputs onto holding register 0 and coil 0.
        self.host = Host(device(self.coupler.port, "ir10=IW0", "ir12-13=ID2", "di10=IX0.0", "hr0=QW0",
                                "co0=QX0.0", "fault=safe", "safe.IW0=-5", "stale=600"))
        self.assertTrue(self.host.wait_log(r"io: 127\.0\.0\.1:\d+ unit 1: connected"), self.host.log())

    def tearDown(self):
        check_ended_well(self, self.host)
        self.coupler.stop()

    def test_inputs_arrive_within_two_poll_periods_and_outputs_reach_the_device(self):
        dev = self.coupler.client
        for value in (123, 0x7FFF, 0x8000, 1):
            with self.subTest(value=value):
                dev.write_register(10, value, slave=1)
                t0 = time.monotonic()
                self.assertTrue(wait_for(lambda: self.host.input_register(0) == value), self.host.log())
                took = time.monotonic() - t0
                self.assertLess(took, 2 * PERIOD_MS / 1000 + 0.1, f"{value} arrived after {took:.3f} s")
                doubled = ((value if value < 0x8000 else value - 0x10000) * 2) & 0xFFFF
                self.assertTrue(wait_for(lambda: dev.read_holding_registers(0, 1, slave=1).registers[0] == doubled),
                                f"LEVEL_OUT never reached the device: {dev.read_holding_registers(0, 1, slave=1).registers}")
        # A double word, most significant register first.
        dev.write_registers(12, [0x0001, 0x0002], slave=1)
        self.assertTrue(wait_for(lambda: self.host.client.read_input_registers(2, 2, slave=1).registers == [1, 2]))
        # A bit in, a bit out: MOTOR = START AND RUN.
        self.host.client.write_coil(8, True, slave=1)  # RUN, a memory bit of the module
        dev.write_coil(10, True, slave=1)              # the coupler's input 10: START
        self.assertTrue(wait_for(lambda: dev.read_coils(0, 1, slave=1).bits[0]), self.host.log())
        dev.write_coil(10, False, slave=1)
        self.assertTrue(wait_for(lambda: not dev.read_coils(0, 1, slave=1).bits[0]))

    def test_io_lines_of_the_timeline_name_the_cycle_they_came_in(self):
        # The coupler goes away well after the start: the line saying so
        # comes many cycles in, and says which.
        self.assertTrue(self.host.wait_log(r"cycle\s+[1-9]\d*\s"), self.host.log())
        time.sleep(0.3)
        self.coupler.stop()
        pattern = r"(?m)^\s*[\d.]+s\s+cycle\s+(\d+)\s+io: 127\.0\.0\.1:\d+ unit 1: connection closed"
        self.assertTrue(self.host.wait_log(pattern), self.host.log())
        cycle = int(re.search(pattern, self.host.log()).group(1))
        self.assertGreater(cycle, 5, self.host.log())

    def test_unplugging_gives_the_safe_values_and_a_logged_fault_and_replugging_reconnects(self):
        dev = self.coupler.client
        dev.write_register(10, 77, slave=1)
        dev.write_coil(10, True, slave=1)
        self.assertTrue(wait_for(lambda: self.host.input_register(0) == 77))
        self.assertTrue(wait_for(lambda: self.host.client.read_discrete_inputs(0, 1, slave=1).bits[0]))
        self.coupler.stop()
        # RAW_LEVEL takes its configured safe value, START the default 0.
        self.assertTrue(wait_for(lambda: self.host.input_register(0) == 0x10000 - 5), self.host.log())
        self.assertFalse(self.host.client.read_discrete_inputs(0, 1, slave=1).bits[0])
        # Logged once at level 0, with the count.
        self.assertTrue(self.host.wait_log(r"log 0 #\d+: io: .*inputs stale.*safe values \(stale 1 time"),
                        self.host.log())
        time.sleep(1.0)
        self.assertEqual(len(re.findall(r"log 0 #\d+: io: .*inputs stale", self.host.log())), 1, self.host.log())
        # Plugged in again: reconnected, inputs flow again.
        self.coupler.start()
        self.coupler.client.write_register(10, 55, slave=1)
        self.assertTrue(self.host.wait_log(r"io: .*: reconnected"), self.host.log())
        self.assertTrue(wait_for(lambda: self.host.input_register(0) == 55), self.host.log())
        self.assertTrue(self.host.wait_log(r"io: .*: inputs fresh again"), self.host.log())
        self.host.stop()
        log = self.host.log()
        self.assertRegex(log, r"io device 127\.0\.0\.1:\d+ unit 1: not connected, .* 1 reconnects, stale 1 time")
        self.assertLess(log.find("io device "), log.find("summary: "))


class RawCoupler:
    """A coupler on a raw socket that answers read and write requests from
    its own registers, on time, late, or with a malformed reply."""

    def __init__(self):
        self.srv = socket.socket()
        self.srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.srv.bind(("127.0.0.1", 0))
        self.srv.listen(8)
        self.port = self.srv.getsockname()[1]
        self.regs = [0] * 64
        self.mode = "normal"
        self.delay = 0.0
        self.stopping = False
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    def _serve(self):
        self.srv.settimeout(0.1)
        while not self.stopping:
            try:
                conn, _ = self.srv.accept()
            except OSError:
                continue
            threading.Thread(target=self._client, args=(conn,), daemon=True).start()

    def _client(self, conn):
        conn.settimeout(0.2)
        buf = b""
        while not self.stopping:
            try:
                data = conn.recv(260)
            except socket.timeout:
                continue
            except OSError:
                break
            if not data:
                break
            buf += data
            while len(buf) >= 7:
                length = struct.unpack(">H", buf[4:6])[0]
                if len(buf) < 6 + length:
                    break
                frame, buf = buf[:6 + length], buf[6 + length:]
                reply = self._answer(frame)
                try:
                    if self.mode == "late":
                        time.sleep(self.delay)
                    if self.mode == "wrong_unit":
                        reply = reply[:6] + bytes([(reply[6] + 1) % 256]) + reply[7:]
                    if self.mode == "wrong_protocol":
                        reply = reply[:2] + b"\0\1" + reply[4:]
                    if self.mode == "wrong_tid":
                        reply = struct.pack(">H", (struct.unpack(">H", reply[:2])[0] + 1) % 65536) + reply[2:]
                    if self.mode == "trickle":
                        # Every byte in time for a per-read time-out, the
                        # whole reply far too late.
                        for k in range(len(reply)):
                            conn.sendall(reply[k:k + 1])
                            time.sleep(0.06)
                        continue
                    if self.mode == "garbage" and reply[7] in (3, 4):
                        # A whole, well-framed reply with one register more
                        # than was asked for.
                        body = bytes([reply[7], reply[8] + 2]) + reply[9:] + b"\x12\x34"
                        reply = reply[:4] + struct.pack(">H", len(body) + 1) + reply[6:7] + body
                    conn.sendall(reply)
                except OSError:
                    return
        conn.close()

    def _answer(self, frame):
        tid, unit, fc = frame[0:2], frame[6], frame[7]
        address, count = struct.unpack(">HH", frame[8:12])
        if fc in (3, 4):
            body = bytes([fc, 2 * count]) + b"".join(struct.pack(">H", r) for r in self.regs[address:address + count])
        elif fc == 16 and self.mode == "write_exception":
            body = bytes([fc | 0x80, 2])
        elif fc == 16:
            values = struct.unpack(">" + "H" * count, frame[13:13 + 2 * count])
            self.regs[address:address + count] = values
            body = bytes([fc]) + struct.pack(">HH", address, count)
        else:
            body = bytes([fc | 0x80, 1])
        return tid + b"\0\0" + struct.pack(">H", len(body) + 1) + bytes([unit]) + body

    def stop(self):
        self.stopping = True
        self.srv.close()


class FaultyCoupler(unittest.TestCase):
    def setUp(self):
        self.coupler = RawCoupler()
        self.coupler.regs[10] = 11
        # fault=keep and a long stale time: a fault must change nothing.
        self.host = Host(device(self.coupler.port, "ir10=IW0", "hr0=QW0", "timeout=50", "fault=keep",
                                "stale=60000"))
        self.assertTrue(wait_for(lambda: self.host.input_register(0) == 11), self.host.log())

    def tearDown(self):
        check_ended_well(self, self.host)
        self.coupler.stop()

    def status(self):
        self.host.stop()
        m = re.search(r"io device (.*)", self.host.log())
        self.assertIsNotNone(m, self.host.log())
        return m.group(1)

    def test_a_late_answer_changes_nothing_in_the_image(self):
        self.coupler.delay = 0.3  # six times the time-out
        self.coupler.mode = "late"
        self.coupler.regs[10] = 22
        time.sleep(2.0)
        self.assertEqual(self.host.input_register(0), 11)
        self.assertRegex(self.status(), r"[1-9]\d* time-outs")

    def test_a_malformed_reply_changes_nothing_in_the_image(self):
        self.coupler.mode = "garbage"
        self.coupler.regs[10] = 33
        time.sleep(1.0)
        self.assertEqual(self.host.input_register(0), 11)
        self.assertRegex(self.status(), r"[1-9]\d* bad replies")

    def test_the_coupler_answering_well_again_is_taken(self):
        self.coupler.mode = "garbage"
        self.coupler.regs[10] = 44
        time.sleep(0.5)
        self.assertEqual(self.host.input_register(0), 11)
        self.coupler.mode = "normal"
        self.assertTrue(wait_for(lambda: self.host.input_register(0) == 44), self.host.log())


class RepliesThatDoNotFit(unittest.TestCase):
    """Whole, well-framed replies that answer another request than the one
    sent: under either fault policy their values never reach the image."""

    def test_another_unit_protocol_or_transaction_changes_nothing_in_the_image(self):
        for fault in ("keep", "safe"):
            with self.subTest(fault=fault):
                coupler = RawCoupler()
                self.addCleanup(coupler.stop)
                coupler.regs[10] = 11
                host = Host(device(coupler.port, "ir10=IW0", "hr0=QW0", "timeout=50", "fault=" + fault,
                                   "safe.IW0=11", "stale=60000"))
                self.assertTrue(wait_for(lambda: host.input_register(0) == 11), host.log())
                for n, mode in enumerate(("wrong_unit", "wrong_protocol", "wrong_tid")):
                    coupler.mode = mode
                    coupler.regs[10] = 100 + n
                    time.sleep(0.5)
                    self.assertEqual(host.input_register(0), 11, mode)
                coupler.mode = "normal"
                self.assertTrue(wait_for(lambda: host.input_register(0) == 102), host.log())
                check_ended_well(self, host)
                log = host.log()
                self.assertRegex(log, r"io device .*[1-9]\d* bad replies")
                self.assertRegex(log, r"io: .*connection closed: reading ir10=IW0: a reply that does not fit its "
                                      r"request: unit id 2 for unit 1")
                self.assertRegex(log, r"reading ir10=IW0: a reply whose header starts no Modbus TCP frame "
                                      r"\(protocol id 1, length field 5\)")
                self.assertRegex(log, r"does not fit its request: transaction id \d+ for request \d+")


class TimeOutBoundsTheExchange(unittest.TestCase):
    def test_a_reply_trickled_byte_by_byte_times_out_and_the_inputs_go_stale(self):
        coupler = RawCoupler()
        self.addCleanup(coupler.stop)
        coupler.regs[10] = 11
        host = Host(device(coupler.port, "ir10=IW0", "timeout=100", "fault=safe", "safe.IW0=9", "stale=400"))
        self.assertTrue(wait_for(lambda: host.input_register(0) == 11), host.log())
        coupler.mode = "trickle"
        coupler.regs[10] = 22
        self.assertTrue(wait_for(lambda: host.input_register(0) == 9), host.log())
        deadline = time.monotonic() + 1.5
        while time.monotonic() < deadline:
            self.assertNotEqual(host.input_register(0), 22, "a trickled reply was taken")
            time.sleep(0.01)
        check_ended_well(self, host)
        log = host.log()
        self.assertRegex(log, r"inputs stale.*they take their safe values")
        self.assertRegex(log, r"the reply was not complete within the time-out")
        self.assertRegex(log, r"io device .*[1-9]\d* time-outs")


class FailingWrites(unittest.TestCase):
    def test_a_write_refused_by_the_device_leaves_the_inputs_live(self):
        coupler = RawCoupler()
        self.addCleanup(coupler.stop)
        coupler.regs[10] = 11
        host = Host(device(coupler.port, "ir10=IW0", "hr0=QW0", "timeout=50", "fault=safe", "safe.IW0=9",
                           "stale=200"))
        self.assertTrue(wait_for(lambda: host.input_register(0) == 11), host.log())
        coupler.mode = "write_exception"
        seen = set()
        deadline = time.monotonic() + 1.5
        while time.monotonic() < deadline:
            seen.add(host.input_register(0))
            time.sleep(0.002)
        self.assertEqual(seen, {11}, "the program saw the safe value amid live inputs")
        coupler.regs[10] = 12
        self.assertTrue(wait_for(lambda: host.input_register(0) == 12), host.log())
        check_ended_well(self, host)
        log = host.log()
        self.assertNotIn("inputs stale", log)
        self.assertRegex(log, r"io device .*connected.*[1-9]\d* exceptions")
        self.assertRegex(log, r"last error: writing hr0=QW0: exception 2")


class TwoDevices(unittest.TestCase):
    def test_a_device_that_answers_late_holds_up_no_other(self):
        slow = RawCoupler()
        good = Coupler(free_port())
        # The slow device's time-out is long: a thread it shared with the
        # good one would hold that up for 2 s a round.
        host = Host(device(slow.port, "ir10=IW0", "timeout=2000", "fault=keep", "stale=60000"),
                    device(good.port, "ir12-13=ID2", "timeout=50"))
        try:
            slow.mode, slow.delay = "late", 3.0
            t0 = time.monotonic()
            for n in range(1, 6):
                good.client.write_registers(12, [0, n], slave=1)
                self.assertTrue(wait_for(lambda: host.client.read_input_registers(2, 2, slave=1).registers == [0, n]),
                                host.log())
            # Five values through the good device in less than half of what
            # five rounds of the slow one's time-out would take.
            self.assertLess(time.monotonic() - t0, 5 * 2.0 / 2, host.log())
            self.assertEqual(host.input_register(0), 0)
        finally:
            check_ended_well(self, host)
            good.stop()
            slow.stop()


class ConsoleAndConfiguration(unittest.TestCase):
    def test_the_console_io_command_shows_each_device(self):
        coupler = Coupler(free_port())
        try:
            coupler.client.write_register(10, 9, slave=1)
            script = "wait 20 cycles\nio\nquit\n"
            r = subprocess.run([PLC_HOST, "--module", MODULE, "--map", MAP, "console", "--no-control", "--io",
                                device(coupler.port, "ir10=IW0")], input=script, capture_output=True, text=True,
                               timeout=60)
            self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
            self.assertRegex(r.stdout, r"127\.0\.0\.1:\d+ unit 1: connected, last good exchange .* ms ago, "
                                       r"[1-9]\d* exchanges, round trip")
        finally:
            coupler.stop()
        r = subprocess.run([PLC_HOST, "--module", MODULE, "--map", MAP, "console", "--no-control"], input="io\nquit\n",
                           capture_output=True, text=True, timeout=60)
        self.assertIn("no I/O devices", r.stdout)

    def test_io_tables_of_the_configuration_file_are_polled(self):
        coupler = Coupler(free_port())
        config = tempfile.NamedTemporaryFile(mode="w", suffix=".toml", delete=False)
        try:
            config.write(f"""
[[io]]
url = "modbus-tcp://127.0.0.1:{coupler.port}?unit=1"
map = ["ir10=IW0", "hr0=QW0"]
period_ms = {PERIOD_MS}
""")
            config.close()
            coupler.client.write_register(10, 21, slave=1)
            host = Host(extra=("--config", config.name))
            try:
                self.assertTrue(wait_for(lambda: coupler.client.read_holding_registers(0, 1, slave=1).registers[0] == 42),
                                host.log())
            finally:
                check_ended_well(self, host)
            bad = tempfile.NamedTemporaryFile(mode="w", suffix=".toml", delete=False)
            bad.write('[[io]]\nurl = "modbus-tcp://127.0.0.1:1"\nmap = ["di0=IW0"]\n')
            bad.close()
            r = subprocess.run([PLC_HOST, "--config", bad.name, "--module", MODULE, "--map", MAP, "run", "--idle",
                                "--duration", "1s"], capture_output=True, text=True, timeout=60)
            os.unlink(bad.name)
            self.assertEqual(r.returncode, 2, r.stdout + r.stderr)
            self.assertIn("coils and discrete inputs map onto bit locations", r.stderr)
        finally:
            os.unlink(config.name)
            coupler.stop()


class Refusals(unittest.TestCase):
    def test_devices_that_cannot_be_mapped_exit_two_with_the_reason(self):
        cases = [
            ("modbus-tcp://127.0.0.1:1?unit=1", "maps nothing"),
            ("tcp://127.0.0.1:1?ir0=IW0", "an I/O device is modbus-tcp://HOST:PORT"),
            ("modbus-tcp://127.0.0.1:1?ir0=QW0", "can only be read: map them onto %I"),
            ("modbus-tcp://127.0.0.1:1?co0=IW0", "coils and discrete inputs map onto bit locations"),
            ("modbus-tcp://127.0.0.1:1?hr0-1=MW0", "not memory"),
            ("modbus-tcp://127.0.0.1:1?ir3=ID2", "%ID2 (COUNT_IN) takes registers 2-3, which the range covers only in part"),
            ("modbus-tcp://127.0.0.1:1?ir0=IW5", "no located variable lies in the range"),
            ("modbus-tcp://127.0.0.1:1?ir0=IW0&safe.IW4=1", "safe.IW4: the device has no input at %IW4"),
            ("modbus-tcp://127.0.0.1:1?ir0=IW0&fault=maybe", "fault is keep"),
            ("modbus-tcp://127.0.0.1:1?ir0=IW0&timeout=0", "timeout is a number of milliseconds from 1"),
            ("modbus-tcp://127.0.0.1:1?ir0=IW0&colour=red", "unknown setting \"colour\""),
            ("modbus-tcp://127.0.0.1:1?ir0-200=IW0", "at most 123 registers"),
        ]
        for url, message in cases:
            with self.subTest(url):
                r = subprocess.run([PLC_HOST, "--module", MODULE, "--map", MAP, "run", "--idle", "--duration",
                                    "1s", "--io", url], capture_output=True, text=True, timeout=60)
                self.assertEqual(r.returncode, 2, r.stdout + r.stderr)
                self.assertIn(message, r.stderr)
        # Two devices that write the same input.
        r = subprocess.run([PLC_HOST, "--module", MODULE, "--map", MAP, "run", "--idle", "--duration", "1s",
                            "--io", "modbus-tcp://127.0.0.1:1?ir0=IW0", "--io", "modbus-tcp://127.0.0.1:2?hr5=IW0"],
                           capture_output=True, text=True, timeout=60)
        self.assertEqual(r.returncode, 2)
        self.assertIn("is written by 127.0.0.1:1 unit 1 ir0=IW0 already", r.stderr)


def test_ids():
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
