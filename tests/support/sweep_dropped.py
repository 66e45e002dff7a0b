"""Child: the import entry runs as the import system runs it, the module is
dropped as the import system drops it when it fails after the entry
returned, and the module is imported again."""

import sys

from support import fake_pandas, sweep

sweep.install()
module = sweep.import_entry()()
del sys.modules["vornheskal"]
module = None
sweep.progress("import again")
import vornheskal  # noqa: E402

sweep.unhurt(vornheskal.show)
sweep.finish(shown=sweep.SINK.getvalue(), pd=vornheskal.pd is fake_pandas,
             predict_df=sweep.snapshot(vornheskal.predict_df)[:60])
