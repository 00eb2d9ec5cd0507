"""Objects made with Cls.__new__(Cls) whose __init__ never ran: every method,
property and operator of every class of the module raises TypeError instead of
reading memory that holds no value."""

import json
import subprocess
import sys

import pytest

import _mw_cpu as mw
from module_classes import HERE

# Runs in a fresh interpreter: before the guard, such calls crashed it. Walks
# the module and its submodules (module_classes).
SWEEP = r'''
import inspect, json, re
import _mw_cpu as mw
from module_classes import classes

MESSAGE = "This object was never initialised: its __init__ was not called."
SKIP = {"__init__", "__new__", "__setstate__", "_pybind11_conduit_v1_"}

def argument_count(method):
    """Arguments after self of the method's first (or only) overload."""
    doc = method.__doc__ or ""
    for line in doc.split("\n"):
        sig = re.match(r"^(?:\d+\. )?[\w.]+\((.*)\) ->", line)
        if sig:
            params = [p for p in re.split(r",\s*(?![^\[]*\])", sig.group(1)) if p.strip() and p.strip() not in "/*"]
            return max(len(params) - 1, 0)
    return 0

def outcome(call):
    try:
        call()
    except TypeError as e:
        return "guarded" if str(e) == MESSAGE else "TypeError: " + str(e)[:200]
    except Exception as e:
        return type(e).__name__ + ": " + str(e)[:200]
    return "no error"

report = {"classes": [], "methods": 0, "other": []}
for qualname, cls in sorted(classes(mw).items()):
    obj = cls.__new__(cls)
    report["classes"].append(qualname)
    for name, attr in inspect.getmembers(cls):
        if name in SKIP:
            continue
        if type(attr).__name__ == "instancemethod":
            n = argument_count(attr)
            result = outcome(lambda: getattr(obj, name)(*([None] * n)))
        elif isinstance(attr, property) and attr.fget is not None:
            result = outcome(lambda: getattr(obj, name))
        else:
            continue
        report["methods"] += 1
        if result != "guarded":
            report["other"].append([qualname, name, result])
    if hasattr(cls, "__buffer__"):
        if outcome(lambda: memoryview(obj)) == "no error":
            report["other"].append([qualname, "memoryview", "no error"])
print(json.dumps(report))
'''


def test_every_method_of_every_class_refuses_an_uninitialised_object():
    out = subprocess.run([sys.executable, "-c", SWEEP], capture_output=True, text=True, timeout=300, cwd=HERE)
    assert out.returncode == 0, out.stderr
    report = json.loads(out.stdout)
    for name in ("SymmetricMatrix_f64", "Pcf_f64_f64", "DistanceMatrix_f64", "Shape",
                 "persistence.Barcode64", "StoppableTask_void", "FutureStatus"):
        assert mw.__name__ + "." + name in report["classes"]
    assert report["methods"] > 500
    assert report["other"] == []


ONE_CLASS = r"""
import sys
import numpy as np
import _mw_cpu as mw
cls = eval(sys.argv[1])
use = eval("lambda obj: " + sys.argv[3])
obj = cls.__new__(cls)
try:
    use(obj)
    print("no error")
except TypeError as e:
    print(e)
obj.__init__(*eval(sys.argv[2]))  # __init__ after __new__ gives a working object
use(obj)
print("initialised")
"""


@pytest.mark.parametrize(
    "cls, init_args, use",
    [
        ("mw.Shape", "([2, 3],)", "len(obj)"),
        ("mw.Pcf_f64_f64", "()", "obj.size()"),
        ("mw.Rectangle_f32_f32", "(0.0, 1.0, 2.0, 3.0)", "setattr(obj, 'left', 1.0)"),
        ("mw.Float64Tensor", "(mw.Shape([2]),)", "obj.shape"),
        ("mw.persistence.Barcode64", "(np.zeros((1, 2)),)", "repr(obj)"),
        ("mw._GatedTask", "(1,)", "obj.wait_for(0)"),
    ],
)
def test_uninitialised_object_raises_and_init_still_works(cls, init_args, use):
    out = subprocess.run(
        [sys.executable, "-c", ONE_CLASS, cls, init_args, use], capture_output=True, text=True, timeout=60
    )
    assert out.returncode == 0, out.stderr
    assert out.stdout.split("\n")[:2] == [
        "This object was never initialised: its __init__ was not called.",
        "initialised",
    ]
