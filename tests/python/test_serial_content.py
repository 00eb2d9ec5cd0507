"""Tensors of PCFs from serial content and an enumeration of row ranges."""

import numpy as np
import pytest

import _mw_cpu as mw

FORMS = [("32", mw.make_from_serial_content_32, mw.Pcf32Tensor, np.float32),
         ("64", mw.make_from_serial_content_64, mw.Pcf64Tensor, np.float64)]
CONTENT = np.array([[0, 1], [1, 2], [0, 5], [3, 0]], dtype=np.float64)


def rows(t, idx):
    return np.asarray(t._get_element(list(idx))).tolist()


@pytest.mark.parametrize("name,make,tcls,dtype", FORMS)
def test_builds_functions_from_ranges(name, make, tcls, dtype):
    t = make(CONTENT.astype(dtype), np.array([[0, 2], [2, 4]]))
    assert type(t) is tcls and t.shape == mw.Shape([2])
    assert rows(t, [0]) == [[0, 1], [1, 2]] and rows(t, [1]) == [[0, 5], [3, 0]]
    assert np.asarray(t._get_element([0])).dtype == dtype
    # Shared ranges, ignored rows, extra columns and extra enumeration entries.
    wide = np.concatenate([CONTENT, np.full((4, 1), 9.0)], axis=1)
    t = make(wide, np.array([[0, 2, 7], [0, 2, 7], [2, 3, 7]]))
    assert rows(t, [0]) == rows(t, [1]) == [[0, 1], [1, 2]] and rows(t, [2]) == [[0, 5]]
    # Higher-rank enumerations give results of matching rank.
    t = make(CONTENT, np.array([[[0, 2]], [[2, 4]]]))
    assert t.shape == mw.Shape([2, 1]) and rows(t, [1, 0]) == [[0, 5], [3, 0]]
    valid = np.array([[0, 1], [1, 2], [1, 5], [3, 0]], dtype=dtype)
    assert make(valid, np.array([[0, 4]]))._get_element([0]).size() == 4
    # The same range over content whose times go back is not a function.
    with pytest.raises(ValueError, match="non-decreasing time order"):
        make(CONTENT.astype(dtype), np.array([[0, 4]]))
    # An empty enumeration reads nothing, even from empty content.
    assert make(np.zeros((0, 2)), np.zeros((0, 2), dtype=np.int64)).shape == mw.Shape([0])


def test_strided_inputs_and_conversions():
    rev = np.array([[3, 9], [0, 1], [0, 0]], dtype=np.float64)[::-1]  # rows (0,0), (0,1), (3,9)
    t = mw.make_from_serial_content_64(rev[1:], np.array([[0, 2]], dtype=np.int64))
    assert rows(t, [0]) == [[0, 1], [3, 9]]
    en = np.array([[0, 2], [2, 4]], dtype=np.int64).T.copy().T  # Fortran order
    assert rows(mw.make_from_serial_content_64(CONTENT, en), [1]) == [[0, 5], [3, 0]]
    t = mw.make_from_serial_content_32([[0, 0.1], [2, 7]], [[0.0, 2.9]])  # lists, float enumeration
    a = np.asarray(t._get_element([0]))
    assert a.dtype == np.float32 and a.tolist() == [[0, np.float32(0.1)], [2, 7]]
    exact = mw.make_from_serial_content_64(np.array([[0, 0.1]]), np.array([[0, 1]]))
    assert rows(exact, [0]) == [[0, 0.1]]


ITEM_ERRORS = [
    ([[2, 2]], "Item in index 0 in the enumeration has start >= stop (2 >= 2)"),
    ([[0, 1], [2, 2]], "Item in index 1 in the enumeration has start >= stop (2 >= 2)"),
    ([[5, -1]], "Item in index 0 in the enumeration has start >= stop (5 >= -1)"),
    ([[-1, 2]], "Item in index 0 in the enumeration is out of range for content with 4 rows (start=-1, stop=2); requires 0 <= start < stop <= 4."),
    ([[0, 1], [3, 5]], "Item in index 1 in the enumeration is out of range for content with 4 rows (start=3, stop=5); requires 0 <= start < stop <= 4."),
    ([[[0, 1]], [[3, 3]]], "Item in index (1, 0) in the enumeration has start >= stop (3 >= 3)"),
    ([[0, 2], [1, 3]], "Breakpoints must be given in non-decreasing time order."),
    ([[1, 2]], "The first breakpoint must have time t=0 (got t=1.000000)."),
]


@pytest.mark.parametrize("name,make,tcls,dtype", FORMS)
@pytest.mark.parametrize("enumeration,msg", ITEM_ERRORS)
def test_item_errors(name, make, tcls, dtype, enumeration, msg):
    with pytest.raises(ValueError) as info:
        make(CONTENT.astype(dtype), np.array(enumeration))
    assert str(info.value) == msg


def test_nan_times_in_content_are_rejected():
    content = np.array([[0, 1], [np.nan, 2], [3, 4]])
    with pytest.raises(ValueError, match="non-decreasing time order"):
        mw.make_from_serial_content_64(content, np.array([[0, 3]]))
    with pytest.raises(ValueError, match=r"got t=nan"):
        mw.make_from_serial_content_64(content, np.array([[1, 2]]))


ARRAY_ERRORS = [
    (np.zeros(5), np.array([[0, 1]]), "content should have 2 dimensions (content has shape (5))."),
    (np.zeros((2, 2, 2)), np.array([[0, 1]]), "content should have 2 dimensions (content has shape (2, 2, 2))."),
    (np.array(1.0), np.array([[0, 1]]), "content should have 2 dimensions (content has shape ())."),
    (np.zeros(5), np.array([0, 1]), "content should have 2 dimensions (content has shape (5))."),
    (CONTENT, np.array([0, 1, 2, 3]), "enumeration must have at least 2 dimensions"),
    (CONTENT[:, :1], np.array([[0, 1]]), "content should have at least 2 columns (content has shape (4, 1))."),
    (CONTENT, np.array([[0], [1]]), "enumeration should have at least 2 entries along its last axis (enumeration has shape (2, 1))."),
]


@pytest.mark.parametrize("content,enumeration,msg", ARRAY_ERRORS)
def test_array_errors(content, enumeration, msg):
    with pytest.raises(RuntimeError) as info:
        mw.make_from_serial_content_64(content, enumeration)
    assert str(info.value) == msg
