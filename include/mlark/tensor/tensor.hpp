#pragma once

// The n-dimensional tensor: a small value type describing a view onto an element
// array that it owns jointly with every copy and view made from it.

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "mlark/tensor/walk.hpp"

namespace mw {

enum class ViewType : int32_t { Strided = 0, Flat = 1 };

// The index items of the view builder (indexing.hpp).
struct SliceIndex;
struct SliceRange;
using SliceItem = std::variant<SliceIndex, SliceRange>;

inline std::string shape_to_string(const std::vector<size_t>& shape) {
    std::ostringstream out;
    out << '(';
    for (size_t i = 0; i < shape.size(); ++i) {
        if (i) out << ", ";
        out << shape[i];
    }
    out << ')';
    return out.str();
}

// "3" for a one-entry index, "(1, 2)" otherwise.
inline std::string index_to_string(const std::vector<size_t>& index) {
    if (index.size() == 1) return std::to_string(index[0]);
    return shape_to_string(index);
}

inline std::vector<size_t> unravel_index(size_t pos, const std::vector<size_t>& shape) {
    std::vector<size_t> index(shape.size(), 0);
    for (size_t d = shape.size(); d-- > 0;) {
        index[d] = pos % shape[d];
        pos /= shape[d];
    }
    return index;
}

std::vector<size_t> broadcast_shapes(const std::vector<size_t>& a, const std::vector<size_t>& b);

namespace detail {

// The element count of a shape into `count`; false when it does not fit in
// size_t. A zero extent makes the count 0 whatever the other extents are.
bool extent_product(const std::vector<size_t>& shape, size_t& count);

// The element count of a shape, refusing shapes whose element or byte count
// does not fit: a wrapped product would give a tensor smaller than its shape.
size_t checked_numel(const std::vector<size_t>& shape, size_t element_size);

template <class T>
concept HasDeepCopy = requires(const T& v) {
    { v.copy() } -> std::same_as<T>;
};

// An independent copy of one element. Types that are handles over shared
// storage of their own (point clouds, matrices) offer copy(); plain values
// (numbers, PCFs, barcodes) are independent after copy construction.
template <class T>
T copy_element(const T& value) {
    if constexpr (HasDeepCopy<T>) {
        return value.copy();
    } else {
        return T(value);
    }
}

}  // namespace detail

template <class T>
class Tensor {
public:
    using value_type = T;

    Tensor() : Tensor(std::vector<size_t>{}, T{}) {}

    Tensor(const std::vector<size_t>& shape, const T& value) : shape_(shape) {
        const size_t n = detail::checked_numel(shape_, sizeof(T));
        storage_ = std::shared_ptr<T[]>(new T[n]());
        for (size_t i = 0; i < n; ++i) storage_[i] = value;
        strides_ = row_major_strides(shape_);
    }

    // A view onto existing storage; used by the view-building operations.
    Tensor(std::shared_ptr<T[]> storage, std::vector<size_t> shape, std::vector<int64_t> strides, int64_t offset,
           ViewType view_type, bool contiguous)
        : strides_(std::move(strides)),
          shape_(std::move(shape)),
          storage_(std::move(storage)),
          offset_(offset),
          view_type_(view_type),
          contiguous_(contiguous) {}

    Tensor(const Tensor&) = default;
    Tensor(Tensor&&) noexcept = default;
    Tensor& operator=(const Tensor&) = default;
    Tensor& operator=(Tensor&&) noexcept = default;
    ~Tensor() = default;

    size_t numel() const {
        size_t n = 1;
        for (size_t e : shape_) n *= e;
        return n;
    }
    size_t size() const { return shape_.empty() ? 0 : numel(); }
    size_t ndim() const { return shape_.size(); }

    const std::vector<size_t>& shape() const { return shape_; }
    const std::vector<int64_t>& strides() const { return strides_; }
    int64_t offset() const { return offset_; }
    bool is_contiguous() const { return contiguous_; }
    ViewType view_type() const { return view_type_; }
    const std::shared_ptr<T[]>& storage() const { return storage_; }

    T* data() const { return storage_.get() + offset_; }

    int64_t flat_offset(const std::vector<size_t>& index) const {
        switch (view_type_) {
            case ViewType::Strided: {
                int64_t pos = 0;
                for (size_t k = 0; k < index.size(); ++k) {
                    pos += static_cast<int64_t>(index[k]) * strides_[k];
                }
                return pos + offset_;
            }
            case ViewType::Flat:
                if (index.size() != 1) throw std::runtime_error("Index into flat tensor should be 1d.");
                return offset_ + static_cast<int64_t>(index[0]);
        }
        throw std::runtime_error("Unhandled view type!");
    }

    T& at(const std::vector<size_t>& index) { return storage_[flat_offset(index)]; }
    const T& at(const std::vector<size_t>& index) const { return storage_[flat_offset(index)]; }
    T& operator()(const std::vector<size_t>& index) { return at(index); }
    const T& operator()(const std::vector<size_t>& index) const { return at(index); }

    T& at(size_t i) { return storage_[one_axis_offset(i)]; }
    const T& at(size_t i) const { return storage_[one_axis_offset(i)]; }

    T& at_linear(size_t pos) { return at(unravel_index(pos, shape_)); }
    const T& at_linear(size_t pos) const { return at(unravel_index(pos, shape_)); }

    // New outer storage in row-major order. Elements are assigned, so point
    // clouds and matrices inside keep sharing their own storage with the source.
    Tensor copy() const {
        Tensor result(shape_, T{});
        detail::walk(*this, [&](const std::vector<size_t>& idx) { result.at(idx) = at(idx); });
        return result;
    }

    Tensor flatten() const {
        Tensor result = contiguous_ ? *this : copy();
        result.view_type_ = ViewType::Flat;
        result.shape_ = {numel()};
        result.strides_ = {1};
        result.contiguous_ = true;
        return result;
    }

    Tensor broadcast_to(const std::vector<size_t>& target) const {
        const size_t n = target.size();
        const size_t d = shape_.size();
        if (n < d) {
            throw std::invalid_argument("Cannot broadcast shape " + shape_to_string(shape_) + " to " +
                                        shape_to_string(target) + ": target has fewer dimensions");
        }
        std::vector<int64_t> strides(n, 0);
        const size_t lead = n - d;
        for (size_t i = lead; i < n; ++i) {
            const size_t j = i - lead;
            if (shape_[j] == target[i]) {
                strides[i] = strides_[j];
            } else if (shape_[j] == 1) {
                strides[i] = 0;
            } else {
                throw std::invalid_argument("Cannot broadcast shape " + shape_to_string(shape_) + " to " +
                                            shape_to_string(target));
            }
        }
        // A view whose element count wraps would look small (even one element) to
        // every consumer that sizes a buffer or a loop from it.
        size_t count = 0;
        if (!detail::extent_product(target, count)) {
            throw std::invalid_argument("Cannot broadcast shape " + shape_to_string(shape_) + " to " +
                                        shape_to_string(target) + ": target is too large");
        }
        // A flat view has one axis of stride 1, so its strides read the same way.
        return Tensor(storage_, target, std::move(strides), offset_, ViewType::Strided, false);
    }

    // Views with a new shape, defined with the free functions they call: include
    // shape_views.hpp for these five and indexing.hpp for slice.
    Tensor reshape(const std::vector<int64_t>& shape) const;
    Tensor transpose(const std::vector<size_t>& axes) const;
    Tensor swapaxes(size_t axis1, size_t axis2) const;
    Tensor squeeze() const;
    Tensor squeeze(size_t axis) const;
    Tensor expand_dims(int64_t axis) const;
    Tensor slice(std::vector<SliceItem> items) const;

    static std::vector<int64_t> row_major_strides(const std::vector<size_t>& shape) {
        std::vector<int64_t> strides(shape.size());
        if (shape.empty()) return strides;
        // Unsigned arithmetic: a zero extent after huge ones must not overflow.
        uint64_t s = 1;
        strides.back() = 1;
        for (size_t i = shape.size() - 1; i-- > 0;) {
            s *= static_cast<uint64_t>(shape[i + 1]);
            strides[i] = static_cast<int64_t>(s);
        }
        return strides;
    }

private:
    int64_t one_axis_offset(size_t i) const {
        if (view_type_ == ViewType::Flat || strides_.empty()) return offset_ + static_cast<int64_t>(i);
        return offset_ + static_cast<int64_t>(i) * strides_[0];
    }

    std::vector<int64_t> strides_;
    std::vector<size_t> shape_;
    std::shared_ptr<T[]> storage_;
    int64_t offset_ = 0;
    ViewType view_type_ = ViewType::Strided;
    bool contiguous_ = true;
};

namespace detail {

// How a tensor's elements are laid out from its data pointer, as steps in
// elements per axis. A tensor marked contiguous holds them densely in row-major
// order whatever its stride record says (a new axis of extent 1 carries a step
// of its own); a flat view's one axis has step 1.
template <class T>
std::vector<int64_t> element_steps(const Tensor<T>& t) {
    if (t.is_contiguous()) return Tensor<T>::row_major_strides(t.shape());
    if (t.view_type() == ViewType::Flat) return std::vector<int64_t>(t.ndim(), 1);
    return t.strides();
}

}  // namespace detail

}  // namespace mw
