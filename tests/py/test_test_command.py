"""The test command's running of sections (scripts/test): a section run beside the others keeps
its place in the summary, with its time, its outcome and its failures, fails the command when it
fails, and its output is printed whole, never inside another section's; an interruption stops
it. The command's own sections are replaced by short ones (a copy of the script, cut where its
sections start)."""
import os
import pathlib
import signal
import subprocess
import time

import pytest
from conftest import ROOT

pytestmark = pytest.mark.timeout(120)

SECTIONS_START = 'run "layout check"'

# The background section sleeps $BESIDE_S, the foreground ones print a line, sleep 1 s, print
# another; "failing" ones print a failure line as pytest's short summary does and fail.
SECTIONS = r'''
quick() { echo "quick begins"; sleep 1; echo "quick ends"; }
failing() { echo "FAILED tests/py/test_x.py::test_fg - boom"; false; echo "not reached"; }
beside_body() {
  echo "beside begins"
  sleep "$BESIDE_S"
  if [ -n "${BESIDE_FAILS:-}" ]; then
    echo "FAILED tests/py/test_x.py::test_beside - boom"
    false
  fi
  echo "beside ends"
}
run "build" "" ${BUILD:-quick}
run_beside "beside" "build" beside_body
run "first" "" quick
run "second" "" ${SECOND:-quick}
collect_beside wait
for outcome in "${outcomes[@]}"; do
  [ "$outcome" = passed ] || exit 1
done
'''


def plain_env(**env):
    """The environment of this process without the sanitizer runtimes an instrumented run
    preloads: the script and the process tools are not under test (pgrep hangs with them)."""
    return {k: v for k, v in dict(os.environ, **env).items() if k != "LD_PRELOAD"}


@pytest.fixture
def command(tmp_path):
    script = (ROOT / "scripts" / "test").read_text()
    assert SECTIONS_START in script
    scripts = tmp_path / "scripts"
    scripts.mkdir()
    (scripts / "bootstrap").write_text("true\n")
    (scripts / "test").write_text(script[:script.index(SECTIONS_START)] + SECTIONS)
    return scripts / "test"


def start(command, **env):
    # Signals at their defaults, as in a terminal (a job started in the background of a shell
    # ignores SIGINT).
    def defaults():
        signal.signal(signal.SIGINT, signal.SIG_DFL)
        signal.signal(signal.SIGQUIT, signal.SIG_DFL)

    return subprocess.Popen(["bash", str(command)], stdin=subprocess.DEVNULL,
                            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                            env=plain_env(**env), preexec_fn=defaults,
                            start_new_session=True)


def summary_rows(out):
    rows = {}
    for line in out.split("=== section times")[1].splitlines()[1:]:
        if line.startswith("==="):
            break
        seconds, rest = line.split("s  ", 1)
        name, outcome = rest[:38].strip(), rest[38:].strip()
        rows[name] = (int(seconds), outcome)
    return rows


@pytest.mark.parametrize("case,env,code,outcomes,failures", [
    ("all pass", {"BESIDE_S": "2"}, 0,
     {"build": "passed", "beside": "passed", "first": "passed", "second": "passed"}, []),
    # Ends while "first" runs: printed before "second".
    ("beside fails", {"BESIDE_S": "0", "BESIDE_FAILS": "1"}, 1,
     {"build": "passed", "beside": "FAILED (exit 1)", "first": "passed", "second": "passed"},
     ["test_beside"]),
    # Still running when the last section ends: waited for.
    ("beside fails late", {"BESIDE_S": "4", "BESIDE_FAILS": "1"}, 1,
     {"build": "passed", "beside": "FAILED (exit 1)", "first": "passed", "second": "passed"},
     ["test_beside"]),
    ("another fails", {"BESIDE_S": "0", "SECOND": "failing"}, 1,
     {"build": "passed", "beside": "passed", "first": "passed", "second": "FAILED (exit 1)"},
     ["test_fg"]),
    ("its need fails", {"BESIDE_S": "0", "BUILD": "failing"}, 1,
     {"build": "FAILED (exit 1)", "beside": "not run", "first": "passed", "second": "passed"},
     ["test_fg"]),
])
def test_a_section_beside_the_others_is_summed_up_as_they_are(command, case, env, code,
                                                                  outcomes, failures):
    child = start(command, **env)
    out, _ = child.communicate(timeout=60)
    print(out)
    assert child.returncode == code
    rows = summary_rows(out)
    assert {name: outcome for name, (_, outcome) in rows.items()} == outcomes
    if outcomes["beside"] != "not run":
        # Its time is its own run's (whole seconds, a loaded machine's slack).
        assert int(env["BESIDE_S"]) <= rows["beside"][0] <= int(env["BESIDE_S"]) + 3
        # Its output comes whole, between two sections' output.
        body = out.index("beside begins")
        assert out.index("beside ends" if "BESIDE_FAILS" not in env else "test_beside") > body
        for line in ("quick begins", "quick ends"):
            at = [i for i in range(len(out)) if out.startswith(line, i)]
            assert not any(body < i < out.index("\n===", body) for i in at), out
    for name in failures:
        assert f"FAILED tests/py/test_x.py::{name} - boom" in out.split("=== section times")[1]
    if code:
        failed = [n for n, o in outcomes.items() if o != "passed"]
        assert f"=== did not pass: {'; '.join(failed)}" in out
    else:
        assert "=== every section passed" in out


def test_an_interruption_stops_a_section_running_beside_the_others(command):
    child = start(command, BESIDE_S="60")
    try:
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline:
            # The beside section's sleep, in a process group of its own.
            found = subprocess.run(["pgrep", "-s", str(child.pid), "-x", "sleep"],
                                   capture_output=True, text=True, env=plain_env(), timeout=30,
                                   check=False).stdout.split()
            groups = {os.getpgid(int(p)) for p in found if pathlib.Path(f"/proc/{p}").exists()}
            if any(g != child.pid for g in groups):
                break
            time.sleep(0.1)
        else:
            pytest.fail("the beside section never started")
        os.killpg(child.pid, signal.SIGINT)  # what a terminal's Ctrl-C does
        out, _ = child.communicate(timeout=30)
    finally:
        if child.poll() is None:
            os.killpg(child.pid, signal.SIGKILL)
            child.wait()
    print(out)
    assert child.returncode != 0
    assert summary_rows(out)["beside"][1] == "interrupted"
    assert "=== beside was stopped" in out
    # Zombies (ended, left to the machine's reaper) aside.
    left = subprocess.run(["ps", "-s", str(child.pid), "-o", "stat=,pid=,pgid=,args="],
                          capture_output=True, text=True, env=plain_env(), timeout=30,
                          check=False).stdout.splitlines()
    assert [p for p in left if not p.lstrip().startswith("Z")] == [], "processes outlived it"
