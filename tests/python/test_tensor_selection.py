"""Selection, fill and assignment by masks and position lists, with NumPy as the reference."""

import random

import numpy as np
import pytest

import _mw_cpu as mw


def i64(a):
    return mw.ndarray_to_tensor_i64(np.asarray(a, dtype=np.int64))


def mask(a):
    return mw.ndarray_to_bool_tensor(np.asarray(a, dtype=bool))


def values(t):
    return np.asarray(t.copy())


def grid(shape):
    a = np.arange(int(np.prod(shape)), dtype=np.int64).reshape(shape)
    return a, i64(a)


def reversed_view(t):
    return t[[mw.slice_range(None, None, -1)]]


# ----------------------------------------------------------------------------- whole-shape masks


MASK_CASES = [
    ((2, 3), [[False, False, True], [True, False, False]]),
    ((2, 3), [[True] * 3] * 2),
    ((2, 3), [[False] * 3] * 2),
    ((4,), [True, False, True, True]),
    ((0, 3), np.zeros((0, 3), bool)),
    ((), True),
    ((), False),
    ((2, 2, 2), np.arange(8).reshape(2, 2, 2) % 3 == 0),
]


@pytest.mark.parametrize("shape,m", MASK_CASES)
def test_masked_select_fill_assign_match_numpy(shape, m):
    a, t = grid(shape)
    m = np.asarray(m, dtype=bool)
    selected = t.masked_select(mask(m))
    assert selected.shape == (int(m.sum()),)
    np.testing.assert_array_equal(values(selected), a[m])

    t.masked_fill(mask(m), -5)
    a[m] = -5
    np.testing.assert_array_equal(values(t), a)

    new = np.arange(100, 100 + int(m.sum()))
    t.masked_assign(mask(m), i64(new))
    a[m] = new
    np.testing.assert_array_equal(values(t), a)


@pytest.mark.parametrize("op", ["masked_select", "masked_fill", "masked_assign"])
@pytest.mark.parametrize("mshape", [(3, 2), (6,), (2, 3, 1), ()])
def test_masked_shape_mismatch(op, mshape):
    a, t = grid((2, 3))
    args = {"masked_select": (), "masked_fill": (7,), "masked_assign": (i64([1]),)}[op]
    with pytest.raises(ValueError, match="^" + op + ": mask shape does not match tensor shape$"):
        getattr(t, op)(mask(np.ones(mshape, bool)), *args)
    np.testing.assert_array_equal(values(t), a)


@pytest.mark.parametrize(
    "m,n_values,message",
    [
        ([[True, True, True], [False, False, False]], 2, "masked_assign: more true values in mask than elements in values"),
        ([[True, False, True], [False, False, False]], 3, r"masked_assign: values length \(3\) does not match number of true values in mask \(2\)"),
        ([[False] * 3] * 2, 3, r"masked_assign: values length \(3\) does not match number of true values in mask \(0\)"),
    ],
)
def test_masked_assign_refused_counts_leave_tensor_unchanged(m, n_values, message):
    a, t = grid((2, 3))
    with pytest.raises(ValueError, match="^" + message + "$"):
        t.masked_assign(mask(m), i64(np.arange(n_values)))
    np.testing.assert_array_equal(values(t), a)


def test_masked_assign_values_without_axes_count_as_empty():
    a, t = grid((2, 2))
    with pytest.raises(ValueError, match="more true values"):
        t.masked_assign(mask([[True, False], [False, False]]), mw.Int64Tensor(mw.Shape([]), 9))
    t.masked_assign(mask([[False, False], [False, False]]), mw.Int64Tensor(mw.Shape([]), 9))
    np.testing.assert_array_equal(values(t), a)


def test_masked_assign_reads_strided_and_broadcast_values():
    a, t = grid((2, 3))
    m = np.array([[True, False, True], [False, True, False]])
    src = i64(np.arange(10, 16))
    t.masked_assign(mask(m), src[[mw.slice_range(None, None, 2)]])
    a[m] = [10, 12, 14]
    np.testing.assert_array_equal(values(t), a)
    t.masked_assign(mask(m), mw.Int64Tensor(mw.Shape([1]), 4).broadcast_to([3]))
    a[m] = 4
    np.testing.assert_array_equal(values(t), a)


def test_masked_assign_with_values_of_several_axes_takes_row_major_order():
    a, t = grid((2, 3))
    m = np.array([[True, True, False], [False, True, True]])
    v = np.array([[7, 8], [9, 10]])
    for source, order in [(i64(v), v), (i64(v)[[mw.slice_range(None, None, -1)]], v[::-1])]:
        t.masked_assign(mask(m), source)
        a[m] = order.ravel()
        np.testing.assert_array_equal(values(t), a)


def test_masked_operations_on_own_storage_read_the_old_values():
    # values taken from the tensor itself: read as they were before the call
    a, t = grid((6,))
    m = np.array([False, True, True, True, True, True])
    t.masked_assign(mask(m), t[[mw.slice_range(None, -1, None)]])
    a[m] = a[:-1].copy()
    np.testing.assert_array_equal(values(t), a)

    # a bool tensor whose mask is a view of itself
    b = np.array([True, True, False, True])
    bt = mw.ndarray_to_bool_tensor(b)
    bt.masked_fill(reversed_view(bt), False)
    b[b[::-1].copy()] = False
    np.testing.assert_array_equal(values(bt), b)

    b = np.array([True, False, True, True])
    bt = mw.ndarray_to_bool_tensor(b)
    mview = reversed_view(bt)
    expected = b.copy()
    expected[b[::-1]] = [False, True, False]
    bt.masked_assign(mview, mw.ndarray_to_bool_tensor([False, True, False]))
    np.testing.assert_array_equal(values(bt), expected)


def raw_mask(raw):
    """A bool tensor whose bytes are written through its buffer, so they may be other than 0 and 1."""
    raw = np.asarray(raw, dtype=np.uint8)
    m = mw.BoolTensor(mw.Shape(list(raw.shape)))
    np.asarray(m).view(np.uint8)[...] = raw
    return m


@pytest.mark.parametrize(
    "call",
    [
        lambda t, m: t.masked_select(m),
        lambda t, m: t.masked_fill(m, -1),
        lambda t, m: t.masked_assign(m, i64([-1, -2, -3])),
        lambda t, m: t.axis_select(0, m),
        lambda t, m: t.axis_fill(0, m, -1),
        lambda t, m: t.axis_assign(0, m, i64([-1, -2, -3])),
        lambda t, m: t.multi_axis_select([(0, m)]),
        lambda t, m: t.multi_axis_fill([(0, m)], -1),
        lambda t, m: t.multi_axis_assign([(0, m)], i64([-1, -2, -3])),
        lambda t, m: t.outer_select([(0, m)]),
        lambda t, m: t.outer_fill([(0, m)], -1),
        lambda t, m: t.outer_assign([(0, m)], i64([-1, -2, -3])),
    ],
)
def test_mask_bytes_other_than_one_select_once(call):
    # NumPy reads any nonzero byte as True; every mask reader counts it once.
    raw = [2, 0, 255, 1, 0]
    a, t = grid((5,))
    b, u = grid((5,))
    got = call(t, raw_mask(raw))
    expected = call(u, mask(np.array(raw) != 0))
    if got is None:
        np.testing.assert_array_equal(values(t), values(u))
        assert not np.array_equal(values(t), a)
    else:
        np.testing.assert_array_equal(values(got), values(expected))


def test_masked_fill_on_a_view_reaches_the_source():
    a, t = grid((3, 4))
    view = t[[mw.slice_range(1, None, None), mw.slice_range(None, None, -2)]]
    m = np.array([[True, False], [False, True]])
    view.masked_fill(mask(m), 0)
    a[1:, ::-2][m] = 0
    np.testing.assert_array_equal(values(t), a)


# ----------------------------------------------------------------------------- one axis by a mask


@pytest.mark.parametrize(
    "shape,axis,m",
    [
        ((3, 4), 0, [True, False, True]),
        ((3, 4), 1, [False, True, True, False]),
        ((3, 4), 1, [False] * 4),
        ((3, 4), 0, [True] * 3),
        ((2, 0, 3), 2, [True, False, True]),
        ((2, 3, 4), 1, [True, False, True]),
    ],
)
def test_axis_operations_match_numpy(shape, axis, m):
    a, t = grid(shape)
    m = np.array(m, dtype=bool)
    key = (slice(None),) * axis + (m,)
    got = t.axis_select(axis, mask(m))
    assert got.is_contiguous() and got.offset == 0
    np.testing.assert_array_equal(values(got), a[key])

    t.axis_fill(axis, mask(m), -1)
    a[key] = -1
    np.testing.assert_array_equal(values(t), a)

    new = -np.arange(a[key].size).reshape(a[key].shape) - 10
    t.axis_assign(axis, mask(m), i64(new))
    a[key] = new
    np.testing.assert_array_equal(values(t), a)


@pytest.mark.parametrize(
    "shape,axis,mshape,message",
    [
        ((2, 3), 2, (3,), "axis 2 out of range for tensor with 2 dimensions"),
        ((), 0, (1,), "axis 0 out of range for tensor with 0 dimensions"),
        ((2, 3), 1, (2,), "mask must be 1D with length matching dimension 1"),
        ((2, 3), 0, (1, 2), "mask must be 1D with length matching dimension 0"),
        ((2, 3), 0, (), "mask must be 1D with length matching dimension 0"),
    ],
)
def test_axis_failures(shape, axis, mshape, message):
    a, t = grid(shape)
    m = mask(np.ones(mshape, bool))
    calls = [
        lambda: t.axis_select(axis, m),
        lambda: t.axis_fill(axis, m, 0),
        lambda: t.axis_assign(axis, m, t),
    ]
    for call in calls:
        with pytest.raises(ValueError) as info:
            call()
        assert str(info.value) == message
    np.testing.assert_array_equal(values(t), a)


def test_axis_assign_values_shape_is_exact():
    a, t = grid((2, 3))
    for bad in [(3, 2), (1, 3), (3,), (2, 3, 1)]:
        with pytest.raises(ValueError, match="^axis_assign: values shape does not match expected shape$"):
            t.axis_assign(0, mask([True, True]), i64(np.zeros(bad)))
    np.testing.assert_array_equal(values(t), a)


def test_axis_mask_may_be_a_strided_view():
    a, t = grid((3, 2))
    long = mask([True, False, False, True, True, False])
    m = long[[mw.slice_range(None, None, 2)]]  # True, False, True
    np.testing.assert_array_equal(values(t.axis_select(0, m)), a[[0, 2]])


@pytest.mark.parametrize("op", ["axis_select", "axis_fill", "axis_assign", "index_select", "index_fill", "index_assign"])
def test_negative_axis_is_type_error(op):
    _, t = grid((2, 3))
    sel = mask([True, True]) if op.startswith("axis") else i64([0])
    extra = {"select": (), "fill": (0,), "assign": (t,)}[op.split("_")[1]]
    with pytest.raises(TypeError):
        getattr(t, op)(-1, sel, *extra)


# ----------------------------------------------------------------------------- one axis by positions


@pytest.mark.parametrize(
    "shape,axis,idx",
    [
        ((3, 4), 0, [2, 0, 2]),
        ((3, 4), 1, [3]),
        ((3, 4), 1, []),
        ((3, 4), 0, [1, 1]),
        ((2, 0), 0, [1, 0]),
        ((2, 3, 4), 2, [0, 3, 3, 1]),
    ],
)
def test_index_operations_match_numpy(shape, axis, idx):
    a, t = grid(shape)
    idx = np.array(idx, dtype=np.int64)
    got = t.index_select(axis, i64(idx))
    np.testing.assert_array_equal(values(got), np.take(a, idx, axis=axis))

    t.index_fill(axis, i64(idx), -3)
    key = (slice(None),) * axis + (idx,)
    a[key] = -3
    np.testing.assert_array_equal(values(t), a)

    shape_v = list(a.shape)
    shape_v[axis] = len(idx)
    new = 1000 + np.arange(int(np.prod(shape_v))).reshape(shape_v)
    t.index_assign(axis, i64(idx), i64(new))
    a[key] = new  # NumPy also keeps the last of repeated positions
    np.testing.assert_array_equal(values(t), a)


def test_index_assign_repeat_keeps_last():
    a, t = grid((2, 3))
    t.index_assign(0, i64([1, 1]), i64([[7, 7, 7], [9, 9, 9]]))
    np.testing.assert_array_equal(values(t), [[0, 1, 2], [9, 9, 9]])


@pytest.mark.parametrize(
    "shape,axis,idx,exc,message",
    [
        ((2, 3), 2, [0], ValueError, "axis 2 out of range for tensor with 2 dimensions"),
        ((), 0, [0], ValueError, "axis 0 out of range for tensor with 0 dimensions"),
        ((2, 3), 5, np.zeros((2, 2)), ValueError, "axis 5 out of range for tensor with 2 dimensions"),
        ((2, 3), 0, 0, ValueError, "indices must be 1D"),
        ((2, 3), 0, np.zeros((0, 1)), ValueError, "indices must be 1D"),
        ((4,), 0, [-1], IndexError, "index -1 is out of bounds for axis with size 4"),
        ((4,), 0, [4], IndexError, "index 4 is out of bounds for axis with size 4"),
        ((4,), 0, [1, 7, -1], IndexError, "index 7 is out of bounds for axis with size 4"),
        ((0,), 0, [0], IndexError, "index 0 is out of bounds for axis with size 0"),
    ],
)
def test_index_failures(shape, axis, idx, exc, message):
    a, t = grid(shape)
    ind = i64(idx)
    for call in [lambda: t.index_select(axis, ind), lambda: t.index_fill(axis, ind, 0),
                 lambda: t.index_assign(axis, ind, t)]:
        with pytest.raises(exc) as info:
            call()
        assert str(info.value) == message
    np.testing.assert_array_equal(values(t), a)


def test_index_assign_values_shape_is_exact():
    a, t = grid((2, 3))
    with pytest.raises(ValueError, match="^index_assign: values shape does not match expected shape$"):
        t.index_assign(0, i64([0, 1]), i64(np.zeros((1, 3))))
    np.testing.assert_array_equal(values(t), a)


def test_empty_position_list_is_accepted_on_empty_axis():
    _, t = grid((0, 2))
    assert t.index_select(0, i64([])).shape == (0, 2)
    t.index_fill(0, i64([]), 1)
    t.index_assign(0, i64([]), mw.Int64Tensor(mw.Shape([0, 2])))


# An empty tensor may have an axis far longer than memory: a fill over it is a
# no-op and must not make per-position flags for that axis.
HUGE = 2**62
EMPTY_FILLS = {
    "index_fill": lambda t: t.index_fill(1, i64([5]), 1),
    "outer_fill": lambda t: t.outer_fill([(1, i64([5, 7]))], 1),
    "outer_fill two axes": lambda t: t.outer_fill([(0, i64([])), (1, i64([5]))], 1),
    "axis_fill": lambda t: t.axis_fill(1, mask([True]).broadcast_to([HUGE]), 1),
    "multi_axis_fill": lambda t: t.multi_axis_fill([(1, mask([True]).broadcast_to([HUGE]))], 1),
}


@pytest.mark.parametrize("fill", EMPTY_FILLS.values(), ids=EMPTY_FILLS.keys())
def test_fill_of_an_empty_tensor_allocates_nothing(fill):
    t = mw.Int64Tensor(mw.Shape([0, HUGE]))
    fill(t)
    assert t.shape == [0, HUGE]


def test_fill_of_an_empty_tensor_still_checks_its_arguments():
    t = mw.Int64Tensor(mw.Shape([0, HUGE]))
    with pytest.raises(IndexError, match=f"^index {HUGE} is out of bounds for axis with size {HUGE}$"):
        t.index_fill(1, i64([HUGE]), 1)
    with pytest.raises(IndexError, match=f"^index {HUGE} is out of bounds for axis with size {HUGE}$"):
        t.outer_fill([(1, i64([HUGE]))], 1)


def test_index_fill_with_a_long_list():
    a, t = grid((5, 3))
    idx = np.tile([4, 0, 2], 20000)
    t.index_fill(0, i64(idx), 0)
    a[idx] = 0
    np.testing.assert_array_equal(values(t), a)


# ----------------------------------------------------------------------------- several axes by masks


def test_multi_axis_operations_match_numpy_ix():
    a, t = grid((3, 4, 2))
    rows = np.array([True, False, True])
    cols = np.array([False, True, True, True])
    pairs = [(0, mask(rows)), (1, mask(cols))]
    key = np.ix_(rows, cols, np.ones(2, bool))
    np.testing.assert_array_equal(values(t.multi_axis_select(pairs)), a[key])
    # the listed order of pairs on different axes does not matter
    np.testing.assert_array_equal(values(t.multi_axis_select(pairs[::-1])), a[key])

    t.multi_axis_fill(pairs, -1)
    a[key] = -1
    np.testing.assert_array_equal(values(t), a)

    new = np.arange(a[key].size).reshape(a[key].shape) + 50
    t.multi_axis_assign(pairs[::-1], i64(new))
    a[key] = new
    np.testing.assert_array_equal(values(t), a)


def test_multi_axis_empty_pair_list():
    a, t = grid((2, 3))
    got = t.multi_axis_select([])
    np.testing.assert_array_equal(values(got), a)
    got._set_element([0, 0], 99)
    assert t._get_element([0, 0]) == 0
    t.multi_axis_assign([], i64(a + 1))
    np.testing.assert_array_equal(values(t), a + 1)
    t.multi_axis_fill([], 4)
    np.testing.assert_array_equal(values(t), np.full((2, 3), 4))
    z = mw.Int64Tensor(mw.Shape([]), 3)
    assert z.multi_axis_select([])._get_element([]) == 3


def test_multi_axis_same_axis_twice():
    a, t = grid((4, 2))
    first = np.array([True, True, False, True])
    second = np.array([False, True, True, False])
    pairs = [(0, mask(first)), (0, mask(second))]
    # select and assign follow the last pair for the axis
    np.testing.assert_array_equal(values(t.multi_axis_select(pairs)), a[second])
    t.multi_axis_assign(pairs, i64([[10, 11], [12, 13]]))
    a[second] = [[10, 11], [12, 13]]
    np.testing.assert_array_equal(values(t), a)
    # fill takes the intersection
    t.multi_axis_fill(pairs, -7)
    a[first & second] = -7
    np.testing.assert_array_equal(values(t), a)
    # a longer earlier selection on the axis is never read past the last one's length
    wide = [(0, mask([True] * 4)), (0, mask([False, False, False, True]))]
    np.testing.assert_array_equal(values(t.multi_axis_select(wide)), a[[3]])


def test_multi_axis_failures():
    a, t = grid((2, 3))
    ok = (0, mask([True, False]))
    with pytest.raises(ValueError, match="^mask must be 1D with length matching dimension 1$"):
        t.multi_axis_fill([ok, (1, mask([True]))], 0)
    with pytest.raises(ValueError, match="^axis 3 out of range for tensor with 2 dimensions$"):
        t.multi_axis_select([ok, (3, mask([True])), (1, mask([True]))])
    with pytest.raises(ValueError, match=r"^multi_axis_assign: values shape \(2, 3\) does not match expected shape \(1, 3\)$"):
        t.multi_axis_assign([ok], i64(np.zeros((2, 3))))
    np.testing.assert_array_equal(values(t), a)
    with pytest.raises(TypeError):
        t.multi_axis_select([(-1, mask([True, False]))])
    with pytest.raises(TypeError):
        t.multi_axis_select([(0, i64([0, 1]))])


# ----------------------------------------------------------------------------- outer selection


def test_outer_block_rows_and_columns_in_selection_order():
    a, t = grid((3, 4))
    pairs = [(0, i64([2, 0])), (1, mask([True, False, True, False]))]
    got = t.outer_select(pairs)
    np.testing.assert_array_equal(values(got), a[np.ix_([2, 0], [0, 2])])


def test_random_outer_operations_match_numpy_ix():
    rng = random.Random(7)
    for _ in range(200):
        shape = tuple(rng.randint(1, 4) for _ in range(rng.randint(1, 3)))
        a, t = grid(shape)
        pairs, keys = [], [np.arange(n) for n in shape]
        for axis in rng.sample(range(len(shape)), rng.randint(0, len(shape))):
            n = shape[axis]
            if rng.random() < 0.5:
                pos = [rng.randint(-n, n - 1) for _ in range(rng.randint(0, 4))]
                pairs.append((axis, i64(np.array(pos, dtype=np.int64))))
                keys[axis] = np.array(pos, dtype=np.int64) % n
            else:
                m = np.array([rng.random() < 0.5 for _ in range(n)])
                pairs.append((axis, mask(m)))
                keys[axis] = np.nonzero(m)[0]
        key = np.ix_(*keys)
        np.testing.assert_array_equal(values(t.outer_select(pairs)), a[key])
        new = -1 - np.arange(a[key].size).reshape(a[key].shape)
        t.outer_assign(pairs, i64(new))
        a[key] = new
        np.testing.assert_array_equal(values(t), a)
        t.outer_fill(pairs, 99)
        a[key] = 99
        np.testing.assert_array_equal(values(t), a)


def test_outer_same_axis_twice_follows_the_last_pair():
    a, t = grid((3, 2))
    np.testing.assert_array_equal(values(t.outer_select([(0, i64([0, 1, 2])), (0, i64([1]))])), a[[1]])
    np.testing.assert_array_equal(values(t.outer_select([(0, i64([1])), (0, i64([0, 1, 2]))])), a[[0, 1, 2]])
    t.outer_fill([(0, i64([0])), (0, i64([2]))], -1)
    a[2] = -1
    np.testing.assert_array_equal(values(t), a)
    t.outer_assign([(0, mask([True, True, True])), (0, i64([1]))], i64([[5, 6]]))
    a[1] = [5, 6]
    np.testing.assert_array_equal(values(t), a)
    with pytest.raises(IndexError):
        t.outer_select([(0, i64([7])), (0, i64([1]))])


@pytest.mark.parametrize(
    "pairs,exc,message",
    [
        ([(2, i64([0]))], ValueError, "outer indexing: axis 2 out of range for tensor with 2 dimensions"),
        ([(0, i64(np.zeros((1, 1))))], ValueError, "outer indexing: selector must be 1D"),
        ([(0, mask(np.ones((3, 1), bool)))], ValueError, "outer indexing: selector must be 1D"),
        ([(1, mask([True, False, True]))], ValueError, "outer indexing: bool mask length must match axis size"),
        ([(1, i64([-5]))], IndexError, "index -5 is out of bounds for axis with size 4"),
        ([(1, i64([0, 4]))], IndexError, "index 4 is out of bounds for axis with size 4"),
        ([(0, i64([0])), (1, i64([9])), (5, i64([0]))], IndexError, "index 9 is out of bounds for axis with size 4"),
    ],
)
def test_outer_failures(pairs, exc, message):
    a, t = grid((3, 4))
    for call in [lambda: t.outer_select(pairs), lambda: t.outer_fill(pairs, 0),
                 lambda: t.outer_assign(pairs, t)]:
        with pytest.raises(exc) as info:
            call()
        assert str(info.value) == message
    np.testing.assert_array_equal(values(t), a)


def test_outer_assign_shape_message_and_zero_dim():
    a, t = grid((3, 4))
    with pytest.raises(ValueError, match=r"^outer_assign: values shape \(2, 3\) does not match expected shape \(2, 2\)$"):
        t.outer_assign([(0, i64([0, 1])), (1, i64([0, 1]))], i64(np.zeros((2, 3))))
    np.testing.assert_array_equal(values(t), a)
    z = mw.Int64Tensor(mw.Shape([]), 3)
    z.outer_fill([], 8)
    assert z._get_element([]) == 8
    with pytest.raises(ValueError, match="^outer indexing: axis 0 out of range for tensor with 0 dimensions$"):
        z.outer_select([(0, i64([0]))])


# ----------------------------------------------------------------------------- aliasing, views, element kinds


@pytest.mark.parametrize(
    "assign",
    [
        lambda t, v: t.axis_assign(0, mask([True] * 5), v),
        lambda t, v: t.index_assign(0, i64([0, 1, 2, 3, 4]), v),
        lambda t, v: t.multi_axis_assign([(0, mask([True] * 5))], v),
        lambda t, v: t.outer_assign([(0, i64([0, 1, 2, 3, 4]))], v),
        lambda t, v: t.masked_assign(mask([True] * 5), v),
    ],
)
def test_assignment_from_own_storage_reads_values_before_the_call(assign):
    a, t = grid((5,))
    assign(t, reversed_view(t))
    np.testing.assert_array_equal(values(t), a[::-1])


def test_selection_on_views_and_of_views():
    a, t = grid((4, 5))
    view = t[[mw.slice_range(None, None, -1), mw.slice_range(1, None, 2)]]
    av = a[::-1, 1::2]
    got = view.index_select(1, i64([1, 0]))
    assert got.is_contiguous() and got.offset == 0
    np.testing.assert_array_equal(values(got), av[:, [1, 0]])
    view.outer_fill([(0, i64([0]))], -9)
    av[0] = -9
    np.testing.assert_array_equal(values(t), a)


def test_bool_and_float_classes_select_too():
    b = np.array([[True, False], [False, False]])
    bt = mw.ndarray_to_bool_tensor(b)
    np.testing.assert_array_equal(values(bt.axis_select(1, mask([False, True]))), b[:, [1]])
    bt.index_fill(0, i64([1]), True)
    b[1] = True
    np.testing.assert_array_equal(values(bt), b)
    f = np.linspace(0, 1, 6).reshape(2, 3)
    ft = mw.ndarray_to_tensor_64(f)
    ft.masked_fill(mask(f > 0.5), 0.25)
    f[f > 0.5] = 0.25
    np.testing.assert_array_equal(values(ft), f)


def test_point_cloud_elements_are_shared_by_selection_and_fill():
    cloud = mw.Float32Tensor(mw.Shape([2]), 1.0)
    t = mw.PointCloud32Tensor(mw.Shape([3]))
    t.masked_fill(mask([True, False, True]), cloud)
    cloud._set_element([0], 5.0)
    assert t._get_element(0)._get_element([0]) == 5.0
    assert t._get_element(2)._get_element([0]) == 5.0
    assert t._get_element(1).shape == ()
    picked = t.index_select(0, i64([2]))
    cloud._set_element([1], 6.0)
    assert picked._get_element(0)._get_element([1]) == 6.0


@pytest.mark.parametrize("name", ["masked_select", "masked_assign", "masked_fill", "axis_select", "index_fill",
                                  "multi_axis_select", "outer_assign"])
def test_selection_rows_take_positional_arguments_only(name):
    _, t = grid((2,))
    with pytest.raises(TypeError):
        getattr(t, name)(mask=mask([True, False]))
