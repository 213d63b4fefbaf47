"""Whom a command trusts on the control socket: a daemon of root, of its own
user or (for root) of the directory's owner, whose socket lies where only
its owner may change it, and that serves the very directory asked for; what
a daemon says reaches the terminal escaped; the files keep their modes
whatever the umask; a daemon without a runtime directory finds a private
one, and refuses one that others may change; a second daemon on a directory
fails without disturbing the first."""

import json
import os
import re
import shutil
import signal
import socket
import subprocess
import tempfile
import unittest

from uptimectl_support import BINARY, EVERY_RESULT, CliTestCase, clean_env, wait_for

PYTHON = "/usr/bin/python3" if os.path.exists("/usr/bin/python3") else shutil.which("python3")

# A daemon that answers every request with the answer given for its command.
# The "directory" member is added from argv unless the answer has one.
FAKE_DAEMON = r'''
import json, os, socket, sys
path, answers_path, dev, ino = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
with open(answers_path) as f:
    answers = json.load(f)
s = socket.socket(socket.AF_UNIX)
s.bind(path)
os.chmod(path, 0o777)
s.listen(8)
print("ready", flush=True)
while True:
    c, _ = s.accept()
    data = b""
    while not data.endswith(b"\n"):
        chunk = c.recv(65536)
        if not chunk:
            break
        data += chunk
    answer = dict(answers[json.loads(data)["command"]])
    if "directory" not in answer:
        answer["directory"] = {"dev": dev, "ino": ino, "path": "x"}
    elif answer["directory"] == "elsewhere":
        answer["directory"] = {"dev": dev, "ino": ino + 1, "path": "elsewhere"}
    c.sendall(json.dumps(answer).encode() + b"\n")
    c.close()
'''

MONITOR_ID = "0123abcd-0000-4000-8000-000000000000"


def fnv1a(text):
    value = 0xcbf29ce484222325
    for byte in text.encode():
        value = ((value ^ byte) * 0x100000001b3) & 0xFFFFFFFFFFFFFFFF
    return value


def socket_name(directory):
    """The socket's name under a runtime directory for a long storage directory."""
    return f"uptimectl-{fnv1a(os.path.realpath(directory)):016x}.sock"


def remove(path):
    """Removes a directory tree or a link, if there."""
    if os.path.islink(path):
        os.unlink(path)
    elif os.path.exists(path):
        shutil.rmtree(path)


def as_user(uid):
    return ["setpriv", f"--reuid={uid}", f"--regid={uid}", "--clear-groups"] if uid != os.geteuid() else []


class SharedTestCase(CliTestCase):
    """A temporary directory other users can reach, with a copy of the binary
    and its library there (the build may lie under a private directory)."""

    def setUp(self):
        super().setUp()
        os.chmod(self._tmp.name, 0o755)
        self.bin_dir = os.path.join(self._tmp.name, "bin")
        os.mkdir(self.bin_dir, 0o755)
        self.binary = os.path.join(self.bin_dir, "uptimectl")
        shutil.copy(BINARY, self.binary)
        libraries = re.findall(r"=> (\S*libuptime-engine\S*)", subprocess.run(
            ["ldd", BINARY], capture_output=True, text=True).stdout)
        for library in libraries:
            shutil.copy(library, self.bin_dir)
        for name in os.listdir(self.bin_dir):
            os.chmod(os.path.join(self.bin_dir, name), 0o755)

    def need_other_users(self):
        if os.geteuid() != 0:
            self.skipTest("needs root to act as other users")
        if shutil.which("setpriv") is None:
            self.skipTest("needs setpriv (util-linux) to act as other users")

    def env(self, **extra):
        env = clean_env(LD_LIBRARY_PATH=self.bin_dir, **extra)
        if "XDG_RUNTIME_DIR" not in extra:
            env.pop("XDG_RUNTIME_DIR", None)
        return env

    def run_as(self, uid, *args, env=None, directory=None):
        return subprocess.run([*as_user(uid), self.binary, "--dir", directory or self.dir, *args],
                              capture_output=True, text=True, timeout=30, env=env or self.env())

    def long_dir(self, owner, under="long"):
        """A storage directory too long for a socket address, of `owner`."""
        path = os.path.join(self._tmp.name, under, *["d" * 50] * 8)
        os.makedirs(os.path.dirname(path), 0o755)
        os.mkdir(path, 0o750)
        os.chown(path, owner, owner)
        return path

    def fake_daemon(self, uid, path, answers, directory):
        answers_path = os.path.join(self._tmp.name, f"answers-{len(os.listdir(self._tmp.name))}.json")
        with open(answers_path, "w") as f:
            json.dump(answers, f)
        os.chmod(answers_path, 0o644)
        st = os.stat(directory)
        proc = subprocess.Popen([*as_user(uid), PYTHON, "-c", FAKE_DAEMON, path, answers_path, str(st.st_dev),
                                 str(st.st_ino)], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self.addCleanup(lambda: (proc.kill(), proc.wait()))
        self.assertEqual(proc.stdout.readline().strip(), "ready", proc.stderr.read() if proc.poll() else "")
        return proc


DELETED = {"version": 1, "ok": True, "result": {"id": MONITOR_ID, "name": "pwned"}}


class TrustRulesTest(SharedTestCase):
    A, B = 61101, 61102
    ROOT = 0

    def test_whose_socket_a_command_uses(self):
        self.need_other_users()
        A, B, ROOT = self.A, self.B, self.ROOT
        # (why, client, daemon, directory owner, socket directory owner and mode, trusted)
        cases = [
            ("root with another user's runtime directory (sudo -E)", ROOT, A, ROOT, (A, 0o700), False),
            ("root through the directory owner's daemon", ROOT, A, A, (A, 0o700), True),
            ("a user and a stranger's daemon", B, A, B, (A, 0o755), False),
            ("a user and its own daemon", B, B, B, (B, 0o700), True),
            ("the owner's daemon in a directory anyone may change", ROOT, A, A, (ROOT, 0o777), False),
            ("root's daemon in a directory of another user", B, ROOT, B, (A, 0o755), False),
        ]
        for i, (why, client, daemon, owner, (run_owner, run_mode), trusted) in enumerate(cases):
            with self.subTest(why):
                self.dir = self.long_dir(owner, f"case{i}")
                runtime = os.path.join(self._tmp.name, f"run{i}")
                os.mkdir(runtime)
                os.chown(runtime, run_owner, run_owner)
                os.chmod(runtime, run_mode)
                fake = self.fake_daemon(daemon, os.path.join(runtime, socket_name(self.dir)), {"delete": DELETED},
                                        self.dir)
                proc = self.run_as(client, "delete", "0123", env=self.env(XDG_RUNTIME_DIR=runtime))
                if trusted:
                    self.assertEqual((proc.returncode, proc.stdout), (0, f"Deleted pwned ({MONITOR_ID})\n"),
                                     proc.stderr)
                else:
                    self.assertEqual(proc.returncode, 1, proc.stdout)
                    self.assertEqual(proc.stdout, "")
                    self.assertIn("not using it", proc.stderr)
                fake.kill()
                fake.wait()


class DaemonRuntimeDirTest(SharedTestCase):
    A, B = 61301, 61302

    def test_a_runtime_directory_others_may_change_is_refused(self):
        self.need_other_users()
        A, B = self.A, self.B
        self.dir = self.long_dir(A)
        # (why, owner and mode of $XDG_RUNTIME_DIR)
        cases = [
            ("anyone may write, no sticky bit", (A, 0o777)),
            ("the group may write", (A, 0o770)),
            ("another user's", (B, 0o755)),
            ("another user's, sticky and open to all", (B, 0o1777)),
        ]
        for i, (why, (owner, mode)) in enumerate(cases):
            with self.subTest(why):
                runtime = os.path.join(self._tmp.name, f"run{i}")
                os.mkdir(runtime)
                os.chown(runtime, owner, owner)
                os.chmod(runtime, mode)
                proc = self.run_as(A, "run", env=self.env(XDG_RUNTIME_DIR=runtime))
                self.assertEqual((proc.returncode, proc.stdout), (1, ""), proc.stderr)
                self.assertIn(f"'{runtime}' must be a directory of this user or root that others cannot write to",
                              proc.stderr)
                self.assertEqual(os.listdir(runtime), [])


class SecondDaemonTest(SharedTestCase):
    A = 61401

    def test_a_second_daemon_fails_and_leaves_the_first_answering(self):
        """The first daemon is a service user's, its socket in that user's
        private runtime directory; root's daemon would put its own socket
        elsewhere (/run/uptimectl), so only the directory's lock stops it."""
        self.need_other_users()
        private = f"/tmp/uptimectl-{self.A}"
        self.addCleanup(remove, private)
        remove(private)
        self.dir = self.long_dir(self.A)
        first = subprocess.Popen([*as_user(self.A), self.binary, "--dir", self.dir, "run", *EVERY_RESULT],
                                 stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=self.env())
        self.addCleanup(lambda: first.poll() is None and first.kill())
        socket_path = os.path.join(private, socket_name(self.dir))
        self.assertTrue(wait_for(lambda: os.path.exists(socket_path)))
        listening = os.stat(socket_path).st_ino
        for i, (why, uid, command) in enumerate([("its own user's run", self.A, ("run",)),
                                                 ("its own user's serve", self.A,
                                                  ("serve", "--listen", "127.0.0.1:0")),
                                                 ("root's run", 0, ("run",))]):
            with self.subTest(why):
                proc = self.run_as(uid, *command)
                self.assertEqual(proc.returncode, 1, proc.stderr)
                self.assertIn(f"storage directory '{self.dir}' is in use by another uptimectl", proc.stderr)
                self.assertEqual(os.stat(socket_path).st_ino, listening)
                # Only the first daemon can take a change while it holds the directory.
                self.assertEqual(self.run_as(uid, "add", f"m{i}", "DNS", "localhost").returncode, 0)
                self.assertIn(f"m{i}", first.stdout.readline())
        first.send_signal(signal.SIGTERM)
        first.communicate(timeout=20)
        self.assertEqual(first.returncode, 0)


class FakeDaemonTextTest(SharedTestCase):
    """A daemon of our own user whose texts carry terminal sequences."""

    HOSTILE = "\x1b]0;PWNED\x07\x1b[2J"

    def start(self, answers):
        os.makedirs(self.dir, 0o750)
        return self.fake_daemon(os.geteuid(), os.path.join(self.dir, "uptimectl.sock"), answers, self.dir)

    def test_every_text_of_the_daemon_is_escaped(self):
        h = self.HOSTILE
        ok = lambda result: {"version": 1, "ok": True, "result": result}
        self.start({
            "history": ok({"id": MONITOR_ID, "name": "n", "type_name": "HTTP" + h, "target": "t" + h,
                           "uptime_90d": 100.0, "heartbeats": "[]" + h}),
            "export": ok({"text": f"# monitors{h}\n[[monitor]]\nname = \"{h}\"\n"}),
            "list": ok({"view": f'[{{"name":"{h}"}}]', "hidden": ""}),
            "add": ok({"id": h}),
            "delete": {"version": 1, "ok": False, "exit": 1, "error": f"boom{h}\nDeleted everything"},
        })
        commands = [("history", "0123"), ("history", "0123", "--json"), ("export",), ("list", "--json"),
                    ("add", "m", "DNS", "localhost"), ("delete", "0123")]
        for args in commands:
            with self.subTest(args=args):
                proc = self.run_as(os.geteuid(), *args)
                for stream in (proc.stdout, proc.stderr):
                    self.assertNotIn("\x1b", stream)
                    self.assertNotIn("\x07", stream)
                self.assertNotIn("PWNED\n", proc.stdout + proc.stderr)
        out = self.run_as(os.geteuid(), "history", "0123").stdout
        self.assertIn("HTTP\\x1b]0;PWNED\\x07\\x1b[2J", out)
        self.assertEqual(self.run_as(os.geteuid(), "export").stdout,
                         "# monitors\\u001b]0;PWNED\\u0007\\u001b[2J\n[[monitor]]\n"
                         "name = \"\\u001b]0;PWNED\\u0007\\u001b[2J\"\n")
        # A line break in a daemon's message never starts a line of its own.
        self.assertEqual(self.run_as(os.geteuid(), "delete", "0123").stderr,
                         "uptimectl: boom\\x1b]0;PWNED\\x07\\x1b[2J\n  Deleted everything\n")

    def test_an_answer_for_no_directory_or_another_is_not_taken(self):
        self.start({"delete": dict(DELETED, directory=None), "add": dict(DELETED, directory="elsewhere")})
        for args, words in ((("delete", "0123"), "does not say which directory"),
                            (("add", "m", "DNS", "localhost"), "serves 'elsewhere'")):
            with self.subTest(args=args):
                proc = self.run_as(os.geteuid(), *args)
                self.assertEqual((proc.returncode, proc.stdout), (1, ""))
                self.assertIn(words, proc.stderr)


class DirectoryIdentityTest(SharedTestCase):
    def test_a_socket_that_leads_to_the_daemon_of_another_directory(self):
        self.cli("add", "kept", "DNS", "localhost", "--interval", "3600")
        served = self.dir
        daemon = subprocess.Popen([BINARY, "--dir", served, "run"], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                  text=True, env=clean_env())
        self.addCleanup(lambda: daemon.poll() is None and daemon.kill())
        self.assertTrue(wait_for(lambda: os.path.exists(os.path.join(served, "uptimectl.sock"))))

        other = os.path.join(self._tmp.name, "other")
        os.mkdir(other, 0o750)
        os.symlink(os.path.join(served, "uptimectl.sock"), os.path.join(other, "uptimectl.sock"))
        self.dir = other
        proc = self.cli("add", "stray", "DNS", "localhost", expect=1)
        self.assertIn(f"this daemon serves '{served}', not the directory asked for", proc.stderr)

        # A link to the served directory is the same directory: its commands
        # go to the daemon (which holds the lock, so nothing else could serve them).
        self.dir = os.path.join(self._tmp.name, "link")
        os.symlink(served, self.dir)
        self.assertEqual([m["name"] for m in self.monitors()], ["kept"])
        daemon.send_signal(signal.SIGTERM)
        daemon.communicate(timeout=20)
        self.assertEqual(daemon.returncode, 0)


class FileModesTest(CliTestCase):
    def test_modes_under_an_open_umask_and_a_directory_others_can_write(self):
        proc = subprocess.run(["sh", "-c", 'umask 000 && exec "$0" --dir "$1" add m DNS localhost', BINARY,
                               self.dir], capture_output=True, text=True, timeout=30, env=clean_env())
        self.assertEqual(proc.returncode, 0, proc.stderr)
        mid = proc.stdout.strip()
        modes = {name: os.stat(os.path.join(self.dir, name)).st_mode & 0o7777
                 for name in ("", "data", f"data/{mid}", "uptimectl.lock", "monitors.json", "config.json",
                              f"data/{mid}/heartbeats.dat")}
        self.assertEqual(modes, {"": 0o750, "data": 0o750, f"data/{mid}": 0o750, "uptimectl.lock": 0o640,
                                 "monitors.json": 0o640, "config.json": 0o640, f"data/{mid}/heartbeats.dat": 0o640})

        for mode in (0o770, 0o757, 0o1777):
            with self.subTest(mode=oct(mode)):
                os.chmod(self.dir, mode)
                proc = self.cli("list", expect=1)
                self.assertIn(f"the storage directory '{self.dir}' can be written by other users", proc.stderr)
                self.assertIn("chmod go-w", proc.stderr)


class PrivateRuntimeDirTest(SharedTestCase):
    A, B = 61201, 61202

    def private_dir(self):
        path = f"/tmp/uptimectl-{self.A}"
        self.addCleanup(remove, path)
        remove(path)
        return path

    def test_a_daemon_without_a_runtime_directory_makes_a_private_one(self):
        self.need_other_users()
        private = self.private_dir()
        self.dir = self.long_dir(self.A)
        daemon = subprocess.Popen([*as_user(self.A), self.binary, "--dir", self.dir, "run", *EVERY_RESULT],
                                  stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=self.env())
        self.addCleanup(lambda: daemon.poll() is None and daemon.kill())
        socket_path = os.path.join(private, socket_name(self.dir))
        self.assertIn(f"the control socket is '{socket_path}'", daemon.stderr.readline())
        st = os.lstat(private)
        self.assertEqual((st.st_uid, st.st_mode & 0o7777), (self.A, 0o700))
        self.assertTrue(wait_for(lambda: os.path.exists(socket_path)))
        # Root, without a runtime directory either, finds it by the directory's owner.
        self.assertEqual(self.run_as(0, "add", "m", "DNS", "localhost").returncode, 0)
        self.assertIn("m", daemon.stdout.readline())
        daemon.send_signal(signal.SIGTERM)
        daemon.communicate(timeout=20)
        self.assertEqual(daemon.returncode, 0)

    def test_a_private_directory_someone_else_made_first_is_refused(self):
        self.need_other_users()
        private = self.private_dir()
        self.dir = self.long_dir(self.A)
        for how in ("directory", "link"):
            with self.subTest(how):
                remove(private)
                if how == "directory":
                    os.mkdir(private, 0o777)
                    os.chown(private, self.B, self.B)
                else:
                    # A link to a directory of the daemon's user is still not one it made there.
                    target = os.path.join(self._tmp.name, "theirs")
                    os.makedirs(target, 0o700, exist_ok=True)
                    os.chown(target, self.A, self.A)
                    os.symlink(target, private)
                proc = subprocess.run([*as_user(self.A), self.binary, "--dir", self.dir, "run"],
                                      capture_output=True, text=True, timeout=30, env=self.env())
                self.assertEqual(proc.returncode, 1, proc.stderr)
                self.assertIn(f"'{private}' is not a directory of this user", proc.stderr)


if __name__ == "__main__":
    unittest.main()
