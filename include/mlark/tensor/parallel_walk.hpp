#pragma once

// The parallel walk: the same multi-indices as the serial walk, spread over the
// CPU pool's workers in no fixed order.

#include <cstddef>
#include <future>
#include <utility>
#include <vector>

#include "mlark/executor/executor.hpp"

namespace mw::detail {

// g(index, flat) with flat the row-major position of index. The index buffer
// belongs to the calling worker and is valid only during the call.
template <class X, class G>
std::future<void> parallel_walk_impl(const X& t, G g, Executor& executor) {
    std::vector<size_t> shape(t.shape());
    size_t total = 1;
    for (size_t e : shape) total *= e;
    if (total == 0) return executor.submit([] {});
    return executor.submit([shape = std::move(shape), g = std::move(g), total]() mutable {
        const size_t ndim = shape.size();
        parallel_for(total, [&](size_t begin, size_t end) {
            thread_local std::vector<size_t> buffer;
            buffer.resize(ndim);
            for (size_t p = begin; p < end; ++p) {
                size_t c = p;
                for (size_t d = ndim; d-- > 0;) {
                    buffer[d] = c % shape[d];
                    c /= shape[d];
                }
                g(static_cast<const std::vector<size_t>&>(buffer), p);
            }
        });
    });
}

template <class X, class F>
std::future<void> parallel_walk_async(const X& t, F f, Executor& executor) {
    return parallel_walk_impl(
        t, [f = std::move(f)](const std::vector<size_t>& idx, size_t) mutable { f(idx); }, executor);
}

// Generator form: each visit gets its own engine, built from one block of the
// generator and the visit's flat position, so draws do not depend on which
// worker visits which index. A 0-d tensor takes one index, like any other
// single-element tensor, so two walks never hand out the same engine.
template <class X, class Gen, class F>
std::future<void> parallel_walk_async(const X& t, Gen& generator, F f, Executor& executor) {
    auto block = generator.take_block(t.numel());
    return parallel_walk_impl(
        t,
        [block = std::move(block), f = std::move(f)](const std::vector<size_t>& idx, size_t flat) mutable {
            auto engine = block.engine(flat);
            f(idx, engine);
        },
        executor);
}

template <class X, class F>
void parallel_walk(const X& t, F f, Executor& executor) {
    parallel_walk_async(t, std::move(f), executor).get();
}

}  // namespace mw::detail
