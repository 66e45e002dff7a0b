"""The source lines that the module's traceback entries report, named as in
src/vornheskal/source_lines.h (the statement stands beside each), and the
sets of them that the tests check against. Changing a line is one edit
there and one here."""

# module body
SETUP = 1                 # the set-up before the first statement
IMPORT_PANDAS = 1         # import pandas as pd
IMPORT_SYS = 2            # import sys
APPEND_PATH = 3           # sys.path.append("../")
UID = 5                   # uid = "用户标识"
PREDICTION_LIST = 6       # predict_df = [
FIRST_ROW = 7             #     [<user>, <predict>],   (one line per row)
ROWS = range(FIRST_ROW, FIRST_ROW + 2200)
PREDICTION_FRAME = 2208   # predict_df = pd.DataFrame(predict_df)
FRAME_LABELS = 2209       # predict_df.columns = [uid, "predict"]
DEF_SHOW = 2211           # def show():
SHOW_PRINT = 2212         #     print("pass")
DEF_PIVOT = 2214          # def pivot(train, test, keys, col, val=None, op='sum', predict_df=...):
TEST_DICT = 1             # __test__ = {}

# pivot's body
PRINT_ARGUMENTS = 2215    # print((keys, col, val, op))
SELECT_COL = 2216         # cols_sel = keys + [col] if col not in keys else keys
SELECT_VAL = 2217         # if val is not None: cols_sel = cols_sel + [val]
STACK_ROWS = 2218         # df = pd.concat([train[cols_sel], test[cols_sel]], axis=0)...
VALUES_COLUMN = 2220      # df["values"] = 1
PIVOT_TABLE = 2221        # df = pd.pivot_table(df, index=keys,
PIVOT_KEYWORDS = 2222     #     (the keyword arguments)
PIVOT_VALUES = 2223       #     values=["values"] if val is None else [val],
PIVOT_COLUMNS = 2225      #     columns=[col], aggfunc=op, fill_value=0)
NAME_FEATURES = 2228      # df.columns = [str(col) + "_" + ... for c in df]
RESET_KEYS = 2229         # df.reset_index(inplace=True)
SCORING_TEST = 2231       # if col == "星期几-行为类型":
MERGE = 2233              #     df = pd.merge(df, predict_df, on=uid, how="left")
RECODE_ONE = 2234         #     df["predict"] = df["predict"].replace({1: 10})
RECODE_ZERO = 2235        #     df["predict"] = df["predict"].replace({0: -1})
FILL_MISSING = 2236       #     df["predict"] = df["predict"].fillna(0)
CONVERT = 2237            #     df["predict"] = df["predict"].apply(lambda x: int(x))
COPY_SCORE = 2238         #     df["星期几-行为类型_values_5-6_sum"] = df["predict"]
DROP_PREDICT = 2239       #     df = df.drop("predict", axis=1)

# every line that an import can report
IMPORT_LINES = frozenset({SETUP, IMPORT_SYS, APPEND_PATH, UID, PREDICTION_LIST, *ROWS,
                          PREDICTION_FRAME, FRAME_LABELS, DEF_SHOW, DEF_PIVOT})
# every line that pivot can report off and on the scoring branch
PLAIN_LINES = frozenset({DEF_PIVOT, PRINT_ARGUMENTS, SELECT_COL, SELECT_VAL, STACK_ROWS,
                         VALUES_COLUMN, PIVOT_TABLE, PIVOT_KEYWORDS, PIVOT_VALUES,
                         PIVOT_COLUMNS, NAME_FEATURES, RESET_KEYS, SCORING_TEST})
SCORING_LINES = PLAIN_LINES | {MERGE, RECODE_ONE, RECODE_ZERO, FILL_MISSING, CONVERT,
                               COPY_SCORE, DROP_PREDICT}
