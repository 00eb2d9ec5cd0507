"""Calls that no program makes on purpose, but that a typo, a generic tool or a
hostile caller can: a method called through its class with None as self, and
pickling with the old protocols. Each raises TypeError; none ends the process."""

import json
import pickle
import subprocess
import sys

import numpy as np
import pytest

import _mw_cpu as mw
from module_classes import HERE

# Runs in a fresh interpreter, which forks one child per class to make the
# calls that calls(cls) lists as (name, kind, call). A child that dies names
# the call it died in, and the next child goes on after it, so that one crash
# cannot hide another. The report lists every call made, the calls whose kind
# is not "static" that raised anything but TypeError, and the crashes.
WALK = r"""
import inspect, json, os, sys
import _mw_cpu as mw
from module_classes import classes

def outcome(call):
    try:
        call()
    except TypeError:
        return "TypeError"
    except Exception as e:
        return type(e).__name__ + ": " + str(e)[:200]
    return "no error"

report = {"classes": [], "calls": [], "crashed": [], "other": []}
for qualname, cls in sorted(classes(mw).items()):
    todo = calls(cls)
    report["classes"].append(qualname)
    start = 0
    while start < len(todo):
        read_end, write_end = os.pipe()
        pid = os.fork()
        if pid == 0:
            os.close(read_end)
            out = os.fdopen(write_end, "w", buffering=1)
            for name, kind, call in todo[start:]:
                out.write(json.dumps([name, kind]) + "\n")
                out.write(json.dumps(outcome(call)) + "\n")
            out.close()
            os._exit(0)
        os.close(write_end)
        with os.fdopen(read_end) as lines:
            answers = [json.loads(line) for line in lines]
        _, status = os.waitpid(pid, 0)
        for k in range(0, len(answers) - 1, 2):
            (name, kind), result = answers[k], answers[k + 1]
            report["calls"].append([qualname, name])
            if kind != "static" and result != "TypeError":
                report["other"].append([qualname, name, result])
        start += len(answers) // 2
        if len(answers) % 2 == 1:  # the child died inside this call
            report["crashed"].append([qualname, answers[-1][0], os.WTERMSIG(status) if os.WIFSIGNALED(status) else
                                      os.WEXITSTATUS(status)])
            start += 1
        elif os.WIFSIGNALED(status) or os.WEXITSTATUS(status) != 0:
            report["crashed"].append([qualname, "(after its calls)", status])
            break
print(json.dumps(report))
"""


def walk(calls):
    """Runs WALK with calls, the source of the function calls(cls), and returns its report."""
    out = subprocess.run([sys.executable, "-c", calls + WALK], capture_output=True, text=True, timeout=600, cwd=HERE)
    assert out.returncode == 0, out.stderr
    return json.loads(out.stdout)


NONE_AS_SELF = r"""
import inspect

def calls(cls):
    # Every method, static method and property of the module's own making,
    # each given None where the object would go.
    found = []
    for name, attr in inspect.getmembers(cls):
        static = inspect.getattr_static(cls, name, None)
        if type(attr).__name__ == "instancemethod" or type(static).__name__ == "instancemethod":
            found.append((name, "method", lambda f=getattr(cls, name): f(None)))
        elif isinstance(static, staticmethod):
            found.append((name, "static", lambda f=attr: f(None)))
        elif isinstance(attr, property):
            if attr.fget is not None:
                found.append((name + ".fget", "property", lambda p=attr: p.fget(None)))
            if attr.fset is not None:
                found.append((name + ".fset", "property", lambda p=attr: p.fset(None, 0)))
    return found
"""


def test_every_method_of_every_class_refuses_none_as_self():
    report = walk(NONE_AS_SELF)
    assert report["crashed"] == []
    assert report["other"] == []
    made = {(cls.rpartition(".")[2], name) for cls, name in report["calls"]}
    # The methods bound straight from C++ member functions, which once took None
    # as a null object, are among the calls.
    for cls, name in [("Shape", "__len__"), ("Shape", "__repr__"), ("Shape", "__str__"),
                      ("StoppableTask_void", "request_stop"), ("StoppableTask_void", "work_total"),
                      ("StoppableTask_void", "work_completed"), ("StoppableTask_void", "work_step"),
                      ("StoppableTask_void", "work_step_desc"), ("StoppableTask_void", "work_step_unit"),
                      ("_GatedTask", "advance"), ("_GatedTask", "work_total"), ("Pcf_f64_f64", "__call__"),
                      ("Rectangle_f64_f64", "left.fget"), ("Float64Tensor", "shape.fget")]:
        assert (cls, name) in made
    assert len(report["classes"]) > 60 and len(report["calls"]) > 1000


# Every descriptor that a class or one of its bases (but object) holds in its
# own dictionary, reached as the attribute never is: its __get__, __set__ and
# __delete__, and a property's fget, fset and fdel, called by hand with objects
# of the wrong kind (the class itself among them, and an enumeration member).
# Any exception will do; the process must live.
WRONG_KINDS = r"""
def calls(cls):
    odd = [None, 7, "text", object(), cls, type, mw.FutureStatus.ready, mw.Shape([1]), mw.slice_all()]
    found = []
    for klass in cls.__mro__[:-1]:
        for name, d in vars(klass).items():
            kind = type(d)
            label = f"{klass.__name__}.{name}"
            for k, arg in enumerate(odd):
                if hasattr(kind, "__get__"):
                    found.append((f"{label}.__get__ {k}", "descriptor", lambda d=d, a=arg: d.__get__(a, type(a))))
                    found.append((f"{label}.__get__ {k} alone", "descriptor", lambda d=d, a=arg: d.__get__(a)))
                if hasattr(kind, "__set__"):
                    found.append((f"{label}.__set__ {k}", "descriptor", lambda d=d, a=arg: d.__set__(a, a)))
                if hasattr(kind, "__delete__"):
                    found.append((f"{label}.__delete__ {k}", "descriptor", lambda d=d, a=arg: d.__delete__(a)))
                for accessor in ("fget", "fset", "fdel"):
                    f = getattr(d, accessor, None) if isinstance(d, property) else None
                    if f is not None:
                        args = (arg, arg) if accessor == "fset" else (arg,)
                        found.append((f"{label}.{accessor} {k}", "descriptor", lambda f=f, a=args: f(*a)))
    return found
"""


def test_descriptors_called_by_hand_with_objects_of_the_wrong_kind_raise_or_return():
    report = walk(WRONG_KINDS)
    assert report["crashed"] == []
    made = {(cls.rpartition(".")[2], name) for cls, name in report["calls"]}
    # The enumeration's own descriptors, whose getters once read their argument
    # as a type object, are among the calls.
    assert ("FutureStatus", "FutureStatus.__members__.fget 6") in made
    assert ("Shape", "Shape.__len__.__get__ 0") in made
    assert ("Float64Tensor", "Float64Tensor.shape.fget 7") in made
    assert len(report["calls"]) > 20000


# Every class of the module, with one object of it where Python can make one
# (the other classes only hold static methods), and an object that was never
# initialised.
def sample_objects():
    P = mw.persistence
    # The objects come from the module under test (imported as _mw_cpu).
    task, matrix = mw.Distance_f64_f64.pdist_l1(mw.Pcf64Tensor(mw.Shape([2])))
    task.wait_for(60000)
    objects = [
        mw.Shape([2, 3]), mw.slice_all(), mw.slice_index(0), mw.slice_range(0, 2, 1), mw.FutureStatus.ready,
        mw.Future_void(), mw.Future_f32_f32(), mw.Future_f64_f64(), mw.Future_i32_i32(), mw.Future_i64_i64(),
        task, mw._GatedTask(1), mw._create_gated_task(0), matrix, mw.RandomGenerator(1),
        mw.DistanceMatrix_f32.from_dense(np.zeros((2, 2), dtype=np.float32)),
        mw.SymmetricMatrix_f64.from_dense(np.eye(2)), mw.SymmetricMatrix_f32.from_dense(np.eye(2, dtype=np.float32)),
        P.Barcode64(np.array([[0.0, 1.0]])), P.Barcode32(np.array([[0.0, 1.0]], dtype=np.float32)),
    ]
    for name in dir(mw):
        cls = getattr(mw, name)
        if name.startswith(("Pcf_", "Rectangle_")):
            objects.append(cls())
        elif name.endswith("Tensor") and isinstance(cls, type):
            objects.append(cls(mw.Shape([2])))
    for name in ("Barcode32Tensor", "Barcode64Tensor"):
        objects.append(getattr(P, name)(mw.Shape([2])))
    return objects


PROTOCOLS = r"""
import copy, json, pickle
from test_odd_calls import sample_objects

results = []
def attempt(obj, how, call):
    try:
        call()
        results.append([type(obj).__qualname__, how, "no error"])
    except TypeError as e:
        results.append([type(obj).__qualname__, how, str(e)])

for obj in sample_objects():
    for protocol in range(pickle.HIGHEST_PROTOCOL + 1):
        attempt(obj, f"dumps {protocol}", lambda: pickle.dumps(obj, protocol))
    attempt(obj, "__reduce__", lambda: obj.__reduce__())
    for protocol in (0, 1, 2):
        attempt(obj, f"__reduce_ex__ {protocol}", lambda: obj.__reduce_ex__(protocol))
    attempt(obj, "copy", lambda: copy.copy(obj))
    attempt(obj, "deepcopy", lambda: copy.deepcopy(obj))
print(json.dumps(results))
"""


def test_old_pickle_protocols_are_refused_like_the_new_ones():
    out = subprocess.run([sys.executable, "-c", PROTOCOLS], capture_output=True, text=True, timeout=300, cwd=HERE)
    assert out.returncode == 0, out.stderr
    results = json.loads(out.stdout)
    seen = {cls for cls, _, _ in results}
    assert {"Shape", "StoppableTask_void", "_GatedTask", "Pcf_i32_i32", "Barcode64Tensor", "FutureStatus",
            "DistanceMatrix_f64", "SliceRange", "RandomGenerator", "Future_void", "BoolTensor"} <= seen
    for cls, how, result in results:
        if cls == "FutureStatus" and not how.startswith(("dumps 0", "dumps 1", "__reduce_ex__ 0", "__reduce_ex__ 1",
                                                         "__reduce__")):
            assert result == "no error", (cls, how, result)  # an enumeration value pickles from protocol 2 on
        else:
            assert result.startswith("cannot pickle '") and result.endswith(f"{cls}' object"), (cls, how, result)


def test_enumeration_values_round_trip_from_protocol_2():
    for protocol in range(2, pickle.HIGHEST_PROTOCOL + 1):
        for value in (mw.FutureStatus.ready, mw.FutureStatus.timeout, mw.FutureStatus.deferred):
            assert pickle.loads(pickle.dumps(value, protocol)) == value


@pytest.mark.parametrize("how", ["dumps 0", "dumps 1", "__reduce__", "__reduce_ex__ 0", "__reduce_ex__ 5"])
def test_objects_never_initialised_refuse_pickling_of_every_class(how):
    code = f"""
import pickle
import _mw_cpu as mw
from module_classes import classes
count = 0
for name, cls in classes(mw).items():
    obj = cls.__new__(cls)
    how = {how!r}
    try:
        if how.startswith("dumps"):
            pickle.dumps(obj, int(how.split()[1]))
        elif how == "__reduce__":
            obj.__reduce__()
        else:
            obj.__reduce_ex__(int(how.split()[1]))
    except TypeError as e:
        assert str(e) == "This object was never initialised: its __init__ was not called.", (name, str(e))
        count += 1
    else:
        raise AssertionError(name)
print(count)
"""
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120, cwd=HERE)
    assert out.returncode == 0, out.stderr
    assert int(out.stdout) > 60


def test_reduce_ex_takes_an_int_protocol():
    shape = mw.Shape([1])
    with pytest.raises(TypeError, match="^__reduce_ex__\\(\\) argument must be int, not str$"):
        shape.__reduce_ex__("2")
    for protocol in (-1, 2**70, -(2**70)):
        with pytest.raises(TypeError, match=f"^cannot pickle '{mw.__name__}.Shape' object$"):
            shape.__reduce_ex__(protocol)
