"""Shape operations of the numeric tensor classes, with NumPy as the reference.

Every operation runs on a table of inputs that are new tensors or views of every
layout (transposed, reversed, stepped, broadcast, offset, empty, 0-d); results are
compared with NumPy's element values, and views also with NumPy's steps and
offsets. Sharing is shown by writing through one object and reading another.
"""

import numpy as np
import pytest

import _mw_cpu as mw

NUMERIC = [
    (mw.BoolTensor, np.bool_, mw.ndarray_to_bool_tensor),
    (mw.Float64Tensor, np.float64, mw.ndarray_to_tensor_64),
    (mw.Float32Tensor, np.float32, mw.ndarray_to_tensor_32),
    (mw.Int32Tensor, np.int32, mw.ndarray_to_tensor_i32),
    (mw.Int64Tensor, np.int64, mw.ndarray_to_tensor_i64),
    (mw.Uint32Tensor, np.uint32, mw.ndarray_to_tensor_u32),
    (mw.Uint64Tensor, np.uint64, mw.ndarray_to_tensor_u64),
]
CLASS_IDS = [c.__name__ for c, _, _ in NUMERIC]
ALL = mw.slice_range(None, None, None)


def values(t):
    """The elements of any tensor (view or not) in row-major order, as a NumPy array."""
    return np.asarray(t.copy())


def items(key):
    """The index items of a NumPy basic-indexing key of ints and slices."""
    return [mw.slice_range(k.start, k.stop, k.step) if isinstance(k, slice) else mw.slice_index(k) for k in key]


def shape_of(t):
    return tuple(t.shape[k] for k in range(len(t.shape)))


def source(shape, dtype=np.int64, convert=mw.ndarray_to_tensor_i64, start=0):
    a = (np.arange(int(np.prod(shape)), dtype=np.int64) + start).reshape(shape)
    a = (a % 2 == 1) if dtype is np.bool_ else a.astype(dtype)
    return a, convert(a)


# A layout is (name, fn) where fn maps (array, tensor) to the same view of both.
LAYOUTS = [
    ("new", lambda a, t: (a, t)),
    ("transposed", lambda a, t: (a.T, t.transpose())),
    ("reversed", lambda a, t: (a[::-1], t[[mw.slice_range(None, None, -1)]])),
    ("stepped", lambda a, t: (a[:, 1::2], t[[ALL, mw.slice_range(1, None, 2)]])),
    ("reversed inner", lambda a, t: (a[1:, ::-2], t[[mw.slice_range(1, None, None), mw.slice_range(None, None, -2)]])),
    ("broadcast row", lambda a, t: (np.broadcast_to(a[1], (3,) + a.shape[1:]),
                                    t[[mw.slice_index(1)]].broadcast_to([3] + list(a.shape[1:])))),
    ("swapped", lambda a, t: (np.swapaxes(a, 0, 1), t.swapaxes(0, 1))),
    ("flat", lambda a, t: (a.reshape(-1), t.flatten())),
]


def layout_view(shape, layout, cls_row=None):
    _, dtype, convert = cls_row or (None, np.int64, mw.ndarray_to_tensor_i64)
    a, t = source(shape, dtype, convert)
    return (a, t) + layout[1](a, t)


def refusal(call):
    """The message of the ValueError that call() raises."""
    with pytest.raises(ValueError) as info:
        call()
    return str(info.value)


def row_major(shape):
    """Steps of a new tensor: a zero extent gives step 0 to every axis before it (unlike NumPy)."""
    steps, step = [], 1
    for n in reversed(shape):
        steps.insert(0, step)
        step *= n
    return steps


def check_view_layout(view, expected, base_array):
    """The view's steps and offset are NumPy's (steps of axes of extent 1 are never used)."""
    assert shape_of(view) == expected.shape
    np.testing.assert_array_equal(values(view), expected)
    if expected.size:
        for step, np_step, n in zip(view.strides, expected.strides, expected.shape):
            assert n <= 1 or step == np_step // base_array.itemsize
        np_offset = expected.__array_interface__["data"][0] - base_array.__array_interface__["data"][0]
        assert view.offset == np_offset // base_array.itemsize


# ----------------------------------------------------------------------------- reshape

RESHAPES = [
    ((2, 3), [3, -1]),
    ((2, 3), [-1]),
    ((2, 3), [6, 1, 1]),
    ((2, 3), [1, 2, 1, 3]),
    ((4, 6), [2, -1, 3]),
    ((0, 3), [-1]),
    ((0, 3), [3, -1]),
    ((0, 3), [5, 0]),
    ((0, 3), [2, 0, 4]),
    ((), []),
    ((), [1, 1]),
    ((), [-1]),
    ((1, 1), []),
]


@pytest.mark.parametrize("shape,request_", RESHAPES)
@pytest.mark.parametrize("layout", LAYOUTS[:3], ids=[n for n, _ in LAYOUTS[:3]])
def test_reshape_matches_numpy(shape, request_, layout):
    if not shape and layout[0] != "new":
        pytest.skip("layout needs an axis")
    a, t, av, tv = layout_view(shape, layout)
    r = tv.reshape(request_)
    expected = av.reshape(request_)
    assert shape_of(r) == expected.shape
    np.testing.assert_array_equal(values(r), expected)
    assert r.is_contiguous()
    assert r.strides == row_major(expected.shape)
    if expected.size == 0:
        return
    # Shared with the input exactly when the input is contiguous.
    first = [0] * len(expected.shape)
    r._set_element(first, -7)
    assert (values(tv).reshape(-1)[0] == -7) == tv.is_contiguous()


@pytest.mark.parametrize("cls,dtype,convert", NUMERIC, ids=CLASS_IDS)
def test_reshape_every_class_shares_or_copies(cls, dtype, convert):
    a, t = source((2, 3), dtype, convert)
    view = t.reshape([3, 2])
    assert type(view) is cls and view.offset == 0 and view.is_contiguous()
    np.testing.assert_array_equal(np.asarray(view), a.reshape(3, 2))
    np.asarray(view)[0, 1] = a[1, 2]
    assert np.asarray(t)[0, 1] == a[1, 2]

    a = np.asarray(t).copy()
    copied = t.transpose().reshape([6])
    np.testing.assert_array_equal(np.asarray(copied), a.T.reshape(6))
    np.asarray(copied)[...] = a[0, 0]
    np.testing.assert_array_equal(np.asarray(t), a)

    # Whole rows lie densely but are not marked contiguous: copied.
    rows = t[[mw.slice_range(1, 2, None)]].reshape([3])
    np.asarray(rows)[0] = a[0, 1]
    assert np.asarray(t)[1, 0] == a[1, 0]


@pytest.mark.parametrize(
    "shape,request_,message",
    [
        ((2, 3), [4, -1], "Cannot infer dimension: total size 6 is not divisible by 4"),
        ((2, 3), [0, -1], "Cannot infer dimension: total size 6 is not divisible by 0"),
        ((2, 3), [4, 2], "Cannot reshape tensor of size 6 into shape (4, 2)"),
        ((2, 3), [], "Cannot reshape tensor of size 6 into shape ()"),
        ((2, 3), [-1, -1], "Only one dimension can be inferred (-1)"),
        ((2, 3), [-3, -1, -1], "Invalid dimension size: -3"),
        ((2, 3), [-1, -5], "Invalid dimension size: -5"),
        ((), [0], "Cannot reshape tensor of size 1 into shape (0)"),
        # Extents whose product wraps in 64 bits: 2^64 reads as 0, 3 * 6148914691236517206 as 2.
        ((0,), [2**32, 2**32], "Cannot reshape tensor of size 0 into shape (4294967296, 4294967296)"),
        ((2,), [3, 6148914691236517206], "Cannot reshape tensor of size 2 into shape (3, 6148914691236517206)"),
        ((2,), [3, 6148914691236517206, -1], "Cannot reshape tensor of size 2: requested shape is too large"),
    ],
)
def test_reshape_refusals(shape, request_, message):
    _, t = source(shape)
    assert refusal(lambda: t.reshape(request_)) == message


def test_reshape_zero_extent_beside_huge_ones_is_a_valid_empty_shape():
    _, t = source((0,))
    r = t.reshape([2**32, 2**32, 0])
    assert shape_of(r) == (2**32, 2**32, 0)
    with pytest.raises(ValueError, match="^The truth value"):
        bool(r)


def test_reshape_takes_only_a_list_of_ints():
    _, t = source((2, 3))
    for bad in [6, "6", [2.0, 3.0], {6}, [2**63, 1]]:
        with pytest.raises(TypeError):
            t.reshape(bad)
    assert shape_of(t.reshape((3, 2))) == (3, 2)
    assert shape_of(t.reshape([6])) == (6,)
    with pytest.raises(TypeError):
        t.reshape(shape=[6])


# ----------------------------------------------------------------------------- transpose and swapaxes

AXES_CASES = [
    ((2, 3, 4), None),
    ((2, 3, 4), []),
    ((2, 3, 4), [1, 0, 2]),
    ((2, 3, 4), [0, 1, 2]),
    ((2, 3, 4), [2, 0, 1]),
    ((5,), []),
    ((0, 5), []),
    ((), []),
]


@pytest.mark.parametrize("shape,axes", AXES_CASES)
@pytest.mark.parametrize("layout", [LAYOUTS[0], LAYOUTS[2], LAYOUTS[4]], ids=["new", "reversed", "reversed inner"])
def test_transpose_matches_numpy(shape, axes, layout):
    if len(shape) < 2 and layout[0] != "new":
        pytest.skip("layout needs two axes")
    a, t, av, tv = layout_view(shape, layout)
    r = tv.transpose() if axes is None else tv.transpose(axes)
    expected = av.transpose(*([axes] if axes else []))
    check_view_layout(r, expected, a)
    assert not r.is_contiguous()
    if expected.size:
        r._set_element([0] * len(r.shape), -1)
        assert values(tv).reshape(-1)[0] == -1


@pytest.mark.parametrize("axis1,axis2", [(0, 2), (2, 0), (1, 1), (0, 1)])
def test_swapaxes_matches_numpy(axis1, axis2):
    a, t, av, tv = layout_view((2, 3, 4), LAYOUTS[3])
    check_view_layout(tv.swapaxes(axis1, axis2), np.swapaxes(av, axis1, axis2), a)
    check_view_layout(tv.swapaxes(axis1=axis1, axis2=axis2), np.swapaxes(av, axis1, axis2), a)
    assert not t.swapaxes(axis1, axis2).is_contiguous()


@pytest.mark.parametrize(
    "shape,call,message",
    [
        ((2, 3, 4), lambda t: t.transpose([5, 0]), "transpose: axes must have length 3, got 2"),
        ((2, 3, 4), lambda t: t.transpose([0, 0, 5]), "transpose: repeated axis 0"),
        ((2, 3, 4), lambda t: t.transpose([5, 0, 0]), "transpose: axis 5 out of range"),
        ((2, 3), lambda t: t.transpose([2**64 - 1, 0]), "transpose: axis 18446744073709551615 out of range"),
        ((), lambda t: t.transpose([0]), "transpose: axes must have length 0, got 1"),
        ((), lambda t: t.swapaxes(0, 0), "swapaxes: axis out of range for tensor with 0 dimensions"),
        ((2, 3, 4), lambda t: t.swapaxes(3, 0), "swapaxes: axis out of range for tensor with 3 dimensions"),
    ],
)
def test_transpose_refusals(shape, call, message):
    _, t = source(shape)
    assert refusal(lambda: call(t)) == message


# ----------------------------------------------------------------------------- squeeze and expand_dims

SQUEEZES = [((1, 3, 1, 2), None), ((1, 1, 1), None), ((), None), ((0, 1, 3), None), ((2, 3), None),
            ((1, 1, 4), 0), ((1, 1, 4), 1), ((3, 1), 1)]


@pytest.mark.parametrize("shape,axis", SQUEEZES)
@pytest.mark.parametrize("layout", [LAYOUTS[0], LAYOUTS[1], LAYOUTS[2]], ids=["new", "transposed", "reversed"])
def test_squeeze_matches_numpy(shape, axis, layout):
    if not shape and layout[0] != "new":
        pytest.skip("layout needs an axis")
    a, t, av, tv = layout_view(shape, layout)
    if layout[0] == "transposed" and axis is not None:
        axis = len(shape) - 1 - axis
    r = tv.squeeze() if axis is None else tv.squeeze(axis)
    expected = np.squeeze(av) if axis is None else np.squeeze(av, axis)
    check_view_layout(r, expected, a)
    assert r.is_contiguous() == tv.is_contiguous()


@pytest.mark.parametrize("shape", [(2, 3), (), (4,), (0, 2)])
@pytest.mark.parametrize("layout", [LAYOUTS[0], LAYOUTS[1], LAYOUTS[7]], ids=["new", "transposed", "flat"])
def test_expand_dims_matches_numpy(shape, layout):
    if len(shape) < 2 and layout[0] == "transposed":
        pytest.skip("layout needs two axes")
    a, t, av, tv = layout_view(shape, layout)
    n = av.ndim
    for axis in range(-n - 1, n + 1):
        r = tv.expand_dims(axis)
        check_view_layout(r, np.expand_dims(av, axis), a)
        assert r.is_contiguous() == tv.is_contiguous()
        back = r.squeeze(axis % (n + 1))
        assert back.shape == tv.shape and back.strides == tv.strides


@pytest.mark.parametrize(
    "shape,call,message",
    [
        ((), lambda t: t.squeeze(0), "squeeze: axis 0 out of range for tensor with 0 dimensions"),
        ((1, 2), lambda t: t.squeeze(axis=2), "squeeze: axis 2 out of range for tensor with 2 dimensions"),
        ((1, 2), lambda t: t.squeeze(1), "squeeze: cannot squeeze axis 1 with size 2"),
        ((3, 0), lambda t: t.squeeze(1), "squeeze: cannot squeeze axis 1 with size 0"),
        ((), lambda t: t.expand_dims(1), "expand_dims: axis 1 out of range for tensor with 0 dimensions"),
        ((), lambda t: t.expand_dims(-2), "expand_dims: axis -1 out of range for tensor with 0 dimensions"),
        ((2, 3), lambda t: t.expand_dims(-5), "expand_dims: axis -2 out of range for tensor with 2 dimensions"),
        ((2, 3), lambda t: t.expand_dims(axis=3), "expand_dims: axis 3 out of range for tensor with 2 dimensions"),
    ],
)
def test_squeeze_and_expand_dims_refusals(shape, call, message):
    _, t = source(shape)
    assert refusal(lambda: call(t)) == message


@pytest.mark.parametrize(
    "call",
    [
        lambda t: t.squeeze(-1),
        lambda t: t.swapaxes(-1, 0),
        lambda t: t.transpose([-1, 0]),
        lambda t: type(t).concatenate([t], -1),
        lambda t: type(t).split_sections(t, 1, -1),
        lambda t: type(t).split_indices(t, [1], -1),
        lambda t: type(t).split_indices(t, [-1]),
        lambda t: type(t).array_split(t, -1),
        lambda t: type(t).concatenate({t}),
        lambda t: type(t).concatenate([t, mw.Int32Tensor(mw.Shape([2, 3]))]),
        lambda t: type(t).stack(t),
    ],
)
def test_negative_unsigned_arguments_and_wrong_types_match_no_signature(call):
    _, t = source((2, 3))
    with pytest.raises(TypeError):
        call(t)


# ----------------------------------------------------------------------------- concatenate and stack

JOINS = [
    # (shapes of the sources, the layout of each input, axis)
    ([(2, 3), (2, 4)], ["new", "new"], 1),
    ([(2, 3), (1, 3), (5, 6)], ["new", "reversed", "stepped"], 0),
    ([(3, 4), (5, 6)], ["transposed", "reversed inner"], 0),
    ([(3, 4), (5, 6)], ["transposed", "reversed inner"], 1),
    ([(3, 4), (3, 8), (4, 3)], ["broadcast row", "stepped", "swapped"], 0),
    ([(4, 3, 2), (4, 1, 5)], ["stepped", "reversed"], 2),
    ([(2, 3, 4), (4, 5, 3)], ["swapped", "transposed"], 1),
    ([(6,), (2, 3)], ["new", "flat"], 0),
    ([(0, 3), (2, 3)], ["new", "reversed"], 0),
    ([(3, 0), (0, 3)], ["new", "transposed"], 0),
    ([(2, 3)], ["transposed"], 1),
]


def inputs_for(shapes, names, cls_row=None):
    by_name = dict(LAYOUTS)
    arrays, tensors = [], []
    for k, (shape, name) in enumerate(zip(shapes, names, strict=True)):
        _, dtype, convert = cls_row or (None, np.int64, mw.ndarray_to_tensor_i64)
        a, t = source(shape, dtype, convert, start=100 * k)
        av, tv = by_name[name](a, t)
        arrays.append(av)
        tensors.append(tv)
    return arrays, tensors


@pytest.mark.parametrize("shapes,names,axis", JOINS)
def test_concatenate_matches_numpy(shapes, names, axis):
    arrays, tensors = inputs_for(shapes, names)
    r = mw.Int64Tensor.concatenate(tensors, axis)
    expected = np.concatenate(arrays, axis)
    assert shape_of(r) == expected.shape and r.is_contiguous() and r.offset == 0
    assert r.strides == row_major(expected.shape)
    np.testing.assert_array_equal(np.asarray(r), expected)
    if expected.size:
        np.asarray(r)[...] = -1
        for a, t in zip(arrays, tensors):
            np.testing.assert_array_equal(values(t), a)


@pytest.mark.parametrize("cls,dtype,convert", NUMERIC, ids=CLASS_IDS)
def test_concatenate_and_stack_every_class(cls, dtype, convert):
    row = (cls, dtype, convert)
    arrays, tensors = inputs_for([(3, 4), (3, 4), (4, 5)], ["transposed", "stepped", "reversed inner"], row)
    r = cls.concatenate(tensors=[tensors[0][[mw.slice_range(0, 3, None)]], tensors[1], tensors[2]], axis=1)
    expected = np.concatenate([arrays[0][:3], arrays[1], arrays[2]], axis=1)
    assert type(r) is cls
    np.testing.assert_array_equal(np.asarray(r), expected)
    s = cls.stack(tensors=[tensors[0], tensors[0]], axis=-1)
    np.testing.assert_array_equal(np.asarray(s), np.stack([arrays[0], arrays[0]], axis=-1))


STACKS = [
    # (shapes of the sources, the layout of each input): the inputs share one shape
    ([(2, 3), (2, 3)], ["new", "new"]),
    ([(2, 3), (2, 3)], ["new", "reversed"]),
    ([(2, 3), (2, 3)], ["transposed", "swapped"]),
    ([(3, 1, 2), (3, 1, 2)], ["reversed", "broadcast row"]),
    ([(3, 4), (2, 2)], ["reversed inner", "new"]),
    ([(6,), (2, 3)], ["new", "flat"]),
    ([(4,), (4,)], ["new", "reversed"]),
    ([(0, 3), (0, 3)], ["new", "reversed"]),
    ([(), ()], ["new", "new"]),
]


@pytest.mark.parametrize("shapes,names", STACKS)
def test_stack_matches_numpy(shapes, names):
    arrays, tensors = inputs_for(shapes + shapes[:1], names + names[:1])
    n = arrays[0].ndim
    for axis in range(-n - 1, n + 1):
        r = mw.Int64Tensor.stack(tensors, axis)
        expected = np.stack(arrays, axis)
        assert shape_of(r) == expected.shape and r.is_contiguous() and r.offset == 0
        np.testing.assert_array_equal(values(r), expected)
    assert shape_of(mw.Int64Tensor.stack([tensors[0]])) == (1,) + arrays[0].shape


@pytest.mark.parametrize(
    "call,message",
    [
        (lambda t: mw.Int64Tensor.concatenate([]), "concatenate: need at least one tensor"),
        (lambda t: mw.Int64Tensor.concatenate([source(())[1]]), "concatenate: axis 0 out of range for 0-D tensor"),
        (lambda t: mw.Int64Tensor.concatenate([t, t], 2), "concatenate: axis 2 out of range for 2-D tensor"),
        (lambda t: mw.Int64Tensor.concatenate([t, source((2, 3, 1))[1]]),
         "concatenate: all tensors must have the same number of dimensions"),
        (lambda t: mw.Int64Tensor.concatenate([t, source((2, 4))[1], source((1, 2, 3))[1]]),
         "concatenate: shape mismatch on dimension 1"),
        (lambda t: mw.Int64Tensor.stack([], 9), "stack: need at least one tensor"),
        (lambda t: mw.Int64Tensor.stack([t, t], 3), "stack: axis out of range"),
        (lambda t: mw.Int64Tensor.stack([t, t], -4), "stack: axis out of range"),
        (lambda t: mw.Int64Tensor.stack([source((2,))[1], t], 2), "stack: axis out of range"),
        (lambda t: mw.Int64Tensor.stack([source((2,))[1], t], 0), "stack: all tensors must have the same shape"),
        (lambda t: mw.Int64Tensor.stack([t, t.transpose()]), "stack: all tensors must have the same shape"),
    ],
)
def test_concatenate_and_stack_refusals(call, message):
    _, t = source((2, 3))
    assert refusal(lambda: call(t)) == message


def test_join_sizes_that_would_wrap_are_refused():
    one = mw.Int32Tensor(mw.Shape([1]), 7)
    big = one.broadcast_to([2**62])
    with pytest.raises(ValueError, match=r"^concatenate: result is too large$"):
        mw.Int32Tensor.concatenate([big, big, big, big])
    half = one.broadcast_to([2**63])
    with pytest.raises(ValueError, match=r"^concatenate: result is too large$"):
        mw.Int32Tensor.concatenate([half, half, mw.Int32Tensor(mw.Shape([6]))])
    with pytest.raises(ValueError, match=r"^stack: result is too large$"):
        mw.Int32Tensor.stack([half, half, half])
    # A count that fits in 64 bits but not in memory gets the constructor's refusal.
    with pytest.raises(ValueError, match=r"^Tensor shape \(9223372036854775808\) has more elements than can be stored\.$"):
        mw.Int32Tensor.concatenate([big, big])


# ----------------------------------------------------------------------------- broadcast_to and truth

@pytest.mark.parametrize("target", [[2**32, 2**32], [3, 6148914691236517206], [2**63, 2], [3, 12297829382473034411]])
def test_broadcast_targets_whose_count_wraps_are_refused(target):
    t = mw.Float64Tensor(mw.Shape([1, 1]), 1.0)
    message = f"Cannot broadcast shape (1, 1) to ({target[0]}, {target[1]}): target is too large"
    assert refusal(lambda: t.broadcast_to(target)) == message
    # What does fit still broadcasts, and its truth is asked of its count.
    assert shape_of(t.broadcast_to([2**32, 2**31])) == (2**32, 2**31)
    with pytest.raises(ValueError, match="^The truth value"):
        bool(t.broadcast_to([2**32, 2**31]))
    assert bool(t.broadcast_to([1, 1, 1]))


# ----------------------------------------------------------------------------- split and array_split

SPLITS = [
    ((10, 2), [], 0),
    ((10, 2), [3, 20], 0),
    ((10, 2), [5, 2], 0),
    ((10, 2), [0, 4, 4], 0),
    ((4, 3), [3, 1], 0),
    ((3, 6), [2, 5], 1),
    ((0, 3), [1, 2], 0),
    ((2, 3, 4), [1, 3], 2),
]


@pytest.mark.parametrize("shape,indices,axis", SPLITS)
@pytest.mark.parametrize("layout", [LAYOUTS[0], LAYOUTS[2], LAYOUTS[4]], ids=["new", "reversed", "reversed inner"])
def test_split_indices_matches_numpy(shape, indices, axis, layout):
    a, t, av, tv = layout_view(shape, layout)
    pieces = mw.Int64Tensor.split_indices(tv, indices, axis)
    expected = np.split(av, indices, axis)
    assert len(pieces) == len(expected)
    for p, e in zip(pieces, expected):
        check_view_layout(p, e, a)
        assert not p.is_contiguous()
    # Pieces are views: a write through one reaches the input.
    for p, e in zip(pieces, expected):
        if e.size:
            p._set_element([0] * e.ndim, -5)
            assert values(tv)[tuple(np.argwhere(av == e.flat[0])[0])] == -5
            break


@pytest.mark.parametrize("extent,n", [(6, 3), (6, 1), (0, 4), (6, 6)])
def test_split_sections_matches_numpy(extent, n):
    a, t, av, tv = layout_view((2, extent), LAYOUTS[0])
    pieces = mw.Int64Tensor.split_sections(tensor=tv, n_sections=n, axis=1)
    for p, e in zip(pieces, np.split(av, n, 1), strict=True):
        check_view_layout(p, e, a)


@pytest.mark.parametrize("extent,n", [(10, 3), (9, 3), (3, 5), (0, 4), (7, 1), (5, 2)])
@pytest.mark.parametrize("layout", [LAYOUTS[0], LAYOUTS[1]], ids=["new", "transposed"])
def test_array_split_matches_numpy(extent, n, layout):
    a, t, av, tv = layout_view((extent, 3) if layout[0] == "transposed" else (3, extent), layout)
    pieces = mw.Int64Tensor.array_split(tv, n, 1)
    for p, e in zip(pieces, np.array_split(av, n, 1), strict=True):
        check_view_layout(p, e, a)
        assert not p.is_contiguous()
    assert len(mw.Int64Tensor.array_split(tv, n)) == n


@pytest.mark.parametrize("cls,dtype,convert", NUMERIC, ids=CLASS_IDS)
def test_split_every_class(cls, dtype, convert):
    a, t = source((4, 6), dtype, convert)
    for pieces, expected in [
        (cls.split_indices(t, [1, 3], axis=1), np.split(a, [1, 3], 1)),
        (cls.split_sections(t, 2), np.split(a, 2)),
        (cls.array_split(t, 4, axis=1), np.array_split(a, 4, 1)),
    ]:
        assert all(type(p) is cls for p in pieces)
        for p, e in zip(pieces, expected, strict=True):
            np.testing.assert_array_equal(values(p), e)


@pytest.mark.parametrize(
    "call,message",
    [
        (lambda t: mw.Int64Tensor.split_indices(source(())[1], []), "split: axis 0 out of range for 0-D tensor"),
        (lambda t: mw.Int64Tensor.split_indices(t, [1], 2), "split: axis 2 out of range for 2-D tensor"),
        (lambda t: mw.Int64Tensor.split_sections(t, 0, 2), "split: axis 2 out of range for 2-D tensor"),
        (lambda t: mw.Int64Tensor.split_sections(t, 0, 1), "split: number of sections must be > 0"),
        (lambda t: mw.Int64Tensor.split_sections(t, 4, 1),
         "split: tensor of size 6 along axis 1 cannot be evenly split into 4 sections"),
        (lambda t: mw.Int64Tensor.array_split(source(())[1], 2), "array_split: axis 0 out of range for 0-D tensor"),
        (lambda t: mw.Int64Tensor.array_split(t, 0, 2), "array_split: axis 2 out of range for 2-D tensor"),
        (lambda t: mw.Int64Tensor.array_split(t, 0), "array_split: number of sections must be > 0"),
        # Counts no list can hold are refused before anything is reserved.
        (lambda t: mw.Int64Tensor.array_split(t, 2**62),
         "array_split: number of sections 4611686018427387904 is more than a list can hold"),
        (lambda t: mw.Int64Tensor.array_split(t, 2**64 - 1, 1),
         "array_split: number of sections 18446744073709551615 is more than a list can hold"),
        (lambda t: mw.Int64Tensor.split_sections(source((0, 2))[1], 2**62),
         "split: number of sections 4611686018427387904 is more than a list can hold"),
        (lambda t: mw.Int64Tensor.split_sections(t, 2**62, 1),
         "split: tensor of size 6 along axis 1 cannot be evenly split into 4611686018427387904 sections"),
        (lambda t: mw.Int64Tensor.array_split(t, 2**64 - 1, 2), "array_split: axis 2 out of range for 2-D tensor"),
    ],
)
def test_split_refusals(call, message):
    _, t = source((2, 6))
    assert refusal(lambda: call(t)) == message


def test_empty_end_pieces_are_never_read():
    # The last piece of a reversed axis starts just past its elements.
    a, t = source((4, 3))
    rev = t[[mw.slice_range(None, None, -1)]]
    pieces = mw.Int64Tensor.split_indices(rev, [4, 9])
    assert shape_of(pieces[2]) == (0, 3)
    assert values(pieces[2]).shape == (0, 3)
    with pytest.raises(BufferError):
        memoryview(pieces[2])
    assert shape_of(pieces[2].reshape([-1])) == (0,)
    assert shape_of(mw.Int64Tensor.concatenate([pieces[2], pieces[0]])) == (4, 3)


# ----------------------------------------------------------------------------- the Python face

@pytest.mark.parametrize(
    "name,signature",
    [
        ("reshape", "reshape(self: _mw_cpu.Int32Tensor, shape: list[typing.SupportsInt"),
        ("transpose", "axes: list[typing.SupportsInt | typing.SupportsIndex] = [])"),
        ("swapaxes", "axis1: typing.SupportsInt | typing.SupportsIndex, axis2:"),
        ("expand_dims", "expand_dims(self: _mw_cpu.Int32Tensor, axis:"),
        ("concatenate", "concatenate(tensors: list[_mw_cpu.Int32Tensor], axis:"),
        ("stack", "stack(tensors: list[_mw_cpu.Int32Tensor], axis:"),
        ("split_sections", "split_sections(tensor: _mw_cpu.Int32Tensor, n_sections:"),
        ("split_indices", "-> list[_mw_cpu.Int32Tensor]"),
        ("array_split", "array_split(tensor: _mw_cpu.Int32Tensor, n_sections:"),
    ],
)
def test_signatures_show_python_types_and_docstrings(name, signature):
    doc = getattr(mw.Int32Tensor, name).__doc__
    # The signatures name the module under test, which is not always _mw_cpu.
    assert signature.replace("_mw_cpu.", mw.__name__ + ".") in doc
    assert "Returns" in doc and "std::" not in doc and "size_t" not in doc


def test_squeeze_has_both_forms():
    doc = mw.Float32Tensor.squeeze.__doc__.replace(mw.__name__ + ".", "mw.")
    assert "squeeze(self: mw.Float32Tensor) -> mw.Float32Tensor" in doc
    assert "squeeze(self: mw.Float32Tensor, axis:" in doc
