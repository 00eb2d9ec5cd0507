#pragma once

// The engine behind every random draw: xoroshiro128++ seeded through one
// SplitMix64 mixing step per state word. It is cheap to build (two mixes, no
// allocation), so every output element gets an engine of its own.

#include <cstdint>
#include <limits>

namespace mw {

// The SplitMix64 finaliser applied once; there is no running SplitMix64 state.
constexpr uint64_t splitmix64(uint64_t x) {
    uint64_t z = x + 0x9E3779B97F4A7C15ULL;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
}

class Xoroshiro128pp {
public:
    using result_type = uint64_t;

    // The second word mixes the first word's value, so neighbouring seeds give
    // unrelated states.
    explicit constexpr Xoroshiro128pp(uint64_t seed) : s0_(splitmix64(seed)), s1_(splitmix64(s0_)) {}

    static constexpr result_type min() { return 0; }
    static constexpr result_type max() { return std::numeric_limits<result_type>::max(); }

    constexpr result_type next() {
        const uint64_t s0 = s0_;
        uint64_t s1 = s1_;
        const uint64_t result = rotl(s0 + s1, 17) + s0;
        s1 ^= s0;
        s0_ = rotl(s0, 49) ^ s1 ^ (s1 << 21);
        s1_ = rotl(s1, 28);
        return result;
    }

    constexpr result_type operator()() { return next(); }

    constexpr uint64_t state0() const { return s0_; }
    constexpr uint64_t state1() const { return s1_; }

private:
    static constexpr uint64_t rotl(uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }

    uint64_t s0_;
    uint64_t s1_;
};

}  // namespace mw
