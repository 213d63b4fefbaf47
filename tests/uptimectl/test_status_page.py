"""The status page in a real browser: headless Chromium, driven by selenium,
against uptimectl serve with loopback targets and hand-made heartbeat files.
The overview puts downs first, filters, switches to a compact view that it
remembers, draws 90 daily bars from the day counters and a latency chart;
the monitor page draws every heartbeat; badges are SVG; monitor names stay
text; the Content-Security-Policy holds; the page fits a phone; relative
times keep ticking while serve is away. Saves screenshots as artifacts."""

import gzip
import http.client
import json
import os
import shutil
import struct
import tempfile
import time
import unittest
import xml.etree.ElementTree as ET

from serve_support import Serve
from uptimectl_support import CliTestCase, HttpServer, Listener, clean_env, wait_for

try:
    from selenium import webdriver
    from selenium.common.exceptions import NoAlertPresentException
    from selenium.webdriver.chrome.service import Service
    from selenium.webdriver.common.by import By
    from selenium.webdriver.support.ui import WebDriverWait
except ImportError:  # reported by the skip below
    webdriver = None

CHROMIUM = os.environ.get("CHROMIUM") or shutil.which("chromium") or shutil.which("chromium-browser")
CHROMEDRIVER = os.environ.get("CHROMEDRIVER") or shutil.which("chromedriver")
ARTIFACTS = os.environ.get("UPTIMECTL_ARTIFACTS") or os.path.join(tempfile.gettempdir(), "uptimectl-artifacts")
SCRIPT_NAME = "<script>alert(1)</script>"
IMG_NAME = '<img src=x onerror="alert(2)">'
WAIT = 20  # seconds for any one thing to show
DAY = 86400
SVG = "{http://www.w3.org/2000/svg}"

READ_CARDS = """
return [...document.querySelectorAll("article.monitor")].map(c => ({
  id: c.dataset.id, status: c.dataset.status, name: c.querySelector(".name").textContent,
  nameElements: c.querySelector(".name-link").children.length,
  word: c.querySelector(".status .word").textContent, uptime: c.querySelector(".uptime").textContent,
  days: [...c.querySelectorAll(".days .day")].map(d => [+d.dataset.day, +d.dataset.up, +d.dataset.total,
                                                        d.className, d.title]),
  series: c.querySelector(".chart-line") ? c.querySelector(".chart-line").getAttribute("points").split(" ").length : 0,
  downMarks: c.querySelectorAll(".chart-down").length,
}));
"""
READ_ROWS = """
return [...document.querySelectorAll("#monitors .row")].map(r => ({
  id: r.dataset.id, status: r.dataset.status, name: r.querySelector(".name").textContent,
  height: r.getBoundingClientRect().height,
}));
"""
# Any way a page could carry markup-born code or style past the policy.
INLINE_CODE = """
const all = [...document.querySelectorAll("*")];
return {
  inlineScripts: [...document.scripts].filter(s => !s.src).length,
  styleAttributes: all.filter(e => e.hasAttribute("style")).length,
  handlers: all.filter(e => [...e.attributes].some(a => a.name.startsWith("on"))).length,
};
"""


def heartbeat_file(beats, days):
    """The bytes of a heartbeats.dat: beats as (time, status, latency) oldest
    first from slot 0, days as (day, up, total) in buckets from 0 on."""
    ring = b"".join(struct.pack("<qBf", *b) for b in beats) + bytes(13 * (4096 - len(beats)))
    buckets = b"".join(struct.pack("<qII", *d) for d in days) + bytes(16 * (90 - len(days)))
    return struct.pack("<8siiii", b"VLUPTIME", 1, len(beats), len(beats) % 4096, 4096) + ring + buckets


def write_history(case, monitor_id, beats, days):
    path = os.path.join(case.dir, "data", monitor_id, "heartbeats.dat")
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(heartbeat_file(beats, days))


def made_beats(count, now, step=60):
    """count heartbeats up to a minute ago, a down every 37th and the last,
    latency varying."""
    first = int(now) - 60 - step * (count - 1)
    return [(first + step * i, 0 if i % 37 == 5 or i == count - 1 else 1, 5.0 + (i * 7 % 23)) for i in range(count)]


def buckets(beats, step):
    """The overview's points of these heartbeats in buckets of `step`
    seconds on multiples of it: [(start, min, mean, max, downs)] by start."""
    held = {}
    for t, status, latency in beats:
        held.setdefault(t // step * step, []).append((status, latency))
    return [(start, min(l for _, l in b), sum(l for _, l in b) / len(b), max(l for _, l in b),
             sum(s == 0 for s, _ in b)) for start, b in sorted(held.items())]


def missing_browser():
    missing = [what for what, found in (("chromium", CHROMIUM), ("chromedriver (chromium-driver)", CHROMEDRIVER),
                                        ("python3-selenium", webdriver)) if not found]
    return ", ".join(missing)


def start_chromium(profile_dir):
    options = webdriver.ChromeOptions()
    options.binary_location = CHROMIUM
    # Headless, and nothing that would reach beyond loopback.
    for flag in ("--headless", "--disable-gpu", "--disable-quic", "--no-first-run", "--disable-background-networking",
                 "--disable-component-update", "--disable-sync", "--disable-default-apps",
                 "--no-default-browser-check", "--no-proxy-server", f"--user-data-dir={profile_dir}",
                 "--window-size=1100,820"):
        options.add_argument(flag)
    if os.geteuid() == 0:
        options.add_argument("--no-sandbox")
    # The console shows every refusal by the Content-Security-Policy.
    options.set_capability("goog:loggingPrefs", {"browser": "ALL"})
    service = Service(executable_path=CHROMEDRIVER, env=clean_env(), log_path=os.devnull)
    driver = webdriver.Chrome(service=service, options=options)
    driver.set_page_load_timeout(WAIT)
    driver.set_script_timeout(WAIT)
    return driver


def save_shot(driver, name):
    os.makedirs(ARTIFACTS, exist_ok=True)
    shot = os.path.join(ARTIFACTS, name)
    driver.save_screenshot(shot)
    print(f"screenshot: {shot}")


class HistoryCase(CliTestCase):
    """Monitors of every kind, one of them ("days") with a hand-made history:
    days with gaps, a day at 0 %, a day outside the 90, and 300 heartbeats,
    the last a minute ago, so with its hourly interval it is not checked
    while the test runs."""

    def make_monitors(self):
        self.http = HttpServer()
        self.addCleanup(self.http.close)
        self.listener = Listener()
        self.addCleanup(self.listener.close)
        closed = f"127.0.0.1:{self.closed_port()}"
        self.alpha = self.add("alpha web", "HTTP", self.http.url, "--interval", "2")
        self.beta = self.add("beta web", "HTTP", self.http.url, "--interval", "2")
        self.zulu = self.add("zulu closed", "TCP_PORT", closed, "--interval", "2")
        self.mike = self.add("mike closed", "TCP_PORT", closed, "--interval", "2")
        self.script = self.add(SCRIPT_NAME, "TCP_PORT", self.listener.target, "--interval", "2")
        self.img = self.add(IMG_NAME, "TCP_PORT", self.listener.target, "--interval", "2")
        self.days_id = self.add("days", "TCP_PORT", closed, "--interval", "3600")
        now = time.time()
        self.today = int(now) // DAY
        # (days before today, up, total); one at 0 %, gaps between, and one
        # 95 days back that the 90 bars leave out.
        self.made_days = {1: (0, 20), 5: (50, 100), 10: (995, 1000), 30: (97, 100), 89: (10, 10), 95: (3, 3)}
        self.beats = made_beats(300, now)
        write_history(self, self.days_id, self.beats,
                      [(self.today - back, up, total) for back, (up, total) in self.made_days.items()])

    def expected_day(self, back):
        up, total = self.made_days.get(back, (0, 0))
        return self.today - back, up, total


@unittest.skipIf(missing_browser(), f"browser test skipped: {missing_browser()} not installed "
                                    "(scripts/install-deps.sh installs them)")
class StatusPageBrowserTest(HistoryCase):
    def setUp(self):
        super().setUp()
        self.make_monitors()
        self.serve = Serve(self)
        profile = tempfile.TemporaryDirectory(prefix="uptimectl-chromium-")
        self.addCleanup(profile.cleanup)
        self.driver = start_chromium(profile.name)
        self.addCleanup(self.driver.quit)
        self.wait = WebDriverWait(self.driver, WAIT, poll_frequency=0.1)

    def cards(self):
        # One script reads the whole list at once: the page redraws it on
        # every refresh, so element handles would go stale between reads.
        return self.driver.execute_script(READ_CARDS)

    def settled(self):
        """Every monitor checked and shown with the status it ends up in."""
        want = {self.alpha: "1", self.beta: "1", self.script: "1", self.img: "1",
                self.zulu: "0", self.mike: "0", self.days_id: "0"}
        self.wait.until(lambda d: {c["id"]: c["status"] for c in self.cards()} == want)

    def csp_refusals(self):
        return [e["message"] for e in self.driver.get_log("browser") if "Content Security Policy" in e["message"]]

    def test_overview(self):
        driver = self.driver
        driver.get(self.serve.url)
        self.settled()
        cards = self.cards()

        # Downs first, by name; then the rest by name.
        self.assertEqual([c["name"] for c in cards[:3]], ["days", "mike closed", "zulu closed"])
        names = [c["name"] for c in cards[3:]]
        self.assertEqual(set(names), {"alpha web", "beta web", SCRIPT_NAME, IMG_NAME})
        self.assertLess(names.index("alpha web"), names.index("beta web"))
        self.assertEqual(driver.find_element(By.ID, "summary").text, "7 monitors: 4 up, 3 down")
        # A card says why its monitor is not up; an up one says nothing more.
        reasons = driver.execute_script(
            "return Object.fromEntries([...document.querySelectorAll('article.monitor')].map(c =>"
            " [c.querySelector('.name').textContent, (c.querySelector('.reason') || {}).textContent || null]))")
        self.assertEqual(reasons, {"days": "reason not known", "mike closed": "connection refused",
                                   "zulu closed": "connection refused", "alpha web": None, "beta web": None,
                                   SCRIPT_NAME: None, IMG_NAME: None})

        # The 90 bars of the hand-made day counters, oldest first.
        days = next(c for c in cards if c["id"] == self.days_id)
        self.assertEqual(len(days["days"]), 90)
        for i, (day, up, total, cls, title) in enumerate(days["days"]):
            back = 89 - i
            self.assertEqual((day, up, total), self.expected_day(back), f"{back} days back")
            date = time.strftime("%Y-%m-%d", time.gmtime(day * DAY))
            if total == 0:
                self.assertEqual((cls, title), ("day none", f"{date} · no data"))
        bar = {89 - i: d for i, d in enumerate(days["days"])}
        self.assertEqual(tuple(bar[1][3:]), ("day bad", f"{time.strftime('%Y-%m-%d', time.gmtime((self.today - 1) * DAY))}"
                                                  " · 0/20 up · 0.00%"))
        self.assertEqual([bar[b][3] for b in (5, 10, 30, 89)], ["day bad", "day good", "day warn", "day good"])
        self.assertEqual(tuple(bar[0][:3]), (self.today, 0, 0))
        # Its chart: a point per 3-minute bucket of the ring, every down marked.
        points = buckets(self.beats, 180)
        self.assertEqual(days["series"], len(points))
        self.assertEqual(days["downMarks"], sum(p[4] > 0 for p in points))

        # Hostile names are text, and nothing ran them.
        hostile = {c["name"]: c for c in cards if c["id"] in (self.script, self.img)}
        self.assertEqual(set(hostile), {SCRIPT_NAME, IMG_NAME})
        self.assertEqual([c["nameElements"] for c in hostile.values()], [0, 0])
        with self.assertRaises(NoAlertPresentException):
            driver.switch_to.alert.text
        # The policy holds: no inline code or style, and nothing was refused.
        self.assertEqual(driver.execute_script(INLINE_CODE),
                         {"inlineScripts": 0, "styleAttributes": 0, "handlers": 0})
        self.assertEqual(driver.execute_script("return [...document.scripts].map(s => s.src)"),
                         [self.serve.url + "status.js"])
        save_shot(driver, "status-page.png")

        # The filter matches name, type and target, every word of it.
        search = driver.find_element(By.ID, "filter")
        for text, want in (("web", {self.alpha, self.beta}), ("ALPHA", {self.alpha}),
                           ("tcp_port closed", {self.zulu, self.mike}),
                           (self.listener.target, {self.script, self.img}), ("no such thing", set())):
            search.clear()
            search.send_keys(text)
            self.wait.until(lambda d: {c["id"] for c in self.cards()} == want)
            self.assertEqual(driver.find_element(By.ID, "filter-note").text, f"{len(want)} of 7 monitors match")
        search.clear()
        search.send_keys(" ")
        self.wait.until(lambda d: len(self.cards()) == 7)

        # The compact view: one short row per monitor, same order, and kept
        # across a reload.
        driver.find_element(By.ID, "view-compact").click()
        self.wait.until(lambda d: len(d.execute_script(READ_ROWS)) == 7)
        rows = driver.execute_script(READ_ROWS)
        self.assertEqual(self.cards(), [])
        self.assertEqual([r["id"] for r in rows], [c["id"] for c in cards])
        self.assertTrue(all(r["height"] <= 26 for r in rows), rows)
        self.assertIn(SCRIPT_NAME, [r["name"] for r in rows])
        save_shot(driver, "status-compact.png")
        driver.refresh()
        self.wait.until(lambda d: len(d.execute_script(READ_ROWS)) == 7)
        self.assertEqual(driver.find_element(By.ID, "view-compact").get_attribute("aria-pressed"), "true")

        # A phone-sized window: one column and no sideways scrolling, in both views.
        driver.set_window_size(390, 844)
        self.wait.until(lambda d: d.execute_script("return window.innerWidth") <= 400)
        for view in ("view-compact", "view-cards"):
            driver.find_element(By.ID, view).click()
            self.assertLessEqual(driver.execute_script("return document.documentElement.scrollWidth"),
                                 driver.execute_script("return window.innerWidth"), view)
        save_shot(driver, "status-phone.png")
        self.assertEqual(self.csp_refusals(), [])

        # serve goes away: the banner says since when, and times keep counting.
        driver.set_window_size(1100, 820)
        read_ago = f"return document.querySelector('article.monitor[data-id=\"{self.alpha}\"] .last-check').textContent"
        self.serve.stop()
        self.wait.until(lambda d: d.find_element(By.ID, "problem").is_displayed())
        banner = driver.find_element(By.ID, "problem").text
        self.assertRegex(banner, r"^Cannot reach uptimectl serve since \d{4}-\d\d-\d\d \d\d:\d\d:\d\d \(")
        since = banner.split(" (")[0]
        before = driver.execute_script(read_ago)
        self.wait.until(lambda d: d.execute_script(read_ago) != before)
        self.assertRegex(driver.execute_script(read_ago), r"^\d+s ago$")
        self.assertTrue(driver.find_element(By.ID, "problem").text.startswith(since))

    def test_monitor_page(self):
        driver = self.driver
        driver.get(self.serve.url + "monitor/" + self.days_id)
        self.wait.until(lambda d: d.execute_script(
            "const l = document.querySelector('#detail-chart .chart-line');"
            "return l && +l.dataset.count === 300"))
        beats = json.loads(self.serve.request("GET", f"/api/monitors/{self.days_id}/heartbeats")[2])
        self.assertEqual(len(beats), 300)
        chart = driver.execute_script("""
            const line = document.querySelector('#detail-chart .chart-line');
            return {points: line.getAttribute('points').split(' ').map(p => p.split(',').map(Number)),
                    downs: document.querySelectorAll('#detail-chart .chart-down').length,
                    width: line.ownerSVGElement.viewBox.baseVal.width};""")
        # One point per heartbeat, by time from left to right; one mark per down.
        self.assertEqual(len(chart["points"]), len(beats))
        xs = [x for x, _ in chart["points"]]
        self.assertEqual(xs, sorted(xs))
        first, last = beats[0]["time"], beats[-1]["time"]
        for (x, _), beat in zip(chart["points"], beats):
            self.assertAlmostEqual(x, (beat["time"] - first) / (last - first) * (chart["width"] - 4) + 2, delta=0.06)
        self.assertEqual(chart["downs"], sum(b["status"] == 0 for b in beats))
        # Higher latency is drawn higher.
        ys = {b["latency_ms"]: y for (_, y), b in zip(chart["points"], beats) if b["status"] == 1}
        self.assertEqual(sorted(ys, key=lambda ms: -ys[ms]), sorted(ys))

        # The bars and, with numbers, every day that has data, newest first.
        bars = driver.find_elements(By.CSS_SELECTOR, "#detail-days .day")
        self.assertEqual(len(bars), 90)
        rows = [[td.text for td in tr.find_elements(By.TAG_NAME, "td")]
                for tr in driver.find_elements(By.CSS_SELECTOR, "#detail-day-table tbody tr")]
        want = [[time.strftime("%Y-%m-%d", time.gmtime((self.today - back) * DAY)), str(up), str(total)]
                for back, (up, total) in sorted(self.made_days.items()) if back < 90]
        self.assertEqual([r[:3] for r in rows], want)
        self.assertEqual([r[3] for r in rows], ["0.00%", "50.00%", "99.50%", "97.00%", "100.00%"])
        # The flips, newest first, as the heartbeats show them.
        flips = driver.execute_script("return [...document.querySelectorAll('#detail-flips .flip')]"
                                      ".map(f => +f.dataset.time)")
        want_flips = [b["time"] for a, b in zip(beats, beats[1:]) if a["status"] != b["status"]][::-1]
        self.assertEqual(flips, want_flips[:50])
        # Each flip to down says why; results kept without a reason say so.
        flip_reasons = driver.execute_script(
            "return [...document.querySelectorAll('#detail-flips .flip')].map(f =>"
            " (f.querySelector('.reason') || {}).textContent || null)")
        went_down = [b["status"] == 0 for a, b in zip(beats, beats[1:]) if a["status"] != b["status"]][::-1]
        self.assertEqual(flip_reasons, [": reason not known" if down else None for down in went_down[:50]])
        self.assertEqual(driver.find_element(By.CSS_SELECTOR, "#detail-head .reason").text, "reason not known")
        # The badges load under the policy.
        self.wait.until(lambda d: d.execute_script(
            "return [...document.querySelectorAll('#detail-badges img')].map(i => i.naturalWidth > 0)") == [True, True])
        self.assertEqual(driver.execute_script(INLINE_CODE), {"inlineScripts": 0, "styleAttributes": 0, "handlers": 0})
        save_shot(driver, "status-monitor.png")

        # A hostile name on its own page is text too.
        driver.get(self.serve.url + "monitor/" + self.img)
        self.wait.until(lambda d: d.execute_script(
            "const n = document.querySelector('#detail-head .name'); return n && n.textContent") == IMG_NAME)
        self.assertEqual(driver.execute_script("return document.querySelector('#detail-head .name').children.length"), 0)
        with self.assertRaises(NoAlertPresentException):
            driver.switch_to.alert.text
        # An unknown id says so.
        driver.get(self.serve.url + "monitor/no-such-id")
        self.wait.until(lambda d: "No monitor with id no-such-id." in d.find_element(By.ID, "detail-head").text)
        self.assertEqual(self.csp_refusals(), [])


class StatusApiTest(HistoryCase):
    """The JSON and badges behind the page, without a browser."""

    def test_days_summary_and_badges(self):
        self.make_monitors()
        self.cli("record", self.mike, "up", "--time", str(int(time.time()) - 60))
        serve = Serve(self)
        serve.wait_checked(7)
        summary = serve.get_json("/api/summary")
        self.assertEqual(summary["first_day"], self.today - 89)
        by_id = {m["id"]: m for m in summary["monitors"]}
        # Why each is what it is: a down one's latest reason, nothing for an up one.
        self.assertEqual({key: (by_id[key]["reason"], by_id[key]["reason_text"])
                          for key in (self.alpha, self.zulu, self.days_id)},
                         {self.alpha: ("", ""), self.zulu: ("connection_refused", "connection refused"),
                          self.days_id: ("unknown", "reason not known")})
        # No result was taken in maintenance: no second figure.
        self.assertEqual({m["uptime_90d_without_maintenance"] for m in summary["monitors"]}, {None})
        mike = serve.get_json(f"/api/monitors/{self.mike}")
        self.assertEqual(mike["reason_text"], "connection refused")
        self.assertIsNone(mike["uptime_90d_without_maintenance"])
        self.assertEqual({k: mike["flips"][-1][k] for k in ("from", "to", "reason", "reason_text")},
                         {"from": 1, "to": 0, "reason": "connection_refused", "reason_text": "connection refused"})
        made = by_id[self.days_id]
        self.assertEqual([tuple(d) for d in made["days"]],
                         [self.expected_day(back)[1:] for back in range(89, -1, -1)])
        # 300 heartbeats a minute apart in 3-minute buckets on multiples of
        # 3 minutes, each point at its bucket's start.
        self.assertEqual(made["series_step"], 180)
        want = buckets(self.beats, 180)
        self.assertEqual(made["series_start"], want[0][0])
        starts = [made["series_start"]]
        for p in made["series"][1:]:
            starts.append(starts[-1] + p[0])
        self.assertEqual(made["series"][0][0], 0)
        self.assertEqual([(t, p[1], p[3], p[4]) for t, p in zip(starts, made["series"])],
                         [(w[0], w[1], w[3], w[4]) for w in want])
        for p, w in zip(made["series"], want):
            self.assertAlmostEqual(p[2], w[2], delta=0.5)
        days = serve.get_json(f"/api/monitors/{self.days_id}/days")
        self.assertEqual(days[88], {"day": self.today - 1, "date": time.strftime("%Y-%m-%d", time.gmtime(
            (self.today - 1) * DAY)), "up": 0, "total": 20, "percent": 0.0})
        self.assertEqual(days[0]["percent"], 100.0)
        self.assertIsNone(days[1]["percent"])
        detail = serve.get_json(f"/api/monitors/{self.days_id}")
        self.assertEqual(detail["days"], days)
        self.assertEqual(detail["name"], "days")

        for kind, words in (("status", {"status", "down"}), ("uptime", {"uptime 90d"})):
            status, headers, body = serve.request("GET", f"/badge/{self.days_id}/{kind}.svg")
            self.assertEqual(status, 200)
            self.assertEqual(headers["content-type"], "image/svg+xml")
            self.assertEqual(headers["cache-control"], "public, max-age=60")
            root = ET.fromstring(body)
            self.assertEqual(root.tag, SVG + "svg")
            self.assertTrue(words <= {t.text for t in root.iter(SVG + "text")}, body)
        texts = [t.text for t in ET.fromstring(serve.request("GET", f"/badge/{self.alpha}/status.svg")[2]).iter(
            SVG + "text")]
        self.assertEqual(texts, ["status", "up"])
        uptime = [t.text for t in ET.fromstring(serve.request("GET", f"/badge/{self.days_id}/uptime.svg")[2]).iter(
            SVG + "text")][1]
        self.assertRegex(uptime, r"^\d{1,3}\.\d\d%$")
        for path in ("/badge/nope/status.svg", "/badge/nope/uptime.svg", "/api/monitors/nope", "/api/monitors/nope/days",
                     "/monitor/nope"):
            self.assertEqual(serve.request("GET", path)[0], 404, path)
        status, headers, _ = serve.request("GET", f"/monitor/{self.days_id}")
        self.assertEqual((status, headers["content-type"]), (200, "text/html; charset=utf-8"))
        self.assertNotIn("unsafe-inline", headers["content-security-policy"])
        serve.stop()

    def test_refresh_of_128_full_monitors_stays_small(self):
        closed = f"127.0.0.1:{self.closed_port()}"
        now = time.time()
        today = int(now) // DAY
        beats = made_beats(4096, now, step=30)
        full = heartbeat_file(beats,
                              [(today - back, 1430 - back % 3, 1440) for back in range(90)])
        for i in range(128):
            monitor_id = self.add(f"monitor {i:03}", "TCP_PORT", closed, "--interval", "3600")
            path = os.path.join(self.dir, "data", monitor_id, "heartbeats.dat")
            with open(path, "wb") as f:
                f.write(full)
        serve = Serve(self)
        serve.wait_checked(128, timeout=60)
        status, _, body = serve.request("GET", "/api/summary")
        self.assertEqual(status, 200)
        summary = json.loads(body)
        self.assertEqual(len(summary["monitors"]), 128)
        self.assertTrue(all(len(m["series"]) == len(buckets(beats, m["series_step"])) for m in summary["monitors"]))
        print(f"refresh of 128 monitors with full histories: {len(body)} bytes")
        self.assertLess(len(body), 512 * 1024)
        serve.stop()


def serve_checked(case, count, interval):
    """serve with `count` HTTP monitors checked every `interval` seconds,
    once each is checked, and their ids."""
    http_target = HttpServer()
    case.addCleanup(http_target.close)
    ids = [case.add(f"web {i}", "HTTP", http_target.url, "--interval", str(interval)) for i in range(count)]
    serve = Serve(case)
    serve.wait_checked(count)
    return serve, ids


REVALIDATIONS = """
return performance.getEntriesByType("resource").filter(e => e.name.includes("/api/summary"))
  .map(e => ({name: e.name, transfer: e.transferSize, body: e.encodedBodySize}));
"""


@unittest.skipIf(missing_browser(), f"browser test skipped: {missing_browser()} not installed "
                                    "(scripts/install-deps.sh installs them)")
class StatusPageRevalidationTest(CliTestCase):
    def test_page_asks_with_its_tag_and_takes_a_304(self):
        serve, _ = serve_checked(self, 2, 3600)
        profile = tempfile.TemporaryDirectory(prefix="uptimectl-chromium-")
        self.addCleanup(profile.cleanup)
        driver = start_chromium(profile.name)
        self.addCleanup(driver.quit)
        driver.get(serve.url)
        # Nothing changes, so the refresh after the first delta is a 304:
        # only its headers cross the wire, and the browser hands the page the
        # body it holds.
        WebDriverWait(driver, WAIT, poll_frequency=0.2).until(
            lambda d: sum("since=" in e["name"] for e in d.execute_script(REVALIDATIONS)) >= 2)
        deltas = [e for e in driver.execute_script(REVALIDATIONS) if "since=" in e["name"]]
        first, again = deltas[:2]
        self.assertEqual(first["name"], again["name"])
        self.assertGreater(first["transfer"], first["body"])
        # A 304's headers are fewer than the 200's, and no body follows
        # them: a second 200 would cost its body once more.
        self.assertLessEqual(again["transfer"] + again["body"], first["transfer"])
        self.assertEqual(driver.find_element(By.ID, "summary").text, "2 monitors: 2 up, 0 down")

    def test_page_follows_deltas_to_what_a_whole_answer_shows(self):
        serve, ids = serve_checked(self, 3, 3600)
        profile = tempfile.TemporaryDirectory(prefix="uptimectl-chromium-")
        self.addCleanup(profile.cleanup)
        driver = start_chromium(profile.name)
        self.addCleanup(driver.quit)
        driver.get(serve.url)
        wait = WebDriverWait(driver, WAIT, poll_frequency=0.2)
        shown = lambda d: sorted(c.get_attribute("data-id") for c in d.find_elements(By.CSS_SELECTOR, "article.monitor"))
        wait.until(lambda d: shown(d) == sorted(ids))
        read = ("return Object.fromEntries([...document.querySelectorAll('article.monitor')]"
                ".map(c => [c.dataset.id, c.querySelector('.last-check').dataset.ago]))")
        before = driver.execute_script(read)
        # One gone, one new, one checked: the page's refreshes ask for what
        # changed since the version it holds, and it ends with the monitors
        # and the fields of a whole answer.
        self.cli("delete", ids[0])
        added = self.add("web new", "HTTP", serve.url, "--interval", "3600")
        time.sleep(1)  # a second apart, so the check's time differs from the first one's
        self.cli("check", ids[1])
        whole = lambda: {m["id"]: str(m["last_check"]) for m in serve.get_json("/api/summary")["monitors"]}
        self.assertTrue(wait_for(lambda: set(whole()) == {ids[1], ids[2], added}, timeout=10))
        wait.until(lambda d: shown(d) == sorted([ids[1], ids[2], added]))
        checks = whole()
        self.assertNotEqual(checks[ids[1]], before[ids[1]])
        wait.until(lambda d: {i: t for i, t in d.execute_script(read).items() if i != added} ==
                   {i: t for i, t in checks.items() if i != added})
        names = [e["name"] for e in driver.execute_script(REVALIDATIONS)]
        self.assertTrue(any("since=" in n for n in names), names)
        self.assertEqual(driver.find_element(By.ID, "summary").text.split(":")[0], "3 monitors")


class SummarySharingTest(CliTestCase):
    """/api/summary built once for every viewer: one build a second shared
    by all, a 304 for the tag a viewer holds, gzip when asked."""

    def summary(self, serve, **headers):
        """(status, headers, body) of one GET with these request headers."""
        conn = http.client.HTTPConnection("127.0.0.1", serve.port, timeout=15)
        try:
            conn.request("GET", "/api/summary", headers={k.replace("_", "-"): v for k, v in headers.items()})
            resp = conn.getresponse()
            return resp.status, {k.lower(): v for k, v in resp.getheaders()}, resp.read()
        finally:
            conn.close()

    def test_viewers_share_a_build_until_results_arrive(self):
        serve, ids = serve_checked(self, 3, 3600)
        # A result lands between two viewers' requests within a second: the
        # second still gets the first one's bytes and tag.
        for _ in range(5):
            time.sleep(1.1)  # past the reuse, so the first request builds anew
            built = time.monotonic()
            first = self.summary(serve)
            self.cli("check", ids[0])  # through serve: recorded when it returns
            second = self.summary(serve)
            if time.monotonic() - built < 0.9:
                break
        else:
            self.skipTest("a check through serve took most of a second each time")
        self.assertEqual(first[0], 200)
        self.assertEqual((first[1]["cache-control"], first[1]["vary"]), ("no-cache", "Accept-Encoding"))
        self.assertEqual((second[1]["etag"], second[2]), (first[1]["etag"], first[2]))
        # Once the second is over, the result shows: the old tag gets the new answer whole.
        self.assertTrue(wait_for(lambda: self.summary(serve, If_None_Match=first[1]["etag"])[0] == 200, timeout=5))
        self.assertNotEqual(self.summary(serve)[2], first[2])
        serve.stop()

    def test_still_summary_keeps_its_tag_and_gzips(self):
        serve, _ = serve_checked(self, 3, 3600)
        status, headers, plain = self.summary(serve)
        self.assertEqual(status, 200)
        tag = headers["etag"]
        self.assertRegex(tag, r'^"[0-9a-f]{16}"$')
        # Past the second of reuse, the rebuilt summary is the same bytes: it
        # holds no clock, so the viewer's tag still holds.
        time.sleep(1.2)
        status, headers, body = self.summary(serve, If_None_Match=f'"other", {tag}')
        self.assertEqual((status, body), (304, b""))
        self.assertEqual(headers["etag"], tag)
        self.assertNotIn("content-length", headers)
        self.assertEqual(self.summary(serve)[2], plain)
        # gzip when asked, under a tag of its own, decoding to the same JSON.
        status, headers, packed = self.summary(serve, Accept_Encoding="gzip, deflate")
        self.assertEqual((status, headers["content-encoding"]), (200, "gzip"))
        self.assertEqual(gzip.decompress(packed), plain)
        self.assertNotEqual(headers["etag"], tag)
        self.assertEqual(self.summary(serve, Accept_Encoding="gzip", If_None_Match=headers["etag"])[0], 304)
        self.assertEqual(self.summary(serve, Accept_Encoding="gzip;q=0", If_None_Match=headers["etag"])[0], 200)
        serve.stop()


class SummaryQueryTest(CliTestCase):
    """/api/summary's deltas, filters, sorts and pages on a real serve: a
    delta holds only what changed, and a client applying them ends where a
    whole answer is."""

    def ask(self, serve, query):
        status, headers, body = serve.request("GET", "/api/summary?" + query)
        self.assertEqual(status, 200, body)
        return json.loads(body)

    def test_deltas_hold_what_changed_and_add_up_to_the_whole(self):
        web = HttpServer()
        self.addCleanup(web.close)
        closed = f"127.0.0.1:{self.closed_port()}"
        ids = {name: self.add(name, "HTTP", web.url, "--interval", "3600") for name in ("web a", "web b", "api")}
        ids["db"] = self.add("db", "TCP_PORT", closed, "--interval", "3600")
        serve = Serve(self)
        serve.wait_checked(4)
        held = {}
        for query in ("fields=compact", "fields=all", "fields=compact&status=down,pending"):
            whole = self.ask(serve, query)
            # fields=all alone asks for the plain summary, whole by nature.
            self.assertTrue(whole.get("full", query == "fields=all"), query)
            held[query] = (whole["version"], {m["id"]: m for m in whole["monitors"]})
        self.assertEqual(set(held["fields=compact"][1]), set(ids.values()))
        self.assertNotIn("series", held["fields=compact"][1][ids["api"]])
        self.assertIn("series", held["fields=all"][1][ids["api"]])
        self.assertEqual(set(held["fields=compact&status=down,pending"][1]), {ids["db"]})

        # A check through serve and a monitor deleted: once the next build is
        # made, the delta from the version held has those two and no other.
        version = held["fields=compact"][0]
        self.cli("check", ids["web b"])
        self.cli("delete", ids["api"])
        self.assertTrue(wait_for(lambda: self.ask(serve, f"fields=compact&since={version}")["removed"], timeout=10))
        delta = self.ask(serve, f"fields=compact&since={version}")
        self.assertFalse(delta["full"])
        self.assertEqual([m["id"] for m in delta["monitors"]], [ids["web b"]])
        self.assertEqual(delta["removed"], [ids["api"]])
        self.assertEqual((delta["total"], delta["since"]), (3, version))

        # More results; every client applies its deltas and holds what a
        # whole answer holds now, its filter included.
        self.cli("check", ids["db"], expect=None)  # down, so not 0
        self.cli("check", ids["web a"])
        time.sleep(1.1)  # past the reuse, so the next answer is built anew
        for query, (version, monitors) in held.items():
            delta = self.ask(serve, f"{query}&since={version}")
            self.assertFalse(delta["full"], query)
            for gone in delta["removed"]:
                monitors.pop(gone, None)
            monitors.update({m["id"]: m for m in delta["monitors"]})
            whole = self.ask(serve, query)
            self.assertEqual(monitors, {m["id"]: m for m in whole["monitors"]}, query)
        # The plain summary is as it was, with the version at its end.
        plain = serve.get_json("/api/summary")
        self.assertEqual(set(plain), {"first_day", "monitors", "version"})
        self.assertEqual({m["id"] for m in plain["monitors"]}, set(held["fields=compact"][1]))

        # A version of another serve, or none this one gave: a whole answer.
        for since in ("1.1", plain["version"].split(".")[0] + ".99999"):
            again = self.ask(serve, f"fields=compact&since={since}")
            self.assertTrue(again["full"], since)
            self.assertEqual(len(again["monitors"]), 3)
        serve.stop()

    def test_filter_sort_and_pages(self):
        web = HttpServer()
        self.addCleanup(web.close)
        closed = f"127.0.0.1:{self.closed_port()}"
        for name in ("Web One", "web two", "api"):
            self.add(name, "HTTP", web.url, "--interval", "3600")
        self.add("db", "TCP_PORT", closed, "--interval", "3600")
        serve = Serve(self)
        serve.wait_checked(4)
        for query, names, matched in (
                ("sort=name", ["api", "db", "Web One", "web two"], 4),
                ("sort=-name&limit=2", ["web two", "Web One"], 4),
                ("sort=name&offset=1&limit=2", ["db", "Web One"], 4),
                ("sort=status", ["db", "api", "Web One", "web two"], 4),
                ("filter=WEB&sort=name", ["Web One", "web two"], 2),
                ("filter=tcp_port&sort=name", ["db"], 1),
                ("status=down", ["db"], 1),
                ("status=up&sort=name&offset=2", ["web two"], 3)):
            answer = self.ask(serve, query)
            self.assertEqual([m["name"] for m in answer["monitors"]], names, query)
            self.assertEqual((answer["matched"], answer["total"]), (matched, 4), query)
        for query, why in (("sort=colour", "sort must be"), ("status=sideways", "status must be"),
                           ("limit=0", "limit must be"), ("since=1.1&offset=3", "since takes no offset"),
                           ("since=yesterday", "since must be")):
            status, _, body = serve.request("GET", "/api/summary?" + query)
            self.assertEqual(status, 400, query)
            self.assertTrue(body.decode().startswith(why), body)
        serve.stop()


if __name__ == "__main__":
    unittest.main()
