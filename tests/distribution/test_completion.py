"""The bash completion as `cmake --install` puts it, run by a real bash the
way readline calls it: commands, options, monitor types and statuses, and the
ids of a real storage directory; and it knows every command and option that
uptimectl's help lists."""

import subprocess

from distribution_support import UPTIMECTL, InstalledCase, listed_commands

# Splits the line as the shell would (plain words here), with an empty word
# for the cursor after a trailing space, and calls the completion function.
DRIVER = r'''
source "$1"
read -r -a COMP_WORDS <<< "$2"
[[ $2 == *" " ]] && COMP_WORDS+=("")
COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
COMP_LINE=$2
COMP_POINT=${#2}
_uptimectl
printf '%s\n' "${COMPREPLY[@]}"
'''


def complete(script, line):
    # The line starts with the binary's path, which is what the completion
    # asks for the ids.
    proc = subprocess.run(["bash", "-c", DRIVER, "bash", script, f"{UPTIMECTL} {line}"], capture_output=True,
                          text=True, timeout=60)
    assert proc.returncode == 0, proc.stderr
    return set(proc.stdout.split())


class CompletionTest(InstalledCase):
    """The installed completion script, driven as readline drives it."""

    @property
    def script(self):
        return str(self.prefix / "share/bash-completion/completions/uptimectl")

    def test_completes_every_command_and_option_of_the_help(self):
        script = self.script
        commands = listed_commands()
        assert complete(script, "") == set(commands) - {""}
        for command, options in commands.items():
            offered = complete(script, f"{command} --" if command else "--")
            missing = {o for o in options if o.startswith("--")} - offered
            assert not missing, \
                f"tools/uptimectl/completion/uptimectl.bash does not offer {sorted(missing)} for '{command}'"

    def test_completes_arguments(self):
        script = self.script
        tmp_path = self.tmp_path
        store = str(tmp_path / "store")
        ids = [subprocess.run([UPTIMECTL, "--dir", store, "add", name, "dns", "localhost"], check=True,
                              capture_output=True, text=True).stdout.strip() for name in ("a", "b")]
        (tmp_path / "other").mkdir()
        cases = [
            ("h", {"history"}),
            ("add web ", {"HTTP", "TCP_PORT", "DNS", "PING"}),
            ("add --interval 30 web T", {"TCP_PORT"}),
            ("add web DNS ", set()),
            ("check --all --threads ", set()),
            ("serve --log ", {"results", "changes", "none"}),
            ("run --log c", {"changes"}),
            ("run --log none --o", {"--once"}),
            (f"--dir {store} delete ", set(ids)),
            (f"history --limit 5 --dir {store} {ids[1][:3]}", {ids[1]} if ids[0][:3] != ids[1][:3] else set(ids)),
            (f"--dir {store} record {ids[0]} ", {"up", "down", "pending"}),
            (f"--dir {tmp_path}/nothing-here check ", set()),
            (f"--dir {tmp_path}/o", {f"{tmp_path}/other"}),
            ("nosuchcommand ", set()),
        ]
        for line, expected in cases:
            with self.subTest(line=line):
                assert complete(script, line) == expected, line
