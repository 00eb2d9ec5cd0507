"""NumPy interchange: zero-copy buffer export of numeric tensors and conversion of arrays into tensors."""

import numpy as np
import pytest

import _mw_cpu as mw

CONVERTERS = [
    # (converter, tensor class, dtype, buffer format)
    (mw.ndarray_to_tensor_32, mw.Float32Tensor, np.float32, "f"),
    (mw.ndarray_to_tensor_64, mw.Float64Tensor, np.float64, "d"),
    (mw.ndarray_to_tensor_i32, mw.Int32Tensor, np.int32, "i"),
    (mw.ndarray_to_tensor_i64, mw.Int64Tensor, np.int64, "q"),
    (mw.ndarray_to_tensor_u32, mw.Uint32Tensor, np.uint32, "I"),
    (mw.ndarray_to_tensor_u64, mw.Uint64Tensor, np.uint64, "Q"),
    (mw.ndarray_to_bool_tensor, mw.BoolTensor, np.bool_, "?"),
]


def sample(dtype, shape):
    n = int(np.prod(shape))
    if dtype == np.bool_:
        return (np.arange(n) % 3 == 1).reshape(shape)
    return (np.arange(n) * 3 + 1).astype(dtype).reshape(shape)


# ----------------------------------------------------------------------------- buffer export


@pytest.mark.parametrize("convert,cls,dtype,fmt", CONVERTERS)
def test_buffer_description(convert, cls, dtype, fmt):
    t = cls(mw.Shape([2, 3]))
    m = memoryview(t)
    assert m.format == fmt
    assert m.itemsize == np.dtype(dtype).itemsize
    assert m.shape == (2, 3)
    assert m.strides == (3 * m.itemsize, m.itemsize)
    assert not m.readonly
    a = np.asarray(t)
    assert a.dtype == dtype and a.shape == (2, 3) and a.flags.writeable


@pytest.mark.parametrize("convert,cls,dtype,fmt", CONVERTERS)
def test_buffer_is_zero_copy_both_ways(convert, cls, dtype, fmt):
    t = cls(mw.Shape([2, 3]))
    a = np.asarray(t)
    value = sample(dtype, (2, 3))
    a[...] = value
    assert t._get_element([1, 2]) == value[1, 2]
    assert t._get_element([0, 1]) == value[0, 1]
    t._set_element([1, 0], value[0, 1])
    assert a[1, 0] == value[0, 1]
    # writes through a view of the tensor land in the array
    t[[mw.slice_index(0)]] = cls(mw.Shape([]), value[1, 2])
    np.testing.assert_array_equal(a[0], [value[1, 2]] * 3)
    # the same memory, not a copy
    assert np.shares_memory(a, np.asarray(t))


def test_array_keeps_the_storage_alive():
    t = mw.Float64Tensor(mw.Shape([3]), 2.5)
    a = np.asarray(t)
    del t
    np.testing.assert_array_equal(a, [2.5, 2.5, 2.5])
    a[0] = 1.0
    assert a[0] == 1.0


@pytest.mark.parametrize("convert,cls,dtype,fmt", CONVERTERS)
def test_zero_dim_and_empty_buffers(convert, cls, dtype, fmt):
    m = memoryview(cls(mw.Shape([])))
    assert m.ndim == 0 and m.shape == () and m.strides == () and m.nbytes == m.itemsize
    e = np.asarray(cls(mw.Shape([0, 3])))
    assert e.shape == (0, 3) and e.size == 0


@pytest.mark.parametrize(
    "make_view,numpy_view",
    [
        (lambda t: t[[mw.slice_all()]], lambda a: a),
        (lambda t: t[[]], lambda a: a),
        (lambda t: t[[mw.slice_range(None, None, -1)]], lambda a: a[::-1]),
        (lambda t: t[[mw.slice_index(0)]], lambda a: a[0]),
        (lambda t: t.broadcast_to([4, 2, 3]), lambda a: np.broadcast_to(a, (4, 2, 3))),
    ],
)
def test_non_contiguous_tensors_are_refused(make_view, numpy_view):
    a = np.arange(6.0).reshape(2, 3)
    view = make_view(mw.ndarray_to_tensor_64(a))
    with pytest.raises(BufferError, match="^Error getting buffer$") as info:
        memoryview(view)
    assert isinstance(info.value.__cause__, RuntimeError)
    assert str(info.value.__cause__) == "Noncontiguous tensor not supported."
    # its copy exports, holding the view's values
    copied = view.copy()
    assert copied.is_contiguous()
    np.testing.assert_array_equal(np.asarray(copied), numpy_view(a))


NON_CONTIGUOUS_VIEWS = {
    "every second column": (lambda t: t[[mw.slice_all(), mw.slice_range(None, None, 2)]], lambda a: a[:, ::2]),
    "reversed rows": (lambda t: t[[mw.slice_range(None, None, -1)]], lambda a: a[::-1]),
    "one column": (lambda t: t[[mw.slice_all(), mw.slice_index(1)]], lambda a: a[:, 1]),
    "broadcast": (lambda t: t.broadcast_to([4, 2, 3]), lambda a: np.broadcast_to(a, (4, 2, 3))),
    "whole view": (lambda t: t[[mw.slice_all()]], lambda a: a),
}


@pytest.mark.parametrize("view", NON_CONTIGUOUS_VIEWS.values(), ids=NON_CONTIGUOUS_VIEWS.keys())
@pytest.mark.parametrize("convert,cls,dtype,fmt", CONVERTERS)
def test_numpy_reads_non_contiguous_views_through_a_copy(convert, cls, dtype, fmt, view):
    """The buffer is refused, and NumPy falls back on __array__, which copies: the
    values are the view's, not a 0-d array holding the tensor object."""
    make_view, numpy_view = view
    a = sample(dtype, (2, 3))
    t = convert(a)
    v = make_view(t)
    expected = numpy_view(a)
    for got in (np.asarray(v), np.array(v), v.__array__(), np.array(v, copy=True)):
        assert got.dtype == dtype and got.shape == expected.shape
        np.testing.assert_array_equal(got, expected)
        assert not np.shares_memory(got, np.asarray(t))
    with pytest.raises(ValueError, match="^Unable to avoid copy while creating an array as requested.$"):
        np.array(v, copy=False)
    with pytest.raises(BufferError):
        memoryview(v)


@pytest.mark.parametrize("convert,cls,dtype,fmt", CONVERTERS)
def test_array_protocol_of_contiguous_tensors_shares_their_elements(convert, cls, dtype, fmt):
    t = convert(sample(dtype, (2, 3)))
    for shared in (t.__array__(), t.__array__(copy=False), t.__array__(dtype=dtype), np.array(t, copy=False)):
        assert np.shares_memory(shared, np.asarray(t))
        assert shared.flags.writeable
    shared = t.__array__()
    shared[1, 2] = sample(dtype, (2, 3))[0, 1]
    assert t._get_element([1, 2]) == shared[1, 2]
    fresh = t.__array__(copy=True)
    assert not np.shares_memory(fresh, np.asarray(t))
    np.testing.assert_array_equal(fresh, np.asarray(t))
    for empty in (cls(mw.Shape([])), cls(mw.Shape([0, 3]))):
        assert empty.__array__().shape == tuple(empty.shape)


@pytest.mark.parametrize("convert,cls,dtype,fmt", CONVERTERS)
def test_array_protocol_converts_the_element_type_by_copying(convert, cls, dtype, fmt):
    a = sample(dtype, (2, 3))
    t = convert(a)
    view = t[[mw.slice_range(None, None, -1)]]
    other = np.float32 if dtype == np.float64 else np.float64
    for source, expected in ((t, a), (view, a[::-1])):
        got = source.__array__(dtype=other)
        assert got.dtype == other
        np.testing.assert_array_equal(got, expected.astype(other))
        assert not np.shares_memory(got, np.asarray(t))
        np.testing.assert_array_equal(np.asarray(source, dtype=other), expected.astype(other))
        with pytest.raises(ValueError, match="^Unable to avoid copy"):
            source.__array__(dtype=other, copy=False)


def test_array_view_keeps_the_tensor_alive():
    t = mw.ndarray_to_tensor_64(np.arange(4.0))
    a = t.__array__()
    assert a.base is t
    del t
    np.testing.assert_array_equal(a, [0, 1, 2, 3])


def test_flatten_of_contiguous_tensor_exports_a_shared_one_axis_buffer():
    t = mw.ndarray_to_tensor_i64(np.arange(6).reshape(2, 3))
    flat = np.asarray(t.flatten())
    assert flat.shape == (6,) and flat.strides == (8,)
    flat[4] = -7
    assert t._get_element([1, 1]) == -7


@pytest.mark.parametrize("cls", [mw.PointCloud32Tensor, mw.PointCloud64Tensor])
def test_object_tensors_have_no_buffer(cls):
    with pytest.raises(TypeError):
        memoryview(cls(mw.Shape([2])))


# ----------------------------------------------------------------------------- conversion


def layouts(base):
    """Arrays of the same dtype with many memory layouts, each with its logical values."""
    yield base
    yield base.T
    yield base[::-1]
    yield base[:, ::-2]
    yield base[::2, 1:]
    yield base.T[::-1, ::-1]
    yield np.asfortranarray(base)
    yield np.broadcast_to(base[:1], (3,) + base.shape[1:])
    yield base[1:, :]  # contiguous rows at an offset


@pytest.mark.parametrize("convert,cls,dtype,fmt", CONVERTERS)
def test_conversion_keeps_logical_order(convert, cls, dtype, fmt):
    base = sample(dtype, (4, 5))
    for a in layouts(base):
        t = convert(a)
        assert type(t) is cls
        assert t.shape == list(a.shape) and t.is_contiguous() and t.offset == 0
        np.testing.assert_array_equal(np.asarray(t), a)


@pytest.mark.parametrize("convert,cls,dtype,fmt", CONVERTERS)
def test_conversion_copies(convert, cls, dtype, fmt):
    a = sample(dtype, (3,))
    t = convert(a)
    before = a.copy()
    a[...] = a[::-1].copy()
    np.testing.assert_array_equal(np.asarray(t), before)
    np.asarray(t)[0] = before[2]
    np.testing.assert_array_equal(a, before[::-1])
    assert not np.shares_memory(np.asarray(t), a)


@pytest.mark.parametrize("convert,cls,dtype,fmt", CONVERTERS)
def test_conversion_of_read_only_and_empty_arrays(convert, cls, dtype, fmt):
    a = sample(dtype, (2, 2))
    a.flags.writeable = False
    np.testing.assert_array_equal(np.asarray(convert(a)), a)
    e = convert(np.zeros((0, 3), dtype=dtype))
    assert e.shape == [0, 3]
    assert np.asarray(e).shape == (0, 3)


def test_scalars_become_zero_dim_tensors():
    t = mw.ndarray_to_tensor_32(2.5)
    assert t.shape == () and t._get_element([]) == 2.5
    t = mw.ndarray_to_tensor_i64(np.array(7))
    assert t.shape == () and t._get_element([]) == 7


def test_nested_lists_and_other_dtypes_are_converted_by_numpy():
    t = mw.ndarray_to_tensor_i64([[1, 2], [3, 4]])
    assert type(t) is mw.Int64Tensor and t.shape == (2, 2)
    np.testing.assert_array_equal(np.asarray(t), [[1, 2], [3, 4]])
    src = np.array([1.9, -1.9, 2.5])
    np.testing.assert_array_equal(np.asarray(mw.ndarray_to_tensor_i32(src)), src.astype(np.int32))
    np.testing.assert_array_equal(np.asarray(mw.ndarray_to_tensor_32(src)), src.astype(np.float32))


@pytest.mark.parametrize(
    "src,expected",
    [
        (np.array([0, 2, -1]), [False, True, True]),
        (np.array([0.0, 0.5, np.nan, -0.0]), [False, True, True, False]),
        ([True, False], [True, False]),
        (np.array([[0, 3], [4, 0]]).T, [[False, True], [True, False]]),
    ],
)
def test_bool_conversion_truth_rules(src, expected):
    t = mw.ndarray_to_bool_tensor(src)
    assert type(t) is mw.BoolTensor
    np.testing.assert_array_equal(np.asarray(t), expected)


def test_bool_bytes_other_than_one_read_as_true():
    # NumPy can hold any byte in a bool array; every nonzero byte is true.
    raw = np.array([0, 2, 255, 1, 0, 7], dtype=np.uint8)
    as_bool = raw.view(np.bool_)
    for a in [as_bool, as_bool[::-1], as_bool.reshape(2, 3).T]:
        t = mw.ndarray_to_bool_tensor(a)
        expected = (a.view(np.uint8) != 0)
        got = np.asarray(t)
        assert got.view(np.uint8).max() <= 1  # stored as proper bools
        np.testing.assert_array_equal(got, expected)


@pytest.mark.parametrize("convert,cls,dtype,fmt", CONVERTERS)
def test_packed_fields_with_odd_strides(convert, cls, dtype, fmt):
    rec = np.dtype([("pad", np.uint8), ("v", dtype)], align=False)
    arr = np.zeros(5, dtype=rec)
    arr["v"] = sample(dtype, (5,))
    field = arr["v"]
    assert field.strides[0] % np.dtype(dtype).itemsize != 0 or np.dtype(dtype).itemsize == 1
    np.testing.assert_array_equal(np.asarray(convert(field)), field)
    np.testing.assert_array_equal(np.asarray(convert(field[::-2])), field[::-2])


@pytest.mark.parametrize("convert", [c for c, _, _, _ in CONVERTERS])
@pytest.mark.parametrize("bad", ["abc", object(), [[1, 2], [3]]])
def test_unconvertible_arguments_are_type_errors(convert, bad):
    if convert is mw.ndarray_to_bool_tensor and not isinstance(bad, list):
        # NumPy gives every object a truth value, so these do convert to bool.
        np.testing.assert_array_equal(np.asarray(convert(bad)), np.asarray(bad, dtype=np.bool_))
        return
    with pytest.raises(TypeError):
        convert(bad)


def test_round_trip_through_both_directions():
    a = np.random.default_rng(5).normal(size=(3, 4, 2))
    t = mw.ndarray_to_tensor_64(a.transpose(2, 0, 1))
    np.testing.assert_array_equal(np.asarray(t), a.transpose(2, 0, 1))
    back = mw.ndarray_to_tensor_64(np.asarray(t))
    np.testing.assert_array_equal(np.asarray(back), np.asarray(t))


@pytest.mark.parametrize("convert,cls,dtype,fmt", CONVERTERS)
def test_byte_swapped_and_misaligned_arrays(convert, cls, dtype, fmt):
    a = sample(dtype, (2, 3))
    swapped = a.astype(np.dtype(dtype).newbyteorder(">"))
    np.testing.assert_array_equal(np.asarray(convert(swapped)), a)
    raw = b"\x00" + a.tobytes()
    misaligned = np.frombuffer(raw, dtype=dtype, offset=1).reshape(2, 3)
    assert not misaligned.flags.writeable
    np.testing.assert_array_equal(np.asarray(convert(misaligned)), a)
    np.testing.assert_array_equal(np.asarray(convert(misaligned[:, ::-1])), a[:, ::-1])
