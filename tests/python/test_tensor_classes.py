"""The shape and index-item classes and the generic tensor class methods."""

import numpy as np
import pytest

import _mw_cpu as mw

NUMERIC = [
    # (class, NumPy dtype, Python type of an element)
    (mw.BoolTensor, np.bool_, bool),
    (mw.Float64Tensor, np.float64, float),
    (mw.Float32Tensor, np.float32, float),
    (mw.Int32Tensor, np.int32, int),
    (mw.Int64Tensor, np.int64, int),
    (mw.Uint32Tensor, np.uint32, int),
    (mw.Uint64Tensor, np.uint64, int),
]
ALL_CLASSES = [c for c, _, _ in NUMERIC] + [mw.PointCloud32Tensor, mw.PointCloud64Tensor]


# ----------------------------------------------------------------------------- Shape


@pytest.mark.parametrize(
    "shape,text",
    [(mw.Shape([2, 3]), "(2, 3)"), (mw.Shape(3), "(3)"), (mw.Shape([3]), "(3)"), (mw.Shape([]), "()"),
     (mw.Shape((4, 0, 1)), "(4, 0, 1)")],
)
def test_shape_text(shape, text):
    assert repr(shape) == text
    assert str(shape) == "Shape" + text


@pytest.mark.parametrize(
    "other,expected",
    [
        ((2, 3), True),
        ([2, 3], True),
        (mw.Shape([2, 3]), True),
        ((2, 3.0), False),
        ((2,), False),
        ((3, 2), False),
        ((5, -1), False),
        ((2, "3"), False),
        ([3, 2], False),
        (mw.Shape([3, 2]), False),
        (2, False),
        ((2, 3, 1), False),
    ],
)
def test_shape_equality(other, expected):
    assert (mw.Shape([2, 3]) == other) is expected
    assert (mw.Shape([2, 3]) != other) is (not expected)


@pytest.mark.parametrize(
    "shape,other,expected",
    [([5], 5, True), ([5, 1], 5, False), ([], 5, False), ([1], True, True), ([], (), True), ([], [], True),
     ([0], 0, True)],
)
def test_shape_equality_more(shape, other, expected):
    assert (mw.Shape(shape) == other) is expected


@pytest.mark.parametrize("other", [(2, -1), [2, -1], [2, 3.0], -1, 2**64])
def test_shape_equality_conversion_failure(other):
    with pytest.raises(RuntimeError):
        mw.Shape([2, 3]) == other


@pytest.mark.parametrize("other,name", [(2.0, "float"), (None, "NoneType"), ("ab", "str"), ({}, "dict")])
def test_shape_equality_unsupported(other, name):
    with pytest.raises(RuntimeError) as info:
        mw.Shape([2, 3]) == other
    assert str(info.value) == "Unsupported comparison with object of type " + name


def test_shape_access_and_iteration():
    s = mw.Shape([2, 5])
    assert len(s) == 2 and s[0] == 2 and s[1] == 5
    assert list(s) == [2, 5] and tuple(s) == (2, 5)
    a, b = s
    assert (a, b) == (2, 5)
    assert 5 in s and 3 not in s
    with pytest.raises(IndexError, match="^Attempted to get index >= len$"):
        s[2]
    with pytest.raises(TypeError):
        s[-1]
    with pytest.raises(TypeError):
        s[0:1]
    assert len(mw.Shape([])) == 0 and list(mw.Shape([])) == []
    with pytest.raises(TypeError):
        hash(mw.Shape([1]))


@pytest.mark.parametrize("bad", [2.0, "3", -1, [2, -1], [2, 1.5], 2**64, None])
def test_shape_constructor_rejects(bad):
    with pytest.raises(TypeError):
        mw.Shape(bad)


# ----------------------------------------------------------------------------- index items


def test_slice_functions_make_items():
    assert isinstance(mw.slice_all(), mw.SliceRange)
    assert isinstance(mw.slice_range(None, None, -1), mw.SliceRange)
    assert isinstance(mw.slice_index(-1), mw.SliceIndex)
    t = mw.ndarray_to_tensor_i64(np.arange(4))
    assert t[[mw.slice_index(-1)]]._get_element([]) == 3
    assert np.asarray(t[[mw.slice_range(None, None, -1)]].copy()).tolist() == [3, 2, 1, 0]


@pytest.mark.parametrize("cls", [mw.SliceAll, mw.SliceIndex, mw.SliceRange])
def test_item_classes_have_no_constructor(cls):
    with pytest.raises(TypeError) as info:
        cls()
    assert str(info.value) == mw.__name__ + "." + cls.__name__ + ": No constructor defined!"


@pytest.mark.parametrize(
    "call",
    [lambda: mw.slice_index(1.0), lambda: mw.slice_index(2**63), lambda: mw.slice_range(1, 2),
     lambda: mw.slice_range(1.0, None, None), lambda: mw.slice_range(None, None, -(2**63) - 1)],
)
def test_slice_functions_reject(call):
    with pytest.raises(TypeError):
        call()


# ----------------------------------------------------------------------------- construction and properties


@pytest.mark.parametrize("cls,dtype,pytype", NUMERIC)
def test_default_construction(cls, dtype, pytype):
    t = cls(mw.Shape([2, 3]))
    assert t.shape == (2, 3)
    assert t.strides == [3, 1]
    assert t.offset == 0
    assert t.is_contiguous()
    v = t._get_element([1, 2])
    assert type(v) is pytype and v == 0
    np.testing.assert_array_equal(np.asarray(t), np.zeros((2, 3), dtype=dtype))


@pytest.mark.parametrize("cls,dtype,pytype", NUMERIC)
def test_zero_dim_tensor(cls, dtype, pytype):
    t = cls(mw.Shape([]))
    assert t.shape == mw.Shape([]) and t.strides == [] and t.offset == 0 and t.is_contiguous()
    assert t._get_element([]) == 0
    t._set_element([], 1)
    assert t._get_element([]) == 1
    with pytest.raises(IndexError, match="^Index out of range$"):
        t._get_element(0)


@pytest.mark.parametrize(
    "cls,value,expected",
    [(mw.Float32Tensor, 1, 1.0), (mw.Float64Tensor, 0.1, 0.1), (mw.Float32Tensor, 0.1, float(np.float32(0.1))),
     (mw.Int32Tensor, -(2**31), -(2**31)), (mw.Uint64Tensor, 2**64 - 1, 2**64 - 1), (mw.BoolTensor, True, True)],
)
def test_construction_with_value(cls, value, expected):
    t = cls(mw.Shape([2]), value)
    assert t._get_element(0) == expected and t._get_element(1) == expected


@pytest.mark.parametrize(
    "cls,value",
    [(mw.Int32Tensor, 2**31), (mw.Uint32Tensor, -1), (mw.Uint64Tensor, -1), (mw.Int64Tensor, 2**63),
     (mw.Int32Tensor, 1.5), (mw.Float64Tensor, "1")],
)
def test_construction_rejects_values_that_do_not_fit(cls, value):
    with pytest.raises(TypeError):
        cls(mw.Shape([2]), value)


@pytest.mark.parametrize("cls", ALL_CLASSES)
def test_constructor_needs_a_shape_object(cls):
    for bad in [[2, 3], (2, 3), 3]:
        with pytest.raises(TypeError):
            cls(bad)


@pytest.mark.parametrize("cls", ALL_CLASSES)
def test_properties_are_read_only(cls):
    t = cls(mw.Shape([2]))
    for name in ["shape", "strides", "offset"]:
        with pytest.raises(AttributeError):
            setattr(t, name, getattr(t, name))


def test_shape_property_is_a_new_object_each_time():
    t = mw.Int32Tensor(mw.Shape([2, 3]))
    assert t.shape is not t.shape
    assert t.shape == t.shape


# ----------------------------------------------------------------------------- element access


@pytest.mark.parametrize("index", [[2, 0], [0], [0, 0, 0], [0, 3], (5, 5)])
def test_element_index_out_of_range(index):
    t = mw.Int32Tensor(mw.Shape([2, 3]))
    with pytest.raises(IndexError, match="^Index out of range$"):
        t._get_element(index)
    with pytest.raises(IndexError, match="^Index out of range$"):
        t._set_element(index, 1)


def test_element_access_by_position_and_list():
    t = mw.ndarray_to_tensor_i32(np.arange(6).reshape(2, 3))
    assert t._get_element([1, 2]) == 5
    assert t._get_element((1, 2)) == 5
    with pytest.raises(IndexError, match="^Index out of range$"):
        t._get_element(0)  # the position form needs exactly one axis
    with pytest.raises(TypeError):
        t._get_element([-1, 0])
    with pytest.raises(TypeError):
        t._get_element(-1)
    one = mw.ndarray_to_tensor_i32(np.arange(4))
    for i in range(4):
        assert one._get_element(i) == one._get_element([i]) == i
    with pytest.raises(IndexError, match="^Index out of range$"):
        one._get_element(4)
    reversed_view = one[[mw.slice_range(None, None, -1)]]
    assert reversed_view._get_element(0) == 3


@pytest.mark.parametrize("shape", [[0], [2, 0], [0, 3]])
def test_element_methods_on_empty_tensors(shape):
    t = mw.Float64Tensor(mw.Shape(shape))
    for index in ([0] * len(shape), [0, 0]):
        with pytest.raises(IndexError):
            t._get_element(index)
        with pytest.raises(IndexError):
            t._set_element(index, 1.0)
    with pytest.raises(IndexError):
        t._get_element(0)


@pytest.mark.parametrize("cls,value", [(mw.Int32Tensor, 2**31), (mw.Uint32Tensor, -1), (mw.Int64Tensor, 1.5)])
def test_set_element_rejects_values_that_do_not_fit(cls, value):
    t = cls(mw.Shape([2]))
    with pytest.raises(TypeError):
        t._set_element([0], value)
    assert t._get_element(0) == 0


# ----------------------------------------------------------------------------- copy, flatten, broadcast_to


def test_copy_flatten_and_broadcast_to():
    a = np.arange(6, dtype=np.float64).reshape(2, 3)
    t = mw.ndarray_to_tensor_64(a)
    flat = t.flatten()
    assert flat.shape == (6,) and flat.is_contiguous()
    flat._set_element([5], -1.0)
    assert t._get_element([1, 2]) == -1.0  # a contiguous tensor flattens into a view

    view = t[[mw.slice_all(), mw.slice_range(None, None, -1)]]
    flat_copy = view.flatten()
    np.testing.assert_array_equal(np.asarray(flat_copy), [2, 1, 0, -1, 4, 3])
    flat_copy._set_element([0], 100.0)
    assert t._get_element([0, 2]) == 2.0

    b = t[[mw.slice_index(0)]].broadcast_to([4, 3])
    assert b.shape == (4, 3) and b.strides == [0, 1] and not b.is_contiguous()
    np.testing.assert_array_equal(np.asarray(b.copy()), np.broadcast_to(np.asarray(t)[0], (4, 3)))
    with pytest.raises(ValueError, match=r"^Cannot broadcast shape \(2, 3\) to \(3\): target has fewer dimensions$"):
        t.broadcast_to([3])
    with pytest.raises(ValueError, match=r"^Cannot broadcast shape \(2, 3\) to \(2, 4\)$"):
        t.broadcast_to([2, 4])
    with pytest.raises(TypeError):
        t.broadcast_to([-1, 3])


# ----------------------------------------------------------------------------- truth value


@pytest.mark.parametrize("cls,dtype,pytype", NUMERIC)
def test_truth_value_like_numpy(cls, dtype, pytype):
    for values in [[0], [1], [[1]], 5, 0]:
        a = np.array(values, dtype=dtype)
        t = cls(mw.Shape(list(a.shape)))
        np.asarray(t)[...] = a
        assert bool(t) == bool(a)
    # Every count but one is refused with the one message, an empty tensor included.
    for shape in [[2], [2, 3], [0], [3, 0]]:
        with pytest.raises(ValueError, match="^The truth value of a tensor with more than one element is ambiguous$"):
            bool(cls(mw.Shape(shape)))


def test_truth_value_of_point_cloud_tensors_asks_the_element():
    t = mw.PointCloud32Tensor(mw.Shape([1]), mw.Float32Tensor(mw.Shape([]), 2.0))
    assert bool(t)
    t._set_element([0], mw.Float32Tensor(mw.Shape([2])))
    with pytest.raises(ValueError):
        bool(t)
    with pytest.raises(ValueError):
        bool(mw.PointCloud64Tensor(mw.Shape([3])))


def test_truth_value_in_conditions():
    t = mw.BoolTensor(mw.Shape([2]), True)
    with pytest.raises(ValueError):
        if t:
            pass
    assert not mw.BoolTensor(mw.Shape([1, 1]))


# ----------------------------------------------------------------------------- PCF tensors

PCF_CLASSES = [
    (mw.Pcf32Tensor, mw.Pcf_f32_f32),
    (mw.Pcf64Tensor, mw.Pcf_f64_f64),
    (mw.Pcf32iTensor, mw.Pcf_i32_i32),
    (mw.Pcf64iTensor, mw.Pcf_i64_i64),
]


def points(pcf):
    return np.asarray(pcf).tolist()


@pytest.mark.parametrize("cls,element", PCF_CLASSES)
def test_pcf_elements_travel_by_value(cls, element):
    t = cls(mw.Shape([3]))
    assert all(points(t._get_element(i)) == [[0, 0]] for i in range(3))

    f = element(np.array([[0, 1], [2, 3]]))
    t._set_element([1], f)
    read = t._get_element(1)
    assert type(read) is element and points(read) == [[0, 1], [2, 3]]

    # A PCF read out is its own value: replacing the element later leaves it alone.
    t._set_element([1], element(np.array([[0, 5]])))
    assert points(read) == [[0, 1], [2, 3]]

    # Views address the tensor's own elements; assignment through them stores copies.
    t[[mw.slice_range(None, None, 2)]] = cls(mw.Shape([]), f)
    assert [points(t._get_element(i)) for i in range(3)] == [[[0, 1], [2, 3]], [[0, 5]], [[0, 1], [2, 3]]]
    reversed_view = t[[mw.slice_range(None, None, -1)]]
    assert points(reversed_view._get_element(1)) == [[0, 5]]

    with pytest.raises(TypeError):
        t._set_element([0], element.__name__)
    with pytest.raises(TypeError):
        memoryview(t)


# ----------------------------------------------------------------------------- point-cloud tensors


@pytest.mark.parametrize("cls,element", [(mw.PointCloud32Tensor, mw.Float32Tensor), (mw.PointCloud64Tensor, mw.Float64Tensor)])
def test_point_cloud_elements(cls, element):
    t = cls(mw.Shape([2]))
    e = t._get_element([0])
    assert type(e) is element and e.shape == () and e._get_element([]) == 0

    # A point cloud read from the tensor shares the stored point cloud's storage.
    cloud = element(mw.Shape([3, 2]), 1.0)
    t._set_element([1], cloud)
    read = t._get_element(1)
    read._set_element([0, 0], 5.0)
    assert t._get_element([1])._get_element([0, 0]) == 5.0

    # A point cloud passed in is copied: later writes into it stay outside.
    cloud._set_element([0, 1], 9.0)
    assert t._get_element([1])._get_element([0, 1]) == 1.0

    # Broadcast assignment stores independent copies too.
    source = cls(mw.Shape([1]), element(mw.Shape([2]), 3.0))
    t[[]] = source
    a, b = t._get_element(0), t._get_element(1)
    a._set_element([0], -1.0)
    assert b._get_element([0]) == 3.0
    assert source._get_element(0)._get_element([0]) == 3.0

    with pytest.raises(TypeError):
        t._set_element([0], cls(mw.Shape([1])))
    with pytest.raises(TypeError):
        memoryview(t)


def test_point_cloud_constructor_value_is_shared_by_every_element():
    cloud = mw.Float64Tensor(mw.Shape([2]), 0.0)
    t = mw.PointCloud64Tensor(mw.Shape([3]), cloud)
    cloud._set_element([1], 4.0)
    assert [t._get_element(i)._get_element([1]) for i in range(3)] == [4.0, 4.0, 4.0]
    # copy() copies the outer storage; the clouds themselves are still shared
    c = t.copy()
    cloud._set_element([0], 7.0)
    assert c._get_element(2)._get_element([0]) == 7.0


# ----------------------------------------------------------------------------- list parameters


@pytest.mark.parametrize(
    "call",
    [
        lambda t: t._get_element({0, 1}),
        lambda t: t._get_element(iter([0, 1])),
        lambda t: t._get_element(np.array([0, 1], dtype=np.uint64)),
        lambda t: t._set_element({0, 1}, 1),
        lambda t: t[{mw.slice_index(0)}],
        lambda t: t[(i for i in [mw.slice_index(0)])],
        lambda t: t.broadcast_to({2, 3}),
        lambda t: t.multi_axis_select({(0, mw.BoolTensor(mw.Shape([2])))}),
        lambda t: mw.Shape({2, 3}),
    ],
)
def test_list_parameters_take_only_lists_and_tuples(call):
    t = mw.Int32Tensor(mw.Shape([2, 3]))
    with pytest.raises(TypeError):
        call(t)


def test_list_parameters_take_tuples():
    t = mw.ndarray_to_tensor_i32(np.arange(6).reshape(2, 3))
    assert t._get_element((1, 2)) == 5
    t._set_element((1, 2), 7)
    assert t[(mw.slice_index(1),)]._get_element((2,)) == 7
    assert t.broadcast_to((4, 2, 3)).shape == (4, 2, 3)
    assert mw.Shape((2, 3)) == [2, 3]
    got = t.multi_axis_select(((0, mw.ndarray_to_bool_tensor([False, True])),))
    np.testing.assert_array_equal(np.asarray(got), [[3, 4, 7]])
