#pragma once

// Names and checks shared by the shape-operation tests.

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "mlark/tensor/indexing.hpp"
#include "mlark/tensor/shape_ops.hpp"
#include "support/test_support.hpp"

namespace shape_test {

using mw::Tensor;
using mw_test::iota_tensor;
using mw_test::message_of;
using mw_test::values;
using Shape = std::vector<size_t>;
using Strides = std::vector<int64_t>;

// call() throws std::invalid_argument with exactly this message.
inline void expect_invalid(const std::function<void()>& call, const std::string& message) {
    EXPECT_THROW(call(), std::invalid_argument) << message;
    EXPECT_EQ(message_of(call), message);
}

}  // namespace shape_test
