"""Every class of a module and of its submodules, for the tests that walk them
all, so that classes added later are covered too. The walks run in fresh
interpreters (a call under test may end the process), which import this file
from the test directory."""

import os
import types

HERE = os.path.dirname(os.path.abspath(__file__))


def modules(m):
    yield m
    for name in dir(m):
        sub = getattr(m, name)
        if isinstance(sub, types.ModuleType) and sub.__name__.startswith(m.__name__ + "."):
            yield from modules(sub)


def classes(m):
    """{"module.qualname": class} for every class that m or a submodule defines."""
    found = {}
    for mod in modules(m):
        for name in dir(mod):
            c = getattr(mod, name)
            if isinstance(c, type) and c.__module__.startswith(m.__name__):
                found[c.__module__ + "." + c.__qualname__] = c
    return found
