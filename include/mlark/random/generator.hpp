#pragma once

// The counter-based generator. It holds no engine, only a seed and the number of
// stream indices handed out: every operation takes one block of consecutive
// indices up front, and the element at row-major position k draws from the engine
// seeded with the block's base + k. Results therefore depend on the seed and the
// sequence of operations, never on which thread fills which element.

#include <cstdint>
#include <random>

#include "mlark/random/xoroshiro.hpp"

namespace mw {

template <class Engine>
struct RandomBlock {
    uint64_t base;

    // Index arithmetic wraps modulo 2^64, like the counter.
    Engine engine(uint64_t i) const { return Engine(base + i); }
};

template <class Engine>
class RandomGenerator {
public:
    // Seeds lie in [0, 2^32): the random device yields 32 bits.
    RandomGenerator() : seed_(static_cast<uint64_t>(std::random_device{}())) {}
    explicit RandomGenerator(uint64_t seed) : seed_(seed) {}

    // Restarts the generator exactly as if it had been built with s.
    void seed(uint64_t s) {
        seed_ = s;
        counter_ = 0;
    }

    // Not synchronised: callers serialise (in Python, through the interpreter lock).
    RandomBlock<Engine> take_block(uint64_t n) {
        RandomBlock<Engine> block{seed_ + counter_};
        counter_ += n;
        return block;
    }

    uint64_t seed_value() const { return seed_; }
    uint64_t counter() const { return counter_; }

private:
    uint64_t seed_;
    uint64_t counter_ = 0;
};

// The process-wide generator used when an operation is given none; built from
// the random device on first use.
RandomGenerator<Xoroshiro128pp>& default_generator();

// Reseeds the process-wide generator.
void seed(uint64_t s);

}  // namespace mw
