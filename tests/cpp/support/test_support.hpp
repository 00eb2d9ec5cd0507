#pragma once

// Small helpers shared by the C++ test programs.

#include <cstdint>
#include <exception>
#include <string>
#include <vector>

#include "mlark/tensor/tensor.hpp"

namespace mw_test {

// The message of the exception f throws, or "<no exception>".
template <class F>
std::string message_of(F&& f) {
    try {
        f();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "<no exception>";
}

// A new tensor holding 0, 1, 2, ... in row-major order.
template <class T = int>
mw::Tensor<T> iota_tensor(const std::vector<size_t>& shape) {
    mw::Tensor<T> t(shape, T{});
    for (size_t i = 0; i < t.numel(); ++i) t.at_linear(i) = static_cast<T>(i);
    return t;
}

// The elements of a tensor in the row-major order of its view.
template <class T>
std::vector<T> values(const mw::Tensor<T>& t) {
    std::vector<T> out;
    mw::detail::walk(t, [&](const std::vector<size_t>& idx) { out.push_back(t.at(idx)); });
    return out;
}

// A one-axis tensor holding the given values.
template <class T>
mw::Tensor<T> tensor_of(const std::vector<T>& v) {
    mw::Tensor<T> t({v.size()}, T{});
    for (size_t i = 0; i < v.size(); ++i) t.at(i) = v[i];
    return t;
}

inline mw::Tensor<bool> bools(const std::vector<bool>& v) {
    mw::Tensor<bool> t({v.size()}, false);
    for (size_t i = 0; i < v.size(); ++i) t.at(i) = v[i];
    return t;
}

inline mw::Tensor<int64_t> positions(const std::vector<int64_t>& v) { return tensor_of(v); }

}  // namespace mw_test
