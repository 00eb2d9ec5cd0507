"""Chooses the module under test.

By default the tests run against _mw_cpu. With MW_TEST_MODULE=_mw_cuda12 the
same test files run against _mw_cuda12: it is imported and registered under
the name _mw_cpu, which the tests import, and subprocesses started by the tests
import it under that name too, through a small stand-in module put first on
their PYTHONPATH.
"""

import atexit
import importlib
import os
import pathlib
import shutil
import sys
import tempfile

MODULE_UNDER_TEST = os.environ.get("MW_TEST_MODULE", "_mw_cpu")

# Subprocesses of the tests may run in another directory, where a relative
# PYTHONPATH (as in the README's development commands) no longer finds the module.
if os.environ.get("PYTHONPATH"):
    os.environ["PYTHONPATH"] = os.pathsep.join(
        os.path.abspath(p) for p in os.environ["PYTHONPATH"].split(os.pathsep) if p
    )

if MODULE_UNDER_TEST != "_mw_cpu":
    sys.modules["_mw_cpu"] = importlib.import_module(MODULE_UNDER_TEST)
    _stand_in = pathlib.Path(tempfile.mkdtemp(prefix="mw_module_under_test_"))
    atexit.register(shutil.rmtree, _stand_in, ignore_errors=True)
    (_stand_in / "_mw_cpu.py").write_text(
        f"import sys\nimport {MODULE_UNDER_TEST}\nsys.modules['_mw_cpu'] = {MODULE_UNDER_TEST}\n"
    )
    os.environ["PYTHONPATH"] = os.pathsep.join(p for p in (str(_stand_in), os.environ.get("PYTHONPATH")) if p)


def environment_with_real_module_names():
    """os.environ for a subprocess that imports each module under its own name,
    without the stand-in above (for code that uses both modules side by side)."""
    env = dict(os.environ)
    paths = [p for p in env.get("PYTHONPATH", "").split(os.pathsep) if p and "mw_module_under_test_" not in p]
    env["PYTHONPATH"] = os.pathsep.join(paths)
    return env
