"""Fixtures of the distribution tests: an install of the build tree into a
fresh prefix with `cmake --install`, and what `uptimectl --help` lists."""

import os
import re
import subprocess

import pytest

BUILD_DIR = os.environ["UPTIME_BUILD_DIR"]
SOURCE_DIR = os.environ["UPTIME_SOURCE_DIR"]
UPTIMECTL = os.environ["UPTIMECTL"]


@pytest.fixture(scope="session")
def prefix(tmp_path_factory):
    """The directory `cmake --install` filled."""
    path = tmp_path_factory.mktemp("prefix")
    subprocess.run(["cmake", "--install", BUILD_DIR, "--prefix", str(path)], check=True, capture_output=True)
    return path


def help_text(*command):
    return subprocess.run([UPTIMECTL, *command, "--help"], check=True, capture_output=True, text=True).stdout


def options_in(text):
    return set(re.findall(r"(?<![\w-])(--[a-z][a-z0-9-]*|-h)\b", text))


@pytest.fixture(scope="session")
def commands():
    """{command: its options} as uptimectl's own help lists them."""
    top = help_text()
    names = re.findall(r"^  ([a-z][a-z-]*)\s", top.split("Subcommands:", 1)[1], re.M)
    assert names, top
    return {"": options_in(top), **{name: options_in(help_text(name)) for name in names}}
