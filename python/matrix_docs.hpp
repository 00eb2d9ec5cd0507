/*
 * Supplies docstring templates that become different text for each class once the registration
 * code has substituted its values. Where the kinds differ by more than a phrase there are two
 * constants, and the registration picks one; smaller differences sit in {diagonal_reads} and
 * {dense_diagonal}, which are empty for the symmetric kind. A new placeholder needs a matching key
 * in the DocText list of register_matrix_class. The error messages quoted here are copies of the
 * thrown ones, so both have to change together.
 */
#pragma once

// Docstrings of the condensed matrix classes, written once for both kinds and
// both widths. Placeholders, filled per class by register_matrix_class
// (matrix_class.hpp):
//   {Self}     the class, e.g. DistanceMatrix_f32
//   {Kind}     SymmetricMatrix or DistanceMatrix
//   {dtype}    the NumPy dtype of the entries
//   {bits}     32 or 64, the width in the names of the matching tensor classes
//   {count}    the storage count formula

namespace mw_py::matrix_docs {

inline constexpr const char* symmetric_class =
    "A symmetric n x n matrix of {dtype} entries, such as the L2 kernel matrix of InnerProduct_*.l2.\n\n"
    "It is stored condensed: the lower triangle with the diagonal, {count} entries, so m[i, j] and m[j, i] are one "
    "entry. numpy.asarray(m) views the stored entries read-only and without a copy, in the order (0,0), (1,0), "
    "(1,1), (2,0), ...; to_dense() gives the full matrix. Copies of the object made by tensors share its entries.";

// {bits} is separate from {Self} because the tensor names carry a bare width: DistanceMatrix_f32
// goes with DistanceMatrix32Tensor.
inline constexpr const char* distance_class =
    "A distance matrix of n points with {dtype} entries, such as the result of Distance_*.pdist_l1.\n\n"
    "It is stored condensed: the {count} entries below the diagonal, so m[i, j] and m[j, i] are one entry, the "
    "diagonal reads 0 and no entry is negative. to_dense() gives the full matrix. A DistanceMatrix{bits}Tensor of "
    "them is the input of persistence.PersistenceRipser{bits}.spawn_ripser_distmat_task. Copies of the object made "
    "by tensors share its entries.";

// The limit counts bytes, not entries. For SymmetricMatrix_f32, n(n+1)/2 entries of 4 bytes first
// reach 2**63 at n = 2**31; one less stays 2**32 bytes below it.
inline constexpr const char* init_size =
    "A matrix of size n, every stored entry 0.\n\n"
    "n: the number of rows and columns, a non-negative int.\n"
    "Raises ValueError '{Kind} size n is too large: its storage count overflows' when the {count} stored entries "
    "would take 2**63 bytes or more, and MemoryError when they cannot be allocated.";

inline constexpr const char* init_value =
    "A matrix of size n, every stored entry init.\n\n"
    "n: the number of rows and columns, a non-negative int.\n"
    "init: the value of every entry (a number, converted to {dtype}).\n"
    "Raises ValueError '{Kind} size n is too large: its storage count overflows' when the {count} stored entries "
    "would take 2**63 bytes or more, and MemoryError when they cannot be allocated.";

inline constexpr const char* size = "The number of rows and columns, n.";

inline constexpr const char* storage_count = "The number of stored entries, {count}.";

// {diagonal_reads} brings its own leading space, so there is none before it here: the sentence
// ends as "Python float." for one kind and "Python float (0 on the diagonal)." for the other.
inline constexpr const char* getitem =
    "The entry at row i, column j: m[i, j].\n\n"
    "key: the pair (i, j) of non-negative ints.\n"
    "Returns a Python float{diagonal_reads}.\n"
    "Raises IndexError '{Kind} index (i, j) out of range for matrix of size n' when i or j is not below n.";

inline constexpr const char* setitem_symmetric =
    "Writes the entry at row i, column j, which is also the entry at (j, i): m[i, j] = value.\n\n"
    "key: the pair (i, j) of non-negative ints.\n"
    "value: a number, converted to {dtype}.\n"
    "Raises IndexError as __getitem__; nothing is changed then.";

inline constexpr const char* setitem_distance =
    "Writes the entry at row i, column j, which is also the entry at (j, i): m[i, j] = value.\n\n"
    "key: the pair (i, j) of non-negative ints.\n"
    "value: a number, converted to {dtype}; not negative, and 0 on the diagonal (where it is not stored).\n"
    "Raises IndexError as __getitem__, ValueError 'Distance matrix entries must be nonnegative' for a negative "
    "value, and ValueError 'Diagonal entries of a distance matrix must be zero' for any other value on the "
    "diagonal; nothing is changed then.";

inline constexpr const char* to_dense =
    "The full n x n matrix as a new NumPy array of dtype {dtype}{dense_diagonal}; it shares nothing with the "
    "matrix.";

inline constexpr const char* from_dense_symmetric =
    "A new {Self} from a square array.\n\n"
    "array: an n x n array (or nested list), converted to {dtype}, whose entries (i, j) and (j, i) are equal.\n"
    "Raises ValueError 'Expected a 2-D array', 'Expected a square array', 'Matrix must be symmetric', or 'Matrix "
    "contains NaN' for a NaN off the diagonal.";

// The whole diagonal is checked before the other entries, so its error wins when several apply,
// and a NaN on it gives the diagonal message. Within a pair the order is NaN, negative,
// asymmetric.
inline constexpr const char* from_dense_distance =
    "A new {Self} from a square array of distances.\n\n"
    "array: an n x n array (or nested list), converted to {dtype}, with zeros on the diagonal, no negative entry "
    "and entries (i, j) equal to (j, i).\n"
    "Raises ValueError 'Expected a 2-D array', 'Expected a square array', 'Diagonal entries must be zero', "
    "'Entries must be nonnegative', 'Matrix must be symmetric', or 'Matrix contains NaN' for a NaN off the "
    "diagonal.";

// The tolerance scales with b alone, so swapping the matrices can change the answer. With atol = 0
// and rtol = 0.1, a = 100 and b = 111 are close (11 <= 11.1), but a = 111 and b = 100 are not (11
// > 10).
inline constexpr const char* allclose =
    "True when other has the same size and every stored entry a of this matrix is close to the entry b of other: "
    "|a - b| <= atol + rtol * |b|, computed in {dtype}. Equal values (infinities included) are close, NaN is close "
    "only to NaN; the test is not symmetric in a and b.\n\n"
    "other: a {Self} (another class raises TypeError).\n"
    "atol: absolute tolerance.\n"
    "rtol: tolerance relative to |b|.";

inline constexpr const char* repr = "The text {Self}(size=n).";

}  // namespace mw_py::matrix_docs
