"""Helpers shared by the tests and by the child scripts that they run
(tests/support/child_*.py): fresh strings, settling the interpreter before
reference counts are read, readers of the module's traceback entries and of
a child's last line of output."""

import gc
import json
import sys
import traceback

MODULE_FILE = "vornheskal"      # the file name of every entry the module adds
IMPORT_ENTRY = "init vornheskal"
# every name that the module body binds, in the order in which it binds them
BODY_NAMES = ("pd", "sys", "uid", "predict_df", "show", "pivot", "__test__")


def fresh(text):
    """An equal str that is a new object: its reference count belongs to the
    caller alone, unlike a literal shared with code objects, frames and
    pandas' own strings."""
    copy = "".join(list(text))
    assert copy == text and copy is not text
    return copy


def settle():
    """Frees cyclic garbage and empties the interpreter's method cache, which
    holds (and on eviction drops) a reference to each attribute name it has
    looked up, such as an op given by name ("sum")."""
    gc.collect()
    sys._clear_type_cache()


def tb_entries(exc):
    """(filename, line, name) of every traceback entry of exc, outermost
    first."""
    return [(e.filename, e.lineno, e.name) for e in traceback.extract_tb(exc.__traceback__)]


def module_summaries(exc):
    """The frame summaries of the module's entries in the traceback of exc."""
    return [fs for fs in traceback.extract_tb(exc.__traceback__) if fs.filename == MODULE_FILE]


def module_entries(exc):
    """(line, name) of the module's entries in the traceback of exc. Walks
    the traceback itself and looks up no global, so that a finalizer can
    call it while the interpreter shuts down (bind it as a default
    argument)."""
    found, tb = [], exc.__traceback__
    while tb is not None:
        code = tb.tb_frame.f_code
        if code.co_filename == "vornheskal":
            found.append((tb.tb_lineno, code.co_name))
        tb = tb.tb_next
    return found


def init_entries(exc):
    """(frame, line) of each entry that a failed import added."""
    return [(frame, line) for frame, line in traceback.walk_tb(exc.__traceback__)
            if frame.f_code.co_name == IMPORT_ENTRY]


def import_entry(module_path):
    """(library, entry): the built module loaded through ctypes and its import
    entry PyInit_vornheskal, callable by hand."""
    import ctypes

    library = ctypes.PyDLL(module_path)
    entry = library.PyInit_vornheskal
    entry.argtypes = []
    entry.restype = ctypes.py_object
    return library, entry


def last_json(output):
    """The value on the last line of a child's output (a completed process
    or its stdout)."""
    text = output if isinstance(output, str) else output.stdout
    return json.loads(text.strip().splitlines()[-1])
