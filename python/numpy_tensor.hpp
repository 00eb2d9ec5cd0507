#pragma once
// A thin tensor-like view of one NumPy array: shape, size and element references by
// multi-index, so that algorithms written for mw::Tensor read and write NumPy memory
// in place. It holds a reference to the array and caches nothing: every member reads
// the array's current header. Members other than construction, copy and destruction
// never call into the interpreter, so pool workers may use a view while the calling
// thread holds the interpreter lock and keeps the array alive.

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstdint>
#include <stdexcept>
#include <vector>

template <class T>
class NumpyTensor {
public:
    using array_type = pybind11::array_t<T, pybind11::array::forcecast>;

    explicit NumpyTensor(array_type a) : arr_(std::move(a)) {}

    const array_type& array() const { return arr_; }

    std::vector<size_t> shape() const {
        const auto nd = arr_.ndim();
        std::vector<size_t> s(static_cast<size_t>(nd));
        for (pybind11::ssize_t d = 0; d < nd; ++d) s[static_cast<size_t>(d)] = static_cast<size_t>(arr_.shape(d));
        return s;
    }

    int64_t size() const { return static_cast<int64_t>(arr_.size()); }
    int64_t ndim() const { return static_cast<int64_t>(arr_.ndim()); }
    int64_t shape(int64_t dim) const {
        if (dim < 0 || dim >= ndim()) throw pybind11::index_error("invalid axis: " + std::to_string(dim));
        return static_cast<int64_t>(arr_.shape(dim));
    }

    T& operator()(const std::vector<size_t>& index) {
        return *reinterpret_cast<T*>(mutable_bytes() + byte_offset(index));
    }
    const T& operator()(const std::vector<size_t>& index) const {
        return *reinterpret_cast<const T*>(bytes() + byte_offset(index));
    }

    // Checked access: the array's own at() raises for a read-only array, a wrong
    // number of axes or a position out of bounds; the element itself is then
    // addressed by byte strides, which need not be multiples of the item size.
    T& at(size_t i) {
        (void)arr_.mutable_at(ssize(i));
        return *reinterpret_cast<T*>(mutable_bytes() + byte_offset({i}));
    }
    const T& at(size_t i) const {
        (void)arr_.at(ssize(i));
        return *reinterpret_cast<const T*>(bytes() + byte_offset({i}));
    }
    T& at(size_t i, size_t j) {
        (void)arr_.mutable_at(ssize(i), ssize(j));
        return *reinterpret_cast<T*>(mutable_bytes() + byte_offset({i, j}));
    }
    const T& at(size_t i, size_t j) const {
        (void)arr_.at(ssize(i), ssize(j));
        return *reinterpret_cast<const T*>(bytes() + byte_offset({i, j}));
    }

    // Raw access for algorithms that address elements by byte offsets.
    char* mutable_bytes() { return reinterpret_cast<char*>(arr_.mutable_data()); }  // throws if read-only
    const char* bytes() const { return reinterpret_cast<const char*>(arr_.data()); }
    std::vector<int64_t> byte_strides() const {
        std::vector<int64_t> s(static_cast<size_t>(arr_.ndim()));
        for (pybind11::ssize_t d = 0; d < arr_.ndim(); ++d)
            s[static_cast<size_t>(d)] = static_cast<int64_t>(arr_.strides(d));
        return s;
    }

private:
    static pybind11::ssize_t ssize(size_t i) { return static_cast<pybind11::ssize_t>(i); }

    int64_t byte_offset(const std::vector<size_t>& index) const {
        int64_t off = 0;
        for (size_t d = 0; d < index.size(); ++d)
            off += static_cast<int64_t>(index[d]) * static_cast<int64_t>(arr_.strides(d));
        return off;
    }

    array_type arr_;
};
