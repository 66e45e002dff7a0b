"""A tiny pure-Python stand-in for the few pandas calls that vornheskal uses.

Tests that inject allocation failures (``_testcapi.set_nomemory``) cannot
load numpy or real pandas, so they put this module in ``sys.modules["pandas"]``
before importing the extension.  It imports nothing, stores a frame as a list
of column labels, a parallel list of column value lists, and an index list,
and follows pandas' results for the calls the extension makes:

    DataFrame(rows | dict), frame.columns = [...], frame[label | list],
    frame[label] = scalar | Series | list, frame.drop(label, axis=1),
    frame.reset_index(drop=..., inplace=...), concat([...], axis=0),
    pivot_table(...), merge(..., on=..., how="left" | "inner"),
    Series.replace / fillna / apply / tolist.

Missing values are ``float("nan")`` (``None`` also counts as missing).

The calls step around two faults of the interpreter under injected
allocation failures (see ``support.interpreter``): they make no function
object while they run (no generator expression, lambda or nested function;
list comprehensions are inlined since CPython 3.12), and they do not use
``dict.setdefault``.
"""

__version__ = "0.0+fake"

NaN = float("nan")


def isna(x):
    """Scalar missing-value test: None or a float NaN."""
    return x is None or (isinstance(x, float) and x != x)


class Series:
    """One column: a list of values, an index list and a name."""

    def __init__(self, data=None, index=None, name=None):
        self._values = [] if data is None else list(data)
        self._index = list(range(len(self._values))) if index is None else list(index)
        if len(self._index) != len(self._values):
            raise ValueError("Length of values (%d) does not match length of index (%d)"
                             % (len(self._values), len(self._index)))
        self.name = name

    def _new(self, values):
        return Series(values, self._index, self.name)

    def __len__(self):
        return len(self._values)

    def __iter__(self):
        return iter(self._values)

    def __getitem__(self, label):
        for pos, lab in enumerate(self._index):
            if lab == label:
                return self._values[pos]
        raise KeyError(label)

    @property
    def index(self):
        return list(self._index)

    @property
    def shape(self):
        return (len(self._values),)

    def tolist(self):
        return list(self._values)

    def replace(self, to_replace, value=None):
        mapping = to_replace if isinstance(to_replace, dict) else {to_replace: value}
        missing_key = [k for k in mapping if isna(k)]
        out = []
        for x in self._values:
            if isna(x):
                out.append(mapping[missing_key[0]] if missing_key else x)
                continue
            try:
                hit = x in mapping
            except TypeError:       # unhashable cell: pandas leaves it alone
                hit = False
            out.append(mapping[x] if hit else x)
        return self._new(out)

    def fillna(self, value=None):
        if value is None:
            raise ValueError("Must specify a fill 'value'.")
        return self._new([value if isna(x) else x for x in self._values])

    def apply(self, func, args=(), **kwargs):
        return self._new([func(x, *args, **kwargs) for x in self._values])

    # Reductions skip missing values, as pandas does by default.
    def _present(self):
        return [x for x in self._values if not isna(x)]

    def count(self):
        return len(self._present())

    def sum(self):
        vals = self._present()
        if not vals:
            return 0
        total = int(vals[0]) if isinstance(vals[0], bool) else vals[0]
        for x in vals[1:]:
            total = total + x
        return total

    def mean(self):
        vals = self._present()
        if not vals:
            return NaN
        return self.sum() / len(vals)

    def max(self):
        vals = self._present()
        return max(vals) if vals else NaN

    def min(self):
        vals = self._present()
        return min(vals) if vals else NaN

    def __repr__(self):
        return "Series(%r, name=%r)" % (self._values, self.name)


class DataFrame:
    """Columns are kept as ``_labels[i]`` -> ``_cols[i]`` (a list per column)."""

    def __init__(self, data=None, columns=None, index=None):
        labels, cols = [], []
        if isinstance(data, DataFrame):
            labels, cols = list(data._labels), [list(c) for c in data._cols]
            nrows = len(data)
            if index is None:
                index = data._index
        elif isinstance(data, dict):
            labels = list(data)
            cols = [list(v) for v in data.values()]
            nrows = len(cols[0]) if cols else 0
            for c in cols:
                if len(c) != nrows:
                    raise ValueError("All arrays must be of the same length")
        else:
            rows = [list(r) for r in (data or [])]
            nrows = len(rows)
            width = max([len(r) for r in rows] or [len(columns or [])])
            labels = list(range(width))
            cols = [[r[j] if j < len(r) else NaN for r in rows] for j in range(width)]
        if columns is not None:
            columns = list(columns)
            if isinstance(data, dict):
                # pandas selects (and orders) dict keys by ``columns``.
                picked = dict(zip(labels, cols))
                cols = [picked.get(c, [NaN] * nrows) for c in columns]
                labels = columns
            else:
                self._check_width(columns, len(labels))
                labels = columns
        self._labels = labels
        self._cols = cols
        self._index = list(range(nrows)) if index is None else list(index)
        if len(self._index) != nrows:
            raise ValueError("Length of values (%d) does not match length of index (%d)"
                             % (nrows, len(self._index)))
        self._index_names = [None]

    @staticmethod
    def _check_width(new_labels, width):
        if len(new_labels) != width:
            raise ValueError("Length mismatch: Expected axis has %d elements, "
                             "new values have %d elements" % (width, len(new_labels)))

    @classmethod
    def _make(cls, labels, cols, index, index_names=(None,)):
        frame = cls.__new__(cls)
        frame._labels = list(labels)
        frame._cols = cols
        frame._index = list(index)
        frame._index_names = list(index_names)
        return frame

    # -- shape and labels ---------------------------------------------------
    def __len__(self):
        return len(self._index)

    def __iter__(self):
        return iter(list(self._labels))

    def __contains__(self, label):
        return label in self._labels

    @property
    def shape(self):
        return (len(self._index), len(self._labels))

    @property
    def columns(self):
        return list(self._labels)

    @columns.setter
    def columns(self, new_labels):
        new_labels = list(new_labels)
        self._check_width(new_labels, len(self._labels))
        self._labels = new_labels

    @property
    def index(self):
        return list(self._index)

    def _positions(self, label):
        return [i for i, lab in enumerate(self._labels) if lab == label]

    def _pick(self, positions):
        return DataFrame._make([self._labels[i] for i in positions],
                               [list(self._cols[i]) for i in positions],
                               self._index, self._index_names)

    # -- item access --------------------------------------------------------
    def __getitem__(self, key):
        if isinstance(key, list):
            found = [self._positions(k) for k in key]
            missing = [k for k, pos in zip(key, found) if not pos]
            if missing:
                raise KeyError("%r not in index" % (missing,))
            return self._pick([p for pos in found for p in pos])
        pos = self._positions(key)
        if not pos:
            raise KeyError(key)
        if len(pos) > 1:            # duplicated label: pandas gives a frame
            return self._pick(pos)
        return Series(self._cols[pos[0]], self._index, key)

    def __setitem__(self, label, value):
        n = len(self._index)
        if isinstance(value, (Series, list)):
            values = list(value)
            if len(values) != n:
                raise ValueError("Length of values (%d) does not match length of "
                                 "index (%d)" % (len(values), n))
        else:
            values = [value] * n
        pos = self._positions(label)
        for p in pos:
            self._cols[p] = list(values)
        if not pos:
            self._labels.append(label)
            self._cols.append(values)

    def drop(self, labels=None, axis=0, columns=None):
        if columns is None:
            if axis not in (1, "columns"):
                raise NotImplementedError("fake_pandas drops columns only")
            columns = labels
        names = columns if isinstance(columns, list) else [columns]
        missing = [c for c in names if c not in self._labels]
        if missing:
            raise KeyError("%r not found in axis" % (missing,))
        return self._pick([i for i, lab in enumerate(self._labels) if lab not in names])

    def copy(self):
        return self._pick(range(len(self._labels)))

    def reset_index(self, drop=False, inplace=False):
        target = self if inplace else self.copy()
        if not drop:
            nlev = len(target._index_names)
            if nlev == 1:
                level_cols = [list(target._index)]
            else:
                level_cols = [[key[i] for key in target._index] for i in range(nlev)]
            names = []
            for i, name in enumerate(target._index_names):
                if name is None:
                    name = "level_%d" % i if nlev > 1 or "index" in target._labels else "index"
                names.append(name)
            # With tuple column labels pandas pads the new labels to match.
            if target._labels and all([isinstance(l, tuple) for l in target._labels]):
                width = len(target._labels[0])
                names = [(n,) + ("",) * (width - 1) for n in names]
            target._labels = names + target._labels
            target._cols = level_cols + target._cols
        target._index = list(range(len(target._index)))
        target._index_names = [None]
        return None if inplace else target

    def itertuples(self, index=False):
        for r in range(len(self._index)):
            row = tuple([c[r] for c in self._cols])
            yield (self._index[r],) + row if index else row

    def __repr__(self):
        lines = ["DataFrame(columns=%r, index_names=%r)" % (self._labels, self._index_names)]
        for r, row in enumerate(self.itertuples()):
            lines.append("  %r: %r" % (self._index[r], list(row)))
        return "\n".join(lines)


def concat(objs, axis=0, ignore_index=False):
    objs = list(objs)
    if axis not in (0, "index"):
        raise NotImplementedError("fake_pandas concatenates rows only")
    if not objs:
        raise ValueError("No objects to concatenate")
    first = objs[0]._labels
    if all([f._labels == first for f in objs]):
        labels = list(first)
        cols = [[x for f in objs for x in f._cols[j]] for j in range(len(labels))]
    else:
        labels = []
        for f in objs:
            if len(set(f._labels)) != len(f._labels):
                raise ValueError("Reindexing only valid with uniquely valued Index objects")
            labels += [lab for lab in f._labels if lab not in labels]
        cols = []
        for lab in labels:
            col = []
            for f in objs:
                pos = f._positions(lab)
                col += f._cols[pos[0]] if pos else [NaN] * len(f)
            cols.append(col)
    nrows = sum([len(f) for f in objs])
    index = range(nrows) if ignore_index else [i for f in objs for i in f._index]
    names = objs[0]._index_names
    if ignore_index or any([f._index_names != names for f in objs]):
        names = [None]
    return DataFrame._make(labels, cols, index, names)


def _single_column(data, label):
    pos = data._positions(label)
    if not pos:
        raise KeyError(label)
    if len(pos) > 1:
        raise ValueError("Grouper for '%s' not 1-dimensional" % (label,))
    return data._cols[pos[0]]


def pivot_table(data, values=None, index=None, columns=None, aggfunc="mean",
                fill_value=None, dropna=True, sort=True):
    if values is None or index is None or columns is None:
        raise NotImplementedError("fake_pandas needs values, index and columns")
    keys = index if isinstance(index, list) else [index]
    cats = columns if isinstance(columns, list) else [columns]
    vals = values if isinstance(values, list) else [values]
    if not keys:
        raise NotImplementedError("fake_pandas needs at least one index label")
    key_cols = [_single_column(data, k) for k in keys]
    cat_cols = [_single_column(data, c) for c in cats]
    val_cols = [_single_column(data, v) for v in vals]

    # Group row positions by (key tuple, category tuple); NaN keys are dropped.
    groups = {}
    for r in range(len(data)):
        key = tuple([c[r] for c in key_cols])
        cat = tuple([c[r] for c in cat_cols])
        if dropna and any([isna(x) for x in key + cat]):
            continue
        rows = groups.get((key, cat))
        if rows is None:
            rows = groups[(key, cat)] = []
        rows.append(r)

    order = sorted(groups) if sort else list(groups)
    results = {}
    for group in order:
        rows = groups[group]
        cells = []
        for v, col in zip(vals, val_cols):
            chunk = Series([col[r] for r in rows], [data._index[r] for r in rows], v)
            if callable(aggfunc):
                cells.append(aggfunc(chunk))
            elif aggfunc in ("sum", "count", "mean", "max", "min"):
                cells.append(getattr(chunk, aggfunc)())
            else:
                raise AttributeError("%r is not a valid function for "
                                     "'DataFrameGroupBy' object" % (aggfunc,))
        # pandas drops groups whose every aggregated value is missing.
        if not (dropna and all([isna(x) for x in cells])):
            results[group] = cells

    row_keys = {g[0]: None for g in results}
    col_cats = {g[1]: None for g in results}
    if sort:
        row_keys, col_cats = sorted(row_keys), sorted(col_cats)
    val_order = sorted(range(len(vals)), key=vals.__getitem__) if sort and len(vals) > 1 \
        else range(len(vals))
    filler = NaN if fill_value is None else fill_value

    labels, cols = [], []
    for i in val_order:
        for cat in col_cats:
            head = (vals[i],) if isinstance(values, list) else ()
            label = head + cat
            labels.append(label[0] if len(label) == 1 else label)
            col = []
            for key in row_keys:
                cell = results.get((key, cat), (filler,) * len(vals))[i]
                col.append(filler if isna(cell) else cell)
            cols.append(col)
    index_labels = [k[0] for k in row_keys] if len(keys) == 1 else list(row_keys)
    return DataFrame._make(labels, cols, index_labels, keys)


def _join_key(x):
    """pandas joins NaN keys with NaN keys."""
    return NaN if isna(x) else x


def merge(left, right, on=None, how="inner", suffixes=("_x", "_y")):
    if on is None:
        raise NotImplementedError("fake_pandas merges on named columns only")
    if how not in ("left", "inner"):
        raise NotImplementedError("fake_pandas supports how='left' and 'inner'")
    on = on if isinstance(on, list) else [on]
    for frame in (left, right):
        for k in on:
            if len(frame._positions(k)) > 1:
                raise ValueError("The column label '%s' is not unique." % (k,))
    lkeys = [_single_column(left, k) for k in on]
    rkeys = [_single_column(right, k) for k in on]

    lookup = {}
    for r in range(len(right)):
        key = tuple([_join_key(c[r]) for c in rkeys])
        rows = lookup.get(key)
        if rows is None:
            rows = lookup[key] = []
        rows.append(r)

    rpos = [i for i, lab in enumerate(right._labels) if lab not in on]
    lnames = list(left._labels)
    rnames = [right._labels[i] for i in rpos]
    overlap = [lab for lab in rnames if lab in lnames and lab not in on]
    lnames = [str(lab) + suffixes[0] if lab in overlap else lab for lab in lnames]
    rnames = [str(lab) + suffixes[1] if lab in overlap else lab for lab in rnames]

    lcols = [[] for _ in left._labels]
    rcols = [[] for _ in rpos]
    for r in range(len(left)):
        matches = lookup.get(tuple([_join_key(c[r]) for c in lkeys]))
        if matches is None and how == "inner":
            continue
        for m in matches or [None]:
            for j, col in enumerate(left._cols):
                lcols[j].append(col[r])
            for j, p in enumerate(rpos):
                rcols[j].append(NaN if m is None else right._cols[p][m])
    nrows = len(lcols[0]) if lcols else 0
    return DataFrame._make(lnames + rnames, lcols + rcols, range(nrows))
