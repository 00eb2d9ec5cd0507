"""The module documents itself: help() of the module, its submodules and every
class, function, method and property gives a docstring in Python's terms.

The walk covers everything registered now and anything registered later, so a
new class is held to the same rule the day it is added."""

import operator
import re
import types
import warnings

import numpy as np
import pytest

import _mw_cpu as mw

MODULES = [mw, mw.persistence, mw.point_process]

# Spellings that only C++ has. pybind11 prints a type it does not know as its C++
# name, so these also catch signatures that name a class registered too late.
CPP_SPELLINGS = re.compile(
    r"::|\bunsigned (?:long|int|short|char)\b|\blong (?:long|int|double)\b|\bsize_t\b|\bu?int(?:8|16|32|64)_t\b"
)

# Members of a class that Python or the binding library add, not the module.
FOREIGN_MEMBERS = {"_pybind11_conduit_v1_"}

def _name(module, name):
    prefix = module.__name__.removeprefix(mw.__name__).lstrip(".")
    return f"{prefix}.{name}" if prefix else name


def _members(cls):
    if "__members__" in vars(cls):
        return  # an enumeration's members are the binding library's own
    for name, attr in vars(cls).items():
        if name in FOREIGN_MEMBERS or isinstance(attr, types.WrapperDescriptorType):
            continue  # Python's own slots (__buffer__, __init__ of a class without constructor)
        if isinstance(attr, staticmethod):
            attr = attr.__func__
        if isinstance(attr, property) or callable(attr):
            yield name, attr


def documented():
    """(qualified name, object) for the module, its submodules and everything public they hold."""
    for module in MODULES:
        yield _name(module, "").rstrip(".") or mw.__name__, module
        for name, obj in vars(module).items():
            if name.startswith("__"):
                continue
            if isinstance(obj, type):
                yield _name(module, name), obj
                for member, attr in _members(obj):
                    yield f"{_name(module, name)}.{member}", attr
            elif callable(obj) and not isinstance(obj, type(mw)):
                yield _name(module, name), obj


def overloads(doc):
    """(signature, text) of every form of a binding's docstring."""
    lines = doc.strip("\n").splitlines()
    if len(lines) > 1 and lines[1] == "Overloaded function.":
        sections = re.split(r"^\d+\. ", "\n".join(lines[2:]), flags=re.MULTILINE)
        return [tuple(s.strip("\n").partition("\n")[::2]) for s in sections if s.strip()]
    return [(lines[0], "\n".join(lines[1:]))]


def docstring_problems(obj):
    doc = obj.__doc__ or ""
    problems = [f"C++ spelling {m!r}" for m in sorted(set(CPP_SPELLINGS.findall(doc)))]
    if isinstance(obj, (type, type(mw), property)):
        texts = [doc]
    else:
        texts = [text for _, text in overloads(doc)]
    if not all(text.strip() for text in texts):
        problems.append("no docstring beyond the signature")
    return problems


CASES = [pytest.param(obj, id=name) for name, obj in documented()]


@pytest.mark.parametrize("obj", CASES)
def test_every_public_name_is_documented_in_python_terms(obj):
    assert docstring_problems(obj) == []


def test_the_walk_sees_every_kind_of_member():
    names = {name for name, _ in documented()}
    for expected in ["Float32Tensor.__init__", "Float32Tensor.shape", "Float32Tensor.concatenate",
                     "Rectangle_f32_f32.left", "persistence.Barcode32Tensor._get_element",
                     "point_process.Poisson32.sample_poisson", "persistence", "point_process", "cast_f32_f64"]:
        assert expected in names


def test_the_docstring_check_catches_what_it_is_for():
    def binding(doc):
        return types.SimpleNamespace(__doc__=doc)

    assert docstring_problems(binding("f(self: X, n: int) -> None\n\nDoes it.\n")) == []
    assert docstring_problems(binding("f(self: X) -> mw::Tensor<long>\n")) == [
        "C++ spelling '::'", "no docstring beyond the signature"]
    assert docstring_problems(binding("g(a: unsigned long) -> size_t\n\nText.")) == [
        "C++ spelling 'size_t'", "C++ spelling 'unsigned long'"]
    overloaded = "f(*args, **kwargs)\nOverloaded function.\n\n1. f(self: X) -> None\n\nText.\n\n2. f(self: X, a: int) -> None\n"
    assert docstring_problems(binding(overloaded)) == ["no docstring beyond the signature"]
    assert docstring_problems(binding(overloaded.rstrip("\n") + "\n\nMore text.\n")) == []


@pytest.mark.parametrize("obj, words", [
    (mw.StoppableTask_void.wait_for, ["milliseconds", "Returns False on time-out", "True once it has finished",
                                      "exception", "once", "KeyboardInterrupt"]),
    (mw.Future_void.wait_for, ["milliseconds", "-> FutureStatus", "no state"]),
    (mw.Future_f32_f32.wait_for, ["milliseconds", "-> FutureStatus", "no state"]),
    (mw.persistence.PersistenceBarcodeSummary64.barcode_to_accumulated_persistence, ["max_death", "inf"]),
    (mw.persistence.PersistenceBarcodeSummary32.spawn_barcode_to_accumulated_persistence_task, ["max_death"]),
    (mw.Distance_f64_f64.pdist_l1, ["milliseconds", "returns False while the task runs"]),
    (mw.persistence, ["reduced: True drops the infinite bar", "(clouds, maxdim + 1)", "max_death"]),
    (mw.persistence.PersistenceRipser32.spawn_ripser_pcloud_euclidean_task,
     ["reduced: True drops the infinite bar (0, inf)", "(c, maxdim + 1)", "request_stop()", "wait_for"]),
    (mw.persistence.PersistenceRipser64.spawn_ripser_distmat_task,
     ["reduced: True drops the infinite bar (0, inf)", "(c, maxdim + 1)", "request_stop()", "wait_for"]),
    (mw, ["milliseconds", "returns False while the task runs"]),
    (mw, ["IoOps", "open(path, 'wb')", "io.BytesIO", "a path string is refused", "load_tensor_from_file",
          "load_object_from_file"]),
    # A signal's handler: as it is where the library runs it, the method's failure inside the file's method.
    (mw.IoOps.save_float64_tensor, ["the save then checks for signals, and what the handler raises there is raised "
                                    "as it is", "A handler that runs inside write itself",
                                    'RuntimeError "Bad stream." with the handler\'s exception as __cause__, except '
                                    "KeyboardInterrupt and SystemExit, which are raised as they are."]),
    (mw.IoOps.load_object_from_file, ["the load then checks for signals, and what the handler raises there is "
                                      "raised as it is", "A handler that runs inside the file's method itself",
                                      'RuntimeError "Bad stream." with the handler\'s exception as __cause__, '
                                      "except KeyboardInterrupt and SystemExit, which are raised as they are."]),
    (mw.Pcf_f64_f64, ["largest finite time", "inf"]),
    (mw.Distance_f32_f32, ["largest finite", "inf"]),
    (mw.Backend_f64_f64.combine, ["ctypes", "crashes the process"]),
    (mw.Backend_f64_f64.parallel_reduce, ["C function", "crashes the process"]),
    (mw.make_from_serial_content_64, ["start", "stop - 1"]),
    (mw.Float64Tensor._get_element, ["Element accessor"]),
    (mw.Float64Tensor._set_element, ["Element accessor"]),
])
def test_what_users_had_to_learn_from_the_tests_is_said_where_it_applies(obj, words):
    text = " ".join(obj.__doc__.split())
    for word in words:
        assert word in text


@pytest.mark.parametrize("call, time_type", [
    pytest.param(getattr(mw, name).__call__, time_type, id=name)
    for name, time_type in [("Pcf_i32_i32", "int32"), ("Pcf_i64_i64", "int64"), ("Pcf32iTensor", "int32"),
                            ("Pcf64iTensor", "int64"), ("Pcf_f32_f32", "float32"), ("Pcf_f64_f64", "float64"),
                            ("Pcf32Tensor", "float32"), ("Pcf64Tensor", "float64")]
])
def test_evaluation_says_what_float_times_give(call, time_type):
    """Float classes give NaN at a NaN time, round every time to their time type, give the
    last value beyond its range and refuse a signalling NaN; integer classes cut float times to
    their step, floor other real numbers exactly and refuse what their time type cannot hold,
    and say so instead. Every class says that it refuses times that are not real numbers."""
    text = " ".join(call.__doc__.split())
    assert ("TypeError 'Cannot evaluate PCF at a time of type <type>: times are real numbers.' for a time that is "
            "not a real number (a complex number, a NumPy timedelta64 or datetime64, a string, None)") in text
    assert "'Cannot evaluate PCF at times of dtype <dtype>: times are real numbers.'" in text
    integral = time_type.startswith("int")
    exact_rule = "Other real numbers (a Fraction, a Decimal, an np.longdouble) are floored exactly"
    assert (exact_rule in text) == integral
    integer_rule = (f"Float times are cut to the step they fall in (2.7 evaluates at 2); a negative float time is "
                    f"refused like any negative time, and NaN, an infinite time or one that {time_type} cannot hold "
                    f"raises ValueError.")
    signalling = "'Cannot evaluate PCF at time <t>: float-time PCFs take quiet NaNs, not signalling ones.'"
    if not integral:
        assert "With float times, a NaN time" in text and "cut to the step" not in text
        assert f"Every time is first rounded to {time_type}" in text
        assert f"a time beyond the range of {time_type} (" in text and "is inf there and gives the last value" in text
        assert f"{signalling} for a signalling NaN (Decimal('sNaN'))" in text
    else:
        assert signalling not in text
        assert integer_rule in text and "NaN time gives NaN" not in text and "NaN time j gives NaN" not in text
        assert "'Cannot evaluate PCF at time <t>: integer-time PCFs take finite times.'" in text
        top = np.iinfo(time_type).max
        assert f"'Cannot evaluate PCF at time <t>: {time_type} times end at {top}.'" in text


# ---------------------------------------------------- integer arithmetic at the ends of the type

PCF_ARITHMETIC = ["__add__", "__radd__", "__sub__", "__rsub__", "__mul__", "__rmul__", "__truediv__", "__rtruediv__"]
INTEGER_PCFS = [pytest.param(getattr(mw, name), id=name) for name in ["Pcf_i32_i32", "Pcf_i64_i64"]]


def said(doc):
    return " ".join(doc.split())


def ends(cls):
    info = np.iinfo(np.asarray(cls()).dtype)
    return int(info.max), int(info.min)


@pytest.mark.parametrize("cls", INTEGER_PCFS)
def test_integer_pcf_arithmetic_says_where_values_wrap_and_powers_saturate(cls):
    top, bottom = ends(cls)
    for name in PCF_ARITHMETIC:
        for _, text in overloads(getattr(cls, name).__doc__):
            text = said(text)
            assert f"Integers wrap: {top} + 1 is {bottom}" in text, name
            assert "Division is integer division truncated toward zero (-7 / 2 is -3), and x / 0 is 0." in text, name
    assert f"Integers wrap: -({bottom}) is {bottom}." in said(cls.__neg__.__doc__)
    power = said(cls.__pow__.__doc__)
    assert "The exponent 2 multiplies each value by itself, which wraps" in power
    assert "any other exponent goes through double" in power and "saturated at the ends of the type" in power
    assert f"0 ** -1 is {top}" in power and "Never warns." in power and "RuntimeWarning" not in power


@pytest.mark.parametrize("cls", [mw.Pcf_f32_f32, mw.Pcf_f64_f64])
def test_float_pcf_arithmetic_says_nothing_of_wrapping(cls):
    for name in PCF_ARITHMETIC + ["__neg__", "__pow__"]:
        assert "wrap" not in getattr(cls, name).__doc__, name
    assert "'invalid or infinite value encountered in pcf pow'" in said(cls.__pow__.__doc__)


# "x op y is z" in the help of the arithmetic, x and y possibly negative, x in parentheses.
EXAMPLE = re.compile(r"(\(-?\d+\)|-?\d+) (\+|-|\*\*|\*|/) (-?\d+) is (-?\d+)")
OPERATORS = {"+": operator.add, "-": operator.sub, "*": operator.mul, "/": operator.truediv, "**": operator.pow}


@pytest.mark.parametrize("cls", INTEGER_PCFS)
def test_the_examples_in_integer_pcf_arithmetic_are_what_it_does(cls):
    """Every "x op y is z" of the help holds for a PCF of the value x with the number y, and,
    where the operator has those forms, for the number x with a PCF of y and for two PCFs;
    none of them warns."""

    def pcf(v):
        return cls(np.array([[0, v]]))

    def value(f):
        (row,) = np.asarray(f).tolist()
        return row[1]

    shown = set()
    for name in PCF_ARITHMETIC + ["__pow__"]:
        for x, op, y, z in EXAMPLE.findall(said(getattr(cls, name).__doc__)):
            x, y, z = int(x.strip("()")), int(y), int(z)
            with warnings.catch_warnings():
                warnings.simplefilter("error")
                results = [OPERATORS[op](pcf(x), y)]
                if op != "**":
                    results += [OPERATORS[op](x, pcf(y)), OPERATORS[op](pcf(x), pcf(y))]
            assert [value(r) for r in results] == [z] * len(results), f"{x} {op} {y} is {z}"
            shown.add(op)
    assert shown == set(OPERATORS)
    ((x, z),) = re.findall(r"-\((-?\d+)\) is (-?\d+)", said(cls.__neg__.__doc__))
    assert value(-pcf(int(x))) == int(z)


INTEGER_TENSORS = ["Int32Tensor", "Int64Tensor", "Uint32Tensor", "Uint64Tensor", "Pcf32iTensor", "Pcf64iTensor"]
TENSOR_ARITHMETIC = [f"__{form}{op}__" for op in ["add", "sub", "mul", "truediv"] for form in ["", "r", "i"]]


@pytest.mark.parametrize("name", INTEGER_TENSORS)
def test_integer_tensor_arithmetic_says_that_integers_wrap_in_every_form(name):
    cls = getattr(mw, name)
    for method in TENSOR_ARITHMETIC + ["__neg__"]:
        for _, text in overloads(getattr(cls, method).__doc__):
            assert "integers wrap" in said(text).lower(), (method, text)
    assert "truncated and saturated, so 0 ** -1 is the largest value" in said(cls.__pow__.__doc__)
    assert "the exponent 2 multiplies an integer value by itself and so wraps" in said(cls.__pow__.__doc__)
    assert "integers saturate, except that an integer PCF's values wrap when squared" in said(cls.__ipow__.__doc__)


@pytest.mark.parametrize("bits", [32, 64])
def test_an_integer_tensor_saturates_where_an_integer_pcf_tensor_wraps_as_the_help_says(bits):
    top = 2 ** (bits - 1) - 1
    root = 2 ** (bits // 2)  # its square is 2**bits
    numbers = getattr(mw, f"ndarray_to_tensor_i{bits}")(np.array([root, 0]))
    pcf = getattr(mw, f"Pcf_i{bits}_i{bits}")
    pcfs = getattr(mw, f"Pcf{bits}iTensor")(mw.Shape([2]))
    pcfs._set_element([0], pcf(np.array([[0, root]])))
    assert np.asarray(numbers ** 2).tolist() == [top, 0] and np.asarray(numbers ** -1).tolist() == [0, top]
    assert [np.asarray((pcfs ** 2)._get_element([k])).tolist() for k in range(2)] == [[[0, 0]], [[0, 0]]]
    assert [np.asarray((pcfs ** -1)._get_element([k])).tolist() for k in range(2)] == [[[0, 0]], [[0, top]]]
    pcfs **= 2
    assert np.asarray(pcfs._get_element([0])).tolist() == [[0, 0]]


@pytest.mark.parametrize("call", [
    lambda: mw.Float64Tensor(shape=mw.Shape([2])),
    lambda: mw.Float64Tensor(mw.Shape([2])).masked_select(mask=mw.BoolTensor(mw.Shape([2]))),
    lambda: mw.Float64Tensor(mw.Shape([2]))._get_element(index=[0]),
    lambda: mw.Float64Tensor(mw.Shape([2])).__add__(other=mw.Float64Tensor(mw.Shape([2]))),
    lambda: mw.Distance_f64_f64.pdist_l1(pcfs=mw.Pcf64Tensor(mw.Shape([2]))),
    lambda: mw.Norms_f32_f32.lpnorm_lp(mw.Pcf32Tensor(mw.Shape([2])), p=1.0),
    lambda: mw.Reductions_f64_f64.mean(mw.Pcf64Tensor(mw.Shape([2])), dim=0),
    lambda: mw.make_from_serial_content_64(content=np.zeros((1, 2)), enumeration=np.array([[0, 1]])),
    lambda: mw.ndarray_to_tensor_64(array=[1.0]),
    lambda: mw.Pcf_f64_f64(array=np.zeros((1, 2))),
    lambda: mw.Backend_f64_f64.single_l1_norm(f=mw.Pcf_f64_f64()),
    lambda: mw.persistence.Barcode64(array=np.zeros((0, 2))),
    lambda: mw.Shape(extents=[2]),
    lambda: mw.Float64Tensor(mw.Shape([2])).reshape(shape=[2, 1]),
    lambda: mw.persistence.Barcode64Tensor(mw.Shape([2])).reshape(shape=[2, 1]),
    lambda: mw.RandomGenerator(seed=1),
    lambda: mw.RandomGenerator(1).seed(s=2),
    lambda: mw.seed(s=1),
    lambda: mw.cast_f32_f64(source=mw.Float32Tensor(mw.Shape([1]))),
    lambda: mw._create_gated_task(n=0),
    lambda: mw._GatedTask(n=0),
    lambda: mw._GatedTask(0).wait_for(ms=0),
    lambda: mw.Future_void().wait_for(ms=0),
    lambda: mw.Future_i64_i64().wait_for(ms=0),
    lambda: mw.force_cpu(on=False),
    lambda: mw.set_block_dim(x=1, y=32),
    lambda: mw.set_min_block_side(side=0),
    lambda: mw.persistence.PersistenceBarcodeSummary32.barcode_to_betti_curve(
        barcode=mw.persistence.Barcode32(np.zeros((0, 2)))),
    lambda: mw.persistence.PersistenceBarcodeSummary64.spawn_barcode_to_stable_rank_task(
        barcodes=mw.persistence.Barcode64Tensor(mw.Shape([1])), out=mw.Pcf64Tensor(mw.Shape([1]))),
])
def test_argument_names_shown_for_reading_do_not_accept_keywords(call):
    with pytest.raises(TypeError):
        call()


@pytest.mark.parametrize("call", [
    lambda: mw.Float64Tensor(mw.Shape([2, 3])).swapaxes(axis1=0, axis2=1),
    lambda: mw.Float64Tensor.concatenate(tensors=[mw.Float64Tensor(mw.Shape([2]))], axis=0),
    lambda: mw.Float64Tensor(mw.Shape([2])).allclose(other=mw.Float64Tensor(mw.Shape([2])), atol=0.0, rtol=0.0),
    lambda: mw.Rectangle_f32_f32(left=0.0, right=1.0, f_value=2.0, g_value=3.0),
    lambda: mw.Backend_f64_f64.iterate_rectangles(f=mw.Pcf_f64_f64(), g=mw.Pcf_f64_f64(), a=0.0, b=1.0),
    lambda: mw.SymmetricMatrix_f32(n=2, init=1.0).allclose(other=mw.SymmetricMatrix_f32(n=2), atol=0.0, rtol=0.0),
    lambda: mw.persistence.Barcode32(np.zeros((0, 2))).is_isomorphic_to(
        other=mw.persistence.Barcode32(np.zeros((0, 2))), atol=0.0, rtol=0.0),
    lambda: mw.persistence.PersistenceBarcodeSummary64.barcode_to_accumulated_persistence(
        barcode=mw.persistence.Barcode64(np.zeros((0, 2))), max_death=1.0),
    lambda: mw.persistence.PersistenceBarcodeSummary32.spawn_barcode_to_accumulated_persistence_task(
        barcodes=mw.persistence.Barcode32Tensor(mw.Shape([1])), out=mw.Pcf32Tensor(mw.Shape([1])),
        max_death=1.0).wait_for(10_000),
])
def test_arguments_named_by_the_interface_still_take_keywords(call):
    call()
