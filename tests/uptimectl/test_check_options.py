"""Check options end to end: a monitors file's options applied and the
results and reasons the checks then give against a real HTTP server, the
plan's lines of an options change, export and apply as a round trip with the
header values masked (or in clear with --with-secrets), add's flags, and the
errors with their places."""

import json
import os
import re
import threading
import time

from uptimectl_support import CliTestCase, HttpServer, _QuietHandler, clean_env, wait_for

SECRET = "Bearer s3cret-7f2a"


class OptionsServer(HttpServer):
    """Answers by path: /401 with 401, /hello with 200 and "Hello, world",
    /auth with 200 only to the right Authorization header (401 otherwise),
    /slow with 200 after 0.3 s. Keeps the Authorization header of each
    request to /auth."""

    def __init__(self):
        self.authorizations = []
        server = self

        class Handler(_QuietHandler):
            protocol_version = "HTTP/1.1"

            def do_GET(self):
                code, body = 200, b""
                if self.path == "/401":
                    code = 401
                elif self.path == "/hello":
                    body = b"Hello, world"
                elif self.path == "/auth":
                    server.authorizations.append(self.headers.get("Authorization"))
                    code = 200 if self.headers.get("Authorization") == SECRET else 401
                elif self.path == "/slow":
                    time.sleep(0.3)
                self.send_response(code)
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

        super().__init__(Handler)


def http_monitor(name, url, keys=""):
    return f'[[monitor]]\nname = "{name}"\ntype = "HTTP"\ntarget = "{url}"\ninterval = "1h"\n{keys}'


class OptionsTestCase(CliTestCase):
    def setUp(self):
        super().setUp()
        self.server = OptionsServer()
        self.addCleanup(self.server.close)
        self.url = self.server.url

    def check_all(self):
        """{name: (status, reason, reason_text)} of one check of every monitor."""
        out = self.cli("check", "--all", "--json", expect=None)
        self.assertIn(out.returncode, (0, 3), out.stderr)
        return {r["name"]: (r["status"], r["reason"], r["reason_text"]) for r in json.loads(out.stdout)}

    def wait_for_daemon(self):
        """Until the started run answers on its control socket (a command
        before that would take the directory's lock itself)."""
        self.assertTrue(wait_for(lambda: os.path.exists(os.path.join(self.dir, "uptimectl.sock")), timeout=10))

    def assert_no_secret(self, *texts):
        for text in texts:
            self.assertNotIn("s3cret", text)


class OptionResultsTest(OptionsTestCase):
    def test_each_option_gives_its_result_and_reason(self):
        cases = [
            # (name, url path, keys, status, reason, text)
            ("expected-401", "401", 'expect_status = [401]\n', 1, "ok", "ok"),
            ("default-401", "401", "", 0, "http_status", "HTTP 401"),
            ("want-2xx", "401", 'expect_status = ["200-299"]\n', 0, "status_unexpected", None),
            ("contains", "hello", 'body_contains = "Hello"\n', 1, "ok", "ok"),
            ("contains-missing", "hello", 'body_contains = "Welcome"\n', 0, "body_mismatch", None),
            ("lacks", "hello", 'body_lacks = "error"\n', 1, "ok", "ok"),
            ("lacks-present", "hello", 'body_lacks = "world"\n', 0, "body_mismatch", None),
            ("regex", "hello", 'body_regex = "^Hel+o, w"\n', 1, "ok", "ok"),
            ("token", "auth", 'headers = { Authorization = "%s" }\n' % SECRET, 1, "ok", "ok"),
            ("no-token", "auth", "", 0, "http_status", "HTTP 401"),
            ("slow", "slow", 'max_latency = "100ms"\n', 0, "slow", None),
            ("slow-enough", "slow", 'max_latency = "5s"\ntimeout = "4s"\n', 1, "ok", "ok"),
        ]
        path = self.write("".join(http_monitor(n, self.url + p, k) for n, p, k, *_ in cases))
        self.assert_no_secret(self.cli("apply", path).stdout)
        results = self.check_all()
        for name, _, _, status, reason, text in cases:
            with self.subTest(name):
                self.assertEqual(results[name][:2], (status, reason), results[name])
                if text is not None:
                    self.assertEqual(results[name][2], text)
        self.assertIn("Welcome", results["contains-missing"][2])
        self.assertIn(SECRET, self.server.authorizations)
        # No view says the header's value.
        token = [m["id"] for m in self.monitors() if m["name"] == "token"][0]
        shown = self.cli("show", token).stdout
        self.assertIn("headers Authorization: <secret>", shown)
        self.assertIn("expect_status", self.cli("show", "expected-401").stdout)
        self.assert_no_secret(shown, self.cli("show", token, "--json").stdout, self.cli("list").stdout,
                              self.cli("export").stdout, json.dumps(results))


class RoundTripTest(OptionsTestCase):
    KEYS = ('timeout = "2500ms"\nconnect_timeout = "1s"\nmethod = "GET"\nexpect_status = [401, "200-299"]\n'
            'follow_redirects = false\nmax_redirects = 2\nbody_contains = "Hello"\nbody_lacks = "error"\n'
            'body_regex = "w.rld"\nheaders = { Authorization = "%s", X-Trace = "on" }\nmax_latency = "3s"\n'
            'tls_verify = false\nmax_body = 4096\n' % SECRET)

    def test_export_then_apply_changes_nothing_with_the_headers_masked_or_in_clear(self):
        path = self.write(http_monitor("api", self.url + "hello", self.KEYS) +
                          '[[monitor]]\nname = "dns"\ntype = "DNS"\ntarget = "localhost"\ntimeout = "1s"\n')
        self.cli("apply", path)
        exported = self.cli("export").stdout
        self.assert_no_secret(exported)
        self.assertIn("headers = { 'Authorization' = '<secret>', 'X-Trace' = '<secret>' }\n", exported)
        self.assertIn("timeout = '2500ms'\n", exported)
        self.assertIn("expect_status = [401, '200-299']\n", exported)
        plain = self.write(exported, "exported.toml")
        self.assertEqual(self.cli("apply", "--dry-run", plain).stdout.splitlines()[0].split(" ")[0], "keep")
        self.assertEqual(self.cli("apply", plain).stdout.strip(), "0 added, 0 deleted, 0 changed, 2 unchanged")
        # The stored value was kept, and is sent.
        self.assertEqual(self.check_all()["api"][:2], (1, "ok"))
        clear = self.cli("export", "--with-secrets").stdout
        self.assertIn(f"'Authorization' = '{SECRET}'", clear)
        self.assertEqual(clear.replace(SECRET, "<secret>").replace("'on'", "'<secret>'"), exported)
        self.assertEqual(self.cli("apply", self.write(clear, "clear.toml")).stdout.strip(),
                         "0 added, 0 deleted, 0 changed, 2 unchanged")

    def test_the_plan_shows_option_changes_as_other_changes_and_never_a_header_value(self):
        api = self.add("api", "HTTP", self.url + "auth", "--timeout", "5s", "--header", f"Authorization: {SECRET}")
        edited = http_monitor("api", self.url + "auth",
                              'timeout = "2s"\nbody_contains = "x"\nheaders = { Authorization = "Bearer new" }\n')
        edited = edited.replace('interval = "1h"\n', "")
        plan = self.cli("apply", "--dry-run", self.write(edited)).stdout
        self.assertEqual(plan, f"change api (id {api}): timeout 5s -> 2s; body_contains default -> \"x\"; "
                               "header Authorization changed\n")
        out = self.cli("apply", self.write(edited)).stdout
        self.assertIn("changed api: timeout 5s -> 2s; body_contains default -> \"x\"; header Authorization changed",
                      out)
        self.assertNotIn("Bearer", plan + out)
        # Options gone from the file are cleared.
        cleared = self.cli("apply", self.write(edited.split("timeout")[0])).stdout
        self.assertIn("timeout 2s -> default; body_contains \"x\" -> default; header Authorization removed", cleared)
        with open(os.path.join(self.dir, "monitors.json")) as f:
            self.assertNotIn("options", f.read())

    def test_stored_options_the_engine_refuses_are_set_again(self):
        path = self.write(http_monitor("api", self.url, 'timeout = "2s"\n'))
        self.cli("apply", path)
        api = self.monitors()[0]["id"]
        # As a later release, or a hand, may leave them.
        self.edit_stored(api, options={"timeout": 2, "body_regx": "a"})
        self.assertEqual(self.check_all()["api"][:2], (0, "other"))
        self.assertIn('refused by the engine (unknown option "body_regx")', self.cli("show", "api").stdout)
        out = self.cli("apply", path).stdout
        self.assertIn('changed api: options set again (the stored ones are refused: unknown option "body_regx")',
                      out)
        self.assertEqual(self.check_all()["api"][:2], (1, "ok"))
        self.assertTrue(self.cli("apply", path).stdout.endswith("0 changed, 1 unchanged\n"))

    def test_a_kept_header_needs_a_stored_value(self):
        path = self.write(http_monitor("api", self.url, 'headers = { Authorization = "<secret>" }\n'))
        out = self.cli("apply", path, expect=1)
        self.assertIn(f"{path}:6:29: header 'Authorization' is \"<secret>\", which keeps the stored value, "
                      "but api has nothing stored yet: it is new", out.stderr)
        self.assertEqual(self.monitors(), [])


class OptionErrorsTest(OptionsTestCase):
    def test_bad_keys_are_refused_with_their_places_and_change_nothing(self):
        text = (http_monitor("api", self.url, 'tls = true\nexpect_status = [200, "5xx"]\ntimeout = "soon"\n'
                                              'body_regx = "a"\n') +
                '[[monitor]]\nname = "dns"\ntype = "DNS"\ntarget = "localhost"\nbody_contains = "x"\n')
        path = self.write(text)
        expected = [
            f"{path}:6:1: option 'tls' is for TCP_PORT monitors, not HTTP",
            f"{path}:7:23: 'expect_status': \"5xx\" is not a status code from 100 to 599 or a range of them "
            "such as \"200-299\"",
            f"{path}:8:11: 'timeout' = \"soon\" is not a duration such as 2s, 1500ms or 1m30s",
            f"{path}:9:1: unknown key 'body_regx' in [[monitor]]",
            f"{path}:14:1: option 'body_contains' is for HTTP monitors, not DNS",
        ]
        for command in ("check-config", "apply"):
            with self.subTest(command):
                err = self.cli(command, path, expect=1).stderr
                self.assertEqual([line.strip() for line in err.splitlines()[1:]], expected, err)
        self.assertEqual(self.monitors(), [])

    def test_what_only_the_engine_refuses_is_named_at_its_key(self):
        kept = self.add("kept", "HTTP", self.url)
        path = self.write(http_monitor("api", self.url, 'timeout = "2s"\nbody_regex = "(unclosed"\n') +
                          http_monitor("head", self.url, 'method = "HEAD"\nbody_contains = "x"\n'))
        err = self.cli("apply", path, expect=1).stderr
        regex = re.escape(f"{path}:7:1: the engine refuses the options of api: \"body_regex\": ") + ".*missing \\)"
        self.assertRegex(err, regex)
        self.assertEqual([m["id"] for m in self.monitors()], [kept], "the refused apply changed the table")
        # Without an engine of their own, check-config and a dry run ask a
        # scratch one, which leaves nothing behind.
        scratch = os.path.join(self._tmp.name, "scratch")
        os.mkdir(scratch)
        for command in (("check-config", path), ("apply", "--dry-run", path)):
            with self.subTest(command[0]):
                err = self.cli(*command, expect=1, env={**clean_env(), "TMPDIR": scratch}).stderr
                self.assertRegex(err, regex)
                self.assertIn(f"{path}:14:1: the engine refuses the options of head: \"body_contains\" needs a body",
                              err)
                self.assertEqual(os.listdir(scratch), [])

    def test_a_daemons_dry_run_asks_the_engine(self):
        proc = self.start_run("--config", self.write(http_monitor("ok", self.url)))
        try:
            self.wait_for_daemon()
            path = self.write(http_monitor("api", self.url, 'body_regex = "(unclosed"\n'), "other.toml")
            err = self.cli("apply", "--dry-run", path, expect=1).stderr
            self.assertIn(f"{path}:6:1: the engine refuses the options of api: \"body_regex\"", err)
        finally:
            self.stop_run(proc)


class AddFlagsTest(OptionsTestCase):
    def test_add_takes_each_option_and_refuses_what_does_not_fit(self):
        api = self.add("api", "HTTP", self.url + "auth", "--expect-status", "200-299,401", "--expect-status", "418",
                       "--body-contains", "Hello", "--body-lacks", "error", "--body-regex", "o+", "--timeout", "2s",
                       "--connect-timeout", "500ms", "--method", "get", "--header", f"Authorization: {SECRET}",
                       "--header", "X-Trace: 1", "--max-latency", "1s", "--no-follow-redirects", "--max-redirects",
                       "0", "--no-tls-verify", "--max-body", "2048")
        shown = self.cli("show", api).stdout
        for line in ("timeout 2s", "connect_timeout 500ms", "method GET", "expect_status [200-299, 401, 418]",
                     "follow_redirects false", "max_redirects 0", 'body_contains "Hello"', 'body_lacks "error"',
                     'body_regex "o+"', "max_body 2048", "headers Authorization: <secret>, X-Trace: <secret>",
                     "max_latency 1s", "tls_verify false"):
            self.assertIn(line, shown)
        self.assert_no_secret(shown)
        with open(os.path.join(self.dir, "monitors.json")) as f:
            self.assertIn(SECRET, f.read())  # the engine has to send it
        cases = [
            (["dns", "DNS", "localhost", "--body-contains", "x"],
             "--body-contains: option 'body_contains' is for HTTP monitors, not DNS"),
            (["tcp", "TCP_PORT", "127.0.0.1:9", "--header", "A: b"],
             "--header: option 'headers' is for HTTP monitors, not TCP_PORT"),
            (["web", "HTTP", self.url, "--expect-status", "200-2999"],
             "--expect-status: \"200-2999\" is not a status code"),
            (["web", "HTTP", self.url, "--timeout", "2"], "--timeout: \"2\" is not a duration"),
            (["web", "HTTP", self.url, "--header", "Authorization Bearer x"], "one given has no ':'"),
            (["web", "HTTP", self.url, "--method", "HEAD", "--body-contains", "x"],
             "the engine refuses the check options: \"body_contains\" needs a body"),
        ]
        for args, message in cases:
            with self.subTest(args[-1]):
                err = self.cli("add", *args, expect=2).stderr
                self.assertIn(message, err)
                self.assertNotIn("Bearer", err)
        self.assertEqual([m["name"] for m in self.monitors()], ["api"])


class AlertingExportTest(OptionsTestCase):
    def test_export_writes_the_flap_keys_and_group_wait_the_alerts_follow(self):
        config = ('[alerting]\ngroup_wait = "0s"\nflap_threshold = 3\nflap_window = "5m"\n' +
                  http_monitor("quiet", self.url, "flap_threshold = 0\n") +
                  http_monitor("slow-flaps", self.url, 'flap_window = "1h"\ntimeout = "2s"\n') +
                  http_monitor("plain", self.url))
        path = self.write(config)
        proc = self.start_run("--config", path)
        try:
            self.wait_for_daemon()
            exported = self.cli("export").stdout
            blocks = {re.search(r"name = '([^']+)'", b).group(1): b for b in exported.split("[[monitor]]")[1:]}
            self.assertIn("flap_threshold = 0\n", blocks["quiet"])
            self.assertIn('flap_window = "1h"\n', blocks["slow-flaps"])
            self.assertNotIn("flap", blocks["plain"].split("[alerting]")[0])
            self.assertTrue(exported.endswith('\n[alerting]\nflap_threshold = 3\nflap_window = "5m"\n'
                                              'group_wait = "0s"\n'), exported)
            # The exported file in the followed one's place changes nothing.
            with open(path, "w") as f:
                f.write(exported)
            self.assertEqual(self.cli("reload").stdout, f"{path} unchanged\n")
        finally:
            self.stop_run(proc)
