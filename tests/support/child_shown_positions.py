"""With the implementation position shown in entry names, the statements of
the scoring branch that go through the same code (the two recodings of the
prediction and the fill) fail in turn, twice over, in one process.

argv[1] is JSON: the lines to fail at, in order. Prints [[line, entries], ...]
as JSON."""

import io
import json
import sys
from contextlib import redirect_stdout

import pandas as pd

import vornheskal
from reference import SCORING_COL, UID, make_frames
from support import lines
from support.common import module_entries

ORDER = json.loads(sys.argv[1])

sys.modules["_vornheskal_traceback"].show_c_lines = True
train, test = make_frames(30, 6, 2, known_ids=vornheskal.predict_df[UID])
replace, fillna = pd.Series.replace, pd.Series.fillna


class Refused(Exception):
    pass


def failing_at(line):
    def patched_replace(self, *args, **kwargs):
        if (args == ({1: 10},) and line == lines.RECODE_ONE
                or args == ({0: -1},) and line == lines.RECODE_ZERO):
            raise Refused(line)
        return replace(self, *args, **kwargs)

    def patched_fillna(self, *args, **kwargs):
        if line == lines.FILL_MISSING:
            raise Refused(line)
        return fillna(self, *args, **kwargs)
    return patched_replace, patched_fillna


seen = []
for line in ORDER * 2:
    pd.Series.replace, pd.Series.fillna = failing_at(line)
    try:
        with redirect_stdout(io.StringIO()):
            vornheskal.pivot(train, test, [UID], SCORING_COL)
    except Refused as exc:
        seen.append([line, module_entries(exc)])
    else:
        raise AssertionError("pivot did not fail at %d" % line)
    finally:
        pd.Series.replace, pd.Series.fillna = replace, fillna
print(json.dumps(seen))
