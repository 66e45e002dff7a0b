"""The module namespace after a normal import."""

import sys

import pandas as pd
import pytest

import vornheskal


def test_imports_and_labels():
    assert vornheskal.pd is sys.modules["pandas"]
    assert vornheskal.sys is sys.modules["sys"]
    assert vornheskal.uid == "用户标识" and len(vornheskal.uid) == 4
    assert sys.modules["vornheskal"] is vornheskal
    assert vornheskal.__test__ == {}
    assert vornheskal.__builtins__ is sys.modules["builtins"]
    assert sys.path.count("../") == 1


def test_prediction_frame_shape_and_sums():
    frame = vornheskal.predict_df
    assert isinstance(frame, pd.DataFrame)
    assert list(frame.columns) == ["用户标识", "predict"]
    assert list(frame.index) == list(range(2200))
    users = frame["用户标识"]
    assert users.is_unique and users.min() == 0 and users.max() == 80506
    assert set(users) & {1, 10, -1} == set()
    assert frame["predict"].sum() == 319
    assert (frame["predict"] == 0).sum() == 1881
    assert int((users.diff() > 0).sum()) == 1082


@pytest.mark.parametrize(
    "row, user, predict",
    [(0, 77074, 0), (1, 61888, 0), (4, 20501, 0), (5, 4870, 1), (162, 80506, 0),
     (1236, 0, 0), (2188, 40977, 1), (2195, 59796, 0), (2199, 63654, 0)],
)
def test_telling_rows(row, user, predict):
    assert tuple(vornheskal.predict_df.iloc[row]) == (user, predict)


def test_predictions_before_row_5_and_after_row_2188_are_zero():
    predict = vornheskal.predict_df["predict"]
    assert predict[:5].sum() == 0 and predict[2189:].sum() == 0
