"""pivot.__defaults__, which the module builds at its first read, in a fresh
interpreter (so that the case decides what comes first). argv[1] names the
case (one of CASES below)."""

import sys

import vornheskal

pivot = vornheskal.pivot
F = vornheskal.predict_df


def expect_error(message, action):
    try:
        action()
    except TypeError as exc:
        assert str(exc) == message, exc
    else:
        raise AssertionError("no TypeError: " + message)


def is_initial(value):
    return (type(value) is tuple and len(value) == 3 and value[0] is None
            and value[1] == "sum" and type(value[1]) is str and value[2] is F)


def first_read_is_kept():
    first = pivot.__defaults__
    assert is_initial(first), first
    assert pivot.__defaults__ is first and pivot.func_defaults is first
    assert pivot.__kwdefaults__ is None
    F["extra"] = 7
    assert "extra" in pivot.__defaults__[2].columns


def kwdefaults_read_first():
    assert pivot.__kwdefaults__ is None
    first = pivot.__defaults__
    assert is_initial(first) and pivot.__defaults__ is first


def rebinding_predict_df_keeps_the_default():
    other = F.copy()
    vornheskal.predict_df = other
    assert is_initial(pivot.__defaults__)
    vornheskal.predict_df = F.head(3)
    assert is_initial(pivot.__defaults__)
    assert vornheskal.predict_df is not F


def assign_tuple_after_read():
    assert is_initial(pivot.__defaults__)
    pivot.__defaults__ = (1, 2, 3)
    assert pivot.__defaults__ == (1, 2, 3) and pivot.func_defaults == (1, 2, 3)
    other = ("a",)
    pivot.func_defaults = other
    assert pivot.__defaults__ is other
    pivot.__defaults__ = None
    assert pivot.__defaults__ is None and pivot.__kwdefaults__ is None


def assign_tuple_subclass():
    class Defaults(tuple):
        pass
    value = Defaults((None, "mean", None))
    pivot.__defaults__ = value
    assert pivot.__defaults__ is value


def assigned_defaults_survive_first_kwdefaults_read():
    pivot.__defaults__ = (1, 2, 3)
    assert pivot.__kwdefaults__ is None
    assert pivot.__defaults__ == (1, 2, 3)


def assigned_kwdefaults_survive_first_defaults_read():
    class Options(dict):
        pass
    options = Options(op="max")
    pivot.__kwdefaults__ = options
    assert is_initial(pivot.__defaults__)
    assert pivot.__kwdefaults__ is options
    plain = {"val": None}
    pivot.__kwdefaults__ = plain
    assert pivot.__kwdefaults__ is plain


def wrong_types_before_read():
    expect_error("__defaults__ must be set to a tuple object",
                 lambda: setattr(pivot, "__defaults__", [None, "sum", F]))
    expect_error("__defaults__ must be set to a tuple object",
                 lambda: setattr(pivot, "func_defaults", {}))
    expect_error("__kwdefaults__ must be set to a dict object",
                 lambda: setattr(pivot, "__kwdefaults__", [("op", "sum")]))
    assert is_initial(pivot.__defaults__)
    assert pivot.__kwdefaults__ is None


def wrong_types_after_read():
    first = pivot.__defaults__
    expect_error("__defaults__ must be set to a tuple object",
                 lambda: setattr(pivot, "__defaults__", list(first)))
    expect_error("__kwdefaults__ must be set to a dict object",
                 lambda: setattr(pivot, "__kwdefaults__", ()))
    assert pivot.__defaults__ is first and pivot.__kwdefaults__ is None


def delete_before_read():
    del pivot.__defaults__
    assert pivot.__defaults__ is None and pivot.func_defaults is None
    assert pivot.__kwdefaults__ is None


def delete_after_read():
    assert is_initial(pivot.__defaults__)
    del pivot.func_defaults
    assert pivot.__defaults__ is None
    pivot.__kwdefaults__ = {}
    del pivot.__kwdefaults__
    assert pivot.__kwdefaults__ is None


CASES = {case.__name__.replace("_", "-"): case for case in [
    first_read_is_kept, kwdefaults_read_first, rebinding_predict_df_keeps_the_default,
    assign_tuple_after_read, assign_tuple_subclass,
    assigned_defaults_survive_first_kwdefaults_read,
    assigned_kwdefaults_survive_first_defaults_read, wrong_types_before_read,
    wrong_types_after_read, delete_before_read, delete_after_read,
]}

if __name__ == "__main__":
    CASES[sys.argv[1]]()
