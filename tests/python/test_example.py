"""The example host in examples/: it checks its targets round after round
and saves them when Ctrl-C stops it."""

import os
import signal
import subprocess
import sys

from binding_support import EngineCase
from uptime_engine import Engine, Status

EXAMPLE = os.path.join(os.path.dirname(__file__), "..", "..", "examples", "python_host.py")


class ExampleHostTest(EngineCase):
    """The example host run as its users run it."""

    def test_example_host_checks_on_a_schedule_and_saves(self):
        engine_dir = self.engine_dir
        http_target = self.http_target()
        tcp_ports = self.tcp_ports()
        _, closed_port = tcp_ports
        targets = [http_target.url, f"127.0.0.1:{closed_port}", "localhost"]
        host = subprocess.Popen([sys.executable, EXAMPLE, engine_dir, "0.2", *targets], stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, text=True)
        try:
            lines = [host.stdout.readline() for _ in range(2 * len(targets))]
        finally:
            host.send_signal(signal.SIGINT)
            out, err = host.communicate(timeout=30)
        assert host.returncode == 0, err
        assert [line.split()[1:3] for line in lines[:3]] == [[targets[0], "UP"], [targets[1], "DOWN"],
                                                            [targets[2], "UP"]], lines
        with Engine(engine_dir) as engine:
            monitors = engine.monitors()
            assert [(m.target, m.type_name, m.status) for m in monitors] == [
                (targets[0], "HTTP", Status.UP), (targets[1], "TCP_PORT", Status.DOWN), (targets[2], "DNS", Status.UP)]
            assert all(len(engine.heartbeats(m.id)) >= 2 for m in monitors)

    def test_example_host_explains_its_arguments(self):
        proc = subprocess.run([sys.executable, EXAMPLE], capture_output=True, text=True, timeout=30)
        assert proc.returncode == 1 and "usage: python_host.py DIR INTERVAL TARGET..." in proc.stderr
