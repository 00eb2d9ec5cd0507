"""IoOps: saving tensors and objects into Python file objects and loading them
back, and how the adapters treat files that read, write or seek unusually."""

import io
import os
import re
import struct
import subprocess
import sys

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
        (NUMBERS[6], lambda: mw.BoolTensor(mw.Shape([]), True)),
        (PCFS[0], lambda: mw.Pcf32Tensor(mw.Shape([]), mw.Pcf_f32_f32())),
        # Point clouds made by the tensor constructor have no axes themselves.
        (CLOUDS[0], lambda: mw.PointCloud32Tensor(mw.Shape([2]))),
        (OBJECTS[2], lambda: mw.SymmetricMatrix32Tensor(mw.Shape([]))),
    ],
    ids=lambda v: v.suffix if isinstance(v, Kind) else "",
)
def test_tensors_with_no_axes_are_refused_before_a_byte_is_written(kind, value):
    b = io.BytesIO()
    with pytest.raises(RuntimeError, match=exact(NO_AXES)):
        save_tensor(kind, value(), b)
    assert b.getvalue() == b""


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


def test_forged_counts_end_at_the_end_of_the_data():
    strings, _ = header_strings(saved(NUMBERS[0], NUMBERS[0].tensor_of((1,))))
    start = header(2, strings)
    short = "Incorrect number of bytes returned (file may be corrupted)"
    cases = [
        # 2^40 float64 elements promised, one delivered
        (load_tensor, struct.pack("<IiiQQq", 1, 1, 64, 1, 2**40, 1) + struct.pack("<d", 1.0), "Unexpected EOF"),
        # a PCF promising 2^60 breakpoints
        (load_object, struct.pack("<IiiQ", 2, 100, 64, 2**60) + struct.pack("<2d", 0, 1), "Unexpected EOF"),
        # a distance matrix of 2^20 points
        (load_object, struct.pack("<IiiQ", 2, 1120, 64, 2**20) + struct.pack("<d", 1), "Unexpected EOF"),
        # 2^62 axes
        (load_tensor, struct.pack("<IiiQ", 1, 1, 64, 2**62) + struct.pack("<Qq", 1, 1), short),
    ]
    for load, body, message in cases:
        with pytest.raises(RuntimeError, match=exact(message)):
            load(start + body)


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
            if isinstance(result, int) and 0 <= result <= len(b):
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
    assert err.value.__cause__ is None
    assert w.calls == 2


@pytest.mark.parametrize("count", [-1, 10**9, 2**70])
def test_impossible_counts_fail(count):
    kind, value, _ = sample_record()
    with pytest.raises(RuntimeError, match=exact("Bad stream.")) as err:
        save_tensor(kind, value, ShortWriter(answer=lambda w, n: count))
    assert isinstance(err.value.__cause__, (ValueError, OverflowError))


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


@pytest.mark.parametrize(
    "after,message", [(0, "Unexpected EOF"), (3, "Unexpected EOF"), (8, "Bad stream."), (-5, "Bad stream.")]
)
def test_exception_in_read_becomes_the_cause(after, message):
    kind, value, data = sample_record()
    r = FailingReader(data, after % len(data))
    with pytest.raises(RuntimeError, match=exact(message)) as err:
        IO.load_tensor_from_file(r)
    assert isinstance(err.value.__cause__, Boom)
    # the interpreter carries no error on: the next call works
    assert contents(kind, load_tensor(data)) == contents(kind, value)


def test_text_mode_files(tmp_path):
    kind, value, data = sample_record()
    with open(tmp_path / "t.txt", "w") as f:
        with pytest.raises(RuntimeError, match=exact("Bad stream.")) as err:
            save_tensor(kind, value, f)
        assert isinstance(err.value.__cause__, TypeError)
    (tmp_path / "r.txt").write_text("not a record at all")
    with open(tmp_path / "r.txt", "r") as f:
        with pytest.raises(RuntimeError, match=exact("Unexpected EOF")) as err:
            IO.load_tensor_from_file(f)
        assert isinstance(err.value.__cause__, TypeError)


def test_objects_without_the_methods():
    kind, value, data = sample_record()
    with pytest.raises(RuntimeError, match=exact("Bad stream.")) as err:
        save_tensor(kind, value, object())
    assert isinstance(err.value.__cause__, AttributeError)
    with pytest.raises(RuntimeError, match=exact("Unexpected EOF")) as err:
        IO.load_object_from_file(42)
    assert isinstance(err.value.__cause__, AttributeError)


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
        def seek(self, *args):
            raise Boom("cannot go back")

    with pytest.raises(RuntimeError, match=exact("Bad stream.")) as err:
        IO.load_tensor_from_file(NoSeekBack(data + b"more"))
    assert isinstance(err.value.__cause__, Boom)


def test_file_that_cannot_tell_its_position_still_loads():
    class NoTell(io.BytesIO):
        def tell(self):
            raise Boom("no position")

    recs = records()
    check_records_in_turn(NoTell(b"".join(d for _, _, d in recs)), recs)


def test_failing_return_after_measuring_the_file_is_bad_stream():
    kind, value = NUMBERS[1], NUMBERS[1].tensor_of((20000,))

    class NoReturn(io.BytesIO):
        def seek(self, pos, whence=0):
            if whence == 0 and pos > 0:
                raise Boom("cannot return")
            return super().seek(pos, whence)

    f = NoReturn(b"x" * 7 + saved(kind, value))
    f.read(7)
    with pytest.raises(RuntimeError, match=exact("Bad stream.")) as err:
        IO.load_tensor_from_file(f)
    assert isinstance(err.value.__cause__, Boom)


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
    path = os.pathsep.join(p for p in (os.environ.get("PYTHONPATH"), *sys.path) if p)  # module under test first
    env = {**os.environ, "PYTHONPATH": path, "MALLOC_MMAP_THRESHOLD_": "131072"}
    out = subprocess.run([sys.executable, "-c", code, suffix], capture_output=True, text=True, timeout=300, env=env)
    assert (out.returncode, out.stdout, out.stderr) == (0, "True\n", "")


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
        assert doc.startswith("save_%s_tensor(value: %s, file: object) -> None\n" % (s, classes[s]))
    for s in objects:
        doc = getattr(IO, "save_%s_object" % s).__doc__
        assert doc.startswith("save_%s_object(value: %s, file: object) -> None\n" % (s, OBJECT_CLASSES[s].__name__))
    assert IO.load_tensor_from_file.__doc__.startswith("load_tensor_from_file(file: object) -> object\n")
    for name in names:
        assert "mw::" not in getattr(IO, name).__doc__


def test_arguments_by_name():
    b = io.BytesIO()
    IO.save_pcf32_object(value=mw.Pcf_f32_f32(), file=b)
    b.seek(0)
    assert type(IO.load_object_from_file(file=b)) is mw.Pcf_f32_f32
