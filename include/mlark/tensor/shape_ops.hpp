#pragma once

// The shape operations of tensors of every element type:
// - views: reshape (of a contiguous tensor), transpose, swapaxes, squeeze,
//   expand_dims (shape_views.hpp);
// - new tensors: concatenate and stack (shape_join.hpp);
// - views cut along one axis: split at positions or into sections, array_split
//   (shape_split.hpp).

#include "mlark/tensor/shape_join.hpp"
#include "mlark/tensor/shape_split.hpp"
#include "mlark/tensor/shape_views.hpp"
