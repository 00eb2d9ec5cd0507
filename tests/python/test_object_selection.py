"""Selection, fill and assignment on tensors of matrices and barcodes.

Each element carries a label (which source it came from) and a spare entry that
a test overwrites through one object and reads through another. Matrices placed
by selection, assignment, fill, `copy` and construction share their entries with
their source; `__setitem__` and `_set_element` store matrices with entries of
their own; barcodes never share anything. Element positions follow NumPy run on
an array of labels.
"""

import numpy as np
import pytest

import _mw_cpu as mw

P = mw.persistence


def mask(a):
    return mw.ndarray_to_bool_tensor(np.asarray(a, dtype=bool))


def i64(a):
    return mw.ndarray_to_tensor_i64(np.asarray(a, dtype=np.int64))


ALL = mw.slice_range(None, None, None)


class MatrixKind:
    shares = True

    def __init__(self, element, tensor, dtype):
        self.element, self.tensor, self.dtype = element, tensor, dtype

    def make(self, label, n=3):
        m = self.element(n)
        for i in range(n):
            for j in range(i + 1, n):
                m[i, j] = label + 1 + (i * n + j) / 16
        m[0, 1] = label + 1
        return m

    def label(self, e):
        return int(e[0, 1]) - 1

    def size(self, e):
        return e.size

    def peek(self, e):
        return float(e[1, 2])

    def poke(self, e, v):
        e[1, 2] = v

    def __repr__(self):
        return self.element.__name__


class BarcodeKind:
    shares = False

    def __init__(self, element, tensor, dtype):
        self.element, self.tensor, self.dtype = element, tensor, dtype

    def make(self, label, n=3):
        bars = [[label, label + k + 1] for k in range(n)]
        return self.element(np.array(bars, dtype=self.dtype))

    def label(self, e):
        return int(np.asarray(e)[0, 0])

    def size(self, e):
        return len(e)

    def peek(self, e):
        return float(np.asarray(e)[-1, 1])

    def poke(self, e, v):
        np.asarray(e)[-1, 1] = v

    def __repr__(self):
        return self.element.__name__


KINDS = [
    MatrixKind(mw.SymmetricMatrix_f32, mw.SymmetricMatrix32Tensor, np.float32),
    MatrixKind(mw.SymmetricMatrix_f64, mw.SymmetricMatrix64Tensor, np.float64),
    MatrixKind(mw.DistanceMatrix_f32, mw.DistanceMatrix32Tensor, np.float32),
    MatrixKind(mw.DistanceMatrix_f64, mw.DistanceMatrix64Tensor, np.float64),
    BarcodeKind(P.Barcode32, P.Barcode32Tensor, np.float32),
    BarcodeKind(P.Barcode64, P.Barcode64Tensor, np.float64),
]


def labelled(kind, labels, size=4):
    """A tensor whose element at each index has the label given there."""
    labels = np.asarray(labels)
    t = kind.tensor(mw.Shape(list(labels.shape)))
    for idx in np.ndindex(labels.shape):
        t._set_element(list(idx), kind.make(int(labels[idx]), size))
    return t


def labels_of(kind, t):
    shape = tuple(t.shape[k] for k in range(len(t.shape)))
    out = np.empty(shape, dtype=np.int64)
    for idx in np.ndindex(shape):
        out[idx] = kind.label(t._get_element(list(idx)))
    return out


def sizes_of(kind, t):
    shape = tuple(t.shape[k] for k in range(len(t.shape)))
    out = np.empty(shape, dtype=np.int64)
    for idx in np.ndindex(shape):
        out[idx] = kind.size(t._get_element(list(idx)))
    return out


def at(t, *idx):
    return lambda: t._get_element(list(idx))


def value(obj):
    return lambda: obj


SHARE = "element copy"  # matrices share their entries, barcodes are copied
DEEP = "deep copy"  # nothing shared
NONE = "unrelated"  # an element the operation did not write


def assign_in_walk_order(ref, dst_of, vals):
    """Reference for the assignments: values walked in row-major order."""
    for v in np.ndindex(vals.shape):
        ref[dst_of(v)] = vals[v]


# Every row: (kind, t, a) -> (result tensor, expected labels, expected sizes or
# None, links). `t` holds labels a = arange(6).reshape(2, 3), with matrices of
# size 4 (barcodes of 4 pairs); values and fill values have size 3, so an
# element that takes over its source's size shows it.


def row_setitem_broadcast(kind, t, a):
    m = kind.make(20)
    src = kind.tensor(mw.Shape([]), m)
    t[[mw.slice_index(0)]] = src
    a[0] = 20
    sizes = np.array([[3, 3, 3], [4, 4, 4]])
    return t, a, sizes, [
        (m, at(t, 0, 1), DEEP),
        (src._get_element([]), at(t, 0, 0), DEEP),
        (t._get_element([0, 0]), at(t, 0, 2), DEEP),
        (t._get_element([0, 1]), value(m), DEEP),
    ]


def row_setitem_overlap(kind, t, a):
    t[[ALL, mw.slice_range(1, None, None)]] = t[[ALL, mw.slice_range(0, 2, None)]]
    a[:, 1:] = a[:, :2].copy()
    return t, a, None, [(t._get_element([0, 0]), at(t, 0, 1), DEEP), (t._get_element([1, 1]), at(t, 1, 2), DEEP)]


def row_set_element(kind, t, a):
    m = kind.make(20)
    t._set_element([1, 2], m)
    a[1, 2] = 20
    sizes = np.array([[4, 4, 4], [4, 4, 3]])
    return t, a, sizes, [(m, at(t, 1, 2), DEEP), (t._get_element([1, 2]), value(m), DEEP)]


def row_get_element(kind, t, a):
    first_row = t[[mw.slice_index(0)]]
    return t, a, None, [(t._get_element([1, 0]), at(t, 1, 0), SHARE), (first_row._get_element(2), at(t, 0, 2), SHARE)]


def row_init_with_value(kind, t, a):
    m = kind.make(20)
    r = kind.tensor(mw.Shape([2, 3]), m)
    return r, np.full((2, 3), 20), np.full((2, 3), 3), [
        (m, at(r, 1, 2), SHARE),
        (r._get_element([0, 0]), at(r, 0, 1), SHARE),
    ]


def row_copy(kind, t, a):
    c = t.copy()
    return c, a, None, [(c._get_element([1, 1]), at(t, 1, 1), SHARE), (t._get_element([0, 2]), at(c, 0, 2), SHARE)]


def row_axis_select(kind, t, a):
    r = t.axis_select(1, mask([True, False, True]))
    return r, a[:, [True, False, True]], None, [
        (r._get_element([1, 1]), at(t, 1, 2), SHARE),
        (t._get_element([0, 0]), at(r, 0, 0), SHARE),
    ]


def row_index_select(kind, t, a):
    r = t.index_select(0, i64([1, 1, 0]))
    return r, a[[1, 1, 0]], None, [
        (r._get_element([0, 2]), at(r, 1, 2), SHARE),
        (r._get_element([2, 0]), at(t, 0, 0), SHARE),
    ]


def row_masked_select(kind, t, a):
    m = np.array([[False, True, False], [True, False, True]])
    r = t.masked_select(mask(m))
    return r, a[m], None, [(r._get_element([0]), at(t, 0, 1), SHARE), (t._get_element([1, 2]), at(r, 2), SHARE)]


def row_multi_axis_select(kind, t, a):
    r = t.multi_axis_select([(1, mask([False, True, True])), (0, mask([True, False]))])
    return r, a[np.ix_([0], [1, 2])], None, [(r._get_element([0, 1]), at(t, 0, 2), SHARE)]


def row_outer_select(kind, t, a):
    r = t.outer_select([(1, i64([2, -3, 2])), (0, mask([False, True]))])
    return r, a[np.ix_([1], [2, 0, 2])], None, [
        (r._get_element([0, 0]), at(r, 0, 2), SHARE),
        (t._get_element([1, 0]), at(r, 0, 1), SHARE),
    ]


def values_tensor(kind, shape):
    v = np.arange(10, 10 + int(np.prod(shape))).reshape(shape)
    return labelled(kind, v, size=3), v


def row_axis_assign(kind, t, a):
    vt, v = values_tensor(kind, (2, 2))
    sel = [False, True, True]
    t.axis_assign(1, mask(sel), vt)
    a[:, sel] = v
    sizes = np.array([[4, 3, 3], [4, 3, 3]])
    return t, a, sizes, [(vt._get_element([1, 0]), at(t, 1, 1), SHARE), (t._get_element([0, 2]), at(vt, 0, 1), SHARE)]


def row_index_assign_repeat(kind, t, a):
    vt, v = values_tensor(kind, (2, 3))
    pos = [2, 0, 2]
    t.index_assign(1, i64(pos), vt)
    assign_in_walk_order(a, lambda i: (i[0], pos[i[1]]), v)
    return t, a, None, [
        (vt._get_element([0, 2]), at(t, 0, 2), SHARE),
        (vt._get_element([0, 0]), at(t, 0, 2), NONE),
        (t._get_element([1, 0]), at(vt, 1, 1), SHARE),
    ]


def row_masked_assign(kind, t, a):
    m = np.array([[True, False, False], [False, True, True]])
    vt, v = values_tensor(kind, (3,))
    t.masked_assign(mask(m), vt)
    a[m] = v
    return t, a, None, [(vt._get_element([0]), at(t, 0, 0), SHARE), (t._get_element([1, 2]), at(vt, 2), SHARE)]


def row_multi_axis_assign(kind, t, a):
    vt, v = values_tensor(kind, (1, 2))
    t.multi_axis_assign([(0, mask([False, True])), (1, mask([True, False, True]))], vt)
    a[np.ix_([1], [0, 2])] = v
    return t, a, None, [(vt._get_element([0, 1]), at(t, 1, 2), SHARE)]


def row_outer_assign_repeat(kind, t, a):
    vt, v = values_tensor(kind, (2, 2))
    pos = [-1, -1]
    t.outer_assign([(1, i64(pos)), (0, mask([True, True]))], vt)
    assign_in_walk_order(a, lambda i: (i[0], 2), v)
    return t, a, None, [(vt._get_element([1, 1]), at(t, 1, 2), SHARE), (vt._get_element([1, 0]), at(t, 1, 2), NONE)]


def row_assign_from_own_storage(kind, t, a):
    t.index_assign(1, i64([1, 2]), t[[ALL, mw.slice_range(0, 2, None)]])
    a[:, 1:] = a[:, :2].copy()
    # Column 1 now shares with column 0; column 2 took the old column 1.
    return t, a, None, [(t._get_element([0, 0]), at(t, 0, 1), SHARE), (t._get_element([1, 1]), at(t, 1, 0), SHARE),
                        (t._get_element([1, 0]), at(t, 1, 2), NONE)]


def fill_row(call, selected):
    """A fill row: `call(t, m)` fills with m the positions where `selected` is true."""
    selected = np.asarray(selected, dtype=bool)

    def row(kind, t, a):
        m = kind.make(20)
        call(t, m)
        a[selected] = 20
        sizes = np.where(selected, 3, 4)
        filled = [list(i) for i in zip(*np.nonzero(selected))]
        unfilled = [list(i) for i in zip(*np.nonzero(~selected))]
        links = [(m, at(t, *filled[0]), SHARE), (t._get_element(filled[-1]), at(t, *filled[0]), SHARE)]
        links.append((m, at(t, *unfilled[0]), NONE))
        return t, a, sizes, links

    return row


ROWS = {
    "__setitem__ broadcast": row_setitem_broadcast,
    "__setitem__ from own storage": row_setitem_overlap,
    "_set_element": row_set_element,
    "_get_element": row_get_element,
    "__init__ with a value": row_init_with_value,
    "copy": row_copy,
    "axis_select": row_axis_select,
    "index_select": row_index_select,
    "masked_select": row_masked_select,
    "multi_axis_select": row_multi_axis_select,
    "outer_select": row_outer_select,
    "axis_assign": row_axis_assign,
    "index_assign repeated": row_index_assign_repeat,
    "masked_assign": row_masked_assign,
    "multi_axis_assign": row_multi_axis_assign,
    "outer_assign repeated": row_outer_assign_repeat,
    "index_assign from own storage": row_assign_from_own_storage,
    "axis_fill": fill_row(lambda t, m: t.axis_fill(0, mask([False, True]), m), [[0, 0, 0], [1, 1, 1]]),
    "index_fill": fill_row(lambda t, m: t.index_fill(1, i64([2, 0, 2]), m), [[1, 0, 1], [1, 0, 1]]),
    "masked_fill": fill_row(lambda t, m: t.masked_fill(mask([[0, 1, 0], [0, 1, 1]]), m), [[0, 1, 0], [0, 1, 1]]),
    "multi_axis_fill intersects": fill_row(
        lambda t, m: t.multi_axis_fill([(1, mask([1, 1, 0])), (0, mask([1, 1])), (1, mask([0, 1, 1]))], m),
        [[0, 1, 0], [0, 1, 0]]),
    "outer_fill last pair": fill_row(
        lambda t, m: t.outer_fill([(1, i64([0, 1])), (0, mask([1, 0])), (1, mask([0, 0, 1]))], m),
        [[0, 0, 1], [0, 0, 0]]),
}


@pytest.mark.parametrize("kind", KINDS, ids=repr)
@pytest.mark.parametrize("row", list(ROWS.values()), ids=list(ROWS))
def test_each_path_places_and_copies_elements_by_its_rule(row, kind):
    a = np.arange(6).reshape(2, 3)
    t = labelled(kind, a)
    result, expected, sizes, links = row(kind, t, a.copy())
    np.testing.assert_array_equal(labels_of(kind, result), expected)
    if sizes is not None:
        np.testing.assert_array_equal(sizes_of(kind, result), sizes)
    for k, (writer, read, rule) in enumerate(links):
        before = kind.peek(read())
        marker = 500.0 + k
        kind.poke(writer, marker)
        seen = kind.peek(read()) == marker
        assert seen == (rule == SHARE and kind.shares), (k, rule)
        if not seen:
            assert kind.peek(read()) == before


@pytest.mark.parametrize("kind", KINDS, ids=repr)
def test_views_hand_over_the_tensors_own_elements(kind):
    t = labelled(kind, np.arange(6).reshape(2, 3))
    row = t[[mw.slice_index(-1)]]
    rev = t[[ALL, mw.slice_range(None, None, -1)]]
    # Replacing an element through a view replaces it in the tensor and in every other view.
    row._set_element([0], kind.make(40))
    assert kind.label(t._get_element([1, 0])) == 40
    assert kind.label(rev._get_element([1, 2])) == 40
    rev.index_fill(1, i64([0]), kind.make(41))
    np.testing.assert_array_equal(labels_of(kind, t), [[0, 1, 41], [40, 4, 41]])
    # A view outlives its source.
    del t
    np.testing.assert_array_equal(labels_of(kind, row), [40, 4, 41])


@pytest.mark.parametrize("kind", KINDS, ids=repr)
def test_setitem_of_one_matrix_into_several_positions_gives_each_its_own_entries(kind):
    m = kind.make(7)
    t = labelled(kind, np.zeros(3, dtype=np.int64))
    t[[]] = kind.tensor(mw.Shape([]), m)
    elements = [t._get_element([k]) for k in range(3)]
    assert [kind.label(e) for e in elements] == [7, 7, 7]
    assert [kind.size(e) for e in elements] == [3, 3, 3]
    kind.poke(elements[1], 123.0)
    assert [kind.peek(t._get_element([k])) for k in range(3)] == [kind.peek(m), 123.0 if kind.shares else kind.peek(m),
                                                                   kind.peek(m)]


@pytest.mark.parametrize("kind", KINDS, ids=repr)
@pytest.mark.parametrize("empty", [0, 1])
def test_elements_without_stored_entries_copy_like_any_other(kind, empty):
    # Matrices of size 0 and 1 (a distance matrix of size 1 stores nothing) and the empty barcode.
    if isinstance(kind, BarcodeKind):
        e = kind.element(np.zeros((empty, 2), dtype=kind.dtype))
    else:
        e = kind.element(empty)
    t = kind.tensor(mw.Shape([2]))
    t[[mw.slice_range(0, 1, None)]] = kind.tensor(mw.Shape([1]), e)
    t._set_element([1], e)
    picked = t.index_select(0, i64([1, 0, 1]))
    assert [kind.size(picked._get_element([k])) for k in range(3)] == [empty] * 3


# ----------------------------------------------------------------------------- failures

FAILURES = [
    (lambda k, t: t.masked_assign(mask([[1, 1, 0], [0, 0, 1]]), labelled(k, [10, 11])), ValueError,
     "masked_assign: more true values in mask than elements in values"),
    (lambda k, t: t.masked_assign(mask([[1, 0, 0], [0, 0, 1]]), labelled(k, [10, 11, 12])), ValueError,
     "masked_assign: values length (3) does not match number of true values in mask (2)"),
    (lambda k, t: t.masked_assign(mask([[0, 0, 0], [0, 1, 0]]), k.tensor(mw.Shape([]))), ValueError,
     "masked_assign: more true values in mask than elements in values"),
    (lambda k, t: t.masked_select(mask([1, 0, 1])), ValueError,
     "masked_select: mask shape does not match tensor shape"),
    (lambda k, t: t.masked_fill(mask([[1, 0, 1]]), k.make(9)), ValueError,
     "masked_fill: mask shape does not match tensor shape"),
    (lambda k, t: t.axis_select(2, mask([1, 0])), ValueError, "axis 2 out of range for tensor with 2 dimensions"),
    (lambda k, t: t.axis_fill(1, mask([1, 0]), k.make(9)), ValueError,
     "mask must be 1D with length matching dimension 1"),
    (lambda k, t: t.axis_assign(1, mask([1, 0, 1]), labelled(k, [[10, 11, 12], [13, 14, 15]])), ValueError,
     "axis_assign: values shape does not match expected shape"),
    (lambda k, t: t.index_fill(1, i64([0, -1]), k.make(9)), IndexError,
     "index -1 is out of bounds for axis with size 3"),
    (lambda k, t: t.index_assign(0, i64([[0]]), labelled(k, [[10, 11, 12]])), ValueError, "indices must be 1D"),
    (lambda k, t: t.index_assign(0, i64([1, 0]), labelled(k, [[10, 11, 12]])), ValueError,
     "index_assign: values shape does not match expected shape"),
    (lambda k, t: t.multi_axis_assign([(0, mask([1, 1])), (1, mask([1, 0, 0]))], labelled(k, [[10, 11], [12, 13]])),
     ValueError, "multi_axis_assign: values shape (2, 2) does not match expected shape (2, 1)"),
    (lambda k, t: t.multi_axis_fill([(0, mask([1, 1])), (1, mask([1, 0]))], k.make(9)), ValueError,
     "mask must be 1D with length matching dimension 1"),
    (lambda k, t: t.outer_fill([(0, i64([1])), (3, i64([0]))], k.make(9)), ValueError,
     "outer indexing: axis 3 out of range for tensor with 2 dimensions"),
    (lambda k, t: t.outer_select([(1, mask([[1, 0, 1]]))]), ValueError, "outer indexing: selector must be 1D"),
    (lambda k, t: t.outer_assign([(1, i64([0, 3]))], labelled(k, [[10, 11], [12, 13]])), IndexError,
     "index 3 is out of bounds for axis with size 3"),
    (lambda k, t: t.outer_assign([(1, i64([0, -3, 0]))], labelled(k, [[10, 11], [12, 13]])), ValueError,
     "outer_assign: values shape (2, 2) does not match expected shape (2, 3)"),
    (lambda k, t: t.__setitem__([mw.slice_index(0)], labelled(k, [10, 11])), ValueError,
     "Shapes are not broadcast-compatible: (3) and (2)"),
    (lambda k, t: t.__setitem__([mw.slice_index(2)], labelled(k, [10, 11, 12])), IndexError,
     "index 2 is out of bounds for axis 0 with size 2"),
]


@pytest.mark.parametrize("kind", KINDS, ids=repr)
@pytest.mark.parametrize("call,exc,message", FAILURES, ids=[f[2] for f in FAILURES])
def test_refused_calls_leave_the_tensor_unchanged(kind, call, exc, message):
    a = np.arange(6).reshape(2, 3)
    t = labelled(kind, a)
    with pytest.raises(exc) as info:
        call(kind, t)
    assert str(info.value) == message
    np.testing.assert_array_equal(labels_of(kind, t), a)
    np.testing.assert_array_equal(sizes_of(kind, t), np.full((2, 3), 4))


@pytest.mark.parametrize("kind", KINDS, ids=repr)
def test_elements_of_another_class_are_refused(kind):
    other = next(k for k in KINDS if k.element is not kind.element and type(k) is type(kind))
    t = kind.tensor(mw.Shape([2]))
    for call in (lambda: t.masked_fill(mask([1, 0]), other.make(1)),
                 lambda: t._set_element([0], other.make(1)),
                 lambda: t.axis_assign(0, mask([1, 1]), labelled(other, [1, 2])),
                 lambda: t.__setitem__([], labelled(other, [1, 2]))):
        with pytest.raises(TypeError):
            call()


def test_classes_live_in_their_modules():
    for name in ("SymmetricMatrix32Tensor", "SymmetricMatrix64Tensor", "DistanceMatrix32Tensor",
                 "DistanceMatrix64Tensor"):
        assert hasattr(mw, name) and not hasattr(P, name)
    for name in ("Barcode32Tensor", "Barcode64Tensor"):
        assert hasattr(P, name) and not hasattr(mw, name)


@pytest.mark.parametrize("kind", KINDS, ids=repr)
def test_zero_dim_tensor_and_empty_pair_lists(kind):
    m = kind.make(3)
    t = kind.tensor(mw.Shape([]), m)
    picked = t.masked_select(mask(True))
    assert picked.shape == mw.Shape([1])
    assert t.masked_select(mask(False)).shape == mw.Shape([0])
    whole = t.outer_select([])
    assert whole.shape == mw.Shape([])
    kind.poke(m, 321.0)
    # Both results are element copies of the one element, which shares m's entries.
    assert kind.peek(picked._get_element([0])) == (321.0 if kind.shares else kind.peek(kind.make(3)))
    assert kind.peek(whole._get_element([])) == kind.peek(picked._get_element([0]))
    for call, message in [
        (lambda: t.multi_axis_select([(0, mask([True]))]), "axis 0 out of range for tensor with 0 dimensions"),
        (lambda: t.outer_fill([(0, i64([0]))], m), "outer indexing: axis 0 out of range for tensor with 0 dimensions"),
    ]:
        with pytest.raises(ValueError) as info:
            call()
        assert str(info.value) == message
    t.multi_axis_assign([], kind.tensor(mw.Shape([]), kind.make(8)))
    assert kind.label(t._get_element([])) == 8


@pytest.mark.parametrize("kind", KINDS, ids=repr)
@pytest.mark.parametrize("m,values_shape", [
    ([False, False, False], [0]),
    ([False, False, False], []),
])
def test_masked_assign_without_true_positions_accepts_only_empty_values(kind, m, values_shape):
    t = labelled(kind, [0, 1, 2])
    t.masked_assign(mask(m), kind.tensor(mw.Shape(values_shape)))
    np.testing.assert_array_equal(labels_of(kind, t), [0, 1, 2])
    with pytest.raises(ValueError, match=r"^masked_assign: values length \(1\) does not match number of true "
                                         r"values in mask \(0\)$"):
        t.masked_assign(mask(m), kind.tensor(mw.Shape([1])))


@pytest.mark.parametrize("kind", KINDS, ids=repr)
def test_selection_with_nothing_selected(kind):
    t = labelled(kind, np.arange(6).reshape(2, 3))
    none = mask([False, False, False])
    assert t.axis_select(1, none).shape == mw.Shape([2, 0])
    assert t.multi_axis_select([(1, none)]).shape == mw.Shape([2, 0])
    assert t.index_select(0, i64(np.zeros(0, np.int64))).shape == mw.Shape([0, 3])
    t.axis_assign(1, none, kind.tensor(mw.Shape([2, 0])))
    t.outer_assign([(1, none)], kind.tensor(mw.Shape([2, 0])))
    t.axis_fill(1, none, kind.make(9))
    t.index_fill(1, i64(np.zeros(0, np.int64)), kind.make(9))
    t.outer_fill([(1, none)], kind.make(9))
    np.testing.assert_array_equal(labels_of(kind, t), np.arange(6).reshape(2, 3))
