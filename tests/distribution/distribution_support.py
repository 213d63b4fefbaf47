"""What the distribution tests share: a scratch directory per test, an install
of the build tree into a fresh prefix with `cmake --install` once per test
class, and what `uptimectl --help` lists."""

import functools
import os
import pathlib
import re
import shutil
import subprocess
import tempfile
import unittest

BUILD_DIR = os.environ["UPTIME_BUILD_DIR"]
SOURCE_DIR = os.environ["UPTIME_SOURCE_DIR"]
UPTIMECTL = os.environ["UPTIMECTL"]


def scratch(add_cleanup, name):
    """A fresh directory that `add_cleanup` (a test's or a class's) removes."""
    path = pathlib.Path(tempfile.mkdtemp(prefix=f"uptime-distribution-{name}-"))
    add_cleanup(shutil.rmtree, path, ignore_errors=True)
    return path


class DistributionCase(unittest.TestCase):
    """A test with a scratch directory of its own, `tmp_path`."""

    def setUp(self):
        self.tmp_path = scratch(self.addCleanup, "test")


class InstalledCase(DistributionCase):
    """Tests of the files `cmake --install` put into `prefix`."""

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.prefix = scratch(cls.addClassCleanup, "prefix")
        subprocess.run(["cmake", "--install", BUILD_DIR, "--prefix", str(cls.prefix)], check=True,
                       capture_output=True)


def help_text(*command):
    return subprocess.run([UPTIMECTL, *command, "--help"], check=True, capture_output=True, text=True).stdout


def options_in(text):
    return set(re.findall(r"(?<![\w-])(--[a-z][a-z0-9-]*|-h)\b", text))


@functools.cache
def listed_commands():
    """{command: its options} as uptimectl's own help lists them."""
    top = help_text()
    names = re.findall(r"^  ([a-z][a-z-]*)\s", top.split("Subcommands:", 1)[1], re.M)
    assert names, top
    return {"": options_in(top), **{name: options_in(help_text(name)) for name in names}}
