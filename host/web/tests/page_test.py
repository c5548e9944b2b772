#!/usr/bin/env python3
"""The web page of plc-host --http, in a real browser, and its HTTP side.

Each test starts plc-host run (the shipped module, threaded, at a lowered
base tick) with --http on a free loopback port and --json, so that what the
program did can be read from its own trace (the "change" events of the
timeline). The browser is Debian's chromium, headless, driven by selenium
through chromium-driver, with a fresh profile per test.

Environment: PLC_HOST (the plc-host executable), PLC_MODULE (the module),
PLC_WEB_ARTIFACTS (where screenshots and downloads are kept), CI (when
"true", a missing browser or promtool fails the test instead of skipping it).
"""
import http.client
import json
import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import unittest

PLC_HOST = os.environ.get("PLC_HOST", "plc-host")
PLC_MODULE = os.environ.get("PLC_MODULE")
ARTIFACTS = os.environ.get("PLC_WEB_ARTIFACTS", tempfile.gettempdir())
# A module with variables of every type (host/tests/fixture_module.cpp).
FIXTURE_MODULE = os.environ.get("PLC_FIXTURE_MODULE")
# A program whose cycle never ends while HANG (%IX0.0) is on
# (host/tests/watchdog_module.st).
WATCHDOG_MODULE = os.environ.get("PLC_WATCHDOG_MODULE")
IN_CI = os.environ.get("CI") == "true"
TICK_MS = 10
# Every wait is bounded by this; far more than the few cycles each step needs.
SETTLE_S = 20.0


def need(what, found):
    """Skips the test when `what` is missing, except under CI, where it fails."""
    if found:
        return
    if IN_CI:
        raise AssertionError(what + " is missing: scripts/install-deps.sh installs it (CI=true: not skipped)")
    raise unittest.SkipTest(what + " is not installed: this test needs it (scripts/install-deps.sh)")


def browser_paths():
    chromium = shutil.which("chromium") or shutil.which("chromium-browser")
    driver = shutil.which("chromedriver")
    return chromium, driver


class Host:
    """plc-host run --json --http 127.0.0.1:0 with a scenario or idle."""

    def __init__(self, *args, scenario=None, where="127.0.0.1:0", serve=False, module=None, listen="127.0.0.1:0"):
        self._out = tempfile.NamedTemporaryFile(mode="w+", prefix="plc-host-web-", suffix=".jsonl")
        self._scn = None
        module = ["--module", module or PLC_MODULE] if (module or PLC_MODULE) else []
        what = ["--idle"]
        if scenario is not None:
            self._scn = tempfile.NamedTemporaryFile(mode="w", prefix="plc-web-", suffix=".scn", delete=False)
            self._scn.write(scenario)
            self._scn.close()
            what = [self._scn.name, "--allow-empty"]  # the scenarios here drive; the tests check
        command = ["serve", "--listen", listen] if serve else ["run", *what]
        self.proc = subprocess.Popen(
            [PLC_HOST, *module, "--tick-ms", str(TICK_MS), *command, "--duration", "120s", "--json",
             "--http", where, *args],
            stdin=subprocess.DEVNULL, stdout=self._out, stderr=subprocess.STDOUT)
        self.url = None
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline and self.proc.poll() is None:
            for e in self.events("web"):
                m = re.match(r"open (http://127\.0\.0\.1:(\d+)/\S*)", e["message"])
                if m:
                    self.url, self.port = m.group(1), int(m.group(2))
                    self.token = self.url.partition("#token=")[2]
                    return
            time.sleep(0.02)
        self.stop()
        raise RuntimeError("plc-host did not open its page:\n" + self.text())

    def text(self):
        with open(self._out.name, encoding="utf-8", errors="replace") as f:
            return f.read()

    def events(self, kind=None):
        out = []
        for line in self.text().splitlines():
            try:
                e = json.loads(line)
            except ValueError:
                continue
            if kind is None or e.get("event") == kind:
                out.append(e)
        return out

    def changes(self, name):
        return [e for e in self.events("change") if e["variable"]["name"] == name]

    def wait_for(self, what, check, timeout=SETTLE_S):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if check():
                return
            time.sleep(0.05)
        raise AssertionError("timed out waiting for " + what + ":\n" + self.text()[-4000:])

    def request(self, method, path, body=None, headers=None, timeout=10):
        c = http.client.HTTPConnection("127.0.0.1", self.port, timeout=timeout)
        c.request(method, path, body=body, headers=headers or {})
        r = c.getresponse()
        data = r.read()
        c.close()
        return r.status, data

    def write(self, command, name=None, value=None, origin=True, token=True, content_type="application/json"):
        headers = {"Content-Type": content_type}
        if origin is True:
            headers["Origin"] = "http://127.0.0.1:%d" % self.port
        elif origin:
            headers["Origin"] = origin
        if token is True:
            headers["X-PLC-Token"] = self.token
        elif token:
            headers["X-PLC-Token"] = token
        body = {"command": command}
        if name is not None:
            body["name"] = name
        if value is not None:
            body["value"] = value
        status, data = self.request("POST", "/api/write", json.dumps(body), headers)
        return status, json.loads(data)

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(2)
            try:
                self.proc.wait(timeout=15)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        if self._scn is not None:
            os.unlink(self._scn.name)


class BrowserCase(unittest.TestCase):
    def browser(self, downloads=None):
        chromium, driver = browser_paths()
        need("chromium", chromium)
        need("chromium-driver", driver)
        try:
            from selenium import webdriver
            from selenium.webdriver.chrome.service import Service
        except ImportError:
            need("python3-selenium", False)
        profile = tempfile.mkdtemp(prefix="plc-web-profile-")
        self.addCleanup(shutil.rmtree, profile, True)
        opts = webdriver.ChromeOptions()
        opts.binary_location = chromium
        for a in ["--headless", "--disable-gpu", "--no-first-run", "--disable-background-networking",
                  "--disable-component-update", "--disable-sync", "--user-data-dir=" + profile,
                  "--window-size=1280,900", "--disable-dev-shm-usage"]:
            opts.add_argument(a)
        if os.geteuid() == 0:
            opts.add_argument("--no-sandbox")  # chromium refuses to run as root with its sandbox
        if downloads:
            opts.add_experimental_option("prefs", {"download.default_directory": downloads,
                                                   "download.prompt_for_download": False})
        b = webdriver.Chrome(service=Service(driver), options=opts)
        self.addCleanup(b.quit)
        b.set_script_timeout(20)
        return b

    def host(self, *args, scenario=None, module=None):
        h = Host(*args, scenario=scenario, module=module)
        self.addCleanup(h.stop)
        return h

    def open(self, b, url):
        b.get(url)
        self.until(b, "the table is filled", lambda: len(b.find_elements("css selector", "#vars tbody tr")) > 0)

    def until(self, b, what, check, timeout=SETTLE_S):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            try:
                if check():
                    return
            except Exception:  # an element replaced under us: look again
                pass
            time.sleep(0.05)
        raise AssertionError("timed out waiting for " + what)

    def click(self, b, element):
        # The table's header stays at the top while it scrolls: bring the
        # element to the middle first, where nothing covers it.
        b.execute_script("arguments[0].scrollIntoView({block: 'center'})", element)
        element.click()

    def row(self, b, name):
        return b.find_element("css selector", '#vars tbody tr[data-name="%s"]' % name)

    def value(self, b, name):
        return self.row(b, name).find_element("css selector", "td.value").text


class PageTest(BrowserCase):
    def test_page_loads_with_every_variable(self):
        h = self.host()
        b = self.browser()
        self.open(b, h.url)
        self.assertEqual(b.title, "plc-host")
        rows = b.find_elements("css selector", "#vars tbody tr")
        self.assertEqual(len(rows), 46)
        self.until(b, "live values", lambda: self.value(b, "QX0_1") == "0")
        self.until(b, "the tick in the status line", lambda: re.search(r"tick \d+", b.find_element("id", "status").text))
        self.assertIn("token given", b.find_element("id", "access").text)
        self.assertNotIn("token", b.current_url, "the token leaves the address bar once read")
        row = self.row(b, "QX0_1")
        self.assertEqual([c.text for c in row.find_elements("css selector", "td")[1:4]], ["QX0_1", "%QX0.1", "BOOL"])
        # The filter keeps the matching rows only.
        b.find_element("id", "filter").send_keys("EDGE.Q")
        self.until(b, "the filter", lambda: len([r for r in b.find_elements("css selector", "#vars tbody tr")
                                                  if r.is_displayed()]) == 4)

    def test_table_shows_what_a_scenario_sets(self):
        # IX0.4 on sets the enable latch; the program holds it.
        # Timed in milliseconds, not cycles: the input is surely on for cycles
        # of the PLC however late plc-host handles its samples.
        h = self.host(scenario="set IX0_4 1\nafter 300ms set IX0_4 0\n")
        b = self.browser()
        self.open(b, h.url)
        self.until(b, "ENABLE_LATCH = 1 in the table", lambda: self.value(b, "ENABLE_LATCH") == "1")
        self.until(b, "IX0_4 = 0 in the table", lambda: self.value(b, "IX0_4") == "0")
        self.assertEqual(self.value(b, "ENABLE_LATCH"), "1", "the program holds the latch")

    def test_force_from_the_page_reaches_the_program(self):
        h = self.host()
        b = self.browser()
        self.open(b, h.url)
        row = self.row(b, "QX0_1")
        from selenium.webdriver.support.ui import Select
        Select(row.find_element("css selector", "select.value-input")).select_by_visible_text("TRUE")
        self.click(b, row.find_element("css selector", "button.force"))
        # The program's own copy of the output follows the forced latch: in
        # plc-host's trace, QX0_6 goes to 1.
        h.wait_for("QX0_6 0 -> 1 in the trace", lambda: any(e["to"] == 1 for e in h.changes("QX0_6")))
        self.until(b, "the row marked forced", lambda: "forced" in self.row(b, "QX0_1").get_attribute("class"))
        self.assertIn("force QX0_1", b.find_element("id", "message").text)
        self.assertTrue(any("force QX0_1" in e["message"] for e in h.events("web")), "the timeline shows the write")
        # Release from the page: the force ends and the row is no longer marked.
        self.click(b, self.row(b, "QX0_1").find_element("css selector", "button.release"))
        self.until(b, "the force released", lambda: "forced" not in self.row(b, "QX0_1").get_attribute("class"))

    def test_a_write_without_the_token_is_refused_and_changes_nothing(self):
        h = self.host()
        b = self.browser()
        self.open(b, h.url.partition("#")[0])  # the address without its token
        self.assertIn("no token", b.find_element("id", "access").text)
        row = self.row(b, "QX0_1")
        from selenium.webdriver.support.ui import Select
        Select(row.find_element("css selector", "select.value-input")).select_by_visible_text("TRUE")
        self.click(b, row.find_element("css selector", "button.force"))
        self.until(b, "the refusal shown", lambda: "token" in b.find_element("id", "message").text)
        # Give a forced output many cycles to show: nothing moves.
        h.wait_for("the refusal in the timeline", lambda: any("refused" in e["message"] for e in h.events("web")))
        time.sleep(20 * TICK_MS / 1000)
        self.assertEqual(h.changes("QX0_1"), [])
        self.assertEqual(h.changes("QX0_6"), [])
        self.assertEqual(self.value(b, "QX0_1"), "0")
        self.assertNotIn("forced", self.row(b, "QX0_1").get_attribute("class"))

    def test_bool_rows_offer_false_and_true_and_set_only_where_located(self):
        # BOOL rows offer FALSE/TRUE only; Set only where there is an I/O byte.
        h = self.host()
        b = self.browser()
        self.open(b, h.url)
        select = self.row(b, "IX0_0").find_element("css selector", "select.value-input")
        options = [o.text for o in select.find_elements("css selector", "option")]
        self.assertEqual(options, ["FALSE", "TRUE"])
        self.assertEqual(len(self.row(b, "ENABLE_LATCH").find_elements("css selector", "button.set")), 0,
                         "set writes an I/O byte: only located variables offer it")
        self.assertEqual(len(self.row(b, "QX0_1").find_elements("css selector", "button.set")), 1)
        # And the server agrees on the BOOLs it can take here.
        for text, ok in (("on", True), ("2", False)):
            status, body = h.write("force", "IX0_0", text)
            self.assertEqual(status == 200, ok, body)

    def test_typed_values_are_checked_by_the_consoles_rules_and_forced(self):
        # A module with variables of every type, enumerations and subranges.
        self.assertTrue(FIXTURE_MODULE, "PLC_FIXTURE_MODULE names no module")
        h = self.host(module=FIXTURE_MODULE)
        b = self.browser()
        self.open(b, h.url)
        self.assertEqual(len(b.find_elements("css selector", "#vars tbody tr")), 69)

        def typed(name, text):
            box = self.row(b, name).find_element("css selector", "input.value-input")
            box.clear()
            box.send_keys(text)
            force = self.row(b, name).find_element("css selector", "button.force")
            # Settled: the check of this very text has come back.
            self.until(b, "the check of %r" % text, lambda: box.get_attribute("data-checked") == text)
            return box, force

        cases = [
            ("M.LEVEL", "40000", "expected an INT from -32768 to 32767"),
            ("M.PCT", "101", "subrange 0 to 100"),
            ("M.P.X", "abc", "expected an LREAL"),
            ("M.ELAPSED", "1 second", "expected a TIME"),
            ("M.LEVEL", "16#7FFF", None),
            ("M.ELAPSED", "T#1s500ms", None),
            ("M.MSG", 'hello "world"', None),
        ]
        for name, text, error in cases:
            with self.subTest(name=name, text=text):
                box, force = typed(name, text)
                if error:
                    self.assertIn(error, box.get_attribute("title"))
                    self.assertFalse(force.is_enabled())
                    self.assertIn("invalid", box.get_attribute("class"))
                else:
                    self.assertEqual(box.get_attribute("title"), "")
                    self.assertTrue(force.is_enabled())
        # Enumerations offer their enumerators.
        options = [o.text for o in self.row(b, "M.STATE").find_elements("css selector", "select.value-input option")]
        self.assertEqual(options, ["IDLE", "RUNNING", "DONE"])
        # A value that passed the check is forced as the console would, and
        # the table shows it back in the language's literal.
        for name, text, shown in (("M.LEVEL", "16#7FFF", "32767"), ("M.MSG", 'hello "world"', "'hello \"world\"'")):
            box, force = typed(name, text)
            self.click(b, force)
            self.until(b, name + " forced", lambda: self.value(b, name) == shown
                       and "forced" in self.row(b, name).get_attribute("class"))
        self.assertTrue(any("force M.LEVEL (%IW3) = 32767" in e["message"] for e in h.events("web")))

    def test_trend_draws_points_and_exports_the_window(self):
        h = self.host("--trace", "IX0_4",
                      scenario="".join("after 5 cycles set IX0_4 %d\n" % (i % 2) for i in range(1, 2000)))
        downloads = tempfile.mkdtemp(prefix="plc-web-downloads-")
        self.addCleanup(shutil.rmtree, downloads, True)
        b = self.browser(downloads)
        self.open(b, h.url)
        for name in ("IX0_4", "ENABLE_LATCH", "QX0_1"):
            self.click(b, self.row(b, name).find_element("css selector", "input.trend-pick"))
        b.find_element("css selector", 'nav button[data-tab="trend"]').click()
        canvas = b.find_element("id", "trend")
        self.until(b, "points in the trend", lambda: int(canvas.get_attribute("data-points") or 0) > 50)
        self.until(b, "the input toggling in the trend", lambda: h.changes("IX0_4") and len(h.changes("IX0_4")) >= 4)
        os.makedirs(ARTIFACTS, exist_ok=True)
        shot = os.path.join(ARTIFACTS, "trend.png")
        self.assertTrue(b.save_screenshot(shot))
        self.assertGreater(os.path.getsize(shot), 5000)
        # Pause freezes the window; the CSV holds exactly what is shown.
        b.find_element("id", "pause").click()
        b.find_element("id", "export").click()
        path = os.path.join(downloads, "PROGRAM0-trend.csv")
        self.until(b, "the CSV download", lambda: os.path.exists(path) and os.path.getsize(path) > 0)
        with open(path) as f:
            lines = f.read().splitlines()
        self.assertEqual(lines[0], "time_s,cycle,IX0_4,ENABLE_LATCH,QX0_1")
        rows = [l.split(",") for l in lines[1:]]
        self.assertGreater(len(rows), 20)
        cycles = [int(r[1]) for r in rows]
        self.assertEqual(cycles, sorted(cycles))
        span = (cycles[-1] - cycles[0]) * TICK_MS / 1000
        self.assertLessEqual(span, 10.0 + 1e-6, "the visible window is 10 s")
        self.assertTrue({r[2] for r in rows} <= {"0", "1"}, "a BOOL is 0 or 1")
        self.assertEqual({r[2] for r in rows}, {"0", "1"}, "the window shows the input toggling")

    def test_statistics_and_log_tabs(self):
        h = self.host(scenario='log 2 "hello from the scenario"\nafter 2 cycles log 0 "second"\n')
        b = self.browser()
        self.open(b, h.url)
        b.find_element("css selector", 'nav button[data-tab="logs"]').click()
        self.until(b, "two log lines", lambda: len(b.find_elements("css selector", "#logs tbody tr")) == 2)
        texts = [r.find_elements("css selector", "td")[4].text for r in b.find_elements("css selector", "#logs tbody tr")]
        self.assertEqual(texts, ["second", "hello from the scenario"], "newest first")
        b.find_element("css selector", 'nav button[data-tab="stats"]').click()
        self.until(b, "the statistics", lambda: re.match(r"\d+ cycles", b.find_element("id", "stats-summary").text))
        self.until(b, "the latency figures", lambda: "mean" in b.find_element("id", "h-wakeup_latency").text)
        cycles = lambda: int(b.find_element("id", "stats-summary").text.split()[0])
        self.until(b, "more cycles", lambda: cycles() > 50)
        before = cycles()
        b.find_element("id", "reset-stats").click()
        # Only a reset makes the count go down.
        self.until(b, "the reset", lambda: cycles() < before)
        self.assertTrue(any("cycle statistics reset" in e["message"] for e in h.events("web")))

    def test_the_load_button_swaps_nothing_when_the_check_is_refused(self):
        # A file that is no module: the check is refused, its reason shown
        # in the panel, and the swap cannot be confirmed.
        h = self.host()
        b = self.browser()
        self.open(b, h.url)
        self.assertTrue(b.find_element("id", "load-panel").get_attribute("hidden"))
        self.click(b, b.find_element("id", "load"))
        self.until(b, "the load panel", lambda: b.find_element("id", "load-panel").is_displayed())
        b.find_element("id", "load-files").send_keys("/nonexistent/plc-program.so")
        self.click(b, b.find_element("id", "load-check"))
        report = b.find_element("id", "load-report")
        self.until(b, "the refusal", lambda: report.text not in ("", "checking…"))
        self.assertFalse(b.find_element("id", "load-confirm").is_enabled(), "a refused check cannot be confirmed")
        self.assertEqual(h.events("swap"), [])
        self.click(b, b.find_element("id", "load-cancel"))
        self.until(b, "the panel closed", lambda: not b.find_element("id", "load-panel").is_displayed())

    def test_read_only_page_has_no_write_controls(self):
        h = self.host("--http-read-only")
        self.assertNotIn("token", h.url)
        b = self.browser()
        self.open(b, h.url)
        self.assertEqual(b.find_element("id", "access").text, "read-only")
        self.assertEqual(b.find_elements("css selector", "#vars button.force"), [])
        self.assertFalse(b.find_element("id", "release-all").is_displayed())


class WatchdogPageTest(BrowserCase):
    def test_the_status_line_shows_a_watchdog_fault_while_it_holds(self):
        need("the watchdog test module", WATCHDOG_MODULE and os.path.exists(WATCHDOG_MODULE))
        # With --watchdog-recover the fault holds while the cycle hangs and
        # clears once one finishes again; the run goes on throughout.
        h = self.host("--watchdog", "300ms", "--watchdog-recover", module=WATCHDOG_MODULE)
        b = self.browser()
        self.open(b, h.url)
        status = lambda: b.find_element("id", "status")
        self.until(b, "the tick in the status line", lambda: re.search(r"tick \d+", status().text))
        self.assertNotIn("WATCHDOG", status().text)
        self.assertNotIn("down", status().get_attribute("class").split())

        self.assertEqual(h.write("set", "HANG", "1")[0], 200)
        self.until(b, "the fault in the status line", lambda: "WATCHDOG FAULT: " in status().text)
        text = status().text
        reason = text.partition("WATCHDOG FAULT: ")[2]
        # The page shows the reason the watchdog logged at level 0.
        h.wait_for("the watchdog's log message", lambda: any(
            e.get("level") == 0 and e["text"] == reason for e in h.events("log")))
        self.assertIn("longer than the limit of 300.0 ms", reason)
        self.assertIn("until a cycle finishes", reason)
        self.assertIn("down", status().get_attribute("class").split())
        b.save_screenshot(os.path.join(ARTIFACTS, "watchdog-fault.png"))

        self.assertEqual(h.write("set", "HANG", "0")[0], 200)
        self.until(b, "the fault cleared from the status line", lambda: "WATCHDOG" not in status().text)
        self.assertNotIn("down", status().get_attribute("class").split())
        self.assertIsNone(h.proc.poll(), "the run goes on after the fault: " + h.text()[-2000:])


class HttpTest(unittest.TestCase):
    """Each refusal, without a browser: what a foreign page or script would send."""

    def host(self, *args):
        h = Host(*args)
        self.addCleanup(h.stop)
        return h

    def assert_unchanged(self, h):
        time.sleep(20 * TICK_MS / 1000)
        self.assertEqual(h.changes("QX0_1"), [])
        self.assertEqual(h.changes("QX0_6"), [])

    def test_refusals(self):
        h = self.host()
        cases = [
            ("no token", dict(token=None), 403, "token"),
            ("a wrong token", dict(token="0" * 64), 403, "token"),
            ("a token one digit short", dict(token=h.token[:-1]), 403, "token"),
            ("no Origin", dict(origin=None), 403, "origin"),
            ("a foreign Origin", dict(origin="http://attacker.example"), 403, "origin"),
            ("another port's Origin", dict(origin="http://127.0.0.1:1"), 403, "origin"),
            ("a form post", dict(content_type="application/x-www-form-urlencoded"), 415, "JSON"),
        ]
        for what, kw, status, word in cases:
            with self.subTest(what):
                got, body = h.write("force", "QX0_1", "1", **kw)
                self.assertEqual(got, status, body)
                self.assertFalse(body["ok"])
                self.assertIn(word, body["error"])
        self.assert_unchanged(h)
        # The refusals are told in the timeline, and the token in none of them.
        refused = [e["message"] for e in h.events("web") if "refused" in e["message"]]
        self.assertEqual(len(refused), 6)
        self.assertEqual(h.text().count(h.token), 1, "the token is printed once, in the page's address")
        metrics = h.request("GET", "/metrics")[1].decode()
        self.assertIn("plc_web_refused_writes_total 7", metrics)

    def test_invalid_writes_get_the_consoles_messages(self):
        h = self.host()
        cases = [
            ("force", "QX0_9", "1", "unknown variable \"QX0_9\""),
            ("force", "QX0_1", "7", "expected a BOOL"),
            ("set", "ENABLE_LATCH", "1", "not located"),
            ("force", "QX0_1 1 force QX0_2", "1", "expected a variable name"),
            ("force", "QX0_1", "1#", "expected a BOOL"),
            ("force", "QX0_1", '1" force QX0_2 "1', "expected a BOOL"),
            ("force", "QX0_1", "1\nforce QX0_2 1", "expected a value"),
            ("release", "QX0_1", None, "not forced"),
            ("jump", "QX0_1", "1", "unknown command"),
        ]
        for command, name, value, word in cases:
            with self.subTest(command=command, name=name, value=value):
                status, body = h.write(command, name, value)
                self.assertIn(status, (400, 409), body)
                self.assertIn(word, body["error"])
        self.assert_unchanged(h)

    def test_a_write_with_the_token_is_carried_out(self):
        h = self.host()
        status, body = h.write("force", "%QX0.1", "TRUE")
        self.assertEqual(status, 200, body)
        self.assertEqual(body["detail"], "force QX0_1 (%QX0.1) = 1")
        h.wait_for("QX0_6 0 -> 1", lambda: any(e["to"] == 1 for e in h.changes("QX0_6")))
        status, body = h.write("release")
        self.assertEqual(status, 200, body)
        h.wait_for("QX0_6 1 -> 0", lambda: any(e["to"] == 0 for e in h.changes("QX0_6")))

    def test_load_needs_the_rights_of_a_write(self):
        # A load changes what the PLC runs: the token, the page's own origin
        # and a page that may write, as for a force.
        h = self.host()
        body = json.dumps({"command": "load", "files": ["/nonexistent/plc-program.so"], "dry_run": True})
        origin = "http://127.0.0.1:%d" % h.port
        cases = [
            ("no token", {"Origin": origin}, "token"),
            ("a foreign Origin", {"Origin": "http://attacker.example", "X-PLC-Token": h.token}, "origin"),
        ]
        for what, headers, word in cases:
            with self.subTest(what):
                status, data = h.request("POST", "/api/write", body, {"Content-Type": "application/json", **headers})
                self.assertEqual(status, 403, data)
                self.assertIn(word, json.loads(data)["error"])
        # With the rights, the command set answers it (a file that is no
        # module is refused there, not by the page's rules).
        status, data = h.request("POST", "/api/write", body,
                                 {"Content-Type": "application/json", "Origin": origin, "X-PLC-Token": h.token})
        self.assertNotIn(status, (200, 403), data)
        self.assertFalse(json.loads(data)["ok"])
        ro = self.host("--http-read-only")
        status, data = ro.request("POST", "/api/write", body, {
            "Content-Type": "application/json", "Origin": "http://127.0.0.1:%d" % ro.port})
        self.assertEqual(status, 403)
        self.assertIn("read-only", json.loads(data)["error"])

    def test_read_only_refuses_every_write(self):
        h = self.host("--http-read-only")
        for path, body in (("/api/write", '{"command": "force", "name": "QX0_1", "value": "1"}'),
                           ("/api/reset-statistics", "{}")):
            with self.subTest(path):
                status, data = h.request("POST", path, body, {
                    "Content-Type": "application/json", "Origin": "http://127.0.0.1:%d" % h.port})
                self.assertEqual(status, 403)
                self.assertIn("read-only", json.loads(data)["error"])
        self.assert_unchanged(h)

    def websocket_status(self, h, origin, host=None):
        s = socket.create_connection(("127.0.0.1", h.port), timeout=10)
        req = ("GET /ws HTTP/1.1\r\nHost: %s\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
               "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n"
               % (host or "127.0.0.1:%d" % h.port))
        if origin:
            req += "Origin: %s\r\n" % origin
        s.sendall((req + "\r\n").encode())
        data = b""
        while b"\r\n" not in data:
            chunk = s.recv(1024)
            if not chunk:
                break
            data += chunk
        s.close()
        m = re.match(rb"HTTP/1\.1 (\d+)", data)
        return int(m.group(1)) if m else None

    def test_websocket_from_a_foreign_origin_is_refused(self):
        h = self.host()
        self.assertEqual(self.websocket_status(h, "http://127.0.0.1:%d" % h.port), 101)
        self.assertNotEqual(self.websocket_status(h, "http://attacker.example"), 101)
        self.assertNotEqual(self.websocket_status(h, None), 101)

    def test_a_host_header_naming_another_server_is_refused(self):
        # DNS rebinding: evil.example made to resolve to this machine. The
        # browser then sends evil.example as Host, and the Origin matches it.
        for where in ("127.0.0.1:0", "0.0.0.0:0"):
            with self.subTest(where=where):
                h = self.host() if where.startswith("127.") else Host("--http-name", "plc1.example.net", where=where)
                if not where.startswith("127."):
                    self.addCleanup(h.stop)
                    # A name given with --http-name is this server's.
                    self.assertEqual(h.request("GET", "/metrics", headers={"Host": "plc1.example.net:%d" % h.port})[0],
                                     200)
                evil = "evil.example:%d" % h.port
                for path in ("/", "/metrics", "/api/check?name=QX0_1&value=1"):
                    self.assertEqual(h.request("GET", path, headers={"Host": evil})[0], 421, path)
                    self.assertEqual(h.request("GET", path)[0], 200, path)
                    self.assertEqual(h.request("GET", path, headers={"Host": "localhost:%d" % h.port})[0], 200)
                self.assertNotEqual(self.websocket_status(h, "http://" + evil, host=evil), 101)
                self.assertEqual(self.websocket_status(h, "http://127.0.0.1:%d" % h.port), 101)
                status, data = h.request("POST", "/api/write", json.dumps(
                    {"command": "force", "name": "QX0_1", "value": "1"}), {
                        "Host": evil, "Origin": "http://" + evil, "X-PLC-Token": h.token,
                        "Content-Type": "application/json"})
                self.assertEqual(status, 421, data)
                self.assert_unchanged(h)

    def test_a_write_without_a_content_length_gets_411(self):
        h = self.host()
        s = socket.create_connection(("127.0.0.1", h.port), timeout=10)
        self.addCleanup(s.close)
        s.sendall(("POST /api/write HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nOrigin: http://127.0.0.1:%d\r\n"
                   "X-PLC-Token: %s\r\nContent-Type: application/json\r\nConnection: close\r\n\r\n"
                   % (h.port, h.port, h.token)).encode())
        s.shutdown(socket.SHUT_WR)
        data = b""
        while True:
            chunk = s.recv(4096)
            if not chunk:
                break
            data += chunk
        self.assertTrue(data.startswith(b"HTTP/1.1 411"), data)
        self.assertIn(b"Content-Length", data.partition(b"\r\n\r\n")[2])
        self.assert_unchanged(h)

    def run_host(self, *args):
        module = ["--module", PLC_MODULE] if PLC_MODULE else []
        return subprocess.run([PLC_HOST, *module, "--tick-ms", str(TICK_MS), "run", "--idle", "--duration", "5cycles",
                               *args], capture_output=True, text=True, timeout=60)

    def test_bad_options_and_a_port_in_use(self):
        for args, message in ((["--http-read-only"], "--http-read-only needs --http"),
                              (["--http", "nonsense"], "expected HOST:PORT"),
                              (["--http", "127.0.0.1:99999"], "the port must be a number from 0 to 65535"),
                              (["--http", "[::1]:8080"], "IPv6")):
            with self.subTest(args=args):
                r = self.run_host(*args)
                self.assertEqual(r.returncode, 2, r.stderr)
                self.assertIn(message, r.stderr)
        taken = socket.socket()
        taken.bind(("127.0.0.1", 0))
        taken.listen()
        self.addCleanup(taken.close)
        r = self.run_host("--http", "127.0.0.1:%d" % taken.getsockname()[1])
        self.assertEqual(r.returncode, 1, r.stdout + r.stderr)
        self.assertIn("web: cannot listen on 127.0.0.1:%d" % taken.getsockname()[1], r.stderr)

    def test_a_token_of_the_configuration_file(self):
        secret = "line-1-page-token-8c1f0e"
        cfg = tempfile.NamedTemporaryFile(mode="w", suffix=".toml", delete=False)
        self.addCleanup(os.unlink, cfg.name)
        cfg.write('[web]\ntoken = "%s"\n' % secret)
        cfg.close()
        h = self.host("--config", cfg.name)
        self.assertNotIn(secret, h.text(), "a configured token is never printed")
        self.assertEqual(h.token, "", "the address printed carries no token")
        self.assertTrue(any("token of the configuration file" in e["message"] for e in h.events("web")))
        status, body = h.write("force", "QX0_1", "1", token=None)
        self.assertEqual(status, 403, body)
        status, body = h.write("force", "QX0_1", "1", token=secret)
        self.assertEqual(status, 200, body)
        # A token a script could guess is refused with the file's line, and not repeated.
        with open(cfg.name, "w") as f:
            f.write('[web]\ntoken = "short-secret"\n')
        r = self.run_host("--config", cfg.name, "--http", "127.0.0.1:0")
        self.assertEqual(r.returncode, 2, r.stderr)
        self.assertIn("web.token: expected 16 to 256 printable characters", r.stderr)
        self.assertNotIn("short-secret", r.stdout + r.stderr)

    def test_io_devices_on_the_page_and_in_metrics(self):
        # A device nobody answers for: refused connections count as errors.
        closed = socket.socket()
        closed.bind(("127.0.0.1", 0))
        port = closed.getsockname()[1]
        closed.close()
        h = self.host("--io", "modbus-tcp://127.0.0.1:%d?unit=1&di0-7=IX0.0" % port)
        series = 'plc_io_device_errors_total{device="127.0.0.1:%d unit 1"} ' % port
        h.wait_for("device errors in /metrics", lambda: re.search(
            re.escape(series) + r"[1-9]", h.request("GET", "/metrics")[1].decode()) is not None)
        self.assertIn('plc_io_device_up{device="127.0.0.1:%d unit 1"} 0' % port, h.request("GET", "/metrics")[1].decode())
        ws = WebSocket(h.port, "http://127.0.0.1:%d" % h.port)
        self.addCleanup(ws.close)
        ws.receive()
        devices = ws.receive()["io_devices"]
        self.assertEqual([d["name"] for d in devices], ["127.0.0.1:%d unit 1" % port])
        self.assertEqual(devices[0]["state"], "not connected")
        self.assertGreater(devices[0]["errors"], 0)

    def test_listening_beyond_loopback_warns(self):
        h = self.host_on("0.0.0.0:0")
        messages = [e["message"] for e in h.events("web")]
        self.assertTrue(any(m.startswith("warning:") and "other machines" in m for m in messages), messages)
        # The page is reached under the name the request used, and only its own origin may write.
        status, body = h.write("force", "QX0_1", "1", origin="http://attacker.example:%d" % h.port)
        self.assertEqual(status, 403, body)
        status, body = h.write("force", "QX0_1", "1")
        self.assertEqual(status, 200, body)
        loop = self.host()
        self.assertFalse(any(e["message"].startswith("warning:") for e in loop.events("web")))

    def host_on(self, where):
        h = Host(where=where)
        self.addCleanup(h.stop)
        return h

    def test_metrics_parse(self):
        promtool = shutil.which("promtool")
        need("promtool (Debian's prometheus)", promtool)
        h = self.host()
        h.wait_for("some cycles", lambda: len(h.events()) > 0)
        time.sleep(0.3)
        status, data = h.request("GET", "/metrics")
        self.assertEqual(status, 200)
        text = data.decode()
        check = subprocess.run([promtool, "check", "metrics"], input=data, capture_output=True)
        self.assertEqual(check.returncode, 0, check.stdout.decode() + check.stderr.decode())
        buckets = [(m.group(1), int(m.group(2))) for m in
                   re.finditer(r'plc_cycle_wakeup_latency_seconds_bucket\{le="([^"]+)"\} (\d+)', text)]
        self.assertEqual([le for le, _ in buckets],
                         ["1e-05", "2e-05", "5e-05", "0.0001", "0.0002", "0.0005", "0.001", "0.002", "0.005",
                          "0.01", "0.02", "+Inf"])
        counts = [c for _, c in buckets]
        self.assertEqual(counts, sorted(counts), "buckets are cumulative")
        total = int(re.search(r"^plc_cycle_wakeup_latency_seconds_count (\d+)$", text, re.M).group(1))
        self.assertEqual(counts[-1], total)
        self.assertGreater(total, 5)
        for name in ("plc_cycles_total", "plc_cycle_overruns_total", "plc_cycle_lost_expiries_total",
                     "plc_trace_samples_received_total", "plc_trace_samples_dropped_total",
                     'plc_log_messages_total{level="3"}', "plc_cycle_execution_seconds_count",
                     "plc_cycle_period_seconds_count"):
            self.assertRegex(text, r"(?m)^" + re.escape(name) + r" \d")


class WebSocket:
    """A minimal WebSocket client: text frames, the masking a client must use."""

    def __init__(self, port, origin):
        self.s = socket.create_connection(("127.0.0.1", port), timeout=10)
        self.s.sendall(("GET /ws HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nUpgrade: websocket\r\n"
                        "Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                        "Sec-WebSocket-Version: 13\r\nOrigin: %s\r\n\r\n" % (port, origin)).encode())
        self.buf = b""
        while b"\r\n\r\n" not in self.buf:
            chunk = self.s.recv(4096)
            if not chunk:
                raise RuntimeError("the WebSocket closed during its handshake")
            self.buf += chunk
        head, _, self.buf = self.buf.partition(b"\r\n\r\n")
        if not head.startswith(b"HTTP/1.1 101"):
            raise RuntimeError("no WebSocket: " + head.decode(errors="replace"))

    def _need(self, n):
        while len(self.buf) < n:
            chunk = self.s.recv(65536)
            if not chunk:
                raise RuntimeError("the WebSocket closed")
            self.buf += chunk

    def receive(self):
        """The next text message, as JSON."""
        self._need(2)
        n = self.buf[1] & 0x7f
        at = 2
        if n == 126:
            self._need(4)
            n, at = int.from_bytes(self.buf[2:4], "big"), 4
        elif n == 127:
            self._need(10)
            n, at = int.from_bytes(self.buf[2:10], "big"), 10
        self._need(at + n)
        data, self.buf = self.buf[at:at + n], self.buf[at + n:]
        return json.loads(data)

    def send(self, text):
        data = text.encode()
        mask = os.urandom(4)
        self.s.sendall(bytes([0x81, 0x80 | len(data)]) + mask + bytes(b ^ mask[i % 4] for i, b in enumerate(data)))

    def close(self):
        self.s.close()


def closed_by_server(ws, within, answer_pings=True):
    """Waits up to `within` seconds for the server to close a WebSocket that
    asks for nothing, answering its pings as a browser (or a library) does.
    True when it was closed."""
    deadline = time.monotonic() + within
    ws.s.settimeout(0.2)
    while time.monotonic() < deadline:
        try:
            chunk = ws.s.recv(65536)
        except socket.timeout:
            continue
        except OSError:
            return True
        if not chunk:
            return True
        ws.buf += chunk
        while len(ws.buf) >= 2 and len(ws.buf) >= 2 + (ws.buf[1] & 0x7f) and (ws.buf[1] & 0x7f) < 126:
            opcode, n = ws.buf[0] & 0x0f, ws.buf[1] & 0x7f
            payload, ws.buf = ws.buf[2:2 + n], ws.buf[2 + n:]
            if opcode == 0x9 and answer_pings:
                mask = os.urandom(4)
                ws.s.sendall(bytes([0x8A, 0x80 | len(payload)]) + mask +
                             bytes(b ^ mask[i % 4] for i, b in enumerate(payload)))
        if len(ws.buf) >= 2 and (ws.buf[1] & 0x7f) >= 126:
            ws.buf = b""  # an update: not looked at here
    return False


class SlowClients(unittest.TestCase):
    """Connections that trickle, stall or stop asking hold no place for long,
    and a scrape of /metrics is answered meanwhile."""

    def test_trickling_connections_leave_metrics_answerable_and_are_closed(self):
        h = Host()
        self.addCleanup(h.stop)
        slow = []
        for _ in range(16):
            c = socket.create_connection(("127.0.0.1", h.port), timeout=10)
            self.addCleanup(c.close)
            c.sendall(b"G")
            slow.append(c)
        started = time.monotonic()
        failed = 0
        for _ in range(15):
            if time.monotonic() - started > 1:
                for c in slow:  # a byte now and then: never a whole header
                    try:
                        c.sendall(b"E")
                    except OSError:
                        pass
            try:
                # A scraper's time-out; a free server answers in milliseconds.
                status, _ = h.request("GET", "/metrics", timeout=3)
                failed += status != 200
            except OSError:
                failed += 1
            time.sleep(0.1)
        self.assertEqual(failed, 0, "scrapes of /metrics failed beside 16 trickling connections")
        # The header time-out ends each of them; generous bounds.
        for c in slow:
            c.settimeout(30)
            try:
                while c.recv(4096):  # an answer of 400 may come first
                    pass
            except socket.timeout:
                self.fail("a trickling connection stayed open")
            except OSError:
                pass  # reset: closed as well
        self.assertLess(time.monotonic() - started, 30)

    def test_websockets_that_stop_asking_are_closed_and_free_their_places(self):
        h = Host()
        self.addCleanup(h.stop)
        origin = "http://127.0.0.1:%d" % h.port
        silent = [WebSocket(h.port, origin) for _ in range(8)]
        for ws in silent:
            self.addCleanup(ws.close)
        with self.assertRaises(RuntimeError, msg="a ninth browser while eight are served"):
            WebSocket(h.port, origin)
        for ws in silent:
            self.assertTrue(closed_by_server(ws, 30), "a WebSocket that asks for nothing stayed open")
        h.wait_for("the place of a real browser", lambda: self._opens(h.port, origin))
        h.wait_for("the timeline saying why", lambda: any(
            "its page asked for nothing for 5 s" in e["message"] for e in h.events("web")))

    def _opens(self, port, origin):
        try:
            WebSocket(port, origin).close()
            return True
        except RuntimeError:
            return False

    def test_one_peer_past_its_limit_is_cut_off_and_gets_its_places_back(self):
        h = Host()
        self.addCleanup(h.stop)
        # Writes whose body never comes: each holds its connection.
        held = []
        for _ in range(32):
            c = socket.create_connection(("127.0.0.1", h.port), timeout=10)
            self.addCleanup(c.close)
            c.sendall(("POST /api/write HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nOrigin: http://127.0.0.1:%d\r\n"
                       "X-PLC-Token: %s\r\nContent-Type: application/json\r\nContent-Length: 100\r\n\r\n"
                       % (h.port, h.port, h.token)).encode())
            held.append(c)
        time.sleep(0.5)
        with self.assertRaises(OSError, msg="a 33rd connection of the same peer is served"):
            h.request("GET", "/metrics", timeout=5)
        for c in held:
            c.close()
        h.wait_for("the peer's places back", lambda: self._scrape(h.port, "127.0.0.1") is not None)
        self.assertGreaterEqual(self._refused(self._scrape(h.port, "127.0.0.1")), 1)

    def test_hundreds_of_idle_connections_of_one_peer_leave_metrics_answerable(self):
        h = Host()
        self.addCleanup(h.stop)
        # Another peer address: Linux routes all of 127/8 to the loopback device.
        attackers = []
        for i in range(240):
            c = socket.socket()
            self.addCleanup(c.close)
            c.settimeout(10)
            c.bind(("127.0.0.2", 0))
            c.connect(("127.0.0.1", h.port))
            if i % 2:
                c.sendall(b"G")  # half of them trickle, half send nothing
            attackers.append(c)
        started = time.monotonic()
        failed = []
        for _ in range(15):
            for c in attackers[1::2]:
                try:
                    c.sendall(b"E")
                except OSError:
                    pass  # cut off
            # A scraper's time-out; a free server answers in milliseconds.
            if self._scrape(h.port, "127.0.0.1", timeout=3) is None:
                failed.append(round(time.monotonic() - started, 1))
            time.sleep(0.1)
        self.assertEqual(failed, [], "scrapes of /metrics failed beside 240 idle connections of another peer; "
                         "plc-host said:\n" + h.text()[-4000:])
        text = self._scrape(h.port, "127.0.0.1")
        self.assertIsNotNone(text)
        # All but that peer's share (32) were ended at once; generous bounds.
        self.assertGreaterEqual(self._refused(text), 240 - 64)

    def test_the_modbus_server_on_the_same_port_at_another_address_is_left_alone(self):
        with socket.socket() as s:  # a port free on both addresses, for both servers
            s.bind(("127.0.0.1", 0))
            port = s.getsockname()[1]
        h = Host(serve=True, where="127.0.0.1:%d" % port, listen="127.0.0.2:%d" % port)
        self.addCleanup(h.stop)
        h.wait_for("the Modbus server listening", lambda: any(
            e["message"].startswith("listening on 127.0.0.2:%d" % port) for e in h.events("modbus")))
        clients = []
        for _ in range(40):  # more than one peer's places of the web page
            c = socket.create_connection(("127.0.0.2", port), timeout=10)
            self.addCleanup(c.close)
            clients.append(c)
        h.wait_for("the Modbus clients served", lambda: "plc_modbus_clients 40\n" in (
            self._scrape(port, "127.0.0.1") or ""))
        self.assertIsNotNone(self._scrape(port, "127.0.0.1"))
        for tid, c in enumerate(clients):
            c.sendall(tid.to_bytes(2, "big") + b"\0\0\0\x06\x01\x01\x00\x00\x00\x0a")  # read coils 0-9
            self.assertEqual(len(c.recv(256)), 9 + 2, "Modbus client %d lost its connection" % tid)
        self.assertEqual(self._refused(self._scrape(port, "127.0.0.1")), 0)

    @staticmethod
    def _scrape(port, source, timeout=10):
        """The text of /metrics asked from source, or None."""
        try:
            c = http.client.HTTPConnection("127.0.0.1", port, timeout=timeout, source_address=(source, 0))
            c.request("GET", "/metrics")
            r = c.getresponse()
            data = r.read()
            c.close()
            return data.decode() if r.status == 200 else None
        except OSError:
            return None

    @staticmethod
    def _refused(text):
        return int(re.search(r"(?m)^plc_web_refused_connections_total (\d+)", text).group(1))


class UpdateTest(unittest.TestCase):
    """The flow of updates: every sample once, in order, however slowly a browser asks."""

    def test_a_slow_and_a_stalled_browser_lose_nothing_and_hold_nothing(self):
        h = Host()
        self.addCleanup(h.stop)
        origin = "http://127.0.0.1:%d" % h.port
        stalled = WebSocket(h.port, origin)  # takes its first update and never asks again
        self.addCleanup(stalled.close)
        ws = WebSocket(h.port, origin)
        self.addCleanup(ws.close)
        hello = ws.receive()
        self.assertEqual(hello["t"], "hello")
        self.assertEqual(len(hello["variables"]), 46)
        first = ws.receive()
        self.assertIn("snapshot", first, "the first update is a whole snapshot")
        self.assertEqual(len(first["snapshot"]["values"]), 46)
        cycles = [first["snapshot"]["cycle"]]
        updates, largest = 0, 0
        deadline = time.monotonic() + 3
        while time.monotonic() < deadline:
            time.sleep(0.3)  # a slow page: the samples of 30 cycles pile up meanwhile
            ws.send("next")
            u = ws.receive()
            self.assertNotIn("snapshot", u, "a page this slow is still within the history kept")
            cycles += [c for c, _ in u["samples"]]
            largest = max(largest, len(u["samples"]))
            updates += 1
        self.assertGreaterEqual(updates, 5)
        self.assertGreater(largest, 5, "an update carries every sample since the last one")
        self.assertEqual(cycles, sorted(cycles))
        dropped = int(re.search(r"(?m)^plc_trace_samples_dropped_total (\d+)", h.request("GET", "/metrics")[1]
                                .decode()).group(1))
        if dropped == 0:  # a busy machine may make the collector miss a cycle; then cycles may skip
            self.assertEqual(cycles, list(range(cycles[0], cycles[0] + len(cycles))), "sample by sample")
        received = int(re.search(r"(?m)^plc_trace_samples_received_total (\d+)", h.request("GET", "/metrics")[1]
                                 .decode()).group(1))
        self.assertGreater(received, len(cycles) - 5, "the stalled browser did not hold the collector")


class ModbusTest(unittest.TestCase):
    """plc-host serve --http: the Modbus server's figures on the page and in /metrics."""

    def test_requests_and_exceptions_per_function_code(self):
        h = Host(serve=True)
        self.addCleanup(h.stop)
        port = None
        h.wait_for("the Modbus server listening", lambda: any(
            re.match(r"listening on 127\.0\.0\.1:\d+", e["message"]) for e in h.events("modbus")))
        for e in h.events("modbus"):
            m = re.match(r"listening on 127\.0\.0\.1:(\d+)", e["message"])
            if m:
                port = int(m.group(1))
        client = socket.create_connection(("127.0.0.1", port), timeout=10)
        self.addCleanup(client.close)

        def ask(tid, pdu):
            client.sendall(tid.to_bytes(2, "big") + b"\0\0" + (len(pdu) + 1).to_bytes(2, "big") + b"\x01" + pdu)
            head = client.recv(7)
            body = b""
            while len(body) < int.from_bytes(head[4:6], "big") - 1:
                body += client.recv(256)
            return body

        self.assertEqual(ask(1, b"\x01\x00\x00\x00\x0a")[0], 1)     # read coils 0-9
        self.assertEqual(ask(2, b"\x01\x00\x00\x00\x0a")[0], 1)
        self.assertEqual(ask(3, b"\x08\x00\x00\x00\x00")[0], 0x88)  # diagnostics: not served
        metrics = h.request("GET", "/metrics")[1].decode()
        for line in ('plc_modbus_requests_total{function="1"} 2', 'plc_modbus_exceptions_total{function="1"} 0',
                     'plc_modbus_requests_total{function="8"} 1', 'plc_modbus_exceptions_total{function="8"} 1',
                     "plc_modbus_clients 1", "plc_modbus_connections_total 1"):
            self.assertIn(line + "\n", metrics)
        ws = WebSocket(h.port, "http://127.0.0.1:%d" % h.port)
        self.addCleanup(ws.close)
        ws.receive()
        update = ws.receive()
        self.assertEqual(update["modbus"]["clients"], 1)
        self.assertEqual(update["modbus"]["functions"]["8"], {"requests": 1, "exceptions": 1})
        client.close()
        h.wait_for("the client gone", lambda: "plc_modbus_clients 0\n" in h.request("GET", "/metrics")[1].decode())


class LoadTest(unittest.TestCase):
    """Everything the page serves, at once, from many threads (run under the
    sanitizer builds too, where plc-host dies on a data race)."""

    def test_browsers_writes_and_scrapes_at_once(self):
        import threading
        h = Host()
        self.addCleanup(h.stop)
        origin = "http://127.0.0.1:%d" % h.port
        stop = threading.Event()
        errors, counts = [], {"updates": 0, "writes": 0, "scrapes": 0}
        lock = threading.Lock()

        def browser():
            try:
                ws = WebSocket(h.port, origin)
                ws.receive()
                ws.receive()
                while not stop.is_set():
                    ws.send("next")
                    ws.receive()
                    with lock:
                        counts["updates"] += 1
                ws.close()
            except Exception as e:  # noqa: BLE001 - reported below
                errors.append("browser: %r" % e)

        def writer(name):
            try:
                value = 0
                while not stop.is_set():
                    value ^= 1
                    status, body = h.write("force", name, str(value))
                    if status != 200:
                        errors.append("write: %d %s" % (status, body))
                    with lock:
                        counts["writes"] += 1
            except Exception as e:  # noqa: BLE001
                errors.append("writer: %r" % e)

        def scraper():
            try:
                while not stop.is_set():
                    status, _ = h.request("GET", "/metrics")
                    if status != 200:
                        errors.append("metrics: %d" % status)
                    with lock:
                        counts["scrapes"] += 1
            except Exception as e:  # noqa: BLE001
                errors.append("scraper: %r" % e)

        threads = [threading.Thread(target=browser) for _ in range(8)]
        threads += [threading.Thread(target=writer, args=(n,)) for n in ("QX0_1", "IX0_4", "ENABLE_LATCH")]
        threads += [threading.Thread(target=scraper) for _ in range(2)]
        for t in threads:
            t.start()
        time.sleep(1.0)
        # A ninth browser is one too many: refused while the eight are served.
        try:
            WebSocket(h.port, origin)
            refused = False
        except RuntimeError:
            refused = True
        time.sleep(2.0)
        stop.set()
        for t in threads:
            t.join(30)
        self.assertEqual(errors, [])
        self.assertTrue(refused, "at most eight browsers at once")
        self.assertGreater(counts["updates"], 8 * 5)
        self.assertGreater(counts["writes"], 10)
        self.assertGreater(counts["scrapes"], 10)
        h.proc.send_signal(2)
        self.assertEqual(h.proc.wait(30), 130, h.text()[-3000:])
        self.assertEqual(h.events("summary")[-1]["result"], "interrupted")


def all_ids():
    loader = unittest.TestLoader()
    for case in (PageTest, WatchdogPageTest, HttpTest, SlowClients, UpdateTest, ModbusTest, LoadTest):
        for name in loader.getTestCaseNames(case):
            yield case.__name__ + "." + name


if __name__ == "__main__":
    if sys.argv[1:] == ["--list"]:
        print("\n".join(all_ids()))
        sys.exit(0)
    # A skipped test exits 77, which CTest reports as skipped, not passed.
    result = unittest.main(exit=False).result
    if result.failures or result.errors:
        sys.exit(1)
    sys.exit(77 if result.skipped else 0)
