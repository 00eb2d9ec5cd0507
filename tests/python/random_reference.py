"""An independent Python model of the counter-based generator, for the tests.

SplitMix64 and xoroshiro128++ are transcribed from their published definitions;
the engine of stream index i is seeded with s0 = splitmix64(i), s1 = splitmix64(s0).
`canonical64` and `canonical32` turn one 64-bit output into a uniform number in
[0, 1) the way the C++ standard library's generate_canonical does for one call of a
64-bit engine: the output rounded to the floating type, divided by 2**64, and a
result that rounds up to 1 replaced by the largest value below 1.
"""

import math

MASK = 2**64 - 1


def splitmix64(x):
    z = (x + 0x9E3779B97F4A7C15) & MASK
    z = ((z ^ (z >> 30)) * 0xBF58476D1CE4E5B9) & MASK
    z = ((z ^ (z >> 27)) * 0x94D049BB133111EB) & MASK
    return z ^ (z >> 31)


def _rotl(x, k):
    return ((x << k) | (x >> (64 - k))) & MASK


class Engine:
    def __init__(self, index):
        self.s0 = splitmix64(index & MASK)
        self.s1 = splitmix64(self.s0)

    def __call__(self):
        s0, s1 = self.s0, self.s1
        result = (_rotl((s0 + s1) & MASK, 17) + s0) & MASK
        s1 ^= s0
        self.s0 = _rotl(s0, 49) ^ s1 ^ ((s1 << 21) & MASK)
        self.s1 = _rotl(s1, 28)
        return result


def canonical64(x):
    u = float(x) / 2.0**64  # float() rounds to nearest, ties to even
    return u if u < 1.0 else math.nextafter(1.0, 0.0)


def _round_to_bits(x, bits):
    shift = max(x.bit_length() - bits, 0)
    if shift == 0:
        return x
    q, r = divmod(x, 1 << shift)
    half = 1 << (shift - 1)
    if r > half or (r == half and q & 1):
        q += 1
    return q << shift


def canonical32(x):
    u = _round_to_bits(x, 24) / 2.0**64
    return u if u < 1.0 else 1.0 - 2.0**-24
