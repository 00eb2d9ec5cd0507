"""Shape operations of the PCF, point-cloud, matrix and barcode tensor classes.

Each element carries a label; element positions after every operation follow
NumPy run on the array of labels. Views address the input's own element slots
(replacing an element through a view replaces it in the input). New tensors
(concatenate, stack, reshape of a non-contiguous tensor) hold the element type's
copies: point clouds and matrices keep sharing their inner storage with the
input's elements (a write into one shows in the other), PCFs and barcodes are
values of their own.
"""

import numpy as np
import pytest

import _mw_cpu as mw

P = mw.persistence
ALL = mw.slice_range(None, None, None)


class PcfKind:
    shares = False

    def __init__(self, element, tensor):
        self.element, self.tensor = element, tensor

    def make(self, label):
        return self.element(np.array([[0, label], [1, label + 1], [3, 0]]))

    def label(self, e):
        return int(np.asarray(e)[0, 1])

    def __repr__(self):
        return self.tensor.__name__


class CloudKind:
    shares = True

    def __init__(self, element, tensor):
        self.element, self.tensor = element, tensor

    def make(self, label):
        return self.element(mw.Shape([2, 2]), float(label))

    def label(self, e):
        return int(e._get_element([0, 0]))

    def peek(self, e):
        return e._get_element([1, 1])

    def poke(self, e, v):
        e._set_element([1, 1], v)

    def __repr__(self):
        return self.tensor.__name__


class MatrixKind:
    shares = True

    def __init__(self, element, tensor):
        self.element, self.tensor = element, tensor

    def make(self, label):
        m = self.element(3)
        m[0, 1] = label + 1
        m[1, 2] = 0.5
        return m

    def label(self, e):
        return int(e[0, 1]) - 1

    def peek(self, e):
        return float(e[1, 2])

    def poke(self, e, v):
        e[1, 2] = v

    def __repr__(self):
        return self.tensor.__name__


class BarcodeKind(PcfKind):
    def make(self, label):
        return self.element(np.array([[label, label + 1], [0, 5]], dtype=np.float64))

    def label(self, e):
        return int(np.asarray(e)[0, 0])


KINDS = [
    PcfKind(mw.Pcf_f32_f32, mw.Pcf32Tensor),
    PcfKind(mw.Pcf_f64_f64, mw.Pcf64Tensor),
    PcfKind(mw.Pcf_i32_i32, mw.Pcf32iTensor),
    PcfKind(mw.Pcf_i64_i64, mw.Pcf64iTensor),
    CloudKind(mw.Float32Tensor, mw.PointCloud32Tensor),
    CloudKind(mw.Float64Tensor, mw.PointCloud64Tensor),
    MatrixKind(mw.SymmetricMatrix_f32, mw.SymmetricMatrix32Tensor),
    MatrixKind(mw.SymmetricMatrix_f64, mw.SymmetricMatrix64Tensor),
    MatrixKind(mw.DistanceMatrix_f32, mw.DistanceMatrix32Tensor),
    MatrixKind(mw.DistanceMatrix_f64, mw.DistanceMatrix64Tensor),
    BarcodeKind(P.Barcode32, P.Barcode32Tensor),
    BarcodeKind(P.Barcode64, P.Barcode64Tensor),
]


def shape_of(t):
    return tuple(t.shape[k] for k in range(len(t.shape)))


def labelled(kind, labels):
    labels = np.asarray(labels)
    t = kind.tensor(mw.Shape(list(labels.shape)))
    for idx in np.ndindex(labels.shape):
        t._set_element(list(idx), kind.make(int(labels[idx])))
    return t


def labels_of(kind, t):
    shape = shape_of(t)
    out = np.empty(shape, dtype=np.int64)
    for idx in np.ndindex(shape):
        out[idx] = kind.label(t._get_element(list(idx)))
    return out


def rev(t):
    return t[[ALL, mw.slice_range(None, None, -1)]]


# Each row: (name, operation on the tensor class and the tensor, the same on NumPy
# labels, is the result a view).
OPERATIONS = [
    ("reshape", lambda C, t: t.reshape([3, -1]), lambda a: a.reshape(3, -1), True),
    ("reshape copy", lambda C, t: t.transpose().reshape([-1]), lambda a: a.T.reshape(-1), False),
    ("transpose", lambda C, t: t.transpose(), lambda a: a.T, True),
    ("transpose axes", lambda C, t: t.transpose(axes=[1, 0]), lambda a: a.T, True),
    ("swapaxes", lambda C, t: t.swapaxes(0, 1), lambda a: np.swapaxes(a, 0, 1), True),
    ("expand_dims", lambda C, t: t.expand_dims(-2), lambda a: np.expand_dims(a, -2), True),
    ("squeeze", lambda C, t: t.expand_dims(0).squeeze(), lambda a: a, True),
    ("squeeze axis", lambda C, t: t.expand_dims(2).squeeze(2), lambda a: a, True),
    ("concatenate", lambda C, t: C.concatenate([t, rev(t)], 1), lambda a: np.concatenate([a, a[:, ::-1]], 1), False),
    ("concatenate views", lambda C, t: C.concatenate([t.transpose(), rev(t).transpose()]),
     lambda a: np.concatenate([a.T, a[:, ::-1].T]), False),
    ("stack", lambda C, t: C.stack([t, rev(t)], axis=-1), lambda a: np.stack([a, a[:, ::-1]], -1), False),
    ("split_indices", lambda C, t: C.split_indices(t, [2, 1], 1)[2], lambda a: np.split(a, [2, 1], 1)[2], True),
    ("split_sections", lambda C, t: C.split_sections(t, 2)[1], lambda a: np.split(a, 2)[1], True),
    ("array_split", lambda C, t: C.array_split(rev(t), 2, axis=1)[0], lambda a: np.array_split(a[:, ::-1], 2, 1)[0],
     True),
]


@pytest.mark.parametrize("kind", KINDS, ids=repr)
@pytest.mark.parametrize("name,op,reference,is_view", OPERATIONS, ids=[o[0] for o in OPERATIONS])
def test_element_positions_and_sharing(kind, name, op, reference, is_view):
    a = np.arange(6).reshape(2, 3)
    t = labelled(kind, a)
    r = op(kind.tensor, t)
    assert type(r) is kind.tensor
    expected = reference(a)
    np.testing.assert_array_equal(labels_of(kind, r), expected)
    assert r.is_contiguous() == (not is_view or name in ("reshape", "expand_dims", "squeeze", "squeeze axis"))

    # Replacing an element through the result replaces the input's slot exactly
    # when the result is a view.
    first = [0] * len(r.shape)
    source_label = int(expected[tuple(first)])
    position = tuple(np.argwhere(a == source_label)[0])
    r._set_element(first, kind.make(99))
    assert (labels_of(kind, t)[position] == 99) == is_view
    r._set_element(first, kind.make(source_label))

    if is_view or not kind.shares:
        return
    # The element type's copy: inner storage shared with the input's element.
    last = [n - 1 for n in shape_of(r)]
    position = tuple(np.argwhere(a == int(expected[tuple(last)]))[0])
    kind.poke(r._get_element(last), 7.0)
    assert kind.peek(t._get_element(list(position))) == 7.0


@pytest.mark.parametrize("kind", KINDS, ids=repr)
def test_refusals_are_the_same_for_every_class(kind):
    t = labelled(kind, np.arange(6).reshape(2, 3))
    C = kind.tensor
    one = t[[mw.slice_index(0), mw.slice_index(0)]]
    for call, message in [
        (lambda: t.reshape([4, -1]), "Cannot infer dimension: total size 6 is not divisible by 4"),
        (lambda: t.transpose([0, 0]), "transpose: repeated axis 0"),
        (lambda: t.squeeze(1), "squeeze: cannot squeeze axis 1 with size 3"),
        (lambda: C.concatenate([t, t.transpose()]), "concatenate: shape mismatch on dimension 1"),
        (lambda: C.stack([t, t.transpose()]), "stack: all tensors must have the same shape"),
        (lambda: C.split_sections(t, 2, 1),
         "split: tensor of size 3 along axis 1 cannot be evenly split into 2 sections"),
        (lambda: C.array_split(t, 0), "array_split: number of sections must be > 0"),
        (lambda: C.concatenate([one.broadcast_to([2**62])] * 4), "concatenate: result is too large"),
    ]:
        with pytest.raises(ValueError) as info:
            call()
        assert str(info.value) == message, message
    with pytest.raises(ValueError, match=r"target is too large$"):
        t.broadcast_to([2**32, 2**32, 2, 3])


@pytest.mark.parametrize("kind", KINDS, ids=repr)
def test_empty_and_zero_dimensional_tensors(kind):
    empty = kind.tensor(mw.Shape([0, 3]))
    assert shape_of(kind.tensor.concatenate([empty, labelled(kind, [[1, 2, 3]])])) == (1, 3)
    assert shape_of(kind.tensor.stack([empty, empty], 1)) == (0, 2, 3)
    assert [shape_of(p) for p in kind.tensor.array_split(empty, 3, 1)] == [(0, 1)] * 3
    scalar = labelled(kind, np.array(5))
    s = kind.tensor.stack([scalar, scalar.reshape([1, 1]).squeeze()])
    assert labels_of(kind, s).tolist() == [5, 5]
