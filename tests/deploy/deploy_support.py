"""Shared pieces of the deployment tests: where the shipped files are, and
reading the systemd unit's [Service] settings."""

import os
import shutil
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.dirname(os.path.dirname(HERE))
DEPLOY = os.path.join(SOURCE, "deploy")
UNIT = os.path.join(DEPLOY, "systemd", "uptimectl@.service")
RULES = os.path.join(DEPLOY, "prometheus", "uptime-rules.yml")
BINARY = os.environ.get("UPTIMECTL", "uptimectl")


def need_program(case, name, package):
    """The program's path; skips the test when it is not installed."""
    path = shutil.which(name)
    if path is None:
        raise unittest.SkipTest(f"{name} not found: install {package} (scripts/install-deps.sh)")
    return path


def unit_settings(path=UNIT):
    """The [Service] section as {key: [values in order]}."""
    settings = {}
    section = None
    with open(path) as f:
        for line in f:
            line = line.strip()
            if not line or line.startswith(("#", ";")):
                continue
            if line.startswith("["):
                section = line.strip("[]")
                continue
            key, _, value = line.partition("=")
            if section == "Service":
                settings.setdefault(key.strip(), []).append(value.strip())
    return settings
