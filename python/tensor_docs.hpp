/*
 * Supplies the help text for the generic tensor methods as string templates shared by every
 * element type. When a class is declared or bound, tensor_doc_text builds that class's words and
 * the resulting DocText turns each template into the docstring handed to pybind11. A brace name
 * used here therefore needs a matching key there; the evaluation texts at the end use further
 * keys, which the code binding those rows has to supply. The texts also state behaviour (exception
 * types, view or copy, what stays unchanged on failure), so a change to a binding or to the tensor
 * library has to be carried over here.
 */
#pragma once

// Docstrings of the tensor classes, written once for every element type. The
// placeholders are filled per class by tensor_doc_text (tensor_class.hpp):
//   {Self}          the class, e.g. Float32Tensor
//   {E}             the Python type of one element: int, float, bool, Pcf_f32_f32,
//                   Float32Tensor (a point cloud), DistanceMatrix_f32, Barcode32, ...
//   {elements}      what the elements are, in words
//   {default}       the element a tensor made from a shape alone holds
//   {value_shares}  how elements made from one value relate to it
//   {read_gives}    what an element read returns
//   {store_copies}  what an element write stores
//   {copy_shares}   how the elements of a copy relate to the source's
// The shape methods (tensor_shape_rows.hpp) and the arithmetic rows
// (tensor_arith_impl.hpp) keep their texts beside their bindings.

namespace mw_py::tensor_docs {

// declare_tensor_class copies this into a std::string, appends at most one group note, and fills
// the placeholders last, so the notes may use them too. For a float tensor {default} becomes 0;
// the Object group gets no note.
inline constexpr const char* class_doc =
    "An n-dimensional tensor of {elements}.\n\n"
    "{Self}(shape) fills a new tensor with {default}; {Self}(shape, value) with copies of value. Tensors share "
    "their element storage: slicing (t[[slice_index(0), slice_all()]]), transpose, broadcast_to and the split "
    "functions give views that see and make each other's changes, while copy() and computed results have storage "
    "of their own. _get_element and _set_element read and write single elements.";

// Starts with a blank line because it is glued straight onto class_doc, as the other notes are.
// In-place reading goes through tensor_buffer, which throws on a tensor not marked contiguous;
// __array__ falls back to a copy instead.
inline constexpr const char* numeric_note =
    "\n\nNumPy reads a contiguous tensor in place through the buffer protocol (numpy.asarray(t) shares its memory); "
    "ndarray_to_tensor_* functions make a tensor from an array.";

// Added only when the caller passes TensorGroup::Pcf, since PCF types are not detected and would
// default to Object. bind_tensor_rows binds none of the calls named here; the code registering the
// PCF class must add them.
inline constexpr const char* pcf_note =
    "\n\nCalling the tensor evaluates every PCF: t(time), t(array of times) or t(tensor of times). "
    "make_from_serial_content_32/_64 build a whole tensor of PCFs from one breakpoint array.";

// Chosen when the element type is itself an mw::Tensor. Reading returns the element by value,
// which is a handle, while _set_element stores the result of copy_element, so the two directions
// differ in sharing.
inline constexpr const char* point_cloud_note =
    "\n\nEach element is a two-axis {E} of shape (points, coordinates); it can be read with _get_element (sharing its "
    "storage) and set with _set_element(index, ndarray_to_tensor_*(array)).";

// The binding fills with T{}, so {default} has to describe exactly that value for each group.
// Shape([]) holds one element because the product of no extents is 1.
inline constexpr const char* init_shape =
    "Creates a tensor of the given shape, every element {default}.\n\n"
    "shape: a Shape (a list is not accepted); Shape([]) gives a tensor without axes holding one element.\n"
    "Raises ValueError when the shape holds more elements than can be stored.";

// The constructor passes value on without copy_element, unlike _set_element. That is why
// {value_shares} warns, for point clouds and matrices, that all elements share one storage.
inline constexpr const char* init_value =
    "Creates a tensor of the given shape, every element a copy of value.\n\n"
    "shape: a Shape (a list is not accepted).\n"
    "value: the element value ({E}); {value_shares}.\n"
    "Raises ValueError when the shape holds more elements than can be stored.";

// The getter builds a Shape from a copy of the extents, so altering the returned object cannot
// resize the tensor.
inline constexpr const char* shape = "The extents of the axes, axis 0 first, as a new Shape.";

// tensor_buffer multiplies these by sizeof(T) for NumPy: a row-major 2 by 3 tensor of doubles has
// strides 3 and 1 here, and 24 and 8 bytes there.
inline constexpr const char* strides =
    "The step of each axis, counted in elements (not bytes), as a list of signed ints; a view taken with a "
    "negative step has a negative step.";

// Together with strides this locates any element: offset plus the sum of index times step.
// Reversing a fresh one-axis tensor of 10 elements gives offset 9 and step -1, so index 2 lies at
// 7.
inline constexpr const char* offset =
    "The position of the first element in the shared element storage, counted in elements.";

// ListOf takes only a list or tuple, so a lone item must be wrapped, as in t[[slice_index(0)]]. On
// shape (4, 5, 6), slice_index(-1) with slice_range(0, 5, 2) picks position 3 of axis 0 and
// positions 0, 2, 4 of axis 1, giving shape (3, 6).
inline constexpr const char* getitem =
    "A view of part of the tensor, selected by index items for the leading axes.\n\n"
    "items: a list or tuple (t[a, b] passes a tuple) of SliceIndex objects from slice_index(i), which select one "
    "position and drop the axis (a negative i counts from the end), and SliceRange objects from slice_range(start, "
    "stop, step) or slice_all(), which keep the axis (Python's slice rules). Axes after the last item stay whole. "
    "Python ints and slices are not index items.\n"
    "Returns a {Self} sharing this tensor's storage (never marked contiguous); indexing every axis gives a tensor "
    "without axes, not an element (_get_element reads one).\n"
    "Raises IndexError for a position out of bounds or more items than axes, ValueError for a step of 0.";

// The binding slices first and then calls broadcast_assign on the view, so a bad item raises
// before any write. For a selected shape (3, 4), values of shape (4) or (1, 4) fit and (1, 3, 4)
// does not. Reading overlapping values as they were matters when shifting: writing the first two
// elements of [1, 2, 3] over the last two gives [1, 1, 2], not [1, 1, 1].
inline constexpr const char* setitem =
    "Assigns a tensor into the part of this tensor that the index items select.\n\n"
    "items: index items, as for __getitem__.\n"
    "value: a {Self} whose shape broadcasts to the selected part's shape (NumPy's rule; it may have fewer axes, "
    "never more). Each stored element is {store_copies}; a value sharing this tensor's storage is read as it was "
    "before the assignment.\n"
    "Raises IndexError or ValueError as __getitem__, and ValueError when value's shape does not broadcast to the "
    "selected shape; nothing is changed then.";

// check_element_index raises the IndexError, because the library's own access is unchecked. A
// negative position fails earlier, in the conversion to size_t, hence the TypeError. For shape (2,
// 3), [1, 2] passes, while [1] and [2, 0] are refused.
inline constexpr const char* get_element_index =
    "Element accessor: the element at a full multi-index.\n\n"
    "index: a list or tuple of non-negative ints, one position per axis, axis 0 first (nothing counts from the "
    "end; [] for a tensor without axes).\n"
    "Returns {read_gives}.\n"
    "Raises IndexError 'Index out of range' when the index has a length other than the number of axes or a "
    "position is not below its extent; TypeError for a negative position.";

// Second overload of the same name: an int is no list or tuple, so it falls through to this one.
// The axis count is tested before the extent is read, which keeps a tensor without axes from
// reading an extent it does not have.
inline constexpr const char* get_element_position =
    "Element accessor: the element at a position of a one-axis tensor.\n\n"
    "position: a non-negative int below the extent.\n"
    "Returns {read_gives}.\n"
    "Raises IndexError 'Index out of range' unless the tensor has exactly one axis and position is below its "
    "extent.";

// Only the multi-index form is bound for writing, so a one-axis tensor needs [i] rather than i.
// The index check comes before the assignment, which is what leaves the tensor unchanged on error.
inline constexpr const char* set_element =
    "Element accessor: replaces the element at a full multi-index.\n\n"
    "index: a list or tuple of non-negative ints, one position per axis ([] for a tensor without axes).\n"
    "value: the new element ({E}); the tensor stores {store_copies}.\n"
    "Raises IndexError 'Index out of range' as _get_element does; nothing is changed then.";

// {copy_shares} sits right before the full stop, so it must be empty or bring its own separator.
// For point clouds it adds that the copied elements are still handles on the source's storage:
// only the outer storage is new.
inline constexpr const char* copy = "A copy with storage of its own: contiguous, row-major, offset 0{copy_shares}.";

// Whether writes to the result reach the source depends on the contiguity mark, so code that needs
// independence should call copy() first. In a 2 by 3 tensor, element [1, 2] lands at position 1 *
// 3 + 2 = 5.
inline constexpr const char* flatten =
    "The elements in row-major order along one axis.\n\n"
    "Returns a {Self} of one axis: a view sharing this tensor's storage when the tensor is contiguous, otherwise "
    "built from a copy.";

// This is a stored mark, not a test of the strides: a slice that keeps every axis whole, or a
// transpose undone by a second one, still reports False. copy() gives a marked tensor again.
inline constexpr const char* is_contiguous =
    "True when the tensor is marked contiguous: constructors, copy, flatten and reshape mark it; slicing, "
    "transpose, swapaxes and broadcast_to clear the mark. Only a contiguous numeric tensor exports a buffer.";

// Broadcasting (3, 1) to (2, 3, 4) gives steps of 0, the old step, and 0: 24 positions over 3
// stored elements, so one write shows at 2 * 4 = 8 positions.
inline constexpr const char* broadcast_to =
    "A view of the tensor under a larger shape, by NumPy's broadcasting rule: axes are aligned from the right, an "
    "axis of extent 1 is repeated (step 0) and new leading axes are added.\n\n"
    "shape: the target extents, a list of non-negative ints.\n"
    "Returns a {Self} sharing this tensor's storage (never marked contiguous); a write through it reaches every "
    "position that repeats the element.\n"
    "Raises ValueError when the tensor's shape cannot be broadcast to shape.";

// The mask is not broadcast. For [[1, 2], [3, 4]] and mask [[True, False], [True, True]] the
// result is [1, 3, 4].
inline constexpr const char* masked_select =
    "The elements at the True positions of a mask, in row-major order.\n\n"
    "mask: a BoolTensor of exactly this tensor's shape.\n"
    "Returns a new one-axis {Self} whose extent is the number of True entries.\n"
    "Raises ValueError when the mask's shape differs from the tensor's.";

// Only the element count of values matters, not its shape: three True entries accept (3) or (3,
// 1). A single element is not repeated; masked_fill does that.
inline constexpr const char* masked_assign =
    "Writes the elements of values, in row-major order, to the True positions of a mask, in row-major order.\n\n"
    "mask: a BoolTensor of exactly this tensor's shape.\n"
    "values: a {Self} with as many elements as mask has True entries (several axes are read in row-major order).\n"
    "Raises ValueError, changing nothing, when the mask's shape differs or the counts differ.";

// The fill methods take one element where the assign methods take a {Self}. For point clouds {E}
// is itself a tensor class, so value is then a tensor, but still a single element.
inline constexpr const char* masked_fill =
    "Sets every element at a True position of a mask to value.\n\n"
    "mask: a BoolTensor of exactly this tensor's shape.\n"
    "value: the element to write ({E}).\n"
    "Raises ValueError, changing nothing, when the mask's shape differs from the tensor's.";

// A negative axis is rejected by the conversion to size_t as a TypeError, before the range check
// behind the ValueError. On shape (2, 3), axis 1 with mask [True, False, True] gives (2, 2); an
// all-False mask gives (2, 0).
inline constexpr const char* axis_select =
    "The positions of one axis where a mask is True, in ascending order.\n\n"
    "axis: the axis, a non-negative int.\n"
    "mask: a one-axis BoolTensor whose length is the axis's extent.\n"
    "Returns a new {Self}: this tensor's shape with the axis's extent replaced by the number of True entries.\n"
    "Raises ValueError for an axis out of range or a mask that is not one-axis of the axis's length.";

// The shape must match exactly, with no broadcasting as in __setitem__: where the selection is (2,
// 2), values of shape (2, 1) are refused.
inline constexpr const char* axis_assign =
    "Writes values into the positions of one axis where a mask is True.\n\n"
    "axis: the axis, a non-negative int.\n"
    "mask: a one-axis BoolTensor whose length is the axis's extent.\n"
    "values: a {Self} of this tensor's shape with the axis's extent replaced by the number of True entries.\n"
    "Raises ValueError, changing nothing, for an axis out of range, a wrong mask or a wrong values shape.";

inline constexpr const char* axis_fill =
    "Sets to value every element whose position on one axis is True in a mask.\n\n"
    "axis: the axis, a non-negative int.\n"
    "mask: a one-axis BoolTensor whose length is the axis's extent.\n"
    "value: the element to write ({E}).\n"
    "Raises ValueError, changing nothing, for an axis out of range or a wrong mask.";

// On shape (3, 4, 5), a mask with two True entries on axis 0 and one with three on axis 2 give (2,
// 4, 3).
inline constexpr const char* multi_axis_select =
    "The block that masks on several axes select: every combination of their True positions.\n\n"
    "pairs: a list of (axis, mask) tuples, each mask a one-axis BoolTensor of that axis's length; axes not listed "
    "stay whole, and an axis listed twice follows its last pair.\n"
    "Returns a new {Self} with each listed axis's extent replaced by its mask's number of True entries.\n"
    "Raises ValueError for an axis out of range or a mask of the wrong shape.";

// The result of multi_axis_select for the same pairs has exactly the shape required here, so a
// block can be read, changed and written back.
inline constexpr const char* multi_axis_assign =
    "Writes values into the block that masks on several axes select.\n\n"
    "pairs: a list of (axis, mask) tuples, as for multi_axis_select.\n"
    "values: a {Self} of the selected block's shape.\n"
    "Raises ValueError, changing nothing, for a wrong axis or mask or a wrong values shape.";

// A repeated axis acts differently here than in multi_axis_select. With [True, True, False] and
// then [False, True, True] on one axis, select takes positions 1 and 2, but fill sets only
// position 1.
inline constexpr const char* multi_axis_fill =
    "Sets to value every element whose coordinate is True in every listed mask (two masks on one axis act as their "
    "intersection).\n\n"
    "pairs: a list of (axis, mask) tuples, each mask a one-axis BoolTensor of that axis's length.\n"
    "value: the element to write ({E}).\n"
    "Raises ValueError, changing nothing, for an axis out of range or a mask of the wrong shape.";

// Negative positions are accepted here, though index_select refuses them. On an axis of extent 4,
// positions [-1, 0, 0] pick 3, 0, 0 and give extent 3.
inline constexpr const char* outer_select =
    "The block that one selector per axis picks (as NumPy's t[np.ix_(...)]).\n\n"
    "pairs: a list of (axis, selector) tuples; a selector is a one-axis BoolTensor mask of the axis's length or a "
    "one-axis Int64Tensor of positions (negative positions count from the end; order and repeats are kept). Axes "
    "not listed stay whole; an axis listed twice follows its last pair.\n"
    "Returns a new {Self} with each listed axis's extent replaced by the number of positions selected.\n"
    "Raises ValueError for an axis out of range or a selector of the wrong shape, IndexError for a position out of "
    "bounds.";

// Repeated positions count towards the shape of values: the selector [2, 2] needs extent 2 on that
// axis, although only one position is written.
inline constexpr const char* outer_assign =
    "Writes values into the block that one selector per axis picks.\n\n"
    "pairs: a list of (axis, selector) tuples, as for outer_select.\n"
    "values: a {Self} of the selected block's shape.\n"
    "Raises ValueError or IndexError as outer_select, and ValueError for a wrong values shape; nothing is changed "
    "then.";

// Pairs follow outer_select, so an axis listed twice takes its last selector, not the intersection
// that multi_axis_fill applies.
inline constexpr const char* outer_fill =
    "Sets to value every element of the block that one selector per axis picks.\n\n"
    "pairs: a list of (axis, selector) tuples, as for outer_select.\n"
    "value: the element to write ({E}).\n"
    "Raises ValueError or IndexError as outer_select; nothing is changed then.";

// The indices are signed, so a negative one passes the conversion and is refused as an IndexError
// by the bounds check. On shape (3, 4), axis 0 with [2, 0, 2, 1] gives (4, 4).
inline constexpr const char* index_select =
    "The listed positions of one axis, in the order given (repeats allowed).\n\n"
    "axis: the axis, a non-negative int.\n"
    "indices: a one-axis Int64Tensor of positions in [0, extent); negative positions are refused.\n"
    "Returns a new {Self}: this tensor's shape with the axis's extent replaced by the number of positions.\n"
    "Raises ValueError for an axis out of range or indices that are not one-axis, IndexError for a position out of "
    "bounds.";

// As with outer_assign, repeats count: positions [1, 1] on axis 0 of a (3, 4) tensor need values
// of shape (2, 4).
inline constexpr const char* index_assign =
    "Writes values into the listed positions of one axis.\n\n"
    "axis: the axis, a non-negative int.\n"
    "indices: a one-axis Int64Tensor of positions in [0, extent).\n"
    "values: a {Self} of this tensor's shape with the axis's extent replaced by the number of positions.\n"
    "Raises ValueError or IndexError as index_select, and ValueError for a wrong values shape; nothing is changed "
    "then.";

inline constexpr const char* index_fill =
    "Sets to value every element at a listed position of one axis.\n\n"
    "axis: the axis, a non-negative int.\n"
    "indices: a one-axis Int64Tensor of positions in [0, extent).\n"
    "value: the element to write ({E}).\n"
    "Raises ValueError or IndexError as index_select; nothing is changed then.";

// tensor_truth tests for a count other than 1, which covers empty tensors too, then reads the
// all-zeros index, [0, 0] for shape (1, 1) and [] without axes. Numbers are compared with zero, so
// NaN is true; other elements use their own Python truth, which may raise in turn.
inline constexpr const char* truth =
    "The truth of the tensor's only element.\n\n"
    "Raises ValueError 'The truth value of a tensor with more than one element is ambiguous' unless the tensor has "
    "exactly one element (an empty tensor has none).";

// Evaluation rows of the PCF tensor classes ({time} is the PCFs' time and value
// class of numbers, {dtype} the NumPy dtype, {Times} the tensor class of times;
// {nan_time} and {nan_times} say what a NaN time gives for float time types, and
// {float_times} what becomes of times of other types (the rounding to a float time
// type, or the conversion of float times to an integer one), {times_raise} the errors
// of that conversion; {not_real_time} and {not_real_times} the errors for times that
// are not real numbers).
inline constexpr const char* call_time =
    "Evaluates every PCF at one time.\n\n"
    "t: the time, a {time} at least 0.\n"
    "Returns a new NumPy array of dtype {dtype} with the tensor's shape: entry i is PCF i at t (the value of its "
    "last breakpoint at or before t).{nan_time}{float_times}\n"
    "Raises ValueError 'Cannot evaluate PCF before time 0.' for a negative time{times_raise}{not_real_time}.";

// The inserted phrases follow a full stop or come just before one with no space, so each must be
// empty or carry its own leading space or separator. A (2, 3) tensor with 5 times gives shape (2,
// 3, 5) and counts as 6 * 5 = 30 against the threshold.
inline constexpr const char* call_array =
    "Evaluates every PCF at an array of times, given in any order and shape.\n\n"
    "times: a NumPy array (or anything NumPy converts, such as a list) of times, converted to {dtype}.\n"
    "Returns a new NumPy array of dtype {dtype} and shape self.shape + times.shape: entry (i, j) is PCF i at time "
    "j.{nan_times}{float_times} Above set_parallel_eval_threshold (PCFs times times) the work runs on all CPU "
    "workers.\n"
    "Raises ValueError 'Cannot evaluate PCF before time 0.' when any time is negative{times_raise}{not_real_times}.";

// Times arrive already in the {Times} class, so the placeholders about converting times are absent
// here. With breakpoints at 0, 1 and 3 holding 4, 5 and 6, time 2.5 gives 5 and time 3 gives 6.
inline constexpr const char* call_tensor =
    "Evaluates every PCF at a tensor of times.\n\n"
    "times: a {Times} of any shape (views included).\n"
    "Returns a new {Times} of shape self.shape + times.shape: entry (i, j) is PCF i at time j (the value of its "
    "last breakpoint at or before j).{nan_times}\n"
    "Raises ValueError 'Cannot evaluate PCF before time 0.' when any time is negative.";

}  // namespace mw_py::tensor_docs
