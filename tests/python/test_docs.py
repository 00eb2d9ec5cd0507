"""The module documents itself: help() of the module, its submodules and every
class, function, method and property gives a docstring in Python's terms.

The walk covers everything registered now and anything registered later, so a
new class is held to the same rule the day it is added."""

import re
import types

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
