"""Arithmetic, comparisons, powers and closeness of the numeric tensor classes, against NumPy."""

import ctypes
import ctypes.util
import itertools
import warnings

import numpy as np
import pytest

import _mw_cpu as mw
from tensor_kinds import KINDS, tensor

NUMBERS = [k for k in KINDS if k != "bool"]
INTS = ["i32", "i64", "u32", "u64"]
OPS = ["+", "-", "*", "/"]


def arr(t):
    """The tensor's elements as a NumPy array (views are copied first: only contiguous tensors export)."""
    return np.asarray(t if t.is_contiguous() else t.copy())


def values(kind, n, seed):
    """n values of the kind's dtype that include its extremes, zero, -1 and, for floats, NaN, infinities,
    -0.0 and subnormals."""
    dtype = KINDS[kind][1]
    rng = np.random.default_rng(seed)
    if kind == "bool":
        return rng.integers(0, 2, n).astype(bool)
    if np.dtype(dtype).kind == "f":
        info = np.finfo(dtype)
        special = np.array([0.0, -0.0, 1.0, -1.0, np.nan, np.inf, -np.inf, info.max, -info.max, info.tiny / 4,
                            2.0, 3.0, 16777216.0, 0.1], dtype=dtype)
        body = (rng.standard_normal(n) * rng.choice([1, 1e3, 1e-3, 1e30], n)).astype(dtype)
    else:
        info = np.iinfo(dtype)
        special = np.array([info.min, info.max, 0, 1, info.max - 1, info.min + 1] +
                           ([-1, -7, 7, -2] if info.min < 0 else [7, 2, 65536]), dtype=dtype)
        body = rng.integers(info.min, info.max, n, dtype=dtype, endpoint=True)
        body[: n // 2] = rng.integers(-9 if info.min < 0 else 0, 10, n // 2).astype(dtype)
    out = np.concatenate([special, body])[:n] if n > len(special) else special[:n]
    return rng.permutation(out)


def reference(op, a, b):
    """NumPy's result of a op b for the library's element rules: integers divide truncating toward zero with
    x / 0 = 0 and MIN / -1 = MIN; bools subtract as exclusive or and divide as and."""
    a, b = np.asarray(a), np.asarray(b)
    with np.errstate(all="ignore"):
        if a.dtype == np.bool_:
            return {"+": a | b, "-": a ^ b, "*": a & b, "/": a & b}[op]
        if op == "+":
            return a + b
        if op == "-":
            return a - b
        if op == "*":
            return a * b
        if a.dtype.kind == "f":
            return a / b
        q = np.floor_divide(a, b)
        r = np.remainder(a, b)
        if a.dtype.kind == "i":
            q = q + ((r != 0) & ((a < 0) != (b < 0))).astype(a.dtype)
        return np.where(b == 0, np.zeros_like(q), q).astype(a.dtype)


def apply(op, x, y):
    return {"+": lambda: x + y, "-": lambda: x - y, "*": lambda: x * y, "/": lambda: x / y}[op]()


def apply_inplace(op, x, y):
    if op == "+":
        x += y
    elif op == "-":
        x -= y
    elif op == "*":
        x *= y
    else:
        x /= y
    return x


def assert_same(ours, expected):
    got = arr(ours)
    if isinstance(expected, (np.ndarray, np.generic)):
        assert got.dtype == expected.dtype
    else:
        expected = np.asarray(expected, dtype=got.dtype)
    assert got.shape == expected.shape
    np.testing.assert_array_equal(got, expected)
    if got.dtype.kind == "f":  # zeros keep their sign
        numbers = ~np.isnan(got)
        np.testing.assert_array_equal(np.signbit(got[numbers]), np.signbit(expected[numbers]))


# ------------------------------------------------------------------ tensor with tensor


@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize("op", OPS)
def test_tensor_ops_match_numpy(kind, op):
    a, b = values(kind, 400, 1), values(kind, 400, 2)
    ta, tb = tensor(a, kind), tensor(b, kind)
    assert_same(apply(op, ta, tb), reference(op, a, b))
    assert_same(ta, a)  # operands unchanged
    assert_same(tb, b)
    t = tensor(a, kind)
    assert apply_inplace(op, t, tb) is t
    assert_same(t, reference(op, a, b))


SHAPE_PAIRS = [((2, 3), (3,)), ((3,), (2, 3)), ((2, 1), (1, 3)), ((1, 3), (2, 1)), ((), (2, 2)), ((2, 2), ()),
               ((), ()), ((4, 1, 3), (2, 1)), ((0, 3), (1, 3)), ((3, 1), (0,)), ((5, 1, 1), (1, 4, 6))]


@pytest.mark.parametrize("kind", ["f32", "i32", "u64", "bool"])
@pytest.mark.parametrize("lhs,rhs", SHAPE_PAIRS)
def test_broadcasting_both_ways(kind, lhs, rhs):
    a = values(kind, int(np.prod(lhs)), 3).reshape(lhs)
    b = values(kind, int(np.prod(rhs)), 4).reshape(rhs)
    for op in OPS:
        assert_same(apply(op, tensor(a, kind), tensor(b, kind)), reference(op, a, b))
    for name, npop in [("__eq__", np.equal), ("__ne__", np.not_equal), ("__lt__", np.less),
                       ("__le__", np.less_equal), ("__gt__", np.greater), ("__ge__", np.greater_equal)]:
        assert_same(getattr(tensor(a, kind), name)(tensor(b, kind)), npop(a, b))


def views(t, a):
    """Pairs (mw view, NumPy view) of the same elements: reversed, stepped, a column, broadcast."""
    S = mw.slice_range
    yield t, a
    yield t[[S(None, None, -1), mw.slice_all()]], a[::-1, :]
    yield t[[mw.slice_all(), S(None, None, -2)]], a[:, ::-2]
    yield t[[S(1, 3, 1), S(3, 0, -1)]], a[1:3, 3:0:-1]
    yield t[[mw.slice_all(), mw.slice_index(2)]], a[:, 2]
    yield t[[mw.slice_index(1)]].broadcast_to([4, 5]), np.broadcast_to(a[1], (4, 5))


@pytest.mark.parametrize("kind", ["f64", "i64", "bool"])
def test_views_in_every_combination(kind):
    a = values(kind, 20, 5).reshape(4, 5)
    b = values(kind, 20, 6).reshape(4, 5)
    ta, tb = tensor(a, kind), tensor(b, kind)
    for (x, xa), (y, ya) in itertools.product(list(views(ta, a)), list(views(tb, b))):
        try:
            np.broadcast_shapes(xa.shape, ya.shape)
        except ValueError:
            continue
        for op in OPS:
            r = apply(op, x, y)
            assert r.is_contiguous() and r.offset == 0
            assert_same(r, reference(op, xa, ya))
        assert_same(x == y, xa == ya)
    assert_same(ta, a)
    assert_same(tb, b)


def test_result_owns_fresh_storage():
    a, b = np.arange(6, dtype=np.int32).reshape(2, 3), np.arange(3, dtype=np.int32)
    t, u = tensor(a, "i32"), tensor(b, "i32")
    r = t + u
    r += 100
    assert_same(t, a)
    assert_same(u, b)
    t += 1
    assert_same(r, a + b + 100)


# --------------------------------------------------------------------- element rules


@pytest.mark.parametrize(
    "kind,op,a,b,expected",
    [
        ("i32", "+", 2147483647, 1, -2147483648),
        ("i32", "-", -2147483648, 1, 2147483647),
        ("i32", "*", 65536, 65536, 0),
        ("i32", "/", -7, 2, -3),
        ("i32", "/", 7, -2, -3),
        ("i32", "/", 7, 0, 0),
        ("i32", "/", -2147483648, -1, -2147483648),
        ("i64", "+", 2**63 - 1, 1, -(2**63)),
        ("i64", "/", -(2**63), -1, -(2**63)),
        ("i64", "/", 5, 0, 0),
        ("u32", "-", 0, 1, 2**32 - 1),
        ("u32", "/", 7, 2, 3),
        ("u32", "/", 7, 0, 0),
        ("u64", "-", 0, 1, 2**64 - 1),
        ("u64", "*", 2**63, 2, 0),
        ("u64", "/", 2**64 - 1, 0, 0),
        ("f32", "+", 16777216.0, 1.0, 16777216.0),
        ("f32", "/", 1.0, 0.0, np.inf),
        ("f32", "/", -1.0, 0.0, -np.inf),
        ("f64", "/", 0.0, 0.0, np.nan),
        ("bool", "+", True, True, True),
        ("bool", "-", True, True, False),
        ("bool", "-", True, False, True),
        ("bool", "*", True, False, False),
        ("bool", "/", False, True, False),
        ("bool", "/", True, True, True),
        ("bool", "/", True, False, False),
    ],
)
def test_element_rules(kind, op, a, b, expected):
    want = np.array([expected], dtype=KINDS[kind][1])
    assert_same(apply(op, tensor([a], kind), tensor([b], kind)), want)
    assert_same(apply(op, tensor([a], kind), b), want)
    assert_same(apply_inplace(op, tensor([a], kind), tensor([b], kind)), want)
    assert_same(apply_inplace(op, tensor([a], kind), b), want)
    reflected = {"+": "__radd__", "-": "__rsub__", "*": "__rmul__", "/": "__rtruediv__"}[op]
    assert_same(getattr(tensor([b], kind), reflected)(a), want)


@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize("op", OPS)
def test_number_on_either_side_matches_numpy(kind, op):
    a = values(kind, 300, 7)
    dtype = KINDS[kind][1]
    for s in values(kind, 6, 8).tolist():
        t = tensor(a, kind)
        s_np = np.array([s], dtype=dtype)
        assert_same(apply(op, t, s), reference(op, a, s_np))
        assert_same(apply(op, s, t), reference(op, s_np, a))
        assert_same(t, a)
        assert apply_inplace(op, t, s) is t
        assert_same(t, reference(op, a, s_np))


@pytest.mark.parametrize("kind", KINDS)
def test_negation(kind):
    a = values(kind, 200, 9)
    with np.errstate(all="ignore"):
        expected = a.copy() if kind == "bool" else -a
    assert_same(-tensor(a, kind), expected)


@pytest.mark.parametrize(
    "kind,a,expected",
    [("u32", [1, 0], [4294967295, 0]), ("i32", [-2147483648], [-2147483648]), ("f32", [0.0], [-0.0]),
     ("bool", [True, False], [True, False])],
)
def test_negation_cases(kind, a, expected):
    assert_same(-tensor(a, kind), np.array(expected, dtype=KINDS[kind][1]))


def test_bool_tensor_with_numbers():
    t = tensor([False, True], "bool")
    assert_same(t + True, [True, True])
    assert_same(t - True, [True, False])
    assert_same(t * False, [False, False])
    assert_same(t / True, [False, True])
    assert_same(t / False, [False, False])
    assert_same(True / t, [False, True])
    assert_same(t + 0, [False, True])  # a number converts by its truth value


def test_bool_bytes_other_than_one_read_as_true():
    t = tensor([False, False, False, True], "bool")
    np.asarray(t).view(np.uint8)[[0, 2]] = [2, 255]
    assert_same(t == tensor([True, False, True, True], "bool"), [True, True, True, True])
    assert_same(t - tensor([True, True, True, True], "bool"), [False, True, False, False])
    assert_same(-t, [True, False, True, True])
    assert arr(-t).view(np.uint8).tolist() == [1, 0, 1, 1]
    assert_same(t < tensor([True, True, True, True], "bool"), [False, True, False, False])
    assert t.array_equal(tensor([True, False, True, True], "bool"))
    t *= True
    assert arr(t).view(np.uint8).tolist() == [1, 0, 1, 1]


# ---------------------------------------------------------------------- in place


def test_inplace_keeps_the_object_and_its_views():
    t = tensor(np.arange(6).reshape(2, 3), "i32")
    row = t[[mw.slice_index(1)]]
    before = id(t)
    t += 1
    assert id(t) == before
    assert_same(row, [4, 5, 6])
    t *= tensor([1, 2, 3], "i32")
    assert_same(row, [4, 10, 18])
    u = t + 1
    assert_same(t, [[1, 4, 9], [4, 10, 18]])
    assert_same(u, [[2, 5, 10], [5, 11, 19]])


@pytest.mark.parametrize("kind", ["i32", "f64", "u64", "bool"])
def test_inplace_with_an_aliased_operand_reads_it_as_before(kind):
    S = mw.slice_range
    cases = [
        (lambda t: t, lambda t: t[[mw.slice_index(0)]], lambda a: a, lambda a: a[0], (2, 3)),
        (lambda t: t[[S(1, None, None)]], lambda t: t[[S(None, -1, None)]], lambda a: a[1:], lambda a: a[:-1], (6,)),
        (lambda t: t[[S(None, -1, None)]], lambda t: t[[S(1, None, None)]], lambda a: a[:-1], lambda a: a[1:], (6,)),
        (lambda t: t, lambda t: t[[S(None, None, -1)]], lambda a: a, lambda a: a[::-1], (6,)),
        (lambda t: t, lambda t: t, lambda a: a, lambda a: a, (2, 3)),
        (lambda t: t[[mw.slice_all(), S(None, 2, None)]], lambda t: t[[mw.slice_all(), S(1, None, None)]],
         lambda a: a[:, :2], lambda a: a[:, 1:], (2, 3)),
    ]
    for target, operand, np_target, np_operand, shape in cases:
        for op in OPS:
            a = values(kind, int(np.prod(shape)), 10).reshape(shape)
            if kind == "bool" and op == "-":
                continue  # NumPy has no bool subtraction; the other operators cover the path
            t = tensor(a, kind)
            x = target(t)
            apply_inplace(op, x, operand(t))
            expected = a.copy()
            with np.errstate(all="ignore"):
                ref = reference(op, np_target(expected), np_operand(expected))
            np_target(expected)[...] = ref
            assert_same(t, expected)


def test_aliasing_worked_examples():
    a = tensor([[1, 2, 3], [4, 5, 6]], "i32")
    a += a[[mw.slice_index(0)]]
    assert_same(a, [[2, 4, 6], [5, 7, 9]])
    b = tensor([1, 2, 3, 4], "i32")
    b[[mw.slice_range(1, None, None)]] += b[[mw.slice_range(None, -1, None)]]
    assert_same(b, [1, 3, 5, 7])


def test_inplace_on_a_broadcast_view_applies_once_per_position():
    base = tensor([1, 10], "i32")
    view = base.broadcast_to([3, 2])
    view += 1
    assert_same(base, [4, 13])


@pytest.mark.parametrize(
    "lhs,rhs,message",
    [
        ((3,), (2, 3), "Cannot broadcast in-place: output shape (2, 3) differs from LHS shape (3)"),
        ((2, 1), (2, 3), "Cannot broadcast in-place: output shape (2, 3) differs from LHS shape (2, 1)"),
        ((), (1,), "Cannot broadcast in-place: output shape (1) differs from LHS shape ()"),
        ((2, 3), (1, 2, 3), "Cannot broadcast in-place: output shape (1, 2, 3) differs from LHS shape (2, 3)"),
        ((3,), (0, 3), "Cannot broadcast in-place: output shape (0, 3) differs from LHS shape (3)"),
        ((3,), (4,), "Shapes are not broadcast-compatible: (3) and (4)"),
    ],
)
def test_inplace_shape_failures_change_nothing(lhs, rhs, message):
    a = np.arange(int(np.prod(lhs)), dtype=np.float64).reshape(lhs)
    for op in OPS:
        t = tensor(a, "f64")
        with pytest.raises(ValueError) as info:
            apply_inplace(op, t, tensor(np.ones(rhs), "f64"))
        assert str(info.value) == message
        assert_same(t, a)


def test_inplace_with_empty_left_changes_nothing():
    t = tensor(np.zeros((0, 3)), "f64")
    t += tensor([1, 2, 3], "f64")
    assert arr(t).shape == (0, 3)


@pytest.mark.parametrize(
    "lhs,rhs",
    [((3,), (4,)), ((0,), (2,)), ((2, 3), (3, 2)), ((4,), (2, 3))],
)
def test_broadcast_message_names_left_first(lhs, rhs):
    x, y = tensor(np.ones(lhs), "i64"), tensor(np.ones(rhs), "i64")
    text = "Shapes are not broadcast-compatible: {} and {}"

    def shape_text(s):
        return "(" + ", ".join(map(str, s)) + ")"

    for fn in [lambda p, q: p + q, lambda p, q: p / q, lambda p, q: p == q, lambda p, q: p != q,
               lambda p, q: p < q, lambda p, q: p >= q]:
        with pytest.raises(ValueError) as info:
            fn(x, y)
        assert str(info.value) == text.format(shape_text(lhs), shape_text(rhs))
        with pytest.raises(ValueError) as info:
            fn(y, x)
        assert str(info.value) == text.format(shape_text(rhs), shape_text(lhs))


# ------------------------------------------------------------- operand conversions


@pytest.mark.parametrize(
    "fn",
    [
        lambda: mw.Int32Tensor(mw.Shape([2])) + mw.Float32Tensor(mw.Shape([2])),
        lambda: mw.Int32Tensor(mw.Shape([2])) + 1.5,
        lambda: mw.Uint32Tensor(mw.Shape([2])) + (-1),
        lambda: mw.Int32Tensor(mw.Shape([2])) + 2**31,
        lambda: mw.Float32Tensor(mw.Shape([2])) < 1.0,
        lambda: 2 ** mw.Float64Tensor(mw.Shape([2])),
        lambda: mw.Float64Tensor(mw.Shape([2])) == 1.0,
        lambda: mw.Int32Tensor(mw.Shape([2])) == None,  # noqa: E711
        lambda: mw.Int32Tensor(mw.Shape([2])) // mw.Int32Tensor(mw.Shape([2])),
        lambda: pow(mw.Int32Tensor(mw.Shape([2])), 2, 5),
        lambda: mw.Int32Tensor(mw.Shape([2])).__iadd__(1.5),
    ],
)
def test_operands_of_other_types_raise_type_error(fn):
    with pytest.raises(TypeError):
        fn()


def test_float_classes_take_python_ints():
    assert_same(tensor([1.5], "f32") + 1, np.array([2.5], dtype=np.float32))
    assert_same(2 * tensor([1.5], "f64"), [3.0])
    assert_same(tensor([1.0], "f32") * 0.1, np.array([1.0], np.float32) * np.float32(0.1))


def test_classes_are_unhashable():
    with pytest.raises(TypeError):
        hash(mw.Int32Tensor(mw.Shape([1])))


def test_float32_arithmetic_rounds_in_single_precision():
    a = values("f32", 500, 11)
    b = values("f32", 500, 12)
    for op in OPS:
        ours = apply(op, tensor(a, "f32"), tensor(b, "f32"))
        assert arr(ours).dtype == np.float32
        assert_same(ours, reference(op, a, b))
    assert arr(tensor([1.0], "f32") / 3.0)[0] == np.float32(1.0) / np.float32(3.0)
    # 2^24 + 1 is no float: the sum rounds to even in single precision.
    assert arr(tensor([16777216.0], "f32") + tensor([1.0], "f32"))[0] == 16777216.0
    assert arr(tensor([16777216.0], "f64") + 1.0)[0] == 16777217.0


# ------------------------------------------------------------------------- powers


# The C library's powers, which the tensors' ** uses: NumPy's own np.power may
# differ from them in the last place, by release.
LIBM = ctypes.CDLL(ctypes.util.find_library("m"))
LIBM.pow.restype, LIBM.pow.argtypes = ctypes.c_double, [ctypes.c_double, ctypes.c_double]
LIBM.powf.restype, LIBM.powf.argtypes = ctypes.c_float, [ctypes.c_float, ctypes.c_float]


def c_pow(a, e, dtype):
    power = LIBM.powf if np.dtype(dtype) == np.float32 else LIBM.pow
    return np.array([power(x, e) for x in a.tolist()], dtype=dtype)


@pytest.mark.parametrize("kind", NUMBERS)
@pytest.mark.parametrize("e", [0, 1, 2, 3, -1, 0.5, 2.5, -2.5])
def test_pow_matches_the_c_library_where_numpy_defines_it_too(kind, e):
    dtype = KINDS[kind][1]
    if np.dtype(dtype).kind != "f" and not float(e).is_integer():
        return
    if np.dtype(dtype).kind == "u" and e < 0:
        return
    rng = np.random.default_rng(13)
    if np.dtype(dtype).kind == "f":
        a = np.concatenate([rng.uniform(0.0, 10.0, 200), [0.0, 1.0, 2.0, np.inf, np.nan]]).astype(dtype)
        expected = c_pow(a, e, dtype) if e != 2 else a * a
        with np.errstate(all="ignore"):
            np.testing.assert_array_max_ulp(expected, np.power(a, dtype(e)), maxulp=1)
    else:
        base = np.arange(-20, 21) if np.dtype(dtype).kind == "i" else np.arange(0, 41)
        a = base.astype(dtype)
        if e < 0:
            a = a[a != 0]
        expected = np.trunc(c_pow(a.astype(np.float64), float(e), np.float64)).astype(dtype)
        with np.errstate(all="ignore"):
            np.testing.assert_array_equal(expected, np.trunc(np.power(a.astype(np.float64), float(e))).astype(dtype))
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        assert_same(tensor(a, kind) ** e, expected)
        t = tensor(a, kind)
        t **= e
        assert_same(t, expected)


@pytest.mark.parametrize(
    "kind,a,e,expected",
    [
        ("i32", [2], -1, [0]),
        ("i32", [-8, 3], 2, [64, 9]),
        ("i32", [3], 4, [81]),
        ("i64", [3], 39, [3**39 - 11]),
        ("u64", [2], 63, [2**63]),
        ("u64", [3], 40, [int(float(3**40))]),
        ("bool", [True, True, False, False], False, [True, True, True, True]),
        ("bool", [True, True, False, False], True, [True, True, False, False]),
        ("f32", [10.0], 39.0, [np.inf]),
        ("f64", [-8.0], 1 / 3, [np.nan]),
        ("f64", [np.nan, np.inf, -3.0], 0.0, [1.0, 1.0, 1.0]),
        # No defined integer value: saturated, 0 for NaN; never a fault.
        ("i32", [0, 65536, -65536], -1, [2**31 - 1, 0, 0]),
        ("i32", [65536, -65536], 3, [2**31 - 1, -(2**31)]),
        ("i64", [10], 19, [2**63 - 1]),
        ("u32", [0], 0, [1]),
    ],
)
def test_pow_cases(kind, a, e, expected):
    """Powers go through double and truncate; where that has no integer value, the result saturates."""
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        assert_same(tensor(a, kind) ** e, np.array(expected, dtype=KINDS[kind][1]))


@pytest.mark.parametrize("kind", ["f32", "f64"])
def test_pow_warns_once_per_call_and_inplace_never(kind):
    a = np.array([-1.0, 4.0, -2.0, 0.0], dtype=KINDS[kind][1])
    t = tensor(a, kind)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        r = t ** 0.5
    assert len(caught) == 1
    assert caught[0].category is RuntimeWarning
    assert str(caught[0].message) == "invalid or infinite value encountered in pow"
    assert caught[0].filename == __file__  # stack level 1: the line that used **
    with np.errstate(all="ignore"):
        np.testing.assert_array_equal(arr(r), np.power(a, KINDS[kind][1](0.5)))
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        t **= 0.5
        finite = tensor([1.0, 4.0], kind) ** 0.5
        ints = tensor([0, 2], "i32") ** -1
    assert caught == []
    np.testing.assert_array_equal(arr(t), arr(r))
    assert_same(finite, np.array([1.0, 2.0], dtype=KINDS[kind][1]))
    assert_same(ints, np.array([2**31 - 1, 0], dtype=np.int32))
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        with pytest.raises(RuntimeWarning, match="invalid or infinite value encountered in pow"):
            tensor([0.0], kind) ** -1.0


def test_pow_of_views():
    base = tensor(np.arange(6).reshape(2, 3), "i64")
    col = base[[mw.slice_all(), mw.slice_index(2)]]
    sq = col ** 2
    assert sq.is_contiguous()
    assert_same(sq, [4, 25])
    col **= 2
    assert_same(base, [[0, 1, 4], [3, 4, 25]])
    assert_same(tensor(np.zeros((0, 2)), "f64") ** 2, np.zeros((0, 2)))


# ---------------------------------------------------------------- equality, allclose


def test_array_equal():
    a = np.arange(6.0).reshape(2, 3)
    t = tensor(a, "f64")
    assert t.array_equal(tensor(a, "f64"))
    assert not t.array_equal(tensor(a.reshape(3, 2), "f64"))
    assert not tensor([[1, 2, 3]], "i32").array_equal(tensor([1, 2, 3], "i32"))
    assert tensor(np.zeros((0, 3)), "i32").array_equal(tensor(np.zeros((0, 3)), "i32"))
    assert not tensor(np.zeros((0, 3)), "i32").array_equal(tensor(np.zeros((0, 4)), "i32"))
    n = tensor([np.nan], "f64")
    assert not n.array_equal(n)
    assert tensor([0.0], "f32").array_equal(tensor([-0.0], "f32"))
    rev = t[[mw.slice_range(None, None, -1)]]
    assert rev.array_equal(tensor(a[::-1], "f64"))
    with pytest.raises(TypeError):
        t.array_equal(other=t)


@pytest.mark.parametrize(
    "a,b,kw,expected",
    [
        ([1.0], [1.0 + 1e-9], {}, True),
        ([1.0], [1.000001], {}, True),
        ([1.0], [1.001], {}, False),
        ([1.0], [2.0], {"atol": 0.0, "rtol": 0.5}, True),
        ([2.0], [1.0], {"atol": 0.0, "rtol": 0.5}, False),
        ([np.nan], [np.nan], {}, False),
        ([np.inf], [np.inf], {}, True),
        ([-np.inf], [np.inf], {}, False),
        ([1.0], [np.inf], {}, False),
        ([np.inf], [1.0], {}, False),
        ([1.5], [1.5], {"atol": 0.0, "rtol": 0.0}, True),
        ([1.5], [1.5000001], {"atol": 0.0, "rtol": 0.0}, False),
        ([3.0], [3.0], {"atol": -1.0, "rtol": 0.0}, True),
        ([1.0, 2.0], [1.0, 2.0], {}, True),
    ],
)
@pytest.mark.parametrize("kind", ["f32", "f64"])
def test_allclose_follows_numpy(kind, a, b, kw, expected):
    dtype = KINDS[kind][1]
    x, y = np.array(a, dtype=dtype), np.array(b, dtype=dtype)
    assert np.allclose(x, y, **kw) == expected or kind == "f32"
    assert tensor(x, kind).allclose(tensor(y, kind), **kw) == np.allclose(x, y, **kw)
    args = [kw.get("atol", 1e-08), kw.get("rtol", 1e-05)]
    assert tensor(x, kind).allclose(tensor(y, kind), *args) == np.allclose(x, y, **kw)
    assert tensor(x, kind).allclose(other=tensor(y, kind), **kw) == np.allclose(x, y, **kw)


@pytest.mark.parametrize("kind", ["f32", "f64"])
def test_allclose_random_against_numpy(kind):
    dtype = KINDS[kind][1]
    a = values(kind, 300, 21)
    b = a + (values(kind, 300, 22) * dtype(1e-6)).astype(dtype)
    for atol, rtol in [(1e-8, 1e-5), (0.0, 0.0), (1e-3, 0.0), (0.0, 1e-3)]:
        for i in range(len(a)):
            x, y = a[i : i + 1], b[i : i + 1]
            with np.errstate(all="ignore"):
                want = bool(np.isclose(x, y, atol=atol, rtol=rtol)[0])
            assert tensor(x, kind).allclose(tensor(y, kind), atol, rtol) == want


def test_allclose_never_broadcasts_and_exists_only_on_float_classes():
    assert not tensor([1.0, 2.0], "f64").allclose(tensor([[1.0, 2.0]], "f64"))
    assert not hasattr(mw.Int32Tensor, "allclose")
    assert not hasattr(mw.BoolTensor, "allclose")


def test_ordering_comparisons_with_nan_are_false():
    a = tensor([np.nan, 1.0, np.nan], "f64")
    b = tensor([1.0, np.nan, np.nan], "f64")
    for name in ["__lt__", "__le__", "__gt__", "__ge__", "__eq__"]:
        assert_same(getattr(a, name)(b), [False, False, False])
    assert_same(a != b, [True, True, True])


def test_comparison_results_are_bool_tensors():
    r = tensor([1, 2], "i32") == tensor([1], "i32")
    assert isinstance(r, mw.BoolTensor)
    assert_same(r, [True, False])
    assert isinstance(tensor([1], "u64") < tensor([2], "u64"), mw.BoolTensor)
