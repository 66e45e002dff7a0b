"""The module's function objects: show, pivot as an object, the converter
that a scoring call of pivot hands to Series.apply, and pivot's __defaults__.

Tests that depend on process-wide state of the module (the print that the
module fetches once, the first read of pivot.__defaults__) run in a fresh
interpreter.  Tests in this process that change show or pivot restore them.
"""

import gc
import inspect
import io
import pickle
import pydoc
import re
import sys
import traceback
import warnings
import weakref

import numpy as np
import pandas as pd
import pytest

import vornheskal
from reference import SCORING_COL, UID, make_frames, pivot_reference
from support import lines
from support.common import last_json, settle, tb_entries
from support.child_pivot_defaults import CASES as DEFAULTS_CASES

show = vornheskal.show
pivot = vornheskal.pivot
FunctionType = type(show)


# helpers and fixtures --------------------------------------------------------

def tb_names(exc):
    return [name for _, _, name in tb_entries(exc)]


@pytest.fixture(scope="module")
def scoring_frames():
    """Small train and test frames whose users partly match the prediction
    frame, for pivot calls on the scoring column."""
    return make_frames(40, 10, 3, known_ids=vornheskal.predict_df[UID])


def scoring_call(frames):
    return vornheskal.pivot(*frames, [UID], SCORING_COL)


def scoring_converters(frames, count=1):
    """Runs count scoring calls of pivot and returns the converter that each
    call handed to Series.apply (Series.apply is wrapped for the calls)."""
    captured = []
    original = pd.Series.apply

    def recording_apply(self, func, *args, **kwargs):
        if type(func) is FunctionType:
            captured.append(func)
        return original(self, func, *args, **kwargs)

    with pytest.MonkeyPatch.context() as mp:
        mp.setattr(pd.Series, "apply", recording_apply)
        for _ in range(count):
            scoring_call(frames)
    assert len(captured) == count
    return captured


@pytest.fixture
def converter(scoring_frames):
    return scoring_converters(scoring_frames)[0]


def call_direct(func, *args, **kwargs):
    return func(*args, **kwargs)


def call_through_type(func, *args, **kwargs):
    """Calls through the type's __call__ slot wrapper, i.e. tp_call with an
    argument tuple and dict rather than the vectorcall entry."""
    return type(func).__call__(func, *args, **kwargs)


def call_with_empty_star_star(func, *args, **kwargs):
    return func(*args, **kwargs, **{})


CALLERS = pytest.mark.parametrize(
    "call", [call_direct, call_through_type, call_with_empty_star_star],
    ids=["direct", "tp_call", "empty-kwargs"],
)


# the type --------------------------------------------------------------------

def test_all_functions_are_instances_of_the_registered_type(converter):
    shared = sys.modules["_vornheskal_shared_1_0"].vornheskal_function
    assert shared.__name__ == "vornheskal_function"
    assert type(show) is shared and type(pivot) is shared and type(converter) is shared


# attributes of show and pivot -----------------------------------------------

@pytest.mark.parametrize("func, attr, expected", [
    pytest.param(func, attr, expected, id="%s.%s" % (func.__name__, attr))
    for func, attr, expected in [
        (show, "__name__", "show"),
        (pivot, "__name__", "pivot"),
        (show, "__qualname__", "show"),
        (pivot, "__qualname__", "pivot"),
        (show, "__module__", "vornheskal"),
        (pivot, "__module__", "vornheskal"),
        (show, "__doc__", None),
        (pivot, "__doc__", None),
        (show, "__closure__", None),
        (pivot, "__closure__", None),
        (show, "__defaults__", None),
        (show, "func_defaults", None),
        (show, "__kwdefaults__", None),
        (pivot, "__kwdefaults__", None),
    ]
])
def test_plain_attributes(func, attr, expected):
    value = getattr(func, attr)
    assert value == expected and type(value) is type(expected)


@pytest.mark.parametrize("func", [show, pivot], ids=["show", "pivot"])
def test_globals_are_the_module_namespace(func):
    assert func.__globals__ is vornheskal.__dict__


@pytest.mark.parametrize("func, expected", [
    (show, dict(co_name="show", co_firstlineno=lines.DEF_SHOW, co_argcount=0, co_nlocals=0,
                co_varnames=(), co_filename="vornheskal", co_kwonlyargcount=0)),
    (pivot, dict(co_name="pivot", co_firstlineno=lines.DEF_PIVOT, co_argcount=7, co_nlocals=10,
                 co_varnames=("train", "test", "keys", "col", "val", "op", "predict_df",
                              "cols_sel", "df", "c"),
                 co_filename="vornheskal", co_kwonlyargcount=0)),
], ids=["show", "pivot"])
def test_code_objects(func, expected):
    code = func.__code__
    assert isinstance(code, type(test_code_objects.__code__))
    assert {name: getattr(code, name) for name in expected} == expected
    assert func.__code__ is code


@pytest.mark.parametrize("func", [show, pivot], ids=["show", "pivot"])
def test_annotations_are_one_dict_kept_across_reads(func):
    annotations = func.__annotations__
    assert annotations == {} and type(annotations) is dict
    assert func.__annotations__ is annotations


def test_converter_annotations_are_made_once_and_keep_changes(converter):
    annotations = converter.__annotations__
    annotations["x"] = int
    assert converter.__annotations__ is annotations
    assert converter.__annotations__ == {"x": int}


def test_dict_holds_arbitrary_attributes(converter):
    assert converter.__dict__ == {}
    converter.weight = 3
    converter.__dict__["tag"] = "t"
    assert converter.tag == "t" and converter.__dict__ == {"weight": 3, "tag": "t"}
    replacement = {"other": 1}
    converter.__dict__ = replacement
    assert converter.__dict__ is replacement and converter.other == 1
    assert not hasattr(converter, "weight")
    del converter.other
    assert converter.__dict__ == {}
    with pytest.raises(TypeError):
        converter.__dict__ = [("a", 1)]
    with pytest.raises(TypeError, match="cannot delete __dict__"):
        del converter.__dict__


def test_attributes_set_on_show_are_kept(monkeypatch):
    monkeypatch.setattr(show, "marker", [1, 2], raising=False)
    assert vornheskal.show.marker == [1, 2]
    assert show.__dict__["marker"] is show.marker


# __name__, __qualname__, __doc__ ---------------------------------------------

class Text(str):
    """A str subclass whose instances take attributes."""


@pytest.mark.parametrize("attr", ["__name__", "__qualname__"])
@pytest.mark.parametrize("value", [None, b"show", 5, ["show"]], ids=repr)
def test_name_and_qualname_take_only_str(converter, attr, value):
    before = getattr(converter, attr)
    with pytest.raises(TypeError, match=r"^%s must be set to a string object$" % attr):
        setattr(converter, attr, value)
    assert getattr(converter, attr) is before


@pytest.mark.parametrize("attr", ["__name__", "__qualname__"])
def test_name_and_qualname_cannot_be_deleted(converter, attr):
    before = getattr(converter, attr)
    with pytest.raises(TypeError, match=r"^%s must be set to a string object$" % attr):
        delattr(converter, attr)
    assert getattr(converter, attr) is before


@pytest.mark.parametrize("attr", ["__name__", "__qualname__"])
def test_name_and_qualname_keep_the_assigned_object(converter, attr):
    plain = "renamed"
    setattr(converter, attr, plain)
    assert getattr(converter, attr) is plain
    tagged = Text("tagged")
    setattr(converter, attr, tagged)
    assert getattr(converter, attr) is tagged


@pytest.mark.parametrize("value", [42, "a doc", [1, 2], None], ids=repr)
def test_doc_is_settable_to_anything(converter, value):
    converter.__doc__ = value
    assert converter.__doc__ is value
    del converter.__doc__
    assert converter.__doc__ is None


def test_repr_names_the_qualname_and_address(converter, monkeypatch):
    for func in (show, pivot, converter):
        assert repr(func) == "<function %s at %#x>" % (func.__qualname__, id(func))
    assert repr(converter).startswith("<function pivot.<locals>.<lambda> at 0x")
    monkeypatch.setattr(show, "__qualname__", "Other.thing")
    assert repr(show) == "<function Other.thing at %#x>" % id(show)
    monkeypatch.setattr(show, "__name__", "ignored")
    assert repr(show).startswith("<function Other.thing at ")


def test_argument_errors_keep_the_record_name_after_renaming(converter, monkeypatch):
    monkeypatch.setattr(show, "__name__", "renamed")
    monkeypatch.setattr(show, "__qualname__", "Renamed")
    with pytest.raises(TypeError, match=r"^show\(\) takes no arguments \(1 given\)$"):
        show(1)
    with pytest.raises(TypeError, match=r"^show\(\) takes no keyword arguments$"):
        show(x=1)
    converter.__name__ = "other"
    with pytest.raises(TypeError, match=r"^lambda\(\) takes exactly one argument \(2 given\)$"):
        converter(1, 2)


# identity, weak references, pickling ---------------------------------------

def test_hashed_and_compared_by_identity():
    assert show == show and show != pivot and not (show == pivot)
    assert hash(show) == hash(vornheskal.show) and hash(show) != hash(pivot)
    assert len({show, pivot, vornheskal.show}) == 2
    assert {show: 1, pivot: 2}[vornheskal.pivot] == 2


@pytest.mark.parametrize("func", [show, pivot], ids=["show", "pivot"])
def test_weak_references_to_module_functions(func):
    ref = weakref.ref(func)
    assert ref() is func
    registry = weakref.WeakValueDictionary({"f": func})
    assert registry["f"] is func


def test_converter_dies_with_its_last_reference(scoring_frames):
    first, second = scoring_converters(scoring_frames, 2)
    assert first is not second
    assert first.__qualname__ == second.__qualname__ == "pivot.<locals>.<lambda>"
    died = []
    refs = [weakref.ref(first, died.append), weakref.ref(second, died.append)]
    del first, second
    # Neither the module nor pandas keeps a converter after the call.
    assert [r() for r in refs] == [None, None]
    assert died == refs


@pytest.mark.parametrize("protocol", range(pickle.HIGHEST_PROTOCOL + 1))
@pytest.mark.parametrize("func", [show, pivot], ids=["show", "pivot"])
def test_pickled_by_reference(func, protocol):
    data = pickle.dumps(func, protocol)
    assert b"vornheskal" in data and func.__name__.encode() in data
    assert pickle.loads(data) is func


# introspection ---------------------------------------------------------------

def test_signature_of_pivot():
    sig = inspect.signature(pivot)
    params = list(sig.parameters.values())
    assert [p.name for p in params] == ["train", "test", "keys", "col", "val", "op", "predict_df"]
    assert {p.kind for p in params} == {inspect.Parameter.POSITIONAL_OR_KEYWORD}
    assert [p.default for p in params[:4]] == [inspect.Parameter.empty] * 4
    assert params[4].default is None and params[5].default == "sum"
    assert params[6].default is vornheskal.predict_df
    assert str(sig).startswith("(train, test, keys, col, val=None, op='sum', predict_df=")


def test_signature_of_show():
    assert str(inspect.signature(show)) == "()"


def help_text(module):
    out = io.StringIO()
    pydoc.Helper(input=io.StringIO(), output=out)(module)
    return out.getvalue()


@pytest.mark.parametrize("render", [help_text,
                                    lambda m: pydoc.render_doc(m, renderer=pydoc.plaintext)],
                         ids=["help", "render_doc"])
def test_help_lists_show_and_pivot(render):
    text = render(vornheskal)
    functions = text[text.index("FUNCTIONS"):text.index("DATA")]
    assert re.search(r"^\s+show\(\)$", functions, re.M)
    # pydoc 3.13 writes a long signature one parameter a line
    assert re.search(r"^\s+pivot\(\s*train,\s+test,\s+keys,\s+col,\s+val=None,\s+op='sum',"
                     r"\s+predict_df=", functions, re.M)


# binding as a method ---------------------------------------------------------

def test_show_binds_as_a_method():
    class Holder:
        method = show

    assert Holder.method is show
    assert show.__get__(None, Holder) is show
    holder = Holder()
    bound = holder.method
    assert inspect.ismethod(bound) and bound.__func__ is show and bound.__self__ is holder
    for attempt in (lambda: holder.method(), bound, lambda: Holder.method(holder)):
        with pytest.raises(TypeError, match=r"^show\(\) takes no arguments \(1 given\)$"):
            attempt()


def test_converter_binds_as_a_method(converter):
    class Number:
        convert = converter

        def __int__(self):
            return 7

    number = Number()
    assert number.convert() == 7
    assert number.convert.__self__ is number
    with pytest.raises(TypeError, match=r"^lambda\(\) takes exactly one argument \(2 given\)$"):
        number.convert(1)


# calling show ------------------------------------------------------------------

@CALLERS
def test_show_prints_pass(call, capsys):
    assert call(show) is None
    assert capsys.readouterr() == ("pass\n", "")


@CALLERS
@pytest.mark.parametrize("args, kwargs, message", [
    ((1,), {}, r"show\(\) takes no arguments \(1 given\)"),
    ((1, 2), {}, r"show\(\) takes no arguments \(2 given\)"),
    ((), {"x": 1}, r"show\(\) takes no keyword arguments"),
    ((1,), {"x": 1}, r"show\(\) takes no keyword arguments"),
], ids=["one-arg", "two-args", "keyword", "arg-and-keyword"])
def test_show_argument_errors(call, args, kwargs, message, capsys):
    with pytest.raises(TypeError, match="^%s$" % message) as info:
        call(show, *args, **kwargs)
    assert "vornheskal.show" not in tb_names(info.value)
    assert capsys.readouterr() == ("", "")


# the converter -----------------------------------------------------------------

def test_converter_attributes(converter):
    assert converter.__name__ == "lambda"
    assert converter.__qualname__ == "pivot.<locals>.<lambda>"
    assert converter.__module__ == "vornheskal"
    assert converter.__globals__ is vornheskal.__dict__
    for attr in ("__code__", "__defaults__", "func_defaults", "__kwdefaults__",
                 "__closure__", "__doc__"):
        assert getattr(converter, attr) is None, attr


def test_converter_defaults_are_settable(converter):
    defaults, kwdefaults = (1, 2), {"k": 1}
    converter.__defaults__ = defaults
    converter.__kwdefaults__ = kwdefaults
    assert converter.__defaults__ is defaults and converter.func_defaults is defaults
    assert converter.__kwdefaults__ is kwdefaults
    with pytest.raises(TypeError, match=r"^__defaults__ must be set to a tuple object$"):
        converter.__defaults__ = [1]
    with pytest.raises(TypeError, match=r"^__kwdefaults__ must be set to a dict object$"):
        converter.__kwdefaults__ = [("k", 1)]
    assert converter.__defaults__ is defaults and converter.__kwdefaults__ is kwdefaults
    del converter.__defaults__, converter.__kwdefaults__
    assert converter.__defaults__ is None and converter.__kwdefaults__ is None


class SmallInt(int):
    pass


@CALLERS
@pytest.mark.parametrize("value, expected", [
    (10.0, 10),
    (-2.9, -2),
    (True, 1),
    (False, 0),
    ("12", 12),
    (SmallInt(4), 4),
    (np.int64(5), 5),
    (np.float64(10.0), 10),
], ids=repr)
def test_converter_converts_like_int(call, converter, value, expected):
    result = call(converter, value)
    assert result == expected and type(result) is int


@CALLERS
def test_converter_returns_an_exact_int_unchanged(call, converter):
    big = 10 ** 30 + 7
    assert call(converter, big) is big


def test_scoring_call_warns_like_python_code(scoring_frames):
    """The scoring call that makes and uses the converter warns no more than
    the same pandas calls written in Python."""
    def future_warnings(call):
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            call()
        return [str(w.message).splitlines()[0] for w in caught
                if issubclass(w.category, FutureWarning)]

    expected = future_warnings(lambda: pivot_reference(
        *scoring_frames, [UID], SCORING_COL, predict_df=vornheskal.predict_df))
    assert future_warnings(lambda: pivot(*scoring_frames, [UID], SCORING_COL)) == expected


@pytest.mark.parametrize("value, error", [
    (float("nan"), ValueError),
    (float("inf"), OverflowError),
    ("x", ValueError),
    (None, TypeError),
], ids=repr)
def test_converter_failure_adds_its_traceback_entry(converter, value, error):
    with pytest.raises(error) as info:
        converter(value)
    assert tb_entries(info.value)[-1] == ("vornheskal", lines.CONVERT, "vornheskal.pivot.lambda")
    assert tb_entries(info.value)[-2][2] == test_converter_failure_adds_its_traceback_entry.__name__
    # The entry renders like any other.
    text = "".join(traceback.format_exception(info.value))
    assert 'File "vornheskal", line %d, in vornheskal.pivot.lambda' % lines.CONVERT in text


@CALLERS
@pytest.mark.parametrize("args, kwargs, message", [
    ((1, 2), {}, r"lambda\(\) takes exactly one argument \(2 given\)"),
    ((), {}, r"lambda\(\) takes exactly one argument \(0 given\)"),
    ((1,), {"x": 1}, r"lambda\(\) takes no keyword arguments"),
    ((), {"x": 1}, r"lambda\(\) takes no keyword arguments"),
], ids=["two-args", "no-args", "arg-and-keyword", "keyword-only"])
def test_converter_argument_errors(call, converter, args, kwargs, message):
    with pytest.raises(TypeError, match="^%s$" % message) as info:
        call(converter, *args, **kwargs)
    assert "vornheskal.pivot.lambda" not in tb_names(info.value)


# the cached print --------------------------------------------------------------
#
# The module fetches print once, at the first call of show or pivot: each case
# runs in a fresh interpreter (tests/support/child_cached_print.py).

@pytest.mark.parametrize("case, printed", [
    ("kept", ""),
    ("pivot-first", ""),
    ("no-print", "pass\n"),
    ("failing-print", ""),
], ids=["print-fetched-at-first-show-is-kept", "print-fetched-at-first-pivot-serves-show",
        "show-without-builtin-print-fails-and-recovers", "show-passes-on-a-failing-print"])
def test_cached_print(script, case, printed):
    proc = script("cached_print", case)
    assert proc.stdout == printed


# pivot.__defaults__ ------------------------------------------------------------
#
# The module builds pivot.__defaults__ at its first read: each case runs in a
# fresh interpreter (tests/support/child_pivot_defaults.py names them).

@pytest.mark.parametrize("case", DEFAULTS_CASES)
def test_pivot_defaults_record(script, case):
    script("pivot_defaults", case)


def test_memory_error_at_first_defaults_read(script):
    outcomes = [last_json(script("defaults_memory", k)) for k in range(6)]
    assert "MemoryError" in outcomes, outcomes
    # Once the allocations of the read are past the failing one, reads work.
    assert outcomes[-1] == "read", outcomes


# reference counts and cycles ---------------------------------------------------

ATTRIBUTES = ("__name__", "__qualname__", "__module__", "__doc__", "__globals__", "__code__",
              "__closure__", "__defaults__", "func_defaults", "__kwdefaults__",
              "__annotations__", "__dict__")


def exercise_functions(frames):
    """Uses show, pivot and converters in every way that touches the
    objects they refer to, without changing show or pivot for good."""
    for _ in range(2):
        scoring_call(frames)  # makes and drops a converter
    conv = scoring_converters(frames)[0]
    for func in (show, pivot, conv):
        for _ in range(20):
            for attr in ATTRIBUTES:
                getattr(func, attr)
            repr(func)
            hash(func)
            func.__reduce__()
    for _ in range(20):
        conv.__name__ = "n"
        conv.__qualname__ = "q"
        conv.__doc__ = "d"
        conv.__defaults__ = (1,)
        conv.__kwdefaults__ = {}
        conv.extra = 1
        del conv.__doc__, conv.__defaults__, conv.__kwdefaults__, conv.extra
        show.__name__ = show.__name__
        show.__qualname__ = show.__qualname__
        pivot.__defaults__ = pivot.__defaults__
        pivot.__kwdefaults__ = None
        assert conv(5.0) == 5
        for args, error in (((float("nan"),), ValueError), ((1, 2), TypeError)):
            try:
                conv(*args)
            except error:
                pass
        for args, kwargs in (((1,), {}), ((), {"x": 1})):
            try:
                show(*args, **kwargs)
            except TypeError:
                pass

        class Holder:
            method = show

        try:
            Holder().method()
        except TypeError:
            pass
        pickle.loads(pickle.dumps(pivot))


def test_reference_counts_stay_balanced(scoring_frames):
    watched = {
        "predict_df": vornheskal.predict_df,
        "namespace": vornheskal.__dict__,
        "show code": show.__code__,
        "pivot code": pivot.__code__,
        "text sum": sys.intern("sum"),  # (a key "sum" would be the object itself)
        "module name": show.__module__,
        "converter qualname": sys.intern("pivot.<locals>.<lambda>"),
        "show": show,
        "pivot": pivot,
        "defaults": pivot.__defaults__,
    }

    def counts():
        settle()
        return {name: sys.getrefcount(obj) for name, obj in watched.items()}

    # The first rounds fill caches of pandas and of the interpreter; after
    # that a round must leave every count as it found it. A reference lost or
    # kept per use shows as a change in every round, so the counts never
    # settle.
    history = [counts()]
    for _ in range(8):
        exercise_functions(scoring_frames)
        history.append(counts())
        if history[-1] == history[-2]:
            break
    assert history[-1] == history[-2], history


def test_assigned_values_are_held_once(converter):
    values = {"__defaults__": (object(),), "__kwdefaults__": {"k": 1}, "__doc__": object(),
              "__name__": Text("n"), "__qualname__": Text("q")}
    before = {attr: sys.getrefcount(v) for attr, v in values.items()}
    for attr, value in values.items():
        for _ in range(10):
            setattr(converter, attr, value)
            getattr(converter, attr)
    del attr, value
    assert {attr: sys.getrefcount(v) for attr, v in values.items()} == {
        attr: count + 1 for attr, count in before.items()}
    converter.__name__ = "lambda"
    converter.__qualname__ = "pivot.<locals>.<lambda>"
    del converter.__defaults__, converter.__kwdefaults__, converter.__doc__
    assert {attr: sys.getrefcount(v) for attr, v in values.items()} == before


def link_dict(func):
    func.__dict__["me"] = func


def link_doc(func):
    func.__doc__ = [func]


def link_annotations(func):
    func.__annotations__["return"] = func


def link_defaults(func):
    func.__defaults__ = (func,)


def link_kwdefaults(func):
    func.__kwdefaults__ = {"me": func}


def link_name(func):
    name = Text("me")
    name.owner = func
    func.__name__ = name


def link_qualname(func):
    name = Text("me")
    name.owner = func
    func.__qualname__ = name


@pytest.mark.parametrize("link", [link_dict, link_doc, link_annotations, link_defaults,
                                  link_kwdefaults, link_name, link_qualname],
                         ids=lambda f: f.__name__[5:])
def test_function_in_a_cycle_is_collected(scoring_frames, link):
    conv = scoring_converters(scoring_frames)[0]
    gc.disable()
    try:
        link(conv)
        ref = weakref.ref(conv)
        del conv
        assert ref() is not None  # kept by the cycle alone
        gc.collect()
        assert ref() is None
    finally:
        gc.enable()
