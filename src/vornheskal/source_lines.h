// The lines of the module's Python source that traceback entries report,
// each named after its statement (the statement stands beside it).
#ifndef VORNHESKAL_SOURCE_LINES_H
#define VORNHESKAL_SOURCE_LINES_H

namespace vornheskal {
namespace line {

// module body
constexpr int setup = 1;             // the set-up before the first statement
constexpr int import_pandas = 1;     // import pandas as pd
constexpr int import_sys = 2;        // import sys
constexpr int append_path = 3;       // sys.path.append("../")
constexpr int uid = 5;               // uid = "用户标识"
constexpr int prediction_list = 6;   // predict_df = [
constexpr int first_row = 7;         //     [<user>, <predict>],   (one line per row)
constexpr int prediction_frame = 2208;  // predict_df = pd.DataFrame(predict_df)
constexpr int frame_labels = 2209;   // predict_df.columns = [uid, "predict"]
constexpr int def_show = 2211;       // def show():
constexpr int show_print = 2212;     //     print("pass")
constexpr int def_pivot = 2214;      // def pivot(train, test, keys, col, val=None, op='sum',
                                     //           predict_df=predict_df):
constexpr int test_dict = 1;         // __test__ = {}

// pivot's body
constexpr int print_arguments = 2215;  // print((keys, col, val, op))
constexpr int select_col = 2216;     // cols_sel = keys + [col] if col not in keys else keys
constexpr int select_val = 2217;     // if val is not None: cols_sel = cols_sel + [val]
constexpr int stack_rows = 2218;     // df = pd.concat([train[cols_sel], test[cols_sel]],
                                     //                axis=0).reset_index(drop=True)
constexpr int values_column = 2220;  // df["values"] = 1
constexpr int pivot_table = 2221;    // df = pd.pivot_table(df, index=keys,
constexpr int pivot_keywords = 2222;  //     (the keyword arguments)
constexpr int pivot_values = 2223;   //     values=["values"] if val is None else [val],
constexpr int pivot_columns = 2225;  //     columns=[col], aggfunc=op, fill_value=0)
constexpr int name_features = 2228;  // df.columns = [str(col) + "_" + str(c[0]) + "_" +
                                     //               str(c[1]) + "_" + str(op) for c in df]
constexpr int reset_keys = 2229;     // df.reset_index(inplace=True)
constexpr int scoring_test = 2231;   // if col == "星期几-行为类型":
constexpr int merge = 2233;          //     df = pd.merge(df, predict_df, on=uid, how="left")
constexpr int recode_one = 2234;     //     df["predict"] = df["predict"].replace({1: 10})
constexpr int recode_zero = 2235;    //     df["predict"] = df["predict"].replace({0: -1})
constexpr int fill_missing = 2236;   //     df["predict"] = df["predict"].fillna(0)
constexpr int convert = 2237;        //     df["predict"] = df["predict"].apply(lambda x: int(x))
constexpr int copy_score = 2238;     //     df["星期几-行为类型_values_5-6_sum"] = df["predict"]
constexpr int drop_predict = 2239;   //     df = df.drop("predict", axis=1)

}  // namespace line
}  // namespace vornheskal

#endif
