"""Imports of vornheskal that fail, in a fresh interpreter.

A failure adds one traceback entry (file "vornheskal", function "init
vornheskal") whose line names the statement of the module body that failed;
the frame of that entry runs in the namespace of the failed module, which is
how the checks below look at the namespace after sys.modules has dropped the
module.

    child_failed_import.py report CASE UID
        sets up CASE (see SETUPS), imports, runs the case's check on the
        failure and the failed namespace and prints the failure as JSON
    child_failed_import.py again CASE UID LINE PARENT_DIRS
        after the failure of CASE at LINE, imports again with real pandas
    child_failed_import.py wrong-type KIND
        a wrong shared function type (KIND "not-a-type" or "other-size") fails
        the import before the module exists; prints the message as JSON
    child_failed_import.py existing-entry MODULE_PATH
        calls the import entry by hand with another object in
        sys.modules["vornheskal"]
"""

import atexit
import io
import json
import os
import shutil
import sys
import tempfile
import traceback
import types

from support import lines
from support.common import import_entry, init_entries

ROW_COUNT = len(lines.ROWS)     # the prediction table has a source line per row


def failed_import(load=None):
    """Runs the import, which must fail. Returns the exception, the line of
    the one traceback entry that the import added and the namespace that the
    failed module had."""
    try:
        if load is None:
            import vornheskal  # noqa: F401
        else:
            load()
    except Exception as exc:
        failure = exc
        printed = io.StringIO()
        traceback.print_exc(file=printed)
    else:
        raise AssertionError("the import succeeded")
    entries = init_entries(failure)
    assert len(entries) == 1, entries
    frame, line = entries[0]
    assert frame.f_code.co_filename == "vornheskal"
    summaries = [(fs.filename, fs.lineno) for fs in traceback.extract_tb(failure.__traceback__)
                 if fs.name == "init vornheskal"]
    assert summaries == [("vornheskal", line)], summaries
    shown = 'File "vornheskal", line %d, in init vornheskal' % line
    assert shown in printed.getvalue(), printed.getvalue()
    return failure, line, frame.f_globals


def use_fake_pandas():
    from support import fake_pandas
    sys.modules["pandas"] = fake_pandas
    return fake_pandas


def install_pandas(**names):
    """A stand-in pandas module holding names."""
    stand_in = types.ModuleType("pandas")
    vars(stand_in).update(names)
    sys.modules["pandas"] = stand_in


# The set-ups: each returns what its check needs.

def pandas_blocked():
    sys.modules["pandas"] = None
    return {}


def pandas_raises():
    """A pandas package on the front of sys.path that fails inside its own
    code."""
    broken_dir = tempfile.mkdtemp()
    atexit.register(shutil.rmtree, broken_dir)
    broken_file = os.path.join(broken_dir, "pandas.py")
    with open(broken_file, "w") as f:
        f.write("def _load():\n    raise RuntimeError('pandas is broken')\n_load()\n")
    sys.path.insert(0, broken_dir)
    return {"broken_file": broken_file}


class PathWithoutAppend:
    """sys.path as an object that iterates (the path finder needs that) but
    has no append."""

    def __init__(self, entries):
        self.entries = list(entries)

    def __iter__(self):
        return iter(self.entries)


class ReadOnlyPath(PathWithoutAppend):
    def append(self, item):
        raise ValueError("this path is read-only")


def path_without_append():
    use_fake_pandas()
    sys.path = PathWithoutAppend(sys.path)
    return {}


def path_append_raises():
    use_fake_pandas()
    sys.path = ReadOnlyPath(sys.path)
    return {}


def no_dataframe():
    install_pandas()
    return {}


def dataframe_raises():
    """DataFrame records its calls and the entry of sys.modules at the time,
    and then refuses to make a frame."""
    calls = []

    def DataFrame(*args, **kwargs):
        calls.append((args, kwargs, sys.modules.get("vornheskal")))
        raise ValueError("no frame today")

    install_pandas(DataFrame=DataFrame)
    return {"calls": calls}


def columns_refused():
    """Frames refuse new column labels."""
    stored = []

    class Frame:
        def __init__(self, data):
            self.data = data

        @property
        def columns(self):
            return None

        @columns.setter
        def columns(self, labels):
            stored.append(labels)
            raise TypeError("the columns of this frame are fixed")

    install_pandas(DataFrame=Frame)
    return {"stored": stored, "Frame": Frame}


def entry_replaced_during_import():
    other = types.ModuleType("vornheskal")

    def DataFrame(rows):
        sys.modules["vornheskal"] = other
        raise ValueError("entry swapped")

    install_pandas(DataFrame=DataFrame)
    return {"other": other}


# The checks: what the failed namespace and the interpreter hold afterwards.

def check_pandas_blocked(failure, ns, uid):
    assert "pd" not in ns and "sys" not in ns
    assert ns["__name__"] == "vornheskal"
    assert ns["__builtins__"] is sys.modules["builtins"]
    assert sys.path.count("../") == 0


def check_pandas_raises(failure, ns, uid, broken_file):
    summaries = traceback.extract_tb(failure.__traceback__)
    entry = [fs.name for fs in summaries].index("init vornheskal")
    in_pandas = [i for i, fs in enumerate(summaries) if fs.filename == broken_file]
    # the import's entry comes before (above) the frames of the callee
    assert in_pandas and min(in_pandas) > entry, summaries
    assert summaries[-1].name == "_load"
    assert "pandas" not in sys.modules and "pd" not in ns


def check_path_failed(failure, ns, uid):
    assert ns["pd"] is sys.modules["pandas"] and ns["sys"] is sys
    assert "uid" not in ns


def check_no_dataframe(failure, ns, uid):
    rows = ns["predict_df"]
    assert type(rows) is list and len(rows) == ROW_COUNT
    assert all(type(row) is list and len(row) == 2 for row in rows)
    assert rows[0] == [77074, 0] and rows[5] == [4870, 1] and rows[2199] == [63654, 0]
    assert sum(row[1] for row in rows) == 319
    assert ns["uid"] == uid and sys.path.count("../") == 1
    assert "show" not in ns and "pivot" not in ns and "__test__" not in ns


def check_dataframe_raises(failure, ns, uid, calls):
    [(args, kwargs, entry)] = calls
    # the very list bound as predict_df, alone, without keywords
    assert len(args) == 1 and args[0] is ns["predict_df"] and kwargs == {}
    # while the body runs, sys.modules holds the module being built
    assert isinstance(entry, types.ModuleType) and vars(entry) is ns


def check_columns_refused(failure, ns, uid, stored, Frame):
    frame = ns["predict_df"]
    assert type(frame) is Frame and len(frame.data) == ROW_COUNT
    assert stored == [[uid, "predict"]] and type(stored[0]) is list
    assert "show" not in ns and "pivot" not in ns


def check_entry_replaced(failure, ns, uid, other):
    # the entry no longer holds the failed module: it stays
    assert sys.modules["vornheskal"] is other


CASES = {
    "pandas-blocked": (pandas_blocked, check_pandas_blocked),
    "pandas-raises": (pandas_raises, check_pandas_raises),
    "path-without-append": (path_without_append, check_path_failed),
    "path-append-raises": (path_append_raises, check_path_failed),
    "no-DataFrame": (no_dataframe, check_no_dataframe),
    "DataFrame-raises": (dataframe_raises, check_dataframe_raises),
    "columns-refused": (columns_refused, check_columns_refused),
    "entry-replaced-during-import": (entry_replaced_during_import, check_entry_replaced),
}


def report(case, uid):
    setup, check = CASES[case]
    context = setup()
    failure, line, ns = failed_import()
    check(failure, ns, uid, **context)
    print(json.dumps({"types": [cls.__name__ for cls in type(failure).__mro__],
                      "message": str(failure), "line": line,
                      "registered": "vornheskal" in sys.modules}))


def again(case, uid, expected_line, parent_dirs):
    """The failed import removed its module from sys.modules, so the next
    import calls the import entry again, and every statement runs again:
    "../" then stands in sys.path once per run that got past the statement
    that appends it."""
    setup, _ = CASES[case]
    setup()
    failure, line, failed_ns = failed_import()
    assert line == int(expected_line), line
    assert "vornheskal" not in sys.modules
    del sys.modules["pandas"]

    import pandas as pd
    import vornheskal
    assert sys.modules["vornheskal"] is vornheskal
    assert vars(vornheskal) is not failed_ns
    assert vornheskal.pd is pd and vornheskal.sys is sys and vornheskal.uid == uid
    frame = vornheskal.predict_df
    assert isinstance(frame, pd.DataFrame) and frame.shape == (ROW_COUNT, 2)
    assert list(frame.columns) == [uid, "predict"]
    assert vornheskal.pivot.__defaults__[-1] is frame
    assert vornheskal.__test__ == {}
    assert sys.path.count("../") == int(parent_dirs), sys.path


WRONG_TYPES = {
    "not-a-type": lambda: 42,
    "other-size": lambda: type("Other", (), {"__slots__": ()}),
}


def wrong_type(kind):
    use_fake_pandas()
    shared = types.ModuleType("_vornheskal_shared_1_0")
    shared.vornheskal_function = WRONG_TYPES[kind]()
    sys.modules["_vornheskal_shared_1_0"] = shared
    try:
        import vornheskal
    except TypeError as exc:
        failure = exc
    else:
        raise AssertionError("the import succeeded")
    # the check comes before the module exists: no entry, no module
    assert init_entries(failure) == []
    assert "vornheskal" not in sys.modules
    traceback.print_exception(failure, file=io.StringIO())

    del shared.vornheskal_function
    import vornheskal
    assert shared.vornheskal_function is type(vornheskal.show)
    print(json.dumps(str(failure)))


def existing_entry(module_path):
    _, entry = import_entry(module_path)
    other = object()
    sys.modules["vornheskal"] = other

    sys.modules["pandas"] = None
    failure, line, ns = failed_import(entry)
    assert isinstance(failure, ImportError) and line == lines.IMPORT_PANDAS
    assert sys.modules["vornheskal"] is other

    fake_pandas = use_fake_pandas()
    module = entry()
    assert sys.modules["vornheskal"] is other
    assert type(module) is types.ModuleType and module.__name__ == "vornheskal"
    assert vars(module) is not ns
    assert type(module.predict_df) is fake_pandas.DataFrame
    assert entry() is module


MODES = {"report": report, "again": again, "wrong-type": wrong_type,
         "existing-entry": existing_entry}
MODES[sys.argv[1]](*sys.argv[2:])
