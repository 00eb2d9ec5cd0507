"""The public reference inputs of the Rips tests.

They are not part of the repository: they live in shared/data/rips beside it
(or wherever MW_RIPS_DATA points). A test that needs one and cannot find it is
skipped, and says where it looked.
"""

import os
import pathlib

import pytest


def data_dir():
    env = os.environ.get("MW_RIPS_DATA")
    if env:
        return pathlib.Path(env)
    return pathlib.Path(__file__).resolve().parents[2].parent / "shared" / "data" / "rips"


def reference_input(name):
    """The path of one reference input; skips the calling test when it is absent."""
    path = data_dir() / name
    if not path.exists():
        pytest.skip(
            f"reference input {path} not found: the Rips reference inputs live in shared/data/rips "
            "beside the repository (set MW_RIPS_DATA to use another folder)"
        )
    return path
