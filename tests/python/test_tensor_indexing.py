"""Slicing views and broadcasting assignment, with NumPy's basic indexing as the reference."""

import random

import numpy as np
import pytest

import _mw_cpu as mw


def to_items(key):
    """The index items equivalent to a NumPy basic-indexing key of ints and slices."""
    if not isinstance(key, tuple):
        key = (key,)
    items = []
    for k in key:
        if isinstance(k, slice):
            items.append(mw.slice_range(k.start, k.stop, k.step))
        else:
            items.append(mw.slice_index(k))
    return items


def values(t):
    """The elements of any tensor (view or not) in row-major order, as a NumPy array."""
    return np.asarray(t.copy())


def int_tensor(shape):
    a = np.arange(int(np.prod(shape)), dtype=np.int64).reshape(shape)
    return a, mw.ndarray_to_tensor_i64(a)


SLICE_CASES = [
    ((5,), (slice(None),)),
    ((5,), (slice(1, 4),)),
    ((5,), (slice(-2, None),)),
    ((5,), (slice(-100, 100),)),
    ((5,), (slice(None, None, -1),)),
    ((5,), (slice(None, None, -2),)),
    ((5,), (slice(10, -10, -1),)),
    ((5,), (slice(3, 1),)),
    ((5,), (slice(10, 20),)),
    ((5,), (slice(None, None, 10),)),
    ((5,), (-1,)),
    ((5,), (-5,)),
    ((5,), (slice(None, None, -(2**63)),)),
    ((5,), (slice(2**63 - 1, -(2**63), -1),)),
    ((2, 3), (0, 1)),
    ((2, 3), (-1,)),
    ((2, 3), (slice(None), slice(None, None, -1))),
    ((2, 3), (slice(None, None, -1), 2)),
    ((3, 4, 5), (1, slice(None), -1)),
    ((3, 4, 5), (slice(None, None, 2), slice(3, 0, -2), slice(1, None, 3))),
    ((3, 4, 5), (slice(None), 2)),
    ((0, 3), (slice(None, None, -1),)),
    ((0, 3), (slice(-3, 7, 2), 1)),
    ((4, 0), (slice(1, 3), slice(None, None, -1))),
    ((), ()),
    ((2, 3), ()),
]


@pytest.mark.parametrize("shape,key", SLICE_CASES)
def test_slice_matches_numpy(shape, key):
    a, t = int_tensor(shape)
    v = t[to_items(key)]
    expected = a[key + (Ellipsis,)]  # a view, also when every axis is indexed
    assert v.shape == list(expected.shape)
    np.testing.assert_array_equal(values(v), expected)
    assert not v.is_contiguous()
    # The view's layout is NumPy's: the same steps and the same first element.
    # (a step on an axis of extent 1 is never used, so only longer axes compare)
    for step, np_step, n in zip(v.strides, expected.strides, expected.shape):
        assert n <= 1 or expected.size == 0 or step == np_step // a.itemsize
    if expected.size:
        assert v.offset == (expected.__array_interface__["data"][0] - a.__array_interface__["data"][0]) // a.itemsize


def test_random_slices_and_assignments_match_numpy():
    rng = random.Random(1234)

    def bound(n):
        return rng.choice([None, rng.randint(-2 * n - 2, 2 * n + 2)])

    for _ in range(400):
        shape = tuple(rng.randint(0, 5) for _ in range(rng.randint(0, 4)))
        a, t = int_tensor(shape)
        key = []
        for n in shape[: rng.randint(0, len(shape))]:
            if n and rng.random() < 0.3:
                key.append(rng.randint(-n, n - 1))
            else:
                key.append(slice(bound(n), bound(n), rng.choice([None, 1, 2, 3, -1, -2, -3, 7])))
        key = tuple(key)
        view = t[to_items(key)]
        np.testing.assert_array_equal(values(view), a[key])

        # Assign a value of the view's shape, or of a broadcastable suffix of it.
        target_shape = a[key].shape
        value_shape = target_shape[rng.randint(0, len(target_shape)):]
        value_shape = tuple(1 if rng.random() < 0.3 else e for e in value_shape)
        value = -np.arange(int(np.prod(value_shape)), dtype=np.int64).reshape(value_shape) - 1
        t[to_items(key)] = mw.ndarray_to_tensor_i64(value)
        a[key] = value
        np.testing.assert_array_equal(values(t), a)


@pytest.mark.parametrize(
    "shape,key,message",
    [
        ((2, 3), (2,), "index 2 is out of bounds for axis 0 with size 2"),
        ((2, 3), (-3,), "index -3 is out of bounds for axis 0 with size 2"),
        ((5,), (-6,), "index -6 is out of bounds for axis 0 with size 5"),
        ((5,), (5,), "index 5 is out of bounds for axis 0 with size 5"),
        ((0,), (0,), "index 0 is out of bounds for axis 0 with size 0"),
        ((3, 4), (0, 9), "index 9 is out of bounds for axis 1 with size 4"),
    ],
)
def test_index_out_of_bounds(shape, key, message):
    _, t = int_tensor(shape)
    with pytest.raises(IndexError) as info:
        t[to_items(key)]
    assert str(info.value) == message
    with pytest.raises(IndexError) as info:
        t[to_items(key)] = mw.Int64Tensor(mw.Shape([]))
    assert str(info.value) == message


@pytest.mark.parametrize("shape", [(5,), (0,), (2, 3)])
def test_zero_step(shape):
    _, t = int_tensor(shape)
    for item in [mw.slice_range(None, None, 0), mw.slice_range(1, 2, 0)]:
        with pytest.raises(ValueError, match="^slice step cannot be zero$"):
            t[[item]]


@pytest.mark.parametrize("shape", [(), (3,), (2, 3)])
def test_more_items_than_axes_is_index_error(shape):
    a, t = int_tensor(shape)
    items = [mw.slice_all()] * (len(shape) + 1)
    with pytest.raises(IndexError, match="too many indices"):
        t[items]
    with pytest.raises(IndexError, match="too many indices"):
        t[items] = mw.Int64Tensor(mw.Shape([]))
    np.testing.assert_array_equal(values(t), a)


def test_tuple_key_is_accepted_and_bare_items_are_not():
    a, t = int_tensor((2, 3))
    np.testing.assert_array_equal(values(t[mw.slice_index(1), mw.slice_range(None, None, -1)]), a[1, ::-1])
    for bad in [mw.slice_index(0), 0, slice(None), [0], [slice(None)], [mw.SliceAll]]:
        with pytest.raises(TypeError):
            t[bad]


def test_views_share_storage_and_copy_does_not():
    a, t = int_tensor((3, 4))
    view = t[[mw.slice_range(1, None, None), mw.slice_range(None, None, -1)]]
    view._set_element([0, 0], 100)
    assert t._get_element([1, 3]) == 100
    t._set_element([2, 0], 200)
    assert view._get_element([1, 3]) == 200
    copied = view.copy()
    assert copied.is_contiguous() and copied.offset == 0
    copied._set_element([0, 0], -1)
    assert t._get_element([1, 3]) == 100


def test_view_outlives_its_source():
    _, t = int_tensor((3,))
    view = t[[mw.slice_range(None, None, -1)]]
    del t
    np.testing.assert_array_equal(values(view), [2, 1, 0])


def test_negative_steps_show_in_strides_and_offset():
    _, t = int_tensor((2, 3))
    v = t[[mw.slice_all(), mw.slice_range(None, None, -1)]]
    assert v.strides == [3, -1]
    assert v.offset == 2
    w = t[[mw.slice_range(None, None, -1), mw.slice_range(None, None, -2)]]
    assert w.strides == [-3, -2]
    assert w.offset == 5


def test_empty_item_list_is_a_non_contiguous_view_of_everything():
    a, t = int_tensor((2, 3))
    v = t[[]]
    assert v.shape == t.shape and v.strides == t.strides and v.offset == t.offset
    assert not v.is_contiguous()
    # flatten of a non-contiguous view copies
    f = v.flatten()
    f._set_element([0], 99)
    assert t._get_element([0, 0]) == 0


def test_indexing_every_axis_gives_a_zero_dim_view():
    _, t = int_tensor((2, 3))
    v = t[[mw.slice_index(0), mw.slice_index(1)]]
    assert v.shape == () and v.strides == []
    v._set_element([], 42)
    assert t._get_element([0, 1]) == 42


ASSIGN_CASES = [
    # (target shape, key, value shape)
    ((2, 3), (), ()),
    ((2, 3), (), (3,)),
    ((2, 3), (), (2, 1)),
    ((2, 3), (), (1, 3)),
    ((2, 3), (slice(None, None, -1),), (2, 3)),
    ((4, 5), (slice(1, None, 2), slice(None, None, -2)), (3,)),
    ((4, 5), (-1,), (1,)),
    ((4, 5), (0, 0), ()),
    ((3, 0), (), (1,)),
    ((0,), (), (1,)),
]


@pytest.mark.parametrize("shape,key,value_shape", ASSIGN_CASES)
def test_assignment_broadcasts_like_numpy(shape, key, value_shape):
    a, t = int_tensor(shape)
    value = np.arange(100, 100 + int(np.prod(value_shape)), dtype=np.int64).reshape(value_shape)
    t[to_items(key)] = mw.ndarray_to_tensor_i64(value)
    a[key] = value
    np.testing.assert_array_equal(values(t), a)


@pytest.mark.parametrize(
    "shape,key,value_shape,message",
    [
        ((2, 3), (), (2,), "Shapes are not broadcast-compatible: (2, 3) and (2)"),
        ((3,), (), (2,), "Shapes are not broadcast-compatible: (3) and (2)"),
        ((3,), (), (1, 3), "Cannot broadcast RHS of shape (1, 3) into target of shape (3) (broadcast result would have shape (1, 3))"),
        ((4,), (slice(0, 1),), (4,), "Cannot broadcast RHS of shape (4) into target of shape (1) (broadcast result would have shape (4))"),
        ((4,), (slice(0, 1),), (0,), "Cannot broadcast RHS of shape (0) into target of shape (1) (broadcast result would have shape (0))"),
        ((2, 3), (0, 0), (1,), "Cannot broadcast RHS of shape (1) into target of shape () (broadcast result would have shape (1))"),
    ],
)
def test_refused_assignment_leaves_tensor_unchanged(shape, key, value_shape, message):
    a, t = int_tensor(shape)
    with pytest.raises(ValueError) as info:
        t[to_items(key)] = mw.Int64Tensor(mw.Shape(list(value_shape)), 7)
    assert str(info.value) == message
    np.testing.assert_array_equal(values(t), a)


def test_assignment_from_own_storage_reads_the_old_values():
    a, t = int_tensor((4,))
    t[[mw.slice_range(1, None, None)]] = t[[mw.slice_range(None, -1, None)]]
    np.testing.assert_array_equal(values(t), [0, 0, 1, 2])

    a, t = int_tensor((5,))
    t[[]] = t[[mw.slice_range(None, None, -1)]]
    np.testing.assert_array_equal(values(t), [4, 3, 2, 1, 0])

    a, t = int_tensor((2, 3))
    t[[mw.slice_index(1)]] = t[[mw.slice_index(0)]]
    np.testing.assert_array_equal(values(t), [[0, 1, 2], [0, 1, 2]])

    # Through the buffer as well: the same storage seen from NumPy.
    a, t = int_tensor((6,))
    arr = np.asarray(t)
    t[[mw.slice_range(None, None, 2)]] = t[[mw.slice_range(1, None, 2)]]
    np.testing.assert_array_equal(arr, [1, 1, 3, 3, 5, 5])

    a, t = int_tensor((3,))
    t[[]] = t
    np.testing.assert_array_equal(values(t), [0, 1, 2])


def test_setitem_needs_a_tensor_of_the_same_class():
    _, t = int_tensor((3,))
    for bad in [1, np.arange(3), mw.Int32Tensor(mw.Shape([3])), mw.Float64Tensor(mw.Shape([3]))]:
        with pytest.raises(TypeError):
            t[[mw.slice_all()]] = bad


def test_assignment_through_a_reversed_view_reverses():
    a, t = int_tensor((5,))
    t[[mw.slice_range(None, None, -1)]] = mw.ndarray_to_tensor_i64(np.arange(5))
    np.testing.assert_array_equal(values(t), [4, 3, 2, 1, 0])


@pytest.mark.parametrize(
    "cls,fill,value",
    [
        (mw.BoolTensor, False, True),
        (mw.Float32Tensor, 0.0, 2.5),
        (mw.Float64Tensor, 0.0, -1.25),
        (mw.Int32Tensor, 0, -(2**31)),
        (mw.Uint32Tensor, 0, 2**32 - 1),
        (mw.Int64Tensor, 0, 2**63 - 1),
        (mw.Uint64Tensor, 0, 2**64 - 1),
    ],
)
def test_every_numeric_class_slices_and_assigns(cls, fill, value):
    t = cls(mw.Shape([3, 2]), fill)
    t[[mw.slice_range(None, None, -2)]] = cls(mw.Shape([2]), value)
    got = values(t)
    assert got.tolist() == [[value, value], [fill, fill], [value, value]]
