"""The numeric tensor classes by short code: (class, NumPy dtype, conversion from a NumPy array)."""

import numpy as np

import _mw_cpu as mw

KINDS = {
    "bool": (mw.BoolTensor, np.bool_, mw.ndarray_to_bool_tensor),
    "f64": (mw.Float64Tensor, np.float64, mw.ndarray_to_tensor_64),
    "f32": (mw.Float32Tensor, np.float32, mw.ndarray_to_tensor_32),
    "i32": (mw.Int32Tensor, np.int32, mw.ndarray_to_tensor_i32),
    "i64": (mw.Int64Tensor, np.int64, mw.ndarray_to_tensor_i64),
    "u32": (mw.Uint32Tensor, np.uint32, mw.ndarray_to_tensor_u32),
    "u64": (mw.Uint64Tensor, np.uint64, mw.ndarray_to_tensor_u64),
}


def tensor(array, kind):
    """A new tensor of the kind holding the array's values."""
    return KINDS[kind][2](np.asarray(array, dtype=KINDS[kind][1]))
