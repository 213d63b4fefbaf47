"""A monitor's check options through the binding: set, read back normalized
with the header values masked, refused with the key named, and kept across
a restart and inside a batch."""

from binding_support import EngineCase
from uptime_engine import Engine, InvalidOptionsError, MonitorNotFoundError, Reason, Status


class OptionsTest(EngineCase):
    def test_set_options_are_read_back_normalized_with_secrets_masked_and_kept(self):
        engine = self.engine
        site = engine.add_monitor("site", "HTTP", "http://127.0.0.1:9/")
        engine.set_options(site, {"timeout": 2.0, "expect_status": ["200-299", "401"],
                                  "headers": {"Authorization": "Bearer s3cret"}, "body_contains": "Welcome"})
        expected = {"timeout": 2, "expect_status": ["200-299", 401], "body_contains": "Welcome",
                    "headers": {"Authorization": "<secret>"}}
        assert engine.options(site) == expected
        assert engine.options(site, with_secrets=True)["headers"] == {"Authorization": "Bearer s3cret"}
        assert list(engine.options(site)) == ["timeout", "expect_status", "body_contains", "headers"]
        assert engine.options("no-such-id") == {}
        engine.close()
        with Engine(self.engine_dir) as again:
            assert again.options(site) == expected
            again.set_options(site, None)
            assert again.options(site) == {}

    def test_refused_options_name_the_key_and_change_nothing(self):
        engine = self.engine
        site = engine.add_monitor("site", "HTTP", "http://127.0.0.1:9/")
        name = engine.add_monitor("name", "DNS", "localhost")
        engine.set_options(site, {"timeout": 3})
        cases = [
            (site, {"body_regx": "x"}, 'unknown option "body_regx"'),
            (site, {"expect_status": [700]}, '"expect_status": 700 is not a status code or range'),
            (site, {"body_regex": "(unclosed"}, '"body_regex"'),
            (name, {"body_contains": "x"}, 'option "body_contains" is for HTTP'),
        ]
        for monitor_id, options, named in cases:
            with self.subTest(options=options):
                with self.assertRaises(InvalidOptionsError) as raised:
                    engine.set_options(monitor_id, options)
                assert str(raised.exception).startswith("Invalid options: "), raised.exception
                assert named in str(raised.exception), raised.exception
                assert isinstance(raised.exception, ValueError)
        assert engine.options(site) == {"timeout": 3}
        assert engine.options(name) == {}
        with self.assertRaises(MonitorNotFoundError):
            engine.set_options("no-such-id", {"timeout": 1})
        with self.assertRaises(TypeError):
            engine.set_options(site, [("timeout", 1)])

    def test_options_set_in_a_batch_arrive_with_its_commit(self):
        engine = self.engine
        with engine.batch():
            site = engine.add_monitor("site", "HTTP", "http://127.0.0.1:9/")
            engine.set_options(site, {"max_latency": 0.5})
        assert engine.options(site) == {"max_latency": 0.5}
        with self.assertRaises(RuntimeError):
            with engine.batch():
                engine.set_options(site, {"timeout": 1})
                raise RuntimeError("given up")
        assert engine.options(site) == {"max_latency": 0.5}

    def test_a_check_gives_the_reason_of_the_option_it_failed(self):
        engine = self.engine
        target = self.http_target()  # answers 200 with an empty body
        site = engine.add_monitor("site", "HTTP", target.url)
        cases = [
            ({"expect_status": [401]}, Status.DOWN, Reason.STATUS_UNEXPECTED, "HTTP 200, expected 401"),
            ({"body_contains": "Welcome"}, Status.DOWN, Reason.BODY_MISMATCH, 'body lacks "Welcome"'),
            ({"expect_status": ["200-299"], "body_lacks": "error"}, Status.UP, Reason.OK, "ok"),
        ]
        for options, status, reason, text in cases:
            with self.subTest(options=options):
                engine.set_options(site, options)
                result = engine.check(site)
                assert (result.status, result.reason, result.reason_text) == (status, reason, text), result
