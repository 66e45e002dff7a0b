"""The pure-Python pandas stand-in (tests/support/fake_pandas.py), which the
children of the allocation-failure tests import in place of pandas, still
does what real pandas does on the calls the module makes:
tests/support/check_fake_pandas.py runs each call on both and compares."""

import re

from support.runner import run_support_script


def test_stand_in_agrees_with_pandas():
    proc = run_support_script("check_fake_pandas.py", check=False)
    failed = [line for line in proc.stdout.splitlines() if line.startswith("FAIL")]
    summary = re.fullmatch(r"(\d+) of (\d+) checks passed", proc.stdout.strip().splitlines()[-1]
                           if proc.stdout.strip() else "")
    assert proc.returncode == 0 and not failed and summary, (
        "the stand-in differs from pandas (exit %d)\n--- stdout\n%s\n--- stderr\n%s"
        % (proc.returncode, proc.stdout, proc.stderr[-3000:]))
    passed, total = map(int, summary.groups())
    assert passed == total > 0
