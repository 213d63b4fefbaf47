"""The manual pages as `cmake --install` puts them: both render with man -l
without a warning; libuptime-engine(3) covers every call of the public header
and every message the engine sets; uptimectl(1) covers every command and
option that uptimectl's help lists."""

import os
import re
import subprocess

from distribution_support import SOURCE_DIR, InstalledCase, listed_commands

PAGES = {"uptimectl": "share/man/man1/uptimectl.1.gz", "libuptime-engine": "share/man/man3/libuptime-engine.3.gz"}


def render(path):
    env = {**os.environ, "MANWIDTH": "80", "LC_ALL": "C.UTF-8", "MAN_KEEP_FORMATTING": ""}
    proc = subprocess.run(["man", "--warnings", "-l", str(path)], capture_output=True, text=True, env=env,
                          timeout=60)
    assert proc.returncode == 0 and proc.stderr == "", proc.stderr
    return proc.stdout


def sections(text):
    """{heading: body} of a rendered page."""
    parts = re.split(r"^([A-Z][A-Z ]+)$", text, flags=re.M)
    return {parts[i]: parts[i + 1] for i in range(1, len(parts) - 1, 2)}


def served_paths():
    """The paths serve's route table answers, written as the page writes
    them: ID for an id, one path per alternative."""
    with open(os.path.join(SOURCE_DIR, "tools", "uptimectl", "serve", "status_server.cpp")) as f:
        routes = re.findall(r'^\s*add\("([^"]+)"', f.read(), re.M)
    assert len(routes) > 5, routes
    paths = []
    for route in routes:
        route = route.replace("([^/]+)", "ID").replace("\\\\.", ".")
        choice = re.search(r"\(([a-z|]+)\)", route)
        words = choice.group(1).split("|") if choice else [None]
        paths += [route.replace(choice.group(0), w) if w else route for w in words]
    return paths


class ManPagesTest(InstalledCase):
    """The installed manual pages as man renders them."""

    def test_page_renders_without_warnings(self):
        prefix = self.prefix
        for page in PAGES:
            with self.subTest(page=page):
                text = render(prefix / PAGES[page])
                assert {"NAME", "SYNOPSIS", "DESCRIPTION", "SEE ALSO"} <= sections(text).keys()
                assert f"{page} - " in sections(text)["NAME"]

    def test_library_page_has_every_call_and_message(self):
        prefix = self.prefix
        page = sections(render(prefix / PAGES["libuptime-engine"]))
        with open(os.path.join(SOURCE_DIR, "include", "uptime_engine.h")) as f:
            calls = re.findall(r"^UPTIME_API[^(]*?\b(uptime_\w+)\(", f.read(), re.M)
        assert len(calls) == 25  # the twelve of 1.0, the six of 1.1, the batch, the saves of what changed, options
        for call in calls:
            assert f"{call}(" in page["SYNOPSIS"], call
            assert re.search(rf"^       {call}\(", page["FUNCTIONS"], re.M), f"no entry for {call} in FUNCTIONS"
        with open(os.path.join(SOURCE_DIR, "src", "core", "state.h")) as f:
            messages = re.findall(r'MSG_\w+\[\] = "([^"]+)"', f.read())
        assert messages
        for message in messages:
            assert f'"{message}"' in page["ERRORS"], message

    def test_tool_page_has_every_command_and_option(self):
        prefix = self.prefix
        commands = listed_commands()
        text = render(prefix / PAGES["uptimectl"])
        page = sections(text)
        assert {"COMMANDS", "OPTIONS", "EXIT STATUS", "ENVIRONMENT", "FILES"} <= page.keys()
        for command, options in commands.items():
            if command:
                assert re.search(rf"^       {command}\b", page["COMMANDS"], re.M), \
                    f"uptimectl {command} has no entry under COMMANDS in docs/man/uptimectl.1.scd"
            missing = {o for o in options if o not in text}
            assert not missing, f"docs/man/uptimectl.1.scd does not mention {sorted(missing)} of '{command}'"

    def test_tool_page_has_every_path_served_and_the_refresh_period(self):
        prefix = self.prefix
        section = sections(render(prefix / PAGES["uptimectl"]))["HTTP SERVER"]
        # Words that the renderer broke at a line end are joined again.
        text = re.sub(r"\s+", " ", re.sub(r"\u2010\n\s*", "", section))
        missing = [path for path in served_paths() if path not in text]
        assert not missing, f"docs/man/uptimectl.1.scd does not describe {missing}"
        with open(os.path.join(SOURCE_DIR, "tools", "uptimectl", "serve", "web", "status.js")) as f:
            refresh_ms = int(re.search(r"^const REFRESH_MS = (\d+);", f.read(), re.M).group(1))
        assert f"every {refresh_ms // 1000} seconds" in text
