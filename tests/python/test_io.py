"""IoOps: saving tensors and objects into Python file objects and loading them
back, and how the adapters treat files that read, write or seek unusually."""

import bz2
import contextlib
import errno
import gzip
import io
import lzma
import os
import re
import socket
import struct
import subprocess
import sys
import tarfile
import zipfile

import numpy as np
import pytest

import _mw_cpu as mw

P = mw.persistence
IO = mw.IoOps


def exact(text):
    return "^" + re.escape(text) + "$"


# ---------------------------------------------------------------- sample values


class Kind:
    """One element type: its tensor class, save suffix, sample elements and a
    plain Python form of an element for comparisons."""

    def __init__(self, prefix, suffix, make, plain, from_array=None):
        self.tensor = getattr(mw, prefix + "Tensor", None) or getattr(P, prefix + "Tensor")
        self.suffix, self.make, self.plain, self.from_array = suffix, make, plain, from_array

    def tensor_of(self, shape):
        if self.from_array is not None:
            n = int(np.prod(shape)) if shape else 1
            return self.from_array(np.arange(n).reshape(shape))
        t = self.tensor(mw.Shape(list(shape)))
        for k, index in enumerate(np.ndindex(*shape)):
            t._set_element(list(index), self.make(k))
        return t

    def __repr__(self):
        return self.suffix


def pcf(cls, dtype):
    def make(k):
        rows = [[2 * j, k - j] for j in range(k % 4 + 1)]
        return cls(np.array(rows, dtype=dtype))

    return make


def cloud(convert, dtype):
    def make(k):
        return convert(np.arange(k % 3 * 2 + 2, dtype=dtype).reshape(-1, 2) + k)

    return make


def barcode(cls, dtype):
    # The second bar dies before it is born: stored bars are kept as they are.
    def make(k):
        rows = [[j + k, 0.5 if j == 1 else j + k + 1] for j in range(k % 3)]
        return cls(np.array(rows, dtype=dtype).reshape(-1, 2))

    return make


def matrix(cls):
    def make(k):
        m = cls(k % 4)
        for i in range(k % 4):
            for j in range(i):
                m[i, j] = k + i * 4 + j
        return m

    return make


def plain_array(x):
    return np.asarray(x).tolist()


def plain_cloud(x):
    return (list(x.shape), np.asarray(x.copy()).tolist())


def plain_matrix(x):
    return x.to_dense().tolist()


def numbers(convert, dtype):
    def from_array(a):
        if dtype is bool:
            values = a % 3 == 0
        elif np.issubdtype(dtype, np.floating):
            values = a * 1.25 - 3
        elif np.issubdtype(dtype, np.signedinteger):
            values = a % 7 * 3 - 5
        else:
            values = a * 3 + 1
        return convert(np.asarray(values, dtype=dtype))

    return from_array


NUMBERS = [
    Kind("Float32", "float32", None, float, numbers(mw.ndarray_to_tensor_32, np.float32)),
    Kind("Float64", "float64", None, float, numbers(mw.ndarray_to_tensor_64, np.float64)),
    Kind("Int32", "int32", None, int, numbers(mw.ndarray_to_tensor_i32, np.int32)),
    Kind("Int64", "int64", None, int, numbers(mw.ndarray_to_tensor_i64, np.int64)),
    Kind("Uint32", "uint32", None, int, numbers(mw.ndarray_to_tensor_u32, np.uint32)),
    Kind("Uint64", "uint64", None, int, numbers(mw.ndarray_to_tensor_u64, np.uint64)),
    Kind("Bool", "bool", None, bool, numbers(mw.ndarray_to_bool_tensor, bool)),
]
PCFS = [
    Kind("Pcf32", "pcf32", pcf(mw.Pcf_f32_f32, np.float32), plain_array),
    Kind("Pcf64", "pcf64", pcf(mw.Pcf_f64_f64, np.float64), plain_array),
    Kind("Pcf32i", "pcf32i", pcf(mw.Pcf_i32_i32, np.int32), plain_array),
    Kind("Pcf64i", "pcf64i", pcf(mw.Pcf_i64_i64, np.int64), plain_array),
]
CLOUDS = [
    Kind("PointCloud32", "point_cloud32", cloud(mw.ndarray_to_tensor_32, np.float32), plain_cloud),
    Kind("PointCloud64", "point_cloud64", cloud(mw.ndarray_to_tensor_64, np.float64), plain_cloud),
]
OBJECTS = [
    Kind("Barcode32", "barcode32", barcode(P.Barcode32, np.float32), plain_array),
    Kind("Barcode64", "barcode64", barcode(P.Barcode64, np.float64), plain_array),
    Kind("SymmetricMatrix32", "symmetric_matrix32", matrix(mw.SymmetricMatrix_f32), plain_matrix),
    Kind("SymmetricMatrix64", "symmetric_matrix64", matrix(mw.SymmetricMatrix_f64), plain_matrix),
    Kind("DistanceMatrix32", "distance_matrix32", matrix(mw.DistanceMatrix_f32), plain_matrix),
    Kind("DistanceMatrix64", "distance_matrix64", matrix(mw.DistanceMatrix_f64), plain_matrix),
]
ALL_KINDS = NUMBERS + PCFS + CLOUDS + OBJECTS
OBJECT_KINDS = PCFS + OBJECTS
OBJECT_CLASSES = {
    "pcf32": mw.Pcf_f32_f32,
    "pcf64": mw.Pcf_f64_f64,
    "pcf32i": mw.Pcf_i32_i32,
    "pcf64i": mw.Pcf_i64_i64,
    "barcode32": P.Barcode32,
    "barcode64": P.Barcode64,
    "symmetric_matrix32": mw.SymmetricMatrix_f32,
    "symmetric_matrix64": mw.SymmetricMatrix_f64,
    "distance_matrix32": mw.DistanceMatrix_f32,
    "distance_matrix64": mw.DistanceMatrix_f64,
}


def contents(kind, t):
    shape = list(t.shape)
    return shape, [kind.plain(t._get_element(list(i))) for i in np.ndindex(*shape)]


def save_tensor(kind, t, file=None):
    file = io.BytesIO() if file is None else file
    getattr(IO, "save_" + kind.suffix + "_tensor")(t, file)
    return file


def saved(kind, t):
    return save_tensor(kind, t).getvalue()


def load_tensor(data):
    return IO.load_tensor_from_file(io.BytesIO(data))


def row_major(shape):
    strides, s = [], 1
    for e in reversed(shape):
        strides.insert(0, s)
        s *= e
    return strides


# ---------------------------------------------------------------- round trips


@pytest.mark.parametrize("kind", ALL_KINDS, ids=repr)
@pytest.mark.parametrize("shape", [(5,), (2, 3), (0, 3), (3, 0), (2, 1, 2)], ids=str)
def test_every_tensor_class_comes_back(kind, shape):
    t = kind.tensor_of(shape)
    back = load_tensor(saved(kind, t))
    assert type(back) is kind.tensor
    assert contents(kind, back) == contents(kind, t)
    assert list(back.strides) == row_major(shape) and back.offset == 0 and back.is_contiguous()


S = mw.slice_range
VIEWS = {
    "every second column": lambda t: t[[mw.slice_all(), S(1, None, 2)]],
    "reversed rows": lambda t: t[[S(None, None, -1)]],
    "reversed with step": lambda t: t[[S(None, None, -2), S(None, None, -1)]],
    "one row": lambda t: t[[mw.slice_index(2)]],
    "one column": lambda t: t[[mw.slice_all(), mw.slice_index(3)]],
    "broadcast row": lambda t: t[[mw.slice_index(1)]].broadcast_to([3, 5]),
    "flattened slice": lambda t: t[[S(1, 3, None)]].flatten(),
    "transposed": lambda t: t.transpose(),
    "swapped axes of a slice": lambda t: t[[S(None, None, -1), S(1, None, 2)]].swapaxes(0, 1),
    "inserted axis": lambda t: t.expand_dims(1),
    "inserted axis of a transpose": lambda t: t.transpose().expand_dims(0),
    "middle split piece": lambda t: type(t).split_sections(t, 5, 1)[2],
    "squeezed row": lambda t: t[[S(2, 3, None)]].squeeze(),
}


@pytest.mark.parametrize("kind", ALL_KINDS, ids=repr)
@pytest.mark.parametrize("view", list(VIEWS), ids=str)
def test_views_are_saved_as_the_tensor_they_show(kind, view):
    t = VIEWS[view](kind.tensor_of((4, 5)))
    back = load_tensor(saved(kind, t))
    assert type(back) is kind.tensor
    assert contents(kind, back) == contents(kind, t)
    assert list(back.strides) == row_major(list(t.shape))


@pytest.mark.parametrize("kind", OBJECT_KINDS, ids=repr)
def test_every_object_class_comes_back(kind):
    save = getattr(IO, "save_" + kind.suffix + "_object")
    for k in range(6):
        x = kind.make(k)
        b = io.BytesIO()
        save(x, b)
        b.seek(0)
        back = IO.load_object_from_file(b)
        assert type(back) is OBJECT_CLASSES[kind.suffix]
        assert kind.plain(back) == kind.plain(x)


def test_loaded_values_have_storage_of_their_own():
    t = mw.ndarray_to_tensor_64(np.arange(4.0))
    back = load_tensor(saved(NUMBERS[1], t))
    np.asarray(back)[0] = 99.0
    assert t._get_element([0]) == 0.0
    m = mw.SymmetricMatrix_f64(2)
    b = io.BytesIO()
    IO.save_symmetric_matrix64_object(m, b)
    back_m = IO.load_object_from_file(io.BytesIO(b.getvalue()))
    back_m[1, 0] = 5.0
    assert m[1, 0] == 0.0


def test_bool_bytes_written_through_a_buffer_are_saved_as_ones():
    t = mw.ndarray_to_bool_tensor(np.array([True, False, True]))
    np.asarray(t).view(np.uint8)[0] = 7
    data = saved(NUMBERS[6], t)
    assert data[-3:] == b"\x01\x00\x01"
    assert contents(NUMBERS[6], load_tensor(data))[1] == [True, False, True]


def test_float_special_values_keep_their_bits():
    values = np.array([np.nan, -0.0, np.inf, -np.inf, 5e-324], dtype=np.float64)
    back = load_tensor(saved(NUMBERS[1], mw.ndarray_to_tensor_64(values)))
    assert np.asarray(back).tobytes() == values.tobytes()


# ---------------------------------------------------------------- record bytes


def header(version=2, strings=None):
    return b"\x01QZVRe" + struct.pack("<i", version) + b"".join(struct.pack("<Q", len(s)) + s for s in strings)


def header_strings(data):
    """The three header strings of a version-2 record and the offset after them."""
    pos, strings = 10, []
    for _ in range(3):
        (n,) = struct.unpack_from("<Q", data, pos)
        strings.append(data[pos + 8 : pos + 8 + n])
        pos += 8 + n
    return strings, pos


def test_record_of_a_small_tensor_byte_for_byte():
    t = mw.ndarray_to_tensor_32(np.array([[0.5, 1.0, 1.5], [2.0, 2.5, 3.0]], dtype=np.float32))
    data = saved(NUMBERS[0], t)
    assert data[:10] == b"\x01QZVRe\x02\x00\x00\x00"
    strings, pos = header_strings(data)
    version, date, platform = (s.decode() for s in strings)
    assert re.fullmatch(r"\d+\.\d+\.\d+", version)
    assert re.fullmatch(r"\d\d/\d\d/\d{4}", date)
    assert re.fullmatch(r"[a-z0-9_]+-[a-z0-9_]+", platform)
    expected = header(2, strings) + struct.pack("<Iii", 1, 1, 32) + struct.pack("<Q", 2)
    expected += struct.pack("<QqQq", 2, 3, 3, 1) + struct.pack("<6f", 0.5, 1.0, 1.5, 2.0, 2.5, 3.0)
    assert data == expected


def test_record_of_a_pcf_object_byte_for_byte():
    b = io.BytesIO()
    IO.save_pcf64i_object(mw.Pcf_i64_i64(np.array([[0, -1], [5, 9]], dtype=np.int64)), b)
    data = b.getvalue()
    strings, pos = header_strings(data)
    assert data == header(2, strings) + struct.pack("<Iii", 2, 101, 64) + struct.pack("<Q4q", 2, 0, -1, 5, 9)


def test_version_one_records_load():
    t = NUMBERS[3].tensor_of((2, 3))
    data = saved(NUMBERS[3], t)
    strings, pos = header_strings(data)
    v1 = header(1, strings[:2]) + data[pos:]
    assert contents(NUMBERS[3], load_tensor(v1)) == contents(NUMBERS[3], t)
    b = io.BytesIO()
    IO.save_barcode32_object(OBJECTS[0].make(2), b)
    strings, pos = header_strings(b.getvalue())
    back = IO.load_object_from_file(io.BytesIO(header(1, strings[:2]) + b.getvalue()[pos:]))
    assert plain_array(back) == plain_array(OBJECTS[0].make(2))


# ---------------------------------------------------------------- refusals and messages


NO_AXES = "Cannot save a tensor with no axes: its value would be lost"


@pytest.mark.parametrize(
    "kind,value",
    [
        (NUMBERS[1], lambda: mw.Float64Tensor(mw.Shape([]), 3.5)),
        (NUMBERS[1], lambda: mw.Float64Tensor(mw.Shape([]), -0.0)),  # equal to 0.0, but would come back as 0.0
        (NUMBERS[6], lambda: mw.BoolTensor(mw.Shape([]), True)),
        (PCFS[0], lambda: mw.Pcf32Tensor(mw.Shape([]), mw.Pcf_f32_f32(np.array([[0, 1]], dtype=np.float32)))),
        (CLOUDS[0], lambda: mw.PointCloud32Tensor(mw.Shape([]), CLOUDS[0].make(0))),
        (OBJECTS[2], lambda: mw.SymmetricMatrix32Tensor(mw.Shape([]), mw.SymmetricMatrix_f32(2))),
    ],
    ids=lambda v: v.suffix if isinstance(v, Kind) else "",
)
def test_tensors_with_no_axes_are_refused_before_a_byte_is_written(kind, value):
    b = io.BytesIO()
    with pytest.raises(RuntimeError, match=exact(NO_AXES)):
        save_tensor(kind, value(), b)
    assert b.getvalue() == b""


def body_of(data):
    """The bytes of a tensor record after its content kind."""
    return data[header_strings(data)[1] + 4 :]


@pytest.mark.parametrize(
    "kind,value,body",
    [
        # Point clouds fresh from the tensor constructor are clouds with no axes holding 0.
        (CLOUDS[1], lambda: mw.PointCloud64Tensor(mw.Shape([2])),
         struct.pack("<iiQQq", 1000, 64, 1, 2, 1) + struct.pack("<iiQ", 1, 64, 0) * 2),
        (CLOUDS[0], lambda: mw.PointCloud32Tensor(mw.Shape([])), struct.pack("<iiQ", 1000, 32, 0)),
        (NUMBERS[1], lambda: mw.Float64Tensor(mw.Shape([])), struct.pack("<iiQ", 1, 64, 0)),
        (NUMBERS[6], lambda: mw.BoolTensor(mw.Shape([]), False), struct.pack("<iiQ", 4, 8, 0)),
        (PCFS[3], lambda: mw.Pcf64iTensor(mw.Shape([]), mw.Pcf_i64_i64()), struct.pack("<iiQ", 101, 64, 0)),
        (OBJECTS[1], lambda: P.Barcode64Tensor(mw.Shape([])), struct.pack("<iiQ", 10000, 64, 0)),
        (OBJECTS[4], lambda: mw.DistanceMatrix32Tensor(mw.Shape([])), struct.pack("<iiQ", 1120, 32, 0)),
    ],
    ids=lambda v: v.suffix if isinstance(v, Kind) else "",
)
def test_tensors_holding_default_elements_without_axes_save_and_load_back(kind, value, body):
    t = value()
    data = saved(kind, t)
    assert body_of(data) == body
    back = load_tensor(data)
    assert type(back) is kind.tensor
    assert contents(kind, back) == contents(kind, t)
    if kind in CLOUDS:
        assert all(plain_cloud(back._get_element(list(i))) == ([], 0.0) for i in np.ndindex(*t.shape))


def test_one_point_cloud_without_axes_is_enough_to_refuse():
    t = CLOUDS[1].tensor_of((3,))
    t._set_element([1], mw.Float64Tensor(mw.Shape([]), 1.0))
    with pytest.raises(RuntimeError, match=exact(NO_AXES)):
        saved(CLOUDS[1], t)


def test_values_of_other_classes_are_refused():
    with pytest.raises(TypeError):
        IO.save_float32_tensor(mw.Float64Tensor(mw.Shape([1])), io.BytesIO())
    with pytest.raises(TypeError):
        IO.save_pcf32_object(mw.Pcf_f64_f64(), io.BytesIO())
    with pytest.raises(TypeError):
        IO.save_pcf32_tensor(mw.Pcf_f32_f32(), io.BytesIO())
    with pytest.raises(TypeError):
        IO.save_barcode32_object(None, io.BytesIO())
    with pytest.raises(TypeError, match="No constructor defined"):
        IO()


def test_content_kind_and_type_messages():
    tensor = saved(NUMBERS[0], NUMBERS[0].tensor_of((2,)))
    obj = io.BytesIO()
    IO.save_pcf32_object(mw.Pcf_f32_f32(), obj)
    kind_message = "Expected format type {} for this operation but got format type {}"
    with pytest.raises(RuntimeError, match=exact(kind_message.format("SingleTensor", "SingleObject"))):
        load_tensor(obj.getvalue())
    with pytest.raises(RuntimeError, match=exact(kind_message.format("SingleObject", "SingleTensor"))):
        IO.load_object_from_file(io.BytesIO(tensor))
    strings, pos = header_strings(tensor)
    with pytest.raises(RuntimeError, match=exact("Unhandled tensor type (5, 32)")):
        load_tensor(tensor[:pos] + struct.pack("<Iii", 1, 5, 32))
    with pytest.raises(RuntimeError, match=exact("Unhandled object type (1000, 64)")):
        IO.load_object_from_file(io.BytesIO(tensor[:pos] + struct.pack("<Iii", 2, 1000, 64)))
    with pytest.raises(RuntimeError, match=exact("Incorrect strides in saved data (expected 1 but got 2)")):
        load_tensor(tensor[:pos] + struct.pack("<IiiQQq", 1, 1, 32, 1, 2, 2))
    with pytest.raises(RuntimeError, match=exact("Tensor shape in saved data is too large (file may be corrupted)")):
        load_tensor(tensor[:pos] + struct.pack("<IiiQQqQq", 1, 1, 64, 2, 2**62, 4, 4, 1))
    with pytest.raises(RuntimeError, match=exact("PCF with no breakpoints in saved data (file may be corrupted)")):
        IO.load_object_from_file(io.BytesIO(tensor[:pos] + struct.pack("<IiiQ", 2, 100, 32, 0)))
    with pytest.raises(RuntimeError, match=exact("Unrecognized file format.")):
        load_tensor(b"\x00QZVRe" + tensor[6:])
    with pytest.raises(RuntimeError, match=exact("Incorrect number of bytes returned (file may be corrupted)")):
        load_tensor(tensor[:-2])


@pytest.mark.parametrize("data", [b"", b"\x01QZ", b"\x01QZVRe\x02\x00\x00\x00\x05\x00\x00\x00\x00\x00\x00\x000.1"])
def test_short_data_is_unexpected_eof(data):
    with pytest.raises(RuntimeError, match=exact("Unexpected EOF")):
        load_tensor(data)
    with pytest.raises(RuntimeError, match=exact("Unexpected EOF")):
        IO.load_object_from_file(io.BytesIO(data))


def load_object(data):
    return IO.load_object_from_file(io.BytesIO(data))


SHORT = "Incorrect number of bytes returned (file may be corrupted)"


def test_forged_counts_end_at_the_end_of_the_data():
    strings, _ = header_strings(saved(NUMBERS[0], NUMBERS[0].tensor_of((1,))))
    start = header(2, strings)
    cases = [
        # 2^40 float64 elements promised, one delivered
        (load_tensor, struct.pack("<IiiQQq", 1, 1, 64, 1, 2**40, 1) + struct.pack("<d", 1.0)),
        # a PCF promising 2^60 breakpoints
        (load_object, struct.pack("<IiiQ", 2, 100, 64, 2**60) + struct.pack("<2d", 0, 1)),
        # a distance matrix of 2^20 points
        (load_object, struct.pack("<IiiQ", 2, 1120, 64, 2**20) + struct.pack("<d", 1)),
        # 2^62 axes
        (load_tensor, struct.pack("<IiiQ", 1, 1, 64, 2**62) + struct.pack("<Qq", 1, 1)),
    ]
    for load, body in cases:
        with pytest.raises(RuntimeError, match=exact(SHORT)):
            load(start + body)


def pcf_record(cls, suffix, rows, dtype):
    b = io.BytesIO()
    getattr(IO, "save_%s_object" % suffix)(cls(np.array([[0, 7]], dtype=dtype)), b)
    data = b.getvalue()
    code = data[: -8 - 2 * np.dtype(dtype).itemsize]  # the record up to its breakpoint count
    return code + struct.pack("<Q", len(rows)) + np.array(rows, dtype=dtype).tobytes()


PCF_DTYPES = {"pcf32": np.float32, "pcf64": np.float64, "pcf32i": np.int32, "pcf64i": np.int64}
INVALID_PCFS = [
    ("first time 1", [[1, 5], [2, 0]], "The first breakpoint must have time t=0 (got t=1.000000)."),
    ("times decrease", [[0, 5], [3, 1], [2, 0]], "Breakpoints must be given in non-decreasing time order."),
    ("NaN time", [[0, 5], [np.nan, 1]], "Breakpoints must be given in non-decreasing time order."),
    ("NaN first time", [[np.nan, 5]], "The first breakpoint must have time t=0 (got t=nan)."),
]


@pytest.mark.parametrize(
    "kind,rows,rule",
    [
        pytest.param(kind, rows, rule, id=kind.suffix + "-" + name)
        for kind in PCFS
        for name, rows, rule in INVALID_PCFS
        if "NaN" not in name or kind.suffix in ("pcf32", "pcf64")
    ],
)
def test_pcfs_their_constructor_refuses_do_not_load(kind, rows, rule):
    dtype = PCF_DTYPES[kind.suffix]
    cls = OBJECT_CLASSES[kind.suffix]
    with pytest.raises(ValueError, match=exact(rule)):
        cls(np.array(rows, dtype=dtype))
    message = "Invalid PCF in saved data: " + rule + " (file may be corrupted)"
    with pytest.raises(RuntimeError, match=exact(message)):
        load_object(pcf_record(cls, kind.suffix, rows, dtype))
    # as the last element of a tensor of functions
    t = kind.tensor_of((3,))
    data = saved(kind, t)
    last = np.asarray(t._get_element([2])).astype(dtype)
    tail = struct.pack("<Q", len(last)) + last.tobytes()
    assert data.endswith(tail)
    with pytest.raises(RuntimeError, match=exact(message)):
        load_tensor(data[: -len(tail)] + struct.pack("<Q", len(rows)) + np.array(rows, dtype=dtype).tobytes())


def test_pcfs_with_equal_times_or_a_first_time_of_minus_zero_load():
    for rows in [[[0, 1], [2, 2], [2, 3]], [[-0.0, 1], [1, 2]]]:
        back = load_object(pcf_record(mw.Pcf_f64_f64, "pcf64", rows, np.float64))
        assert np.asarray(back).tolist() == rows


@pytest.mark.parametrize("bits", [32, 64])
@pytest.mark.parametrize(
    "entries,rule",
    [([1, 2, -2], "Entries must be nonnegative"), ([1, np.nan, 3], "Matrix contains NaN"), ([1, np.inf, 0], None)],
    ids=["negative", "NaN", "infinite"],
)
def test_distance_matrices_from_dense_refuses_do_not_load(bits, entries, rule):
    dtype = np.float32 if bits == 32 else np.float64
    cls = getattr(mw, "DistanceMatrix_f%d" % bits)
    dense = np.zeros((3, 3), dtype=dtype)
    dense[[1, 2, 2], [0, 0, 1]] = entries
    dense += dense.T
    b = io.BytesIO()
    getattr(IO, "save_distance_matrix%d_object" % bits)(cls(3), b)
    record = b.getvalue()[: -3 * (bits // 8)] + np.array(entries, dtype=dtype).tobytes()
    tensors = getattr(mw, "DistanceMatrix%dTensor" % bits)(mw.Shape([2]), cls(3))
    t_data = saved(OBJECTS[4 + (bits == 64)], tensors)
    t_record = t_data[: -3 * (bits // 8)] + np.array(entries, dtype=dtype).tobytes()
    if rule is None:
        assert np.array_equal(load_object(record).to_dense(), dense)
        assert np.array_equal(load_tensor(t_record)._get_element([1]).to_dense(), dense)
        return
    with pytest.raises(ValueError, match=exact(rule)):
        cls.from_dense(dense)
    message = "Invalid distance matrix in saved data: " + rule + " (file may be corrupted)"
    with pytest.raises(RuntimeError, match=exact(message)):
        load_object(record)
    with pytest.raises(RuntimeError, match=exact(message)):
        load_tensor(t_record)


@pytest.mark.parametrize("bits", [32, 64])
def test_a_distance_matrix_holding_nan_is_refused_before_anything_is_written(bits):
    # The entry writer stores a NaN, but loading refuses one: saving it would
    # report success for a record that can never be read back.
    m = getattr(mw, "DistanceMatrix_f%d" % bits)(3)
    m[2, 1] = np.nan
    tensors = getattr(mw, "DistanceMatrix%dTensor" % bits)(mw.Shape([2]))
    tensors._set_element([1], m)
    message = "Cannot save a distance matrix that contains NaN: it could not be loaded back"
    for save, value in [("save_distance_matrix%d_object", m), ("save_distance_matrix%d_tensor", tensors)]:
        b = io.BytesIO()
        with pytest.raises(RuntimeError, match=exact(message)):
            getattr(IO, save % bits)(value, b)
        assert b.getvalue() == b""


class ChangingOnFirstWrite:
    """A file whose first write runs `change`; it keeps every byte it is given."""

    def __init__(self, change):
        self.parts, self.change = [], change

    def write(self, b):
        self.parts.append(bytes(b))
        if len(self.parts) == 1:
            self.change()

    def data(self):
        return b"".join(self.parts)


def large_distances(bits, container):
    """A 1,200 x 1,200 distance matrix, alone or as the last element of a tensor, and the
    matrix through which its entries are set (the tensor's element is a view of them)."""
    cls = getattr(mw, "DistanceMatrix_f%d" % bits)
    m = cls(1200)
    m[5, 3] = 2.5
    if container == "object":
        return m, m, getattr(IO, "save_distance_matrix%d_object" % bits), IO.load_object_from_file
    t = getattr(mw, "DistanceMatrix%dTensor" % bits)(mw.Shape([2]))
    t._set_element([1], m)
    return t, t._get_element([1]), getattr(IO, "save_distance_matrix%d_tensor" % bits), IO.load_tensor_from_file


@pytest.mark.parametrize("container", ["object", "tensor"])
@pytest.mark.parametrize("bits", [32, 64])
def test_an_entry_made_nan_by_the_file_while_saving_is_refused_where_the_save_meets_it(bits, container):
    # Checked once and then written in several calls of write, the NaN set by
    # the first call went into a record that no load could read.
    value, entries, save, _ = large_distances(bits, container)
    n = 1200
    f = ChangingOnFirstWrite(lambda: entries.__setitem__((n - 1, n - 2), np.nan))
    message = "Cannot save a distance matrix that contains NaN: it could not be loaded back"
    with pytest.raises(RuntimeError, match=exact(message)):
        save(value, f)
    assert 1 < len(f.parts) and len(f.data()) < n * (n - 1) // 2 * bits // 8  # refused on the way


@pytest.mark.parametrize("container", ["object", "tensor"])
@pytest.mark.parametrize("bits", [32, 64])
def test_an_entry_changed_to_a_distance_by_the_file_while_saving_is_written(bits, container):
    value, entries, save, load = large_distances(bits, container)
    n = 1200
    f = ChangingOnFirstWrite(lambda: entries.__setitem__((n - 1, n - 2), 7.0))
    save(value, f)
    back = load(io.BytesIO(f.data()))
    m = back if container == "object" else back._get_element([1])
    assert (m[n - 1, n - 2], m[5, 3], m[n - 1, 0], m.size) == (7.0, 2.5, 0.0, n)


def clouds_with_a_large_first():
    """A tensor of three point clouds whose first fills more than one call of write."""
    t = mw.PointCloud64Tensor(mw.Shape([3]))
    t._set_element([0], mw.ndarray_to_tensor_64(np.arange(40_000.0).reshape(-1, 2)))
    t._set_element([1], mw.ndarray_to_tensor_64(np.array([[1.0, 2.0]])))
    return t


def test_a_point_cloud_without_axes_put_in_by_the_file_while_saving_is_refused():
    # Its value would be lost without a word: the record holds no element for it.
    t = clouds_with_a_large_first()
    f = ChangingOnFirstWrite(lambda: t._set_element([2], mw.Float64Tensor(mw.Shape([]), 5.0)))
    with pytest.raises(RuntimeError, match=exact(NO_AXES)):
        IO.save_point_cloud64_tensor(t, f)
    assert len(f.parts) > 1


@pytest.mark.parametrize(
    "put,expected",
    [
        (lambda: mw.Float64Tensor(mw.Shape([])), ([], 0.0)),  # holding the default value: nothing is lost
        (lambda: mw.ndarray_to_tensor_64(np.array([[3.0, 4.0]])), ([1, 2], [[3.0, 4.0]])),
    ],
    ids=["no axes, holding 0", "a cloud of one point"],
)
def test_a_savable_point_cloud_put_in_by_the_file_while_saving_is_written(put, expected):
    t = clouds_with_a_large_first()
    f = ChangingOnFirstWrite(lambda: t._set_element([2], put()))
    IO.save_point_cloud64_tensor(t, f)
    back = IO.load_tensor_from_file(io.BytesIO(f.data()))
    assert plain_cloud(back._get_element([2])) == expected
    assert plain_cloud(back._get_element([1])) == ([1, 2], [[1.0, 2.0]])


def test_symmetric_matrices_load_any_entries_as_their_constructor_takes_them():
    m = mw.SymmetricMatrix_f64(2, np.nan)
    m[1, 0] = -3.0
    b = io.BytesIO()
    IO.save_symmetric_matrix64_object(m, b)
    back = load_object(b.getvalue())
    assert back[1, 0] == -3.0 and np.isnan(back[0, 0])


def every_record():
    """One small record of every tensor kind and of every object kind, with its loader."""
    recs = [(kind.suffix + " tensor", load_tensor, saved(kind, kind.tensor_of((2, 2)))) for kind in ALL_KINDS]
    for kind in OBJECT_KINDS:
        b = io.BytesIO()
        getattr(IO, "save_" + kind.suffix + "_object")(kind.make(5), b)
        recs.append((kind.suffix + " object", load_object, b.getvalue()))
    return recs


@pytest.mark.parametrize("name,load,data", every_record(), ids=lambda v: v if isinstance(v, str) else "")
def test_a_record_cut_anywhere_after_its_header_reports_the_short_number(name, load, data):
    # Cut between two elements, inside one, or inside a count: a number read with too few bytes.
    _, end_of_header = header_strings(data)
    for cut in range(end_of_header, len(data)):
        with pytest.raises(RuntimeError, match=exact(SHORT)):
            load(data[:cut])
    load(data)


def test_a_header_cut_short_reports_unexpected_eof_only_in_its_bytes_and_strings():
    data = saved(NUMBERS[0], NUMBERS[0].tensor_of((1,)))
    _, end_of_header = header_strings(data)
    strings_start = 10
    expected = {}
    for cut in range(end_of_header):
        expected[cut] = "Unexpected EOF" if cut < 6 else SHORT  # magic and mark, then the version
    pos = strings_start
    while pos < end_of_header:
        (n,) = struct.unpack_from("<Q", data, pos)
        for cut in range(pos + 8, pos + 8 + n):
            expected[cut] = "Unexpected EOF"  # the bytes of a string; its length is a number
        pos += 8 + n
    for cut, message in expected.items():
        with pytest.raises(RuntimeError, match=exact(message)):
            load_tensor(data[:cut])


# ---------------------------------------------------------------- several records, seeking


def records():
    """Records of lengths on both sides of the read-ahead and of 4096."""
    kinds_values = [
        (NUMBERS[2], NUMBERS[2].tensor_of((3,))),
        (PCFS[1], PCFS[1].tensor_of((2, 2))),
        (NUMBERS[1], NUMBERS[1].tensor_of((1000,))),  # about 8 KiB
        (NUMBERS[0], NUMBERS[0].tensor_of((20000,))),  # about 80 KiB, beyond the read-ahead
        (CLOUDS[0], CLOUDS[0].tensor_of((3,))),
    ]
    return [(kind, value, saved(kind, value)) for kind, value in kinds_values]


def check_records_in_turn(file, recs, offsets=None):
    for k, (kind, value, data) in enumerate(recs):
        back = IO.load_tensor_from_file(file)
        assert contents(kind, back) == contents(kind, value)
        if offsets is not None:
            assert offsets() == sum(len(d) for _, _, d in recs[: k + 1])


def test_several_records_in_one_buffer_load_in_turn():
    recs = records()
    b = io.BytesIO(b"".join(d for _, _, d in recs))
    check_records_in_turn(b, recs, b.tell)
    with pytest.raises(RuntimeError, match=exact("Unexpected EOF")):
        IO.load_tensor_from_file(b)


def test_record_ending_where_a_4096_byte_read_would_end():
    # The first record is as long as a 4096-byte read minus one element.
    first = NUMBERS[0].tensor_of((1,))
    head = len(saved(NUMBERS[0], first)) - 4
    first = NUMBERS[0].tensor_of(((4096 - head) // 4,))
    second = PCFS[0].tensor_of((2,))
    data = saved(NUMBERS[0], first) + saved(PCFS[0], second)
    b = io.BytesIO(data)
    IO.load_tensor_from_file(b)
    assert contents(PCFS[0], IO.load_tensor_from_file(b)) == contents(PCFS[0], second)


@pytest.mark.parametrize("buffering", [0, -1], ids=["raw", "buffered"])
def test_several_records_in_a_real_file(tmp_path, buffering):
    recs = records()
    path = tmp_path / "records.bin"
    with open(path, "wb", buffering=buffering) as f:
        for kind, value, _ in recs:
            save_tensor(kind, value, f)
        f.write(b"tail")
    assert path.read_bytes() == b"".join(d for _, _, d in recs) + b"tail"
    with open(path, "rb", buffering=buffering) as f:
        check_records_in_turn(f, recs, f.tell)
        assert f.read() == b"tail"


class ReadOnly:
    """A stream that only reads, cannot seek, and hands out at most `most`
    bytes per call, whatever is asked."""

    def __init__(self, data, most=None):
        self.inner = io.BytesIO(data)
        self.most = most
        self.asked = []

    def read(self, n):
        self.asked.append(n)
        return self.inner.read(n if self.most is None else min(n, self.most))


def test_reader_giving_one_byte_per_call():
    recs = records()[:3]
    r = ReadOnly(b"".join(d for _, _, d in recs), most=1)
    check_records_in_turn(r, recs, r.inner.tell)


def test_stream_that_cannot_seek_gives_up_no_bytes_of_the_next_record():
    recs = records()
    r = ReadOnly(b"".join(d for _, _, d in recs))
    check_records_in_turn(r, recs, r.inner.tell)
    assert max(r.asked) <= 16 << 20


class Unseekable(io.RawIOBase):
    """A raw stream that says it cannot seek."""

    def __init__(self, data):
        self.inner = io.BytesIO(data)

    def readable(self):
        return True

    def readinto(self, b):
        chunk = self.inner.read(len(b))
        b[: len(chunk)] = chunk
        return len(chunk)


def test_pipe_like_streams_load_records_in_turn():
    recs = records()[:3]
    r = Unseekable(b"".join(d for _, _, d in recs))
    check_records_in_turn(r, recs, r.inner.tell)
    rfd, wfd = os.pipe()
    data = b"".join(d for _, _, d in recs)
    with open(wfd, "wb") as w:
        w.write(data)  # small enough for the pipe's buffer
    with open(rfd, "rb") as r:
        check_records_in_turn(r, recs)


class CountingBytes(io.BytesIO):
    """The bytes under a compressed file, counting what is read of them."""

    def __init__(self, data):
        super().__init__(data)
        self.taken = 0

    def read(self, n=-1):
        chunk = super().read(n)
        self.taken += len(chunk)
        return chunk

    def readinto(self, b):
        n = super().readinto(b)
        self.taken += n
        return n


def gzip_file(data):
    raw = CountingBytes(gzip.compress(data))
    return raw, gzip.GzipFile(fileobj=raw)


def bz2_file(data):
    raw = CountingBytes(bz2.compress(data))
    return raw, bz2.BZ2File(raw)


def lzma_file(data):
    raw = CountingBytes(lzma.compress(data))
    return raw, lzma.LZMAFile(raw)


def zip_member(data):
    archive = io.BytesIO()
    with zipfile.ZipFile(archive, "w", zipfile.ZIP_DEFLATED) as z:
        z.writestr("records.bin", data)
    raw = CountingBytes(archive.getvalue())
    return raw, zipfile.ZipFile(raw).open("records.bin")


@pytest.mark.parametrize("opener", [gzip_file, bz2_file, lzma_file, zip_member], ids=lambda f: f.__name__)
def test_records_in_a_compressed_file_load_in_turn_decompressing_once(opener):
    # Seeking back in such a file decompresses it again from its start, so a
    # load that gave back bytes read ahead would make n loads cost n^2.
    recs = records() * 8
    data = b"".join(d for _, _, d in recs) + b"tail"
    raw, f = opener(data)
    check_records_in_turn(f, recs, f.tell)
    assert f.read() == b"tail"
    assert raw.taken <= 2 * len(raw.getvalue())


def object_records():
    """Records of objects of several kinds: (kind, value, record bytes)."""
    recs = []
    for kind in (PCFS[1], OBJECTS[0], OBJECTS[5]):
        value = kind.make(5)
        b = io.BytesIO()
        getattr(IO, "save_" + kind.suffix + "_object")(value, b)
        recs.append((kind, value, b.getvalue()))
    return recs


@pytest.mark.parametrize(
    "write,read", [("w|gz", "r|gz"), ("w|gz", "r|*"), ("w|bz2", "r|*"), ("w|xz", "r|xz"), ("w|", "r|")]
)
def test_records_in_members_of_a_tar_stream_load_in_turn(write, read):
    # A member of a tar stream peeks, has a raw file and tells its position,
    # but its seekable() and seek() raise AttributeError.
    tensors, objects = records(), object_records()
    members = {
        "tensors.bin": b"".join(d for _, _, d in tensors) + b"tail",
        "objects.bin": b"".join(d for _, _, d in objects),
    }
    archive = io.BytesIO()
    with tarfile.open(fileobj=archive, mode=write) as tf:
        for name, data in members.items():
            info = tarfile.TarInfo(name)
            info.size = len(data)
            tf.addfile(info, io.BytesIO(data))
    archive.seek(0)
    loaded = []
    with tarfile.open(fileobj=archive, mode=read) as tf:
        for member in tf:
            f = tf.extractfile(member)
            loaded.append(member.name)
            if member.name == "tensors.bin":
                check_records_in_turn(f, tensors, f.tell)
                assert f.read() == b"tail"
            else:
                for kind, value, _ in objects:
                    back = IO.load_object_from_file(f)
                    assert type(back) is OBJECT_CLASSES[kind.suffix]
                    assert kind.plain(back) == kind.plain(value)
                assert f.tell() == len(members["objects.bin"])
            with pytest.raises(RuntimeError, match=exact("Unexpected EOF")):
                IO.load_object_from_file(f)
    assert loaded == list(members)


class Reader:
    """Reads from bytes and has no other method: subclasses add what they need."""

    def __init__(self, data):
        self.inner = io.BytesIO(data)

    def read(self, n):
        return self.inner.read(n)


def raising(error, *args):
    def method(self, *ignored):
        raise error(*args)

    return method


def answering(value):
    return lambda self, *ignored: value


def peek(self, n=1):
    """Shows what a buffer of 512 bytes would hold."""
    return self.inner.getvalue()[self.inner.tell() :][:512]


def tell(self):
    return self.inner.tell()


def seek(self, pos, whence=0):
    return self.inner.seek(pos, whence)


def seek_moving_to_the_end_then_raising(self, pos, whence=0):
    self.inner.seek(pos, whence)
    if whence == 2:
        raise OSError("lost on the way")
    return self.inner.tell()


SEEKS = {"seekable": answering(True), "tell": tell, "seek": seek}
TAR_STREAM_MEMBER = {"peek": peek, "raw": True, "tell": tell,
                     "seekable": raising(AttributeError, "'_Stream' object has no attribute 'seekable'"),
                     "seek": raising(AttributeError, "'_Stream' object has no attribute 'seekable'")}
# None: the file has no such method. raw only needs to be there.
OPTIONAL_METHODS = {
    "read only": {},
    "seekable says False": {**SEEKS, "seekable": answering(False)},
    "seekable raises OSError": {**SEEKS, "seekable": raising(OSError, "no")},
    "seekable raises AttributeError": {**SEEKS, "seekable": raising(AttributeError, "seekable")},
    "no tell": {**SEEKS, "tell": None},
    "tell raises UnsupportedOperation": {**SEEKS, "tell": raising(io.UnsupportedOperation, "tell")},
    "tell answers no number": {**SEEKS, "tell": answering("here")},
    "no seek": {**SEEKS, "seek": None},
    "seek raises UnsupportedOperation": {**SEEKS, "seek": raising(io.UnsupportedOperation, "seek")},
    "seek raises AttributeError": {**SEEKS, "seek": raising(AttributeError, "seek")},
    "seek to the end moves, then raises": {**SEEKS, "seek": seek_moving_to_the_end_then_raising},
    "peek": {"peek": peek},
    "peek, seek raises OSError": {**SEEKS, "peek": peek, "seek": raising(OSError, "seek")},
    "peek and raw, as a tar stream member": TAR_STREAM_MEMBER,
    "peek and raw, seekable says False": {**TAR_STREAM_MEMBER, "seekable": answering(False)},
    "peek and raw, tell raises OSError": {**SEEKS, "peek": peek, "raw": True, "tell": raising(OSError, "tell")},
    "peek and raw, seek raises OSError": {**SEEKS, "peek": peek, "raw": True, "seek": raising(OSError, "seek")},
    "peek and raw, seek to the end moves, then raises":
        {**SEEKS, "peek": peek, "raw": True, "seek": seek_moving_to_the_end_then_raising},
}


@pytest.mark.parametrize("methods", list(OPTIONAL_METHODS))
def test_files_whose_seeking_methods_are_missing_fail_or_say_no_load_records_in_turn(methods):
    cls = type("File", (Reader,), {k: v for k, v in OPTIONAL_METHODS[methods].items() if v is not None})
    recs = records()
    f = cls(b"".join(d for _, _, d in recs))
    check_records_in_turn(f, recs, f.inner.tell)
    with pytest.raises(RuntimeError, match=exact("Unexpected EOF")):
        IO.load_tensor_from_file(f)


class TellingZero(io.BytesIO):
    """Reads and seeks as a buffer does, but tell() always answers 0."""

    def tell(self):
        return 0


class TellingOneTooMany(io.BytesIO):
    """Reads and seeks as a buffer does, but tell() answers one more than the position."""

    def tell(self):
        return super().tell() + 1


def seeking_only_to_positions(error):
    class SeekingOnlyToPositions(io.BytesIO):
        """Seeks to a position counted from the start or the end, but not by an
        offset from where it is (whence=1)."""

        def seek(self, pos, whence=0):
            if whence == 1:
                raise error("relative seeks are not supported")
            return super().seek(pos, whence)

    SeekingOnlyToPositions.__name__ += "_" + error.__name__
    return SeekingOnlyToPositions


class SeekAnsweringNone(io.BytesIO):
    """Seeks as a buffer does, but answers None instead of the new position."""

    def seek(self, *args):
        super().seek(*args)


def mixed_records():
    """A small tensor, an object, a tensor large enough that the loader measures
    what is left of the file (240 KB, beyond the read-ahead), another object and
    another small tensor: (loader, kind, value, record bytes)."""

    def tensor(kind, shape):
        value = kind.tensor_of(shape)
        return IO.load_tensor_from_file, kind, value, saved(kind, value)

    def obj(kind):
        value = kind.make(5)
        b = io.BytesIO()
        getattr(IO, "save_" + kind.suffix + "_object")(value, b)
        return IO.load_object_from_file, kind, value, b.getvalue()

    return [tensor(NUMBERS[2], (3,)), obj(PCFS[1]), tensor(NUMBERS[1], (30000,)), obj(OBJECTS[5]),
            tensor(CLOUDS[0], (3,))]


@pytest.mark.parametrize(
    "cls",
    [TellingZero, TellingOneTooMany, seeking_only_to_positions(io.UnsupportedOperation),
     seeking_only_to_positions(OSError), SeekAnsweringNone],
    ids=lambda c: c.__name__,
)
def test_files_whose_tell_or_seek_answer_oddly_load_every_record_exactly_in_turn(cls):
    # The loader never goes to a position tell() reports, and checks seeking with
    # the relative seek that gives bytes back; a file that cannot seek that way
    # is read exactly, as a stream is.
    recs = mixed_records()
    f = cls(b"".join(d for *_, d in recs) + b"tail")
    end = 0
    for load, kind, value, data in recs:
        back = load(f)
        end += len(data)
        assert io.BytesIO.tell(f) == end  # the real position: right after the record
        if load is IO.load_tensor_from_file:
            assert type(back) is kind.tensor
            assert contents(kind, back) == contents(kind, value)
        else:
            assert type(back) is OBJECT_CLASSES[kind.suffix]
            assert kind.plain(back) == kind.plain(value)
    assert f.read() == b"tail"


class Peeking:
    """A stream that can peek but not seek; it shows at most `most` bytes per peek."""

    def __init__(self, data, most):
        self.inner = io.BytesIO(data)
        self.most = most
        self.calls = []

    def read(self, n):
        self.calls.append(("read", n))
        return self.inner.read(n)

    def peek(self, n=1):
        self.calls.append(("peek", n))
        return self.inner.getvalue()[self.inner.tell() :][: self.most]


@pytest.mark.parametrize("most", [0, 1, 3, 512, 1 << 20])
def test_peeked_bytes_are_read_only_as_far_as_the_record_goes(most):
    # A peek that shows nothing is not the end of the file while read still gives bytes.
    recs = records()
    f = Peeking(b"".join(d for _, _, d in recs), most)
    check_records_in_turn(f, recs, f.inner.tell)
    # Every peeked byte used is read once; large blocks are read without a peek.
    assert sum(n for name, n in f.calls if name == "read") == f.inner.tell()
    assert sum(1 for name, _ in f.calls if name == "peek") <= f.inner.tell() // max(most, 1) + 10 * len(recs)
    with pytest.raises(RuntimeError, match=exact("Unexpected EOF")):
        IO.load_tensor_from_file(f)


def test_a_read_that_does_not_take_what_peek_showed_is_bad_stream():
    kind, value, data = sample_record()

    class Lying(Peeking):
        def read(self, n):
            self.asked = n
            return super().read(max(n - 1, 0))

    f = Lying(data, 64)
    with pytest.raises(RuntimeError) as err:
        IO.load_tensor_from_file(f)
    n = f.asked
    assert str(err.value) == f"Bad stream: read({n}) returned {n - 1} bytes of the {n} that peek() showed."


class Overgiving:
    """Reads from bytes, but its read call number `when` (from 0) hands out
    the three bytes that follow too, more than it was asked for."""

    def __init__(self, data, when=None):
        self.inner = io.BytesIO(data)
        self.when = when
        self.reads = []  # (asked, returned)

    def read(self, n):
        chunk = self.inner.read(n + 3 if len(self.reads) == self.when else n)
        self.reads.append((n, len(chunk)))
        return chunk


class OvergivingSeekable(Overgiving):
    seekable, tell, seek = answering(True), tell, seek


class OvergivingPeeking(Overgiving):
    peek = peek


@pytest.mark.parametrize("cls", [Overgiving, OvergivingSeekable, OvergivingPeeking], ids=lambda c: c.__name__)
@pytest.mark.parametrize("where", ["first read", "last read of a record", "second read of a later record"])
def test_a_read_returning_more_than_asked_fails_the_load_that_got_it(cls, where):
    # Read exactly, read ahead, and peeked then read (the last read of a small
    # record takes what it used of the bytes peeked; a later record's second
    # read is a large block read at once).
    recs = records()
    data = b"".join(d for _, _, d in recs) + bytes(1 << 17)  # room for any read to give more
    honest = cls(data)
    starts = []  # the number of the first read of each record
    for _ in recs:
        starts.append(len(honest.reads))
        IO.load_tensor_from_file(honest)
    starts.append(len(honest.reads))
    when = {"first read": 0, "last read of a record": starts[2] - 1, "second read of a later record": starts[3] + 1}
    when = when[where]
    failing = max(k for k in range(len(recs)) if starts[k] <= when)
    assert when < starts[failing + 1]
    f = cls(data, when)
    check_records_in_turn(f, recs[:failing])
    with pytest.raises(RuntimeError) as err:
        IO.load_tensor_from_file(f)
    asked, got = f.reads[when]
    assert got == asked + 3 and len(f.reads) == when + 1
    assert str(err.value) == f"Bad stream: read({asked}) returned {got} bytes, more than it was asked for."


# ---------------------------------------------------------------- writers


class ShortWriter:
    """Takes at most `most` bytes per call and answers with `answer(n)`."""

    def __init__(self, most=None, answer=None):
        self.data = bytearray()
        self.most = most
        self.answer = answer
        self.calls = 0

    def write(self, b):
        self.calls += 1
        b = bytes(b)
        n = len(b) if self.most is None else min(len(b), self.most)
        if self.answer is not None:
            result = self.answer(self, n)
            if isinstance(result, (int, np.integer)) and 0 <= result <= len(b):
                self.data += b[:result]
            return result
        self.data += b[:n]
        return n


def sample_record():
    kind = PCFS[2]
    value = kind.tensor_of((3, 2))
    return kind, value, saved(kind, value)


def test_short_writes_are_retried_for_the_rest():
    kind, value, data = sample_record()
    w = ShortWriter(most=3)
    save_tensor(kind, value, w)
    assert bytes(w.data) == data
    assert w.calls >= len(data) // 3


def test_writer_answering_none_or_something_else_wrote_everything():
    kind, value, data = sample_record()
    for answer in [lambda w, n: None, lambda w, n: "fine"]:
        sink = io.BytesIO()

        class Quiet:
            def write(self, b):
                sink.write(b)
                return answer(self, len(b))

        save_tensor(kind, value, Quiet())
        assert sink.getvalue() == data


def test_a_single_zero_is_retried_but_two_fail():
    kind, value, data = sample_record()
    state = {"zeros": 0}

    def zero_once(w, n):
        # every other call takes nothing
        state["zeros"] += 1
        return 0 if state["zeros"] % 2 else n

    w = ShortWriter(answer=zero_once)
    save_tensor(kind, value, w)
    assert bytes(w.data) == data

    w = ShortWriter(answer=lambda w, n: 0)
    with pytest.raises(RuntimeError, match=exact("Bad stream.")) as err:
        save_tensor(kind, value, w)
    assert type(err.value.__cause__) is OSError
    no_progress = f"write() made no progress: 2 calls in a row took none of the {len(data)} bytes offered"
    assert str(err.value.__cause__) == no_progress
    assert w.calls == 2


def test_numbers_of_other_int_types_are_counts_of_bytes_taken():
    kind, value, data = sample_record()
    w = ShortWriter(most=3, answer=lambda w, n: np.int64(n))
    save_tensor(kind, value, w)
    assert bytes(w.data) == data


@pytest.mark.parametrize(
    "answer,cause",
    [
        (lambda n: True, (TypeError, "write() returned True for {n} bytes: a bool, not a number of bytes")),
        (lambda n: False, (TypeError, "write() returned False for {n} bytes: a bool, not a number of bytes")),
        (lambda n: -1, (ValueError, "write() returned -1 for {n} bytes")),
        (lambda n: n + 1, (ValueError, "write() returned {m} for {n} bytes")),
        (lambda n: 10**9, (ValueError, "write() returned 1000000000 for {n} bytes")),
        (lambda n: 2**70, (ValueError, "write() returned 1180591620717411303424 for {n} bytes")),
        (lambda n: 10**5000, (ValueError, "write() returned an int too large to print for {n} bytes")),
    ],
    ids=["True", "False", "-1", "n+1", "10**9", "2**70", "10**5000"],
)
def test_a_writer_answering_what_it_cannot_have_taken_fails_saying_what_it_answered(answer, cause):
    # A bool is no count: True taken as 1 byte would write every suffix of the record again.
    kind, value, data = sample_record()
    w = ShortWriter(answer=lambda w, n: answer(n))
    with pytest.raises(RuntimeError, match=exact("Bad stream.")) as err:
        save_tensor(kind, value, w)
    n = len(data)  # the record is offered whole, in one call
    assert type(err.value.__cause__) is cause[0]
    assert str(err.value.__cause__) == cause[1].format(n=n, m=n + 1)


class RawAnsweringNone(io.RawIOBase):
    """A raw stream that takes `most` bytes and then would block, answering None."""

    def __init__(self, most):
        self.data, self.most = bytearray(), most

    def writable(self):
        return True

    def write(self, b):
        n = min(len(b), self.most - len(self.data))
        if n == 0:
            return None
        self.data += bytes(b)[:n]
        return n


def test_a_raw_stream_answering_none_took_nothing_and_the_save_fails():
    kind, value, data = sample_record()
    w = RawAnsweringNone(most=40)
    with pytest.raises(RuntimeError, match=exact("Bad stream.")) as err:
        save_tensor(kind, value, w)
    cause = err.value.__cause__
    assert type(cause) is BlockingIOError and cause.errno == errno.EAGAIN
    assert cause.strerror == f"write() returned None for {len(data) - 40} bytes: the raw stream would block"
    assert bytes(w.data) == data[:40]
    w = RawAnsweringNone(most=len(data))
    save_tensor(kind, value, w)
    assert bytes(w.data) == data


def nonblocking_pipe():
    """The pipe's write end as a raw file that does not block, and what to close."""
    r, w = os.pipe()
    os.set_blocking(w, False)
    writer = open(w, "wb", buffering=0)
    return writer, [open(r, "rb", buffering=0), writer]


def nonblocking_socket():
    a, b = socket.socketpair()
    a.setblocking(False)
    writer = a.makefile("wb", buffering=0)
    return writer, [writer, a, b]


@pytest.mark.parametrize(
    "opener,count", [(nonblocking_pipe, 100_000), (nonblocking_socket, 1_000_000)], ids=["pipe", "socket"]
)
def test_a_save_to_a_full_nonblocking_pipe_or_socket_fails_with_blocking_io_error(opener, count):
    # Nobody reads: the pipe or the socket takes its buffer's worth, then would block.
    writer, to_close = opener()
    with contextlib.ExitStack() as stack:
        for f in to_close:
            stack.enter_context(f)
        with pytest.raises(RuntimeError, match=exact("Bad stream.")) as err:
            IO.save_float64_tensor(mw.ndarray_to_tensor_64(np.arange(float(count))), writer)
        cause = err.value.__cause__
        assert type(cause) is BlockingIOError and cause.errno == errno.EAGAIN
        assert re.fullmatch(r"write\(\) returned None for \d+ bytes: the raw stream would block", cause.strerror)


def test_large_tensor_through_buffer_and_file(tmp_path):
    kind = NUMBERS[1]
    value = mw.ndarray_to_tensor_64(np.random.default_rng(3).standard_normal(3_000_000))
    data = saved(kind, value)
    assert len(data) > 16 << 20
    back = load_tensor(data)
    assert np.array_equal(np.asarray(back), np.asarray(value))
    path = tmp_path / "big.bin"
    with open(path, "wb") as f:
        save_tensor(kind, value, f)
    with open(path, "rb", buffering=0) as f:
        assert np.array_equal(np.asarray(IO.load_tensor_from_file(f)), np.asarray(value))
        assert f.tell() == len(data)


# ---------------------------------------------------------------- failures of the file object


class Boom(Exception):
    pass


class FailingWriter:
    def __init__(self, after):
        self.after = after
        self.taken = 0

    def write(self, b):
        if self.taken + len(b) > self.after:
            raise Boom("disk full")
        self.taken += len(b)


class FailingReader:
    def __init__(self, data, after):
        self.inner = io.BytesIO(data)
        self.after = after

    def read(self, n):
        if self.inner.tell() >= self.after:
            raise Boom("device gone")
        return self.inner.read(min(n, self.after - self.inner.tell()))


def test_exception_in_write_becomes_the_cause():
    kind, value, data = sample_record()
    for after in [0, 100, len(data) - 1]:
        with pytest.raises(RuntimeError, match=exact("Bad stream.")) as err:
            save_tensor(kind, value, FailingWriter(after))
        assert isinstance(err.value.__cause__, Boom)
        assert sys.exc_info() == (None, None, None)


def header_fields(data):
    """Where each field of a record's header starts, and where the header ends."""
    fields = {"magic": 0, "endianness mark": 5, "format version": 6}
    pos = 10
    for name in ["library version", "build date", "platform"]:
        (n,) = struct.unpack_from("<Q", data, pos)
        fields[name + " length"], fields[name] = pos, pos + 8
        pos += 8 + n
    return fields, pos


# A read that fails is "Bad stream." wherever it fails, also in the magic, the
# mark and the header strings, whose bytes alone are only counted: no end of the
# data was reached there.
@pytest.mark.parametrize(
    "where",
    ["magic", "inside the magic", "endianness mark", "format version", "library version length",
     "library version", "inside the build date", "last byte of the platform", "payload"],
)
def test_exception_in_read_becomes_the_cause(where):
    kind, value, data = sample_record()
    fields, end_of_header = header_fields(data)
    after = {"inside the magic": 3, "inside the build date": fields["build date"] + 2,
             "last byte of the platform": end_of_header - 1, "payload": len(data) - 5}.get(where)
    r = FailingReader(data, fields[where] if after is None else after)
    with pytest.raises(RuntimeError, match=exact("Bad stream.")) as err:
        IO.load_tensor_from_file(r)
    assert isinstance(err.value.__cause__, Boom)
    # the interpreter carries no error on: the next call works
    assert contents(kind, load_tensor(data)) == contents(kind, value)


class Raising(io.BytesIO):
    """A buffer whose `method` raises `error` from its call number `when` on (counted from 0)."""

    def __init__(self, data, method, error, when=0):
        super().__init__(data)
        self.method, self.error, self.when, self.calls = method, error, when, 0

    def check(self, name):
        if name == self.method:
            self.calls += 1
            if self.calls > self.when:
                raise self.error

    def read(self, n=-1):
        self.check("read")
        return super().read(n)

    def seek(self, *args):
        self.check("seek")
        return super().seek(*args)

    def tell(self):
        self.check("tell")
        return super().tell()

    def seekable(self):
        self.check("seekable")
        return super().seekable()


class RaisingUnseekable(Raising):
    def seekable(self):
        return False


class RaisingPeekable(Raising):
    def peek(self, n=1):
        self.check("peek")
        return self.getvalue()[io.BytesIO.tell(self) :][: max(n, 1)]


class RaisingPeekableRaw(RaisingPeekable):
    raw = True


class RaisingWithoutAnEnd(RaisingPeekableRaw):
    def seek(self, pos, whence=0):
        if whence == 2:
            raise OSError("no end")
        return super().seek(pos, whence)


INTERRUPTS = [KeyboardInterrupt(), SystemExit(3)]


@pytest.mark.parametrize("error", INTERRUPTS, ids=lambda e: type(e).__name__)
@pytest.mark.parametrize("when", [0, 2, 40])
def test_interrupts_in_write_propagate_as_themselves(error, when):
    kind, value, data = sample_record()

    def answer(w, n):
        if w.calls > when:
            raise error
        return n

    with pytest.raises(type(error)) as raised:
        save_tensor(kind, value, ShortWriter(most=2, answer=answer))
    assert raised.value is error
    w = ShortWriter(most=2)
    save_tensor(kind, value, w)
    assert bytes(w.data) == data and w.calls > 40


@pytest.mark.parametrize("error", INTERRUPTS, ids=lambda e: type(e).__name__)
@pytest.mark.parametrize(
    "cls,method,when,n",
    [
        # Read exactly, in each kind of field (where another error gives "Bad stream."):
        (RaisingUnseekable, "read", 0, 3),  # the magic
        (RaisingUnseekable, "read", 1, 3),  # the endianness mark
        (RaisingUnseekable, "read", 2, 3),  # the version
        (RaisingUnseekable, "read", 4, 3),  # the bytes of a header string
        (RaisingUnseekable, "read", 15, 3),  # the elements
        (RaisingUnseekable, "read", 17, 20000),  # a large block of elements
        (RaisingPeekable, "peek", 0, 3),
        (RaisingPeekable, "read", 0, 3),  # taking the bytes peeked
        # Read ahead: seekable(), seek(0, 1), read(64 KiB), then measuring what is
        # left: seek(0, 1), seek(0, 2), and back by seek(here - end, 1) unless the
        # read-ahead reached the end; then giving back by seek(-k, 1).
        (Raising, "seekable", 0, 3),
        (Raising, "seek", 0, 3),  # whether the file seeks by an offset at all
        (Raising, "read", 0, 3),  # the read-ahead
        (Raising, "seek", 1, 3),  # measuring: where the file is
        (Raising, "seek", 2, 3),  # measuring: to the end, where the read-ahead left the file
        (Raising, "seek", 3, 3),  # giving back the bytes read ahead
        (Raising, "seek", 1, 20000),  # measuring: where the file is
        (Raising, "seek", 2, 20000),  # measuring: to the end
        (Raising, "seek", 3, 20000),  # measuring: back from the end
        (Raising, "read", 1, 20000),  # the rest of a large record
        # Peeked, measured where the file has raw and says it seeks:
        (RaisingPeekableRaw, "seekable", 0, 20000),
        (RaisingPeekableRaw, "seek", 0, 20000),  # where the file is
        (RaisingPeekableRaw, "seek", 1, 20000),  # to the end
        (RaisingPeekableRaw, "seek", 2, 20000),  # back from the end
        (RaisingWithoutAnEnd, "seek", 0, 20000),  # where the file is
        (RaisingWithoutAnEnd, "seek", 1, 20000),  # whether a failed seek to the end moved the file
    ],
    ids=lambda v: v if isinstance(v, str) else v.__name__ if isinstance(v, type) else None,
)
def test_interrupts_in_read_peek_and_seek_propagate_as_themselves(cls, method, when, n, error):
    kind = NUMBERS[1]
    value = kind.tensor_of((n,))
    data = saved(kind, value) + b"more"
    f = cls(data, method, error, when)
    with pytest.raises(type(error)) as raised:
        IO.load_tensor_from_file(f)
    assert raised.value is error
    f = cls(data, method, error, when=10**9)  # the same file without the interrupt loads
    assert contents(kind, IO.load_tensor_from_file(f)) == contents(kind, value)
    assert f.calls > when


# A producer ended by Ctrl-C, as in `producer | python load.py`: the signal
# comes, then the producer writes what it still had, if anything, and the pipe
# ends, while the load waits in read(). The signal comes in on the producer's
# thread, so the read is not interrupted and returns without a word of it, as
# it does when the signal comes while the load is busy between two reads.
INTERRUPTED_PRODUCER = """
import fcntl, io, os, signal, struct, sys, termios, threading, time
import numpy as np
import _mw_cpu as mw
handler, tail, buffering = sys.argv[1], sys.argv[2].encode(), int(sys.argv[3])
def leave(signum, frame):
    sys.exit(3)
def complain(signum, frame):
    raise ValueError("raised by the handler")
signal.signal(signal.SIGINT, {"default": signal.default_int_handler, "exit": leave, "raise": complain}[handler])
b = io.BytesIO()
mw.IoOps.save_float64_tensor(mw.ndarray_to_tensor_64(np.arange(1000.0)), b)
data = b.getvalue()
r, w = os.pipe()
os.write(w, data[: len(data) // 2])
def unread():
    return struct.unpack("i", fcntl.ioctl(r, termios.FIONREAD, b"\\0\\0\\0\\0"))[0]
def producer():
    # The load gives the interpreter lock up only inside read(): holding it,
    # with the pipe empty, the producer knows that the load waits for more.
    while unread() > 0:
        time.sleep(0.001)
    signal.pthread_kill(threading.get_ident(), signal.SIGINT)
    os.write(w, tail)
    os.close(w)
thread = threading.Thread(target=producer)
thread.start()
try:
    with open(r, "rb", buffering=buffering) as f:
        mw.IoOps.load_tensor_from_file(f)
    outcome = "loaded"
except BaseException as e:
    outcome = type(e).__name__ + " " + str(e)
thread.join()
print(outcome)
"""


@pytest.mark.parametrize(
    "handler,tail,buffering,outcome",
    [
        ("default", "", 0, "KeyboardInterrupt "),
        ("default", "", -1, "KeyboardInterrupt "),
        ("default", "a short chunk", 0, "KeyboardInterrupt "),
        ("default", "a short chunk", -1, "KeyboardInterrupt "),
        ("exit", "", 0, "SystemExit 3"),
        ("raise", "", -1, "ValueError raised by the handler"),
    ],
)
def test_ctrl_c_then_the_end_of_a_pipe_is_what_the_signal_handler_raises_not_a_file_cut_short(
    handler, tail, buffering, outcome
):
    out = run_module_script(INTERRUPTED_PRODUCER, handler, tail, str(buffering), timeout=60)
    assert out == (0, outcome + "\n", "")


# A signal handler that runs inside the file's own method (Python code of
# write or read, such as a gzip file's, or a read that waits on an empty pipe)
# raises out of that method: it is the method's failure, "Bad stream." with the
# handler's exception as its cause, unlike a handler that the load or save runs
# when it checks for signals itself (above). KeyboardInterrupt and SystemExit
# are raised as they are all the same. Here the method signals its own process
# on its second call, so that the handler runs at the method's next line.
HANDLER_IN_THE_FILE_METHOD = """
import io, os, signal, sys
import numpy as np
import _mw_cpu as mw
what, handler = sys.argv[1], sys.argv[2]
class Complaint(Exception):
    pass
def leave(signum, frame):
    sys.exit(3)
def complain(signum, frame):
    raise Complaint("raised by the handler")
signal.signal(signal.SIGINT, {"default": signal.default_int_handler, "exit": leave, "raise": complain}[handler])
class Signalling(io.BytesIO):
    calls = 0
    def signal_on_the_second_call(self):
        self.calls += 1
        if self.calls == 2:
            os.kill(os.getpid(), signal.SIGINT)
    def write(self, b):
        self.signal_on_the_second_call()
        return super().write(b)
    def read(self, n=-1):
        self.signal_on_the_second_call()
        return super().read(n)
value = mw.ndarray_to_tensor_64(np.arange(1e5))  # a record of two writes and two reads
record = io.BytesIO()
mw.IoOps.save_float64_tensor(value, record)
f = Signalling() if what == "save" else Signalling(record.getvalue())
try:
    if what == "save":
        mw.IoOps.save_float64_tensor(value, f)
    else:
        mw.IoOps.load_tensor_from_file(f)
    outcome = "not interrupted"
except BaseException as e:
    outcome = f"{type(e).__name__} {e}"
    if e.__cause__ is not None:
        outcome += f" from {type(e.__cause__).__name__} {e.__cause__}"
print(outcome, "after call", f.calls)
"""


@pytest.mark.parametrize("what", ["save", "load"])
@pytest.mark.parametrize(
    "handler,outcome",
    [
        ("raise", "RuntimeError Bad stream. from Complaint raised by the handler"),
        ("default", "KeyboardInterrupt "),
        ("exit", "SystemExit 3"),
    ],
)
def test_what_a_signal_handler_raises_inside_the_file_method_is_that_method_failure(what, handler, outcome):
    out = run_module_script(HANDLER_IN_THE_FILE_METHOD, what, handler, timeout=60)
    assert out == (0, outcome + " after call 2\n", "")


# Reads and writes of a regular file never block, so a Ctrl-C that comes while
# one runs is only pending when it returns. Another thread sends the signal once
# the file's position passed 8 MiB of a 64 MiB record; the load or the save
# must end within a call or two of the file's method.
INTERRUPTED_LARGE_RECORD = """
import os, signal, sys, tempfile, threading, time
import numpy as np
import _mw_cpu as mw
signal.signal(signal.SIGINT, signal.default_int_handler)
what, buffering = sys.argv[1], int(sys.argv[2])
value = mw.ndarray_to_tensor_64(np.arange(float(8 << 20)))
folder = tempfile.TemporaryDirectory()
path = os.path.join(folder.name, "large.bin")
if what == "load":
    with open(path, "wb") as f:
        mw.IoOps.save_float64_tensor(value, f)
f = open(path, "rb" if what == "load" else "wb", buffering=buffering)
fd = f.fileno()
at_signal = []
def interrupt():
    # The load or save gives the interpreter lock up only inside the file's method.
    while os.lseek(fd, 0, os.SEEK_CUR) < 8 << 20:
        time.sleep(0.001)
    at_signal.append(os.lseek(fd, 0, os.SEEK_CUR))
    signal.pthread_kill(threading.get_ident(), signal.SIGINT)
thread = threading.Thread(target=interrupt)
thread.start()
try:
    if what == "load":
        mw.IoOps.load_tensor_from_file(f)
    else:
        mw.IoOps.save_float64_tensor(value, f)
    outcome = "not interrupted"
except KeyboardInterrupt:
    outcome = "interrupted"
thread.join()
after_signal = os.lseek(fd, 0, os.SEEK_CUR) - at_signal[0]
f.close()
folder.cleanup()
print(outcome, "within 4 MiB" if after_signal <= 4 << 20 else after_signal)
"""


@pytest.mark.parametrize("buffering", [0, -1], ids=["raw", "buffered"])
@pytest.mark.parametrize("what", ["load", "save"])
def test_ctrl_c_during_a_large_record_in_a_regular_file_ends_it_within_a_call(what, buffering):
    out = run_module_script(INTERRUPTED_LARGE_RECORD, what, str(buffering), timeout=120)
    assert out == (0, "interrupted within 4 MiB\n", "")


def test_text_mode_files(tmp_path):
    kind, value, data = sample_record()
    with open(tmp_path / "t.txt", "w") as f:
        with pytest.raises(RuntimeError, match=exact("Bad stream.")) as err:
            save_tensor(kind, value, f)
        assert isinstance(err.value.__cause__, TypeError)
    (tmp_path / "r.txt").write_text("not a record at all")
    with open(tmp_path / "r.txt", "r") as f:
        with pytest.raises(RuntimeError, match=exact("Bad stream.")) as err:
            IO.load_tensor_from_file(f)
        assert isinstance(err.value.__cause__, TypeError)


def test_objects_without_the_methods():
    kind, value, data = sample_record()
    with pytest.raises(RuntimeError, match=exact("Bad stream.")) as err:
        save_tensor(kind, value, object())
    assert isinstance(err.value.__cause__, AttributeError)
    with pytest.raises(RuntimeError, match=exact("Bad stream.")) as err:
        IO.load_object_from_file(42)
    assert isinstance(err.value.__cause__, AttributeError)


class ReadRaisingOSError:
    def read(self, n):
        raise OSError(5, "Input/output error")


class ReadReturningNone:
    def read(self, n):
        return None


class ReadReturningStr:
    def read(self, n):
        return "\x01QZVRe"


@pytest.mark.parametrize("load", [IO.load_tensor_from_file, IO.load_object_from_file], ids=lambda f: f.__name__)
@pytest.mark.parametrize(
    "file,cause",
    [(ReadRaisingOSError(), OSError), (ReadReturningNone(), TypeError), (ReadReturningStr(), TypeError),
     (None, AttributeError), (42, AttributeError), (object(), AttributeError)],
    ids=["read raises OSError", "read returns None", "read returns str", "file None", "file 42", "file without read"],
)
def test_a_failing_first_read_is_bad_stream_not_unexpected_eof(file, cause, load):
    # No end of the data was reached: the read failed, and its error is the cause.
    with pytest.raises(RuntimeError, match=exact("Bad stream.")) as err:
        load(file)
    assert type(err.value.__cause__) is cause
    if cause is OSError:
        assert err.value.__cause__.errno == 5


def test_closed_file(tmp_path):
    kind, value, data = sample_record()
    f = open(tmp_path / "c.bin", "wb")
    f.close()
    with pytest.raises(RuntimeError, match=exact("Bad stream.")) as err:
        save_tensor(kind, value, f)
    assert isinstance(err.value.__cause__, ValueError)


def test_seek_failure_after_a_record_is_bad_stream():
    kind, value, data = sample_record()

    class NoSeekBack(io.BytesIO):
        """Seeks to a position, to its end and by 0 from where it is, but not by
        another offset: the bytes read ahead cannot be given back."""

        def seek(self, pos, whence=0):
            if whence == 1 and pos != 0:
                raise Boom("cannot go back")
            return super().seek(pos, whence)

    with pytest.raises(RuntimeError, match=exact("Bad stream.")) as err:
        IO.load_tensor_from_file(NoSeekBack(data + b"more"))
    assert isinstance(err.value.__cause__, Boom)


def test_file_that_cannot_tell_its_position_still_loads():
    class NoTell(io.BytesIO):
        def tell(self):
            raise Boom("no position")

    recs = records()
    check_records_in_turn(NoTell(b"".join(d for _, _, d in recs)), recs)


class NoReturn(io.BytesIO):
    """Goes to its end, but not back from there."""

    at_end = False

    def seek(self, pos, whence=0):
        if self.at_end:
            raise Boom("cannot return")
        self.at_end = whence == 2
        return super().seek(pos, whence)


class NoReturnFromAFailedEnd(NoReturn):
    """Its seek to the end gets there, yet raises."""

    def seek(self, pos, whence=0):
        position = super().seek(pos, whence)
        if whence == 2:
            raise OSError("lost on the way")
        return position


@pytest.mark.parametrize("cls", [NoReturn, NoReturnFromAFailedEnd], ids=lambda c: c.__name__)
def test_failing_return_after_measuring_the_file_is_bad_stream(cls):
    kind, value = NUMBERS[1], NUMBERS[1].tensor_of((20000,))
    f = cls(b"x" * 7 + saved(kind, value))
    f.read(7)
    with pytest.raises(RuntimeError, match=exact("Bad stream.")) as err:
        IO.load_tensor_from_file(f)
    assert isinstance(err.value.__cause__, Boom)


class ReturningOneShort(io.BytesIO):
    """Its seek back by an offset stops one byte short, and says where."""

    def seek(self, pos, whence=0):
        return super().seek(pos + 1 if whence == 1 and pos < 0 else pos, whence)


class ForgettingPositionsAtTheEnd(io.BytesIO):
    """Answers positions until it has gone to its end, then None."""

    at_end = False

    def seek(self, pos, whence=0):
        position = super().seek(pos, whence)
        self.at_end = self.at_end or whence == 2
        return None if self.at_end else position


@pytest.mark.parametrize(
    "cls,message",
    [
        (ReturningOneShort,
         "Bad stream: seek(-{back}, 1) from position {end} left the file at {short}, not back at {here}."),
        (ForgettingPositionsAtTheEnd,
         "Bad stream: seek(0, 1) answered no position while the file's length was measured."),
    ],
    ids=["ReturningOneShort", "ForgettingPositionsAtTheEnd"],
)
def test_a_return_after_measuring_that_the_file_does_not_confirm_is_bad_stream(cls, message):
    # Its position moved and is not known to be back: the reads after it would be wrong.
    kind, value = NUMBERS[1], NUMBERS[1].tensor_of((20000,))
    data = b"x" * 7 + saved(kind, value)
    f = cls(data)
    f.read(7)
    with pytest.raises(RuntimeError) as err:
        IO.load_tensor_from_file(f)
    here = 7 + (64 << 10)  # measured after the first read-ahead
    assert str(err.value) == message.format(back=len(data) - here, end=len(data), short=here + 1, here=here)
    assert err.value.__cause__ is None


@pytest.mark.parametrize("cls,tensor", [("mw.Pcf_f64_f64", "mw.Pcf64Tensor"),
                                         ("mw.persistence.Barcode64", "mw.persistence.Barcode64Tensor")])
def test_element_replaced_by_write_is_saved_as_it_was(cls, tensor):
    # write() replaces the element being saved; its breakpoints or bars are
    # freed then (unmapped, with the threshold below) while they are written.
    code = f"""
import io, sys
import numpy as np
import _mw_cpu as mw
big = np.column_stack([np.arange(200000.0), np.arange(200000.0) + 1])
t = {tensor}(mw.Shape([2]))
t._set_element([1], {cls}(big))
class Replacing:
    parts = []
    def write(self, b):
        self.parts.append(bytes(b))
        t._set_element([1], {cls}(np.array([[0.0, 2.0]])))
w = Replacing()
getattr(mw.IoOps, "save_" + sys.argv[1] + "_tensor")(t, w)
back = mw.IoOps.load_tensor_from_file(io.BytesIO(b"".join(w.parts)))
print(np.array_equal(np.asarray(back._get_element([1])), big))
"""
    suffix = "pcf64" if "Pcf" in cls else "barcode64"
    out = run_module_script(code, suffix, env={"MALLOC_MMAP_THRESHOLD_": "131072"})
    assert out == (0, "True\n", "")


def run_module_script(code, *args, env=None, timeout=300):
    """Runs code in a fresh interpreter that imports the module under test."""
    path = os.pathsep.join(p for p in (os.environ.get("PYTHONPATH"), *sys.path) if p)  # module under test first
    env = {**os.environ, "PYTHONPATH": path, **(env or {})}
    out = subprocess.run([sys.executable, "-c", code, *args], capture_output=True, text=True, timeout=timeout, env=env)
    return out.returncode, out.stdout, out.stderr


# The tensor being saved becomes the output of a task while file.write runs:
# the task replaces the caller's tensor, whose storage the save still writes
# from. Its elements are freed then (unmapped, with the threshold below).
SAVED_TENSOR_TAKEN_BY_A_TASK = """
import io, os, sys, threading, time
import numpy as np
import _mw_cpu as mw
P = mw.persistence
kind, how = sys.argv[1], sys.argv[2]
big = np.column_stack([np.arange(20000.0), np.arange(20000.0) + 1])
if kind == "barcode64":
    t = P.Barcode64Tensor(mw.Shape([50000]))
    t._set_element([0], P.Barcode64(big))
    clouds = mw.PointCloud64Tensor(mw.Shape([1]))
    clouds._set_element([0], mw.ndarray_to_tensor_64(np.random.default_rng(1).random((30, 2))))
    spawn = lambda: P.PersistenceRipser64.spawn_ripser_pcloud_euclidean_task(clouds, t, 1, True)
else:
    t = mw.Pcf64Tensor(mw.Shape([50000]))
    t._set_element([0], mw.Pcf_f64_f64(big))
    barcodes = P.Barcode64Tensor(mw.Shape([3]))
    spawn = lambda: P.PersistenceBarcodeSummary64.spawn_barcode_to_stable_rank_task(barcodes, t)
save = getattr(mw.IoOps, "save_" + kind + "_tensor")
tasks = []
if how == "write":
    class Spawning:
        parts = []
        def write(self, b):
            self.parts.append(bytes(b))
            if not tasks:
                tasks.append(spawn())
    w = Spawning()
    save(t, w)
    data = b"".join(w.parts)
else:
    # A real pipe, read only once the task has taken the tensor: the saving
    # thread waits on the full pipe meanwhile.
    rfd, wfd = os.pipe()
    def saving():
        with open(wfd, "wb") as w:
            save(t, w)
    thread = threading.Thread(target=saving)
    thread.start()
    time.sleep(0.3)
    tasks.append(spawn())
    with open(rfd, "rb") as r:
        data = r.read()
    thread.join()
assert tasks[0].wait_for(100000)
back = mw.IoOps.load_tensor_from_file(io.BytesIO(data))
rest = [np.asarray(back._get_element([k])).tolist() for k in (1, 49999)]
print(list(back.shape), np.array_equal(np.asarray(back._get_element([0])), big), rest)
"""


@pytest.mark.parametrize("how", ["write", "pipe"])
@pytest.mark.parametrize("kind", ["barcode64", "pcf64"])
def test_the_record_is_the_tensor_as_it_was_when_a_task_takes_it_meanwhile(kind, how):
    out = run_module_script(SAVED_TENSOR_TAKEN_BY_A_TASK, kind, how, env={"MALLOC_MMAP_THRESHOLD_": "131072"})
    default = [] if kind == "barcode64" else [[0.0, 0.0]]
    assert out == (0, f"[50000] True [{default}, {default}]\n", "")


LOAD_FROM_A_FILE = """
path = os.path.join(tempfile.mkdtemp(), "r.bin")
with open(path, "wb") as f:
    for _ in range(4):
        mw.IoOps.save_float64_tensor(t, f)
def work():
    while True:
        with open(path, "rb", buffering={buffering}) as f:
            for _ in range(4):
                mw.IoOps.load_tensor_from_file(f)
"""

# Daemon threads inside save or load when the interpreter exits: each returns
# from the file's method only to be ended by the exit.
EXIT_SCENARIOS = {
    "save to a slow writer": """
class Slow:
    def write(self, b):
        time.sleep(0.001)
def work():
    while True:
        mw.IoOps.save_float64_tensor(t, Slow())
""",
    "save to a pipe into another process": """
reader = subprocess.Popen(["cat"], stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, bufsize=0)
def work():
    while True:
        mw.IoOps.save_float64_tensor(t, reader.stdin)
""",
    "load from an unbuffered file": LOAD_FROM_A_FILE.format(buffering=0),
    "load from a buffered file": LOAD_FROM_A_FILE.format(buffering=-1),
    "load from a slow reader": """
data = io.BytesIO()
mw.IoOps.save_float64_tensor(t, data)
class Slow:
    def __init__(self):
        self.inner = io.BytesIO(data.getvalue())
    def read(self, n):
        time.sleep(0.001)
        return self.inner.read(min(n, 4096))
def work():
    while True:
        mw.IoOps.load_tensor_from_file(Slow())
""",
}


@pytest.mark.parametrize("scenario", list(EXIT_SCENARIOS))
def test_interpreter_exit_with_daemon_threads_inside_save_and_load(scenario):
    code = (
        "import io, os, subprocess, tempfile, threading, time\n"
        "import numpy as np\n"
        "import _mw_cpu as mw\n"
        "t = mw.ndarray_to_tensor_64(np.arange(200_000.0))\n"
        + EXIT_SCENARIOS[scenario]
        + "for _ in range(3):\n"
        "    threading.Thread(target=work, daemon=True).start()\n"
        "time.sleep(0.3)\n"
        "print('exiting')\n"
    )
    for _ in range(4):
        assert run_module_script(code, timeout=60) == (0, "exiting\n", "")


# ---------------------------------------------------------------- the class itself


def test_functions_in_order_with_python_signatures():
    names = [n for n in IO.__dict__ if n.startswith(("save_", "load_"))]
    tensors = [k.suffix for k in ALL_KINDS]
    order = ["float32", "float64", "int32", "int64", "uint32", "uint64", "bool", "pcf32", "pcf64", "pcf32i", "pcf64i",
             "point_cloud32", "point_cloud64", "barcode32", "barcode64", "symmetric_matrix32", "symmetric_matrix64",
             "distance_matrix32", "distance_matrix64"]
    assert sorted(tensors) == sorted(order)
    objects = ["pcf32", "pcf64", "pcf32i", "pcf64i", "barcode32", "barcode64", "symmetric_matrix32",
               "symmetric_matrix64", "distance_matrix32", "distance_matrix64"]
    assert names == (["save_%s_tensor" % s for s in order] + ["load_tensor_from_file"]
                     + ["save_%s_object" % s for s in objects] + ["load_object_from_file"])
    classes = {k.suffix: k.tensor.__name__ for k in ALL_KINDS}
    for s in order:
        doc = getattr(IO, "save_%s_tensor" % s).__doc__
        assert doc.startswith("save_%s_tensor(value: %s, file: object, /) -> None\n" % (s, classes[s]))
    for s in objects:
        doc = getattr(IO, "save_%s_object" % s).__doc__
        assert doc.startswith("save_%s_object(value: %s, file: object, /) -> None\n" % (s, OBJECT_CLASSES[s].__name__))
    assert IO.load_tensor_from_file.__doc__.startswith("load_tensor_from_file(file: object, /) -> object\n")
    assert IO.load_object_from_file.__doc__.startswith("load_object_from_file(file: object, /) -> object\n")
    for name in names:
        assert "mw::" not in getattr(IO, name).__doc__


SAVES = [("save_%s_tensor" % k.suffix, lambda k=k: k.tensor_of((2,))) for k in ALL_KINDS] + [
    ("save_%s_object" % k.suffix, lambda k=k: k.make(1)) for k in OBJECT_KINDS
]


@pytest.mark.parametrize("name,value", SAVES, ids=lambda v: v if isinstance(v, str) else "")
def test_arguments_are_positional_only(name, value):
    save = getattr(IO, name)
    b = io.BytesIO()
    for args, kwargs in [((), {"value": value(), "file": b}), ((value(),), {"file": b})]:
        with pytest.raises(TypeError, match="incompatible function arguments"):
            save(*args, **kwargs)
    assert b.getvalue() == b""
    save(value(), b)
    load = IO.load_tensor_from_file if name.endswith("_tensor") else IO.load_object_from_file
    with pytest.raises(TypeError, match="incompatible function arguments"):
        load(file=io.BytesIO(b.getvalue()))
    load(io.BytesIO(b.getvalue()))
