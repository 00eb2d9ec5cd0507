"""Barcode classes of the persistence submodule: construction from arrays, text
forms, the writable buffer, isomorphism and the barcode tensor classes."""

import numpy as np
import pytest

import _mw_cpu as mw

P = mw.persistence
KINDS = [(P.Barcode32, np.float32), (P.Barcode64, np.float64)]


@pytest.mark.parametrize("cls,dtype", KINDS)
def test_construction_keeps_rows_in_order(cls, dtype):
    rows = [[0.5, 2.0], [0.0, 1.0], [3.0, np.inf]]
    b = cls(np.array(rows, dtype=dtype))
    assert len(b) == 3
    np.testing.assert_array_equal(np.asarray(b), np.array(rows, dtype=dtype))
    # nested lists of ints, other dtypes and strided views are converted
    assert len(cls([[0, 1], [2, 3]])) == 2
    view = np.arange(12, dtype=np.float64).reshape(3, 4)[:, ::2]
    np.testing.assert_array_equal(np.asarray(cls(view)), view.astype(dtype))
    # a read-only array is read in place
    ro = np.array(rows, dtype=dtype)
    ro.setflags(write=False)
    np.testing.assert_array_equal(np.asarray(cls(ro)), ro)


@pytest.mark.parametrize("cls,dtype", KINDS)
@pytest.mark.parametrize(
    "arr,message",
    [
        (np.zeros(3), "Input should have 2 dimensions (supplied input has 1 dimension(s))."),
        (np.zeros((2, 2, 2)), "Input should have 2 dimensions (supplied input has 3 dimension(s))."),
        (np.zeros((3, 3)), "Input should have shape (n, 2). Supplied input has shape (3, 3)."),
        (np.zeros((0, 1)), "Input should have shape (n, 2). Supplied input has shape (0, 1)."),
    ],
)
def test_construction_errors(cls, dtype, arr, message):
    with pytest.raises(ValueError) as err:
        cls(arr)
    assert str(err.value) == message


@pytest.mark.parametrize("cls,dtype", KINDS)
def test_construction_refuses_non_arrays(cls, dtype):
    with pytest.raises(TypeError):
        cls("not numbers")
    with pytest.raises(TypeError):
        cls()


@pytest.mark.parametrize("cls,dtype", KINDS)
def test_text_forms(cls, dtype):
    empty = cls(np.zeros((0, 2), dtype=dtype))
    assert len(empty) == 0
    assert repr(empty) == "{}"
    assert str(empty) == "Barcode({})"
    b = cls(np.array([[0, 1], [0.5, np.inf]], dtype=dtype))
    assert repr(b) == "{[0, 1), [0.5, oo)}"
    assert str(b) == "Barcode({[0, 1), [0.5, oo)})"
    big = np.finfo(dtype).max
    assert repr(cls(np.array([[-big, big], [-np.inf, 1], [np.inf, 2]], dtype=dtype))) == "{[-oo, oo), [-oo, 1), [inf, 2)}"
    # six significant digits
    assert repr(cls(np.array([[1.0 / 3.0, 123456789.0]], dtype=dtype))) == "{[0.333333, 1.23457e+08)}"


@pytest.mark.parametrize("n,lines", [(10, 1), (11, 2), (20, 2), (21, 3)])
def test_text_form_breaks_every_ten_bars(n, lines):
    b = P.Barcode64(np.array([[i, i + 1] for i in range(n)], dtype=np.float64))
    text = repr(b)
    expected = "{" + "".join(
        f"[{i}, {i + 1})" + ("" if i == n - 1 else (",\n  " if (i + 1) % 10 == 0 else ", ")) for i in range(n)
    ) + "}"
    assert text == expected
    assert len(text.split("\n")) == lines


@pytest.mark.parametrize("cls,dtype", KINDS)
def test_buffer_is_a_writable_view(cls, dtype):
    b = cls(np.array([[0, 1], [0.5, 2]], dtype=dtype))
    view = np.asarray(b)
    assert view.dtype == dtype
    assert view.shape == (2, 2)
    assert view.strides == (2 * view.itemsize, view.itemsize)
    view[0, 1] = 7
    assert repr(b) == "{[0, 7), [0.5, 2)}"
    mv = memoryview(b)
    assert not mv.readonly and mv.format == np.dtype(dtype).char
    del b
    view[1, 0] = 3  # the view keeps the barcode alive
    assert view[1, 0] == 3
    empty = np.asarray(cls(np.zeros((0, 2))))
    assert empty.shape == (0, 2)


@pytest.mark.parametrize("cls,dtype", KINDS)
def test_is_isomorphic_to(cls, dtype):
    a = cls(np.array([[0, 1], [0.5, np.inf], [0.25, 3]], dtype=dtype))
    b = cls(np.array([[0.25, 3], [0, 1], [0.5, np.inf]], dtype=dtype))
    assert a.is_isomorphic_to(b)
    assert a.is_isomorphic_to(b, atol=0, rtol=0)
    one = dtype(1)
    nudged = cls(np.array([[0, np.nextafter(one, dtype(2))], [0.5, np.inf], [0.25, 3]], dtype=dtype))
    assert not a.is_isomorphic_to(nudged, atol=0, rtol=0)
    assert a.is_isomorphic_to(nudged)
    big = np.finfo(dtype).max
    inf_death = cls(np.array([[0, np.inf]], dtype=dtype))
    max_death = cls(np.array([[0, big]], dtype=dtype))
    assert inf_death.is_isomorphic_to(max_death)
    assert not inf_death.is_isomorphic_to(max_death, 0.0, 0.0)
    assert not inf_death.is_isomorphic_to(cls(np.array([[0, big / 2]], dtype=dtype)), atol=1e300, rtol=1.0)
    # the tolerance scales with the other barcode
    ten = cls(np.array([[0, 10]], dtype=dtype))
    eleven = cls(np.array([[0, 11]], dtype=dtype))
    assert ten.is_isomorphic_to(eleven, atol=0, rtol=0.095)
    assert not eleven.is_isomorphic_to(ten, atol=0, rtol=0.095)
    # lengths must agree, even for zero-length extras
    assert not a.is_isomorphic_to(cls(np.array([[0, 1], [0.5, np.inf], [0.25, 3], [2, 2]], dtype=dtype)))
    e = cls(np.zeros((0, 2)))
    assert e.is_isomorphic_to(cls(np.zeros((0, 2))))
    # NaN never matches, but sorting copies that hold it is safe
    nan = cls(np.array([[np.nan, 1], [0, np.nan], [0, 1]] * 5, dtype=dtype))
    assert not nan.is_isomorphic_to(nan)


def test_is_isomorphic_to_requires_same_class():
    with pytest.raises(TypeError):
        P.Barcode32(np.zeros((1, 2))).is_isomorphic_to(P.Barcode64(np.zeros((1, 2))))


@pytest.mark.parametrize("prefix,cls", [("Barcode32", P.Barcode32), ("Barcode64", P.Barcode64)])
def test_barcode_tensor_elements_are_independent_copies(prefix, cls):
    tcls = getattr(P, prefix + "Tensor")
    t = tcls(mw.Shape([2, 3]))
    assert t.shape == mw.Shape([2, 3])
    assert len(t._get_element([1, 2])) == 0
    b = cls(np.array([[0, 1], [2, 3]]))
    t._set_element([1, 2], b)
    np.asarray(b)[0, 0] = 9  # the stored element is a copy
    got = t._get_element([1, 2])
    assert repr(got) == "{[0, 1), [2, 3)}"
    np.asarray(got)[0, 0] = 5  # and so is the element read back
    assert repr(t._get_element([1, 2])) == "{[0, 1), [2, 3)}"
    filled = tcls(mw.Shape([3]), b)
    assert repr(filled._get_element(2)) == "{[9, 1), [2, 3)}"
    with pytest.raises(IndexError):
        t._get_element([2, 0])
    assert not hasattr(t, "allclose")
    with pytest.raises(TypeError):
        memoryview(t)


def test_barcode_classes_live_in_the_persistence_submodule():
    for name in ("Barcode32", "Barcode64", "Barcode32Tensor", "Barcode64Tensor", "PersistencePair32", "PersistencePair64"):
        assert hasattr(P, name)
        assert not hasattr(mw, name)
    for name in ("DistanceMatrix32Tensor", "SymmetricMatrix64Tensor"):
        assert hasattr(mw, name) and not hasattr(P, name)
