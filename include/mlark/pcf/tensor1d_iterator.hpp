/*
 * Keeps a base pointer, a step and a logical index, and moves by changing the index alone. The
 * memory position is worked out only on access, so an end iterator never forms a pointer beyond
 * the data, whatever the step. The iterator owns nothing, so the tensor's storage must outlive it.
 */
#pragma once
// Random-access iterator over the elements of a one-dimensional tensor along
// its only axis, following the axis' step so that strided views work.

#include <cstddef>
#include <cstdint>
#include <iterator>

#include "mlark/tensor/tensor.hpp"

namespace mw {

template <class TensorType>
class Tensor1dValueIterator;

template <class E>
class Tensor1dValueIterator<Tensor<E>> {
public:
    using iterator_category = std::random_access_iterator_tag;
    using value_type = E;
    using difference_type = std::ptrdiff_t;
    using pointer = const E*;
    using reference = const E&;

    // A default iterator can be assigned to or compared, but not dereferenced, as its base pointer
    // is null.
    Tensor1dValueIterator() = default;
    // The tensor must have at least one axis.
    Tensor1dValueIterator(const Tensor<E>& t, size_t index)
        : first_(t.data()),
          step_(t.view_type() == ViewType::Flat ? 1 : t.strides()[0]),
          index_(static_cast<std::ptrdiff_t>(index)) {}

    // With step 3, index 2 reads first_[6].
    reference operator*() const { return first_[index_ * step_]; }
    pointer operator->() const { return first_ + index_ * step_; }
    reference operator[](difference_type k) const { return first_[(index_ + k) * step_]; }

    Tensor1dValueIterator& operator++() {
        ++index_;
        return *this;
    }
    Tensor1dValueIterator operator++(int) {
        auto c = *this;
        ++index_;
        return c;
    }
    Tensor1dValueIterator& operator--() {
        --index_;
        return *this;
    }
    Tensor1dValueIterator operator--(int) {
        auto c = *this;
        --index_;
        return c;
    }
    Tensor1dValueIterator& operator+=(difference_type k) {
        index_ += k;
        return *this;
    }
    Tensor1dValueIterator& operator-=(difference_type k) {
        index_ -= k;
        return *this;
    }
    friend Tensor1dValueIterator operator+(Tensor1dValueIterator it, difference_type k) { return it += k; }
    friend Tensor1dValueIterator operator+(difference_type k, Tensor1dValueIterator it) { return it += k; }
    friend Tensor1dValueIterator operator-(Tensor1dValueIterator it, difference_type k) { return it -= k; }
    // Counts elements, not memory distance: indices 5 and 2 give 3 for any step.
    friend difference_type operator-(const Tensor1dValueIterator& a, const Tensor1dValueIterator& b) {
        return a.index_ - b.index_;
    }
    friend bool operator==(const Tensor1dValueIterator& a, const Tensor1dValueIterator& b) {
        // Only the index is compared, so both iterators must come from the same tensor; equal
        // positions in two different tensors would compare equal.
        return a.index_ == b.index_;
    }
    friend auto operator<=>(const Tensor1dValueIterator& a, const Tensor1dValueIterator& b) {
        // Ordering by index rather than address keeps begin before end even when the step is
        // negative.
        return a.index_ <=> b.index_;
    }

private:
    const E* first_ = nullptr;
    std::ptrdiff_t step_ = 1;
    std::ptrdiff_t index_ = 0;
};

}  // namespace mw
