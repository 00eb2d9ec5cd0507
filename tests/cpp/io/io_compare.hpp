#pragma once

// Comparison of tensors element by element, for the round-trip tests.

#include <gtest/gtest.h>

#include <type_traits>

#include "io_samples.hpp"
#include "support/test_support.hpp"

namespace io_test {

template <class T>
bool same_value(const T& a, const T& b) {
    if constexpr (std::is_same_v<T, mw::Tensor<float>> || std::is_same_v<T, mw::Tensor<double>>) {
        return a.shape() == b.shape() && mw_test::values(a) == mw_test::values(b);
    } else {
        return a == b;
    }
}

// Same shape and the same elements in row-major order of both views.
template <class T>
::testing::AssertionResult same_tensor(const mw::Tensor<T>& a, const mw::Tensor<T>& b) {
    if (a.shape() != b.shape()) {
        return ::testing::AssertionFailure()
               << "shapes " << mw::shape_to_string(a.shape()) << " and " << mw::shape_to_string(b.shape());
    }
    for (size_t i = 0; i < a.size(); ++i) {
        if (!same_value(a.at_linear(i), b.at_linear(i))) return ::testing::AssertionFailure() << "element " << i;
    }
    return ::testing::AssertionSuccess();
}

}  // namespace io_test
