#pragma once

// Noisy samples of one period of a function on [0, 1): sorted uniform times,
// the function's values plus normal noise, the first time moved to 0 and the
// last value set to 0, so every sample is a valid PCF that ends at zero.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <new>
#include <random>
#include <stdexcept>
#include <utility>
#include <vector>

#include "mlark/pcf/pcf.hpp"
#include "mlark/random/generator.hpp"
#include "mlark/random/generator_walk.hpp"
#include "mlark/tensor/tensor.hpp"

namespace mw {

// 2π as the float or double nearest to it; the product with t is formed in T.
template <class T>
inline constexpr T two_pi = static_cast<T>(6.283185307179586);

// The two periodic functions sampled from Python, computed in the arithmetic of T.
template <class T>
T sin_2pi(T t) {
    return std::sin(two_pi<T> * t);
}
template <class T>
T cos_2pi(T t) {
    return std::cos(two_pi<T> * t);
}

// Fills every element of out, serially in row-major order, from the engine of its
// position in one block taken for the whole tensor. Per element, all n_points time
// draws come before all noise draws, and each distribution is fresh, so no cached
// normal variate passes from one element to the next.
template <class T, class F>
void sample_noisy_function(Tensor<Pcf<T, T>>& out, uint64_t n_points, F f, T sigma,
                           RandomGenerator<Xoroshiro128pp>& generator) {
    if (n_points == 0) throw std::invalid_argument("n_points must be >= 1");
    // Scratch reused by every element: only the breakpoints are new per PCF.
    std::vector<T> times;
    std::vector<T> noises;
    detail::walk(out, generator, [&](const std::vector<size_t>& idx, Xoroshiro128pp& engine) {
        // A count no vector can hold fails like any allocation too large for memory.
        if (n_points > std::vector<Point<T, T>>().max_size()) throw std::bad_alloc();
        times.resize(n_points);
        noises.resize(n_points);
        std::uniform_real_distribution<T> t_dist(T(0), T(1));
        std::normal_distribution<T> v_dist(T(0), sigma);
        for (T& t : times) t = t_dist(engine);
        for (T& v : noises) v = v_dist(engine);
        std::sort(times.begin(), times.end());
        times[0] = T(0);
        std::vector<Point<T, T>> points(n_points);
        for (size_t i = 0; i < n_points; ++i) points[i] = Point<T, T>{times[i], f(times[i]) + noises[i]};
        points.back().v = T(0);
        out(idx) = Pcf<T, T>(std::move(points));
    });
}

}  // namespace mw
