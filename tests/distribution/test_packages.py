"""The Debian packages that CPack makes from this build tree: their control
fields and file lists, lintian's verdict, and a C host built against the
extracted -dev package through pkg-config that runs against the extracted
runtime package, beside the extracted uptimectl."""

import fnmatch
import os
import re
import shlex
import subprocess
import unittest

from distribution_support import BUILD_DIR, SOURCE_DIR, UPTIMECTL, DistributionCase, scratch

VERSION = "1.2.0"
LIBDIR = os.environ["UPTIME_LIBDIR"]  # below /usr, as the tree was configured
MANPAGES = os.environ.get("UPTIME_MANPAGES") == "1"
SANITIZE_FLAGS = shlex.split(os.environ.get("UPTIME_SANITIZE_FLAGS", ""))
ARCH = subprocess.run(["dpkg", "--print-architecture"], check=True, capture_output=True, text=True).stdout.strip()
UNIT = os.path.exists(os.path.join(SOURCE_DIR, "deploy", "systemd", "uptimectl@.service"))


# What the uptimectl package ships to copy into /etc/uptimectl and beside a
# Prometheus: {name in its examples directory: the file in this tree}.
EXAMPLES = {
    "monitors.toml": "deploy/uptimectl/monitors.toml",
    "uptimectl.env": "deploy/uptimectl/uptimectl.env",
    "prometheus.yml": "deploy/prometheus/prometheus.yml",
    "uptime-rules.yml": "deploy/prometheus/uptime-rules.yml",
    "alertmanager.yml": "deploy/alertmanager/alertmanager.yml",
}


def doc(package):
    return {f"usr/share/doc/{package}/copyright", f"usr/share/doc/{package}/changelog.gz"}


# Files and links each package must hold, and nothing else.
CONTENTS = {
    "libuptime-engine1": {f"usr/{LIBDIR}/libuptime-engine.so.1", f"usr/{LIBDIR}/libuptime-engine.so.{VERSION}"}
    | doc("libuptime-engine1"),
    "libuptime-engine-dev": {
        "usr/include/uptime_engine.h",
        f"usr/{LIBDIR}/libuptime-engine.so",
        f"usr/{LIBDIR}/pkgconfig/uptime-engine.pc",
        f"usr/{LIBDIR}/cmake/uptime-engine/uptime-engine-config.cmake",
        f"usr/{LIBDIR}/cmake/uptime-engine/uptime-engine-config-version.cmake",
        f"usr/{LIBDIR}/cmake/uptime-engine/uptime-engine-targets.cmake",
        f"usr/{LIBDIR}/cmake/uptime-engine/uptime-engine-targets-*.cmake",
    } | ({"usr/share/man/man3/libuptime-engine.3.gz"} if MANPAGES else set()) | doc("libuptime-engine-dev"),
    "uptimectl": {"usr/bin/uptimectl", "usr/share/bash-completion/completions/uptimectl"}
    | ({"usr/share/man/man1/uptimectl.1.gz"} if MANPAGES else set())
    | ({"usr/lib/systemd/system/uptimectl@.service"} if UNIT else set()) | doc("uptimectl")
    | {f"usr/share/doc/uptimectl/examples/{name}" for name in EXAMPLES},
}


def run(*args, **kwargs):
    return subprocess.run(args, check=True, capture_output=True, text=True, **kwargs).stdout


def field(deb, name):
    return run("dpkg-deb", "--field", str(deb), name).strip()


def depends(deb):
    """{package: version constraint or ''} of the Depends field."""
    items = [re.fullmatch(r"(\S+)(?: \((.+)\))?", d.strip()) for d in field(deb, "Depends").split(",")]
    return {m.group(1): m.group(2) or "" for m in items}


def extracted(deb, into):
    run("dpkg-deb", "--extract", str(deb), str(into))
    return into


class PackagesTest(DistributionCase):
    """The packages cpack makes from this build tree."""

    @classmethod
    def setUpClass(cls):
        """Makes `debs`, {package name: path of its .deb}, with cpack into a
        directory of its own."""
        super().setUpClass()
        out = scratch(cls.addClassCleanup, "packages")
        run("cpack", "-G", "DEB", "-B", str(out), cwd=BUILD_DIR)
        found = {name.split("_")[0]: out / name for name in os.listdir(out) if name.endswith(".deb")}
        assert set(found) == set(CONTENTS)
        for name, path in found.items():
            assert path.name == f"{name}_{VERSION}_{ARCH}.deb"
        cls.debs = found

    def test_control_fields(self):
        debs = self.debs
        for name, deb in debs.items():
            assert field(deb, "Package") == name
            assert field(deb, "Version") == VERSION
            assert field(deb, "Architecture") == ARCH
            assert re.fullmatch(r".+ <[^ @]+@[^ @]+>", field(deb, "Maintainer"))
            assert len(field(deb, "Description").splitlines()) > 2, "a summary and an extended description"
        assert [field(debs[n], "Section") for n in CONTENTS] == ["libs", "libdevel", "net"]

        library = depends(debs["libuptime-engine1"])
        assert library["libyyjson0"] == ">= 0.10"
        assert {"libc6", "libcurl4", "libre2-9", "libc-ares2", "libssl3", "libstdc++6"} <= library.keys()
        assert depends(debs["libuptime-engine-dev"]) == {"libuptime-engine1": f"= {VERSION}"}
        tool = depends(debs["uptimectl"])
        assert tool["libuptime-engine1"] == f"= {VERSION}" and tool["libyyjson0"] == ">= 0.10"
        assert "libfmt9" in " ".join(tool)

        control = run("dpkg-deb", "--info", str(debs["libuptime-engine1"]), "shlibs")
        assert control.strip() == f"libuptime-engine 1 libuptime-engine1 (>= {VERSION})"
        assert run("dpkg-deb", "--info", str(debs["libuptime-engine1"]), "triggers").strip() == \
            "activate-noawait ldconfig"

    def test_file_lists(self):
        debs = self.debs
        for name, deb in debs.items():
            listing = run("dpkg-deb", "--contents", str(deb)).splitlines()
            files = {line.split()[5].removeprefix("./") for line in listing if not line.startswith("d")}
            expected = CONTENTS[name]
            unmatched = {f for f in files if not any(fnmatch.fnmatch(f, pattern) for pattern in expected)}
            missing = {p for p in expected if not any(fnmatch.fnmatch(f, p) for f in files)}
            assert (unmatched, missing) == (set(), set()), name

    def test_examples_are_the_trees_and_work_together(self):
        debs = self.debs
        tmp_path = self.tmp_path
        root = extracted(debs["uptimectl"], tmp_path / "root")
        examples = root / "usr/share/doc/uptimectl/examples"
        for name, source in EXAMPLES.items():
            with open(os.path.join(SOURCE_DIR, source), "rb") as f:
                assert (examples / name).read_bytes() == f.read(), name
        # The monitors file applies as it is (a dry run probes nothing), and the
        # environment file holds options serve takes.
        proc = subprocess.run([UPTIMECTL, "--dir", str(tmp_path / "store"), "apply", "--dry-run",
                               str(examples / "monitors.toml")], capture_output=True, text=True, timeout=60)
        assert proc.returncode == 0 and proc.stdout.startswith("add "), proc.stdout + proc.stderr
        env = (examples / "uptimectl.env").read_text()
        [line] = [line for line in env.splitlines() if line.startswith("UPTIMECTL_SERVE_ARGS=")]
        given = set(re.findall(r"--[a-z-]+", line))
        serve_options = set(re.findall(r"--[a-z-]+", run(UPTIMECTL, "serve", "--help")))
        assert given and given <= serve_options, given - serve_options
        # The Prometheus config names its rules file by the name it ships under.
        assert "- uptime-rules.yml" in (examples / "prometheus.yml").read_text()

    @unittest.skipUnless(UNIT, "no systemd unit in this tree")
    def test_depends_covers_what_the_unit_runs(self):
        debs = self.debs
        tmp_path = self.tmp_path
        root = extracted(debs["uptimectl"], tmp_path / "root")
        unit = (root / "usr/lib/systemd/system/uptimectl@.service").read_text()
        needed = depends(debs["uptimectl"]).keys()
        programs = re.findall(r"^Exec\w*=[-@:+!]*(\S+)", unit, re.M)
        assert "/usr/bin/uptimectl" in programs
        for program in set(programs) - {"/usr/bin/uptimectl"}:
            owner = run("dpkg", "--search", program).split(":")[0]
            essential = run("dpkg-query", "--show", "--showformat=${Essential}", owner)
            assert owner in needed or essential == "yes", f"{program} of {owner} is not in Depends: {needed}"

    def test_lintian_reports_no_error(self):
        debs = self.debs
        proc = subprocess.run(["lintian", "--fail-on", "error", *map(str, debs.values())], capture_output=True,
                              text=True, timeout=600)
        errors = [line for line in proc.stdout.splitlines() if line.startswith("E:")]
        assert proc.returncode == 0 and errors == [], proc.stdout + proc.stderr

    def test_host_builds_against_the_dev_package_and_runs_against_the_runtime(self):
        debs = self.debs
        tmp_path = self.tmp_path
        build_root, run_root = tmp_path / "build-root", tmp_path / "run-root"
        for package in ("libuptime-engine1", "libuptime-engine-dev"):
            run("dpkg-deb", "-x", str(debs[package]), str(build_root))
        for package in ("libuptime-engine1", "uptimectl"):
            run("dpkg-deb", "-x", str(debs[package]), str(run_root))

        pc_env = {**os.environ, "PKG_CONFIG_PATH": str(build_root / "usr" / LIBDIR / "pkgconfig"),
                  "PKG_CONFIG_LIBDIR": ""}
        assert run("pkg-config", "--modversion", "uptime-engine", env=pc_env).strip() == VERSION
        flags = shlex.split(run("pkg-config", "--cflags", "--libs", "uptime-engine", env=pc_env))
        dirs = {f[:2] + os.path.normpath(f[2:]) for f in flags if f[:2] in ("-I", "-L")}
        assert dirs == {f"-I{build_root}/usr/include", f"-L{build_root}/usr/{LIBDIR}"}
        host = tmp_path / "host"
        run("cc", *SANITIZE_FLAGS, os.path.join(SOURCE_DIR, "tests", "abi", "c_host.c"), *flags, "-o", str(host))

        # The dev package's files are gone: only the runtime package serves.
        run_env = {**os.environ, "LD_LIBRARY_PATH": str(run_root / "usr" / LIBDIR)}
        resolved = re.search(r"libuptime-engine\.so\.1 => (\S+)", run("ldd", str(host), env=run_env)).group(1)
        assert resolved == str(run_root / "usr" / LIBDIR / "libuptime-engine.so.1")
        run(str(host), str(tmp_path / "host-data"), env=run_env)

        uptimectl = [str(run_root / "usr/bin/uptimectl"), "--dir", str(tmp_path / "cli-data")]
        assert "RUNPATH" not in run("readelf", "-d", uptimectl[0]) and "RPATH" not in run("readelf", "-d", uptimectl[0])
        monitor_id = run(*uptimectl, "add", "resolver", "dns", "localhost", env=run_env).strip()
        assert monitor_id in run(*uptimectl, "list", "--json", env=run_env)
        if UNIT:
            with open(run_root / "usr/lib/systemd/system/uptimectl@.service") as f:
                assert re.search(r"^ExecStart=/usr/bin/uptimectl ", f.read(), re.M)
