#pragma once

// Helpers shared by the GPU backend's tests.

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <iostream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "cuda_emulation/emulated_cuda.hpp"
#include "mlark/executor/settings.hpp"
#include "mlark/executor/task.hpp"
#include "mlark/pcf/pcf.hpp"
#include "mlark/tensor/tensor.hpp"
#include "support/test_support.hpp"

namespace mw_test {

template <class T>
using PcfT = mw::Pcf<T, T>;

// Breakpoints at random gaps, some sharing a time (zero-width pieces); the
// last value is 0 unless `finite_tail` is false, which gives integrals of the
// order of the largest time (or infinity) as a real run may see.
template <class T>
PcfT<T> random_pcf(std::mt19937_64& rng, int k, bool finite_tail = true) {
    std::uniform_real_distribution<T> val(-2, 3);
    std::uniform_real_distribution<T> gap(0.05, 1);
    std::bernoulli_distribution repeat(0.15);
    std::vector<mw::Point<T, T>> pts;
    T t = 0;
    for (int i = 0; i < k; ++i) {
        pts.push_back({t, i + 1 == k && finite_tail ? T(0) : val(rng)});
        if (!repeat(rng)) t += gap(rng);
    }
    return PcfT<T>(std::move(pts));
}

template <class T>
mw::Tensor<PcfT<T>> random_pcfs(size_t n, uint64_t seed, int max_points = 9, bool finite_tail = true) {
    std::mt19937_64 rng(seed);
    mw::Tensor<PcfT<T>> t({n}, PcfT<T>());
    for (size_t k = 0; k < n; ++k)
        t.at_linear(k) = random_pcf<T>(rng, 1 + int((k * 7 + seed) % max_points), finite_tail);
    return t;
}

inline bool finish(mw::StoppableTask<void>& task) { return task.wait_for(std::chrono::milliseconds(120000)); }

// Settings changed by a test are restored afterwards.
struct SettingsGuard {
    mw::Settings saved = mw::settings();
    ~SettingsGuard() { mw::settings() = saved; }
};

// Captures one standard stream for a scope.
struct StreamCapture {
    explicit StreamCapture(std::ostream& s) : stream(s), old(s.rdbuf(text.rdbuf())) {}
    ~StreamCapture() { stream.rdbuf(old); }
    std::ostream& stream;
    std::ostringstream text;
    std::streambuf* old;
};

// Bit-for-bit equality of two arrays of floating-point values (NaN == NaN).
template <class T>
::testing::AssertionResult same_bits(const T* a, const T* b, size_t n) {
    for (size_t k = 0; k < n; ++k) {
        if (std::memcmp(a + k, b + k, sizeof(T)) != 0) {
            return ::testing::AssertionFailure() << "entry " << k << " differs: " << a[k] << " vs " << b[k];
        }
    }
    return ::testing::AssertionSuccess();
}

// An emulation installed as the process's runtime for a scope (no GPU pool),
// with one stream on device 0 when there is a device.
struct InstalledRuntime {
    explicit InstalledRuntime(std::vector<EmulatedDevice> devices)
        : cuda(std::move(devices)), previous(mw::set_cuda_api(&cuda)) {
        int count = 0;
        if (cuda.get_device_count(&count) == 0 && count > 0) {
            EXPECT_EQ(cuda.stream_create(&stream), 0);
        }
    }
    InstalledRuntime(size_t devices, size_t memory)
        : InstalledRuntime(std::vector<EmulatedDevice>(devices, {memory})) {}
    ~InstalledRuntime() {
        if (stream != nullptr) {
            (void)cuda.set_device(0);
            (void)cuda.stream_destroy(stream);
        }
        mw::set_cuda_api(previous);
    }
    EmulatedCuda cuda;
    mw::CudaApi* previous;
    mw::CudaStream stream = nullptr;
};

// msg is the backend's runtime error: "<path>/mlark/cuda/<header>.hpp:<line>: <text>".
inline ::testing::AssertionResult cuda_error_from(const std::string& msg, const std::string& header,
                                                  const std::string& text) {
    const std::string file = "mlark/cuda/" + header + ".hpp:";
    const size_t at = msg.find(file);
    size_t end = at == std::string::npos ? 0 : at + file.size();
    const size_t digits = end;
    while (end < msg.size() && msg[end] >= '0' && msg[end] <= '9') ++end;
    if (at == std::string::npos || end == digits || msg.compare(end, std::string::npos, ": " + text) != 0) {
        return ::testing::AssertionFailure() << "not an error of " << file << " saying " << text << ": " << msg;
    }
    return ::testing::AssertionSuccess();
}

// The emulation has seen no misuse and holds nothing any more.
inline ::testing::AssertionResult clean(const EmulatedCuda& cuda) {
    const auto misuse = cuda.misuse();
    if (!misuse.empty()) return ::testing::AssertionFailure() << "misuse: " << misuse.front();
    if (cuda.live_device_allocations() || cuda.live_host_allocations() || cuda.live_streams() || cuda.live_events()) {
        return ::testing::AssertionFailure()
               << "left behind: " << cuda.live_device_allocations() << " device allocations, "
               << cuda.live_host_allocations() << " page-locked buffers, " << cuda.live_streams() << " streams, "
               << cuda.live_events() << " events";
    }
    return ::testing::AssertionSuccess();
}

}  // namespace mw_test
