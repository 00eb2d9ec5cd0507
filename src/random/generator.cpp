/*
 * Keeps one generator for the whole program, built on first use, and reseeds it.
 */
#include "mlark/random/generator.hpp"

namespace mw {

RandomGenerator<Xoroshiro128pp>& default_generator() {
    static RandomGenerator<Xoroshiro128pp> generator;
    return generator;
}

void seed(uint64_t s) { default_generator().seed(s); }

}  // namespace mw
