#pragma once

// The generator argument shared by the random and point-process bindings: a
// RandomGenerator object, or None for the process-wide default generator.

#include "mlark/random/generator.hpp"

namespace mw_py {

using Generator = mw::RandomGenerator<mw::Xoroshiro128pp>;

inline Generator& generator_or_default(Generator* generator) {
    return generator != nullptr ? *generator : mw::default_generator();
}

}  // namespace mw_py
