"""Pivot features for a small training frame and test frame with vornheskal.

Run it with the Python that vornheskal is installed in:
python examples/pivot_example.py. Copy it and put your own frames in.
"""

import warnings

import pandas as pd

import vornheskal

# pivot calls reset_index(inplace=True), which pandas 3.1 and newer deprecate;
# silence that one warning by its message (its class exists in pandas 3 only).
warnings.filterwarnings("ignore", "The inplace keyword in DataFrame.reset_index",
                        DeprecationWarning)

uid = vornheskal.uid  # the user column, "用户标识"
col = "星期几-行为类型"  # day of week - behaviour type: pivot recodes this one

# Four users that the module's prediction frame has a prediction for.
predictions = vornheskal.predict_df[3:7]
print(predictions)
users = list(predictions[uid])

# One record per row: a user and the category of what the user did. User 7
# has no prediction.
train = pd.DataFrame({uid: users, col: ["1-2", "5-6", "5-6", "3-4"]})
test = pd.DataFrame({uid: [users[2], 7], col: ["5-6", "1-2"]})

vornheskal.show()  # prints "pass"

# pivot counts the records of both frames, one row per user and one column
# per category; for this col it then puts each user's recoded prediction (10
# for 1, -1 for 0, 0 for none) in the "5-6" column in place of the count. It
# prints its arguments first. To aggregate a column of values instead of
# counting, pass val="<column>" and op="sum", "mean", ...
features = vornheskal.pivot(train, test, [uid], col)
print(features.to_string())
