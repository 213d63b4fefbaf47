"""The status page in a real browser: headless Chromium, driven by selenium,
against uptimectl serve with loopback targets. The monitors and their strips
appear, a status flip shows without a reload, a monitor named like a script
stays text, and the page fits a phone. Saves a screenshot as an artifact."""

import os
import shutil
import tempfile
import time
import unittest

from serve_support import Serve
from uptimectl_support import CliTestCase, HttpServer, Listener, clean_env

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
READ_CARDS = """
return [...document.querySelectorAll("article.monitor")].map(c => {
  const text = (sel) => c.querySelector(sel).textContent;
  return {
    id: c.dataset.id, status: c.dataset.status, word: text(".status"), name: text(".name"),
    nameChildren: c.querySelector(".name").children.length, type: text(".type"), target: text(".target"),
    latency: text(".latency"), uptime: text(".uptime"), cells: c.querySelectorAll(".strip .beat").length,
    beats: [...c.querySelectorAll(".strip .beat[data-status]")].map(b => [b.dataset.status, b.title]),
  };
});
"""
WAIT = 20  # seconds for any one thing to show; the whole test stays well under a minute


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
    service = Service(executable_path=CHROMEDRIVER, env=clean_env(), log_path=os.devnull)
    driver = webdriver.Chrome(service=service, options=options)
    driver.set_page_load_timeout(WAIT)
    driver.set_script_timeout(WAIT)
    return driver


@unittest.skipIf(missing_browser(), f"browser test skipped: {missing_browser()} not installed "
                                    "(scripts/install-deps.sh installs them)")
class StatusPageBrowserTest(CliTestCase):
    def test_status_page_in_chromium(self):
        began = time.monotonic()
        http = HttpServer()
        self.addCleanup(http.close)
        listener = Listener()
        self.addCleanup(listener.close)
        web = self.add("web", "HTTP", http.url, "--interval", "1")
        closed = self.add("closed port", "TCP_PORT", f"127.0.0.1:{self.closed_port()}", "--interval", "2")
        script = self.add(SCRIPT_NAME, "TCP_PORT", listener.target, "--interval", "2")
        serve = Serve(self)

        profile = tempfile.TemporaryDirectory(prefix="uptimectl-chromium-")
        self.addCleanup(profile.cleanup)
        driver = start_chromium(profile.name)
        self.addCleanup(driver.quit)
        wait = WebDriverWait(driver, WAIT, poll_frequency=0.1)
        driver.get(serve.url)

        def cards():
            # One script reads the whole list at once: the page redraws it on
            # every refresh, so element handles would go stale between reads.
            return {c["id"]: c for c in driver.execute_script(READ_CARDS)}

        def status_of(monitor_id):
            return cards().get(monitor_id, {}).get("status")

        # Every monitor with its strip of results.
        wait.until(lambda d: len(cards()) == 3 and all(c["beats"] for c in cards().values()))
        wait.until(lambda d: status_of(web) == "1" and status_of(closed) == "0" and status_of(script) == "1")
        shown = cards()
        self.assertEqual((shown[web]["word"], shown[closed]["word"], shown[script]["word"]), ("UP", "DOWN", "UP"))
        self.assertEqual((shown[web]["name"], shown[web]["type"], shown[web]["target"]), ("web", "HTTP", http.url))
        self.assertEqual(shown[closed]["type"], "TCP_PORT")
        self.assertRegex(shown[web]["uptime"], r"^\d+\.\d\d%$")
        self.assertRegex(shown[web]["latency"], r"\d m?s$")
        self.assertEqual(shown[web]["cells"], 60, "a full strip, padded on the left")
        self.assertRegex(shown[web]["beats"][-1][1], r"^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d · UP · \d")

        # The script-like name is a text node, and nothing ran it.
        self.assertEqual(shown[script]["name"], SCRIPT_NAME)
        self.assertEqual(shown[script]["nameChildren"], 0)
        self.assertEqual(driver.execute_script("return [...document.scripts].map(s => s.src)"),
                         [serve.url + "status.js"])
        with self.assertRaises(NoAlertPresentException):
            driver.switch_to.alert.text

        # A flip: the target goes away, and the next refresh shows it, in the
        # same page (the marker survives, so nothing reloaded it).
        driver.execute_script("window.notReloaded = true")
        http.close()
        wait.until(lambda d: status_of(web) == "0")
        self.assertTrue(driver.execute_script("return window.notReloaded === true"))
        flipped = cards()[web]
        self.assertEqual(flipped["word"], "DOWN")
        self.assertEqual(flipped["beats"][-1][0], "0", "the newest cell is on the right")
        self.assertIn("· DOWN ·", flipped["beats"][-1][1])
        self.assertIn("1", [status for status, _ in flipped["beats"]], "the earlier up cells stay")
        self.assertEqual(driver.find_element(By.ID, "summary").text, "3 monitors: 1 up, 2 down")

        # A phone-sized window: one column and no sideways scrolling.
        driver.set_window_size(390, 844)
        wait.until(lambda d: d.execute_script("return window.innerWidth") <= 400)
        self.assertLessEqual(driver.execute_script("return document.documentElement.scrollWidth"),
                             driver.execute_script("return window.innerWidth"))

        driver.set_window_size(1100, 820)
        wait.until(lambda d: d.execute_script("return window.innerWidth") > 1000)
        os.makedirs(ARTIFACTS, exist_ok=True)
        shot = os.path.join(ARTIFACTS, "status-page.png")
        self.assertTrue(driver.save_screenshot(shot))
        print(f"screenshot: {shot}")
        serve.stop()
        self.assertLess(time.monotonic() - began, 60)


if __name__ == "__main__":
    unittest.main()
