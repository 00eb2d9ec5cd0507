#pragma once

// The serial walk with a generator: one block for the whole tensor, then every
// position in row-major order with the engine of its visit count. The parallel
// form lives beside the plain parallel walk.

#include <cstddef>
#include <vector>

#include "mlark/tensor/walk.hpp"

namespace mw::detail {

// f(index, engine) with the engine passed by reference. A 0-d tensor takes one
// index, as the parallel form does, so the next operation starts one later.
template <class X, class Gen, class F>
void walk(const X& t, Gen& generator, F&& f) {
    const auto block = generator.take_block(t.numel());
    walk_impl(t, [&](const std::vector<size_t>& idx, size_t k) {
        auto engine = block.engine(k);
        f(idx, engine);
    });
}

}  // namespace mw::detail
