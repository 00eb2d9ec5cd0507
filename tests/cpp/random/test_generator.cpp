// The engine, its seeding and the block scheme of the counter-based generator.

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

#include "mlark/random/generator.hpp"
#include "mlark/random/generator_walk.hpp"
#include "mlark/random/xoroshiro.hpp"
#include "mlark/tensor/tensor.hpp"

namespace {

using mw::RandomGenerator;
using mw::Xoroshiro128pp;

// Checks the 128-bit engine and the generator that hands out runs of consecutive 64-bit engine
// seeds. A generator keeps a seed and a counter: take_block(n) returns a base of seed plus counter
// and then advances the counter by n, and engine(k) of that block starts from base + k. The
// parameterized tests compare the engine with the fixed table, the Generator tests follow the
// counter, and the walk tests tie one index to each tensor element visited.
struct EngineVector {
    uint64_t seed;
    uint64_t s0, s1;
    uint64_t first[3];
    uint64_t thousandth;
};

// Computed by an independent Python transcription of SplitMix64 and the published
// xoroshiro128++ step, with s1 = splitmix64(s0).
const EngineVector kVectors[] = {
    {0x0ULL,
     0xE220A8397B1DCDAFULL,
     0xA706DD2F4D197E6FULL,
     {0xECF238A8135ADFFEULL, 0xF6B9B7527910063AULL, 0x5DEF24CFD0D1589FULL},
     0xC54801B4A9C75F26ULL},
    {0x1ULL,
     0x910A2DEC89025CC1ULL,
     0x5E41AB087439611EULL,
     {0x42F4286404C23B58ULL, 0x19413784ED962430ULL, 0x3AD2B7D801E370CFULL},
     0x048FBD27144626C6ULL},
    {0xFFFFFFFFFFFFFFFFULL,
     0xE4D971771B652C20ULL,
     0x5DC20AA7B2A27137ULL,
     {0xDD170D865613B156ULL, 0x9C06554030FEB7B5ULL, 0xCEBEABACAB197D32ULL},
     0x1ADE98E163AAA764ULL},
    {0x123456789ABCDEF0ULL,
     0x161922C645CE50E8ULL,
     0xE75A816C550D9D2EULL,
     {0x5E7E587E21FC4BCFULL, 0xCF4E5128EEB8D415ULL, 0x4748073E25BB3784ULL},
     0x8EF293517E8BA113ULL},
};

class EngineVectors : public ::testing::TestWithParam<EngineVector> {};

TEST_P(EngineVectors, StateAndOutputsMatchTheReference) {
    const EngineVector& v = GetParam();
    Xoroshiro128pp e(v.seed);
    // The state has to be read before the first draw, because a draw replaces both words.
    EXPECT_EQ(e.state0(), v.s0);
    EXPECT_EQ(e.state1(), v.s1);
    EXPECT_EQ(e(), v.first[0]);
    // Mixing next() with operator() shows that both advance one and the same sequence.
    EXPECT_EQ(e.next(), v.first[1]);
    EXPECT_EQ(e(), v.first[2]);
    // Three outputs are used already, so 996 more (i = 3 to 998) make 999 and the call after the
    // loop gives the thousandth.
    for (int i = 3; i < 999; ++i) e();
    EXPECT_EQ(e(), v.thousandth);
}

INSTANTIATE_TEST_SUITE_P(Seeds, EngineVectors, ::testing::ValuesIn(kVectors));

TEST(Engine, IsAFullRangeUniformBitGenerator) {
    static_assert(std::uniform_random_bit_generator<Xoroshiro128pp>);
    static_assert(Xoroshiro128pp::min() == 0);
    static_assert(Xoroshiro128pp::max() == UINT64_MAX);
    // Two 64-bit state words fill the 16 bytes, which leaves no room for another stored word.
    static_assert(sizeof(Xoroshiro128pp) == 16);
    static_assert(mw::splitmix64(0) == 0xE220A8397B1DCDAFULL);
}

TEST(Generator, TakeBlockHandsOutConsecutiveRanges) {
    RandomGenerator<Xoroshiro128pp> g(100);
    EXPECT_EQ(g.take_block(5).base, 100u);
    EXPECT_EQ(g.counter(), 5u);
    // An empty block reports the current position, 100 + 5, and uses up nothing, so the next block
    // starts at 105 as well.
    EXPECT_EQ(g.take_block(0).base, 105u);
    EXPECT_EQ(g.counter(), 5u);
    EXPECT_EQ(g.take_block(3).base, 105u);
    EXPECT_EQ(g.take_block(1).base, 108u);
}

TEST(Generator, BlockEngineIsTheEngineOfBasePlusIndex) {
    RandomGenerator<Xoroshiro128pp> g(40);
    g.take_block(2);
    const auto block = g.take_block(10);
    auto e = block.engine(7);
    // The first block moved the base to 40 + 2 = 42, so index 7 must be the engine seeded with 49.
    EXPECT_EQ(e(), Xoroshiro128pp(49)());
}

TEST(Generator, ReseedingRestartsAsIfNew) {
    RandomGenerator<Xoroshiro128pp> fresh(7);
    RandomGenerator<Xoroshiro128pp> reseeded;
    reseeded.take_block(12);
    reseeded.seed(7);
    EXPECT_EQ(reseeded.seed_value(), 7u);
    EXPECT_EQ(reseeded.counter(), 0u);
    // Both generators must give the bases 7, 10 and 10; a counter left at 12 would start at 19.
    for (uint64_t n : {3u, 0u, 5u}) EXPECT_EQ(fresh.take_block(n).base, reseeded.take_block(n).base);
}

TEST(Generator, IndexArithmeticWrapsModulo2To64) {
    RandomGenerator<Xoroshiro128pp> g(UINT64_MAX);
    const auto first = g.take_block(2);
    EXPECT_EQ(first.base, UINT64_MAX);
    // UINT64_MAX + 1 wraps to seed 0, the first row of the table, and with the counter at 2 the
    // next base wraps to 1.
    auto second_element = first.engine(1);
    EXPECT_EQ(second_element(), kVectors[0].first[0]);
    EXPECT_EQ(g.take_block(1).base, 1u);
}

TEST(Generator, DefaultSeedsComeFromThe32BitDevice) {
    for (int i = 0; i < 32; ++i) {
        RandomGenerator<Xoroshiro128pp> g;
        // A full 64-bit seed would pass this bound with a chance of 2^-32, so 32 rounds make a
        // false pass practically impossible.
        EXPECT_LT(g.seed_value(), uint64_t{1} << 32);
        EXPECT_EQ(g.counter(), 0u);
    }
}

TEST(Generator, SeedReseedsTheDefaultGenerator) {
    auto& d = mw::default_generator();
    EXPECT_EQ(&d, &mw::default_generator());
    // Moves the counter off 0 so that the reset done by mw::seed can be seen.
    d.take_block(9);
    mw::seed(31);
    EXPECT_EQ(d.seed_value(), 31u);
    EXPECT_EQ(d.counter(), 0u);
    EXPECT_EQ(d.take_block(4).base, 31u);
}

// The serial generator walk: one block for the whole tensor, engine k for visit k.
std::vector<uint64_t> first_outputs(const mw::Tensor<int>& t, RandomGenerator<Xoroshiro128pp>& g) {
    std::vector<uint64_t> out;
    // The walk passes the engine by reference, and a single draw per visit is enough to identify
    // its seed.
    mw::detail::walk(t, g, [&](const std::vector<size_t>&, Xoroshiro128pp& e) { out.push_back(e()); });
    return out;
}

TEST(GeneratorWalk, VisitsInRowMajorOrderWithOneEnginePerPosition) {
    RandomGenerator<Xoroshiro128pp> g(1000);
    const mw::Tensor<int> t({2, 3}, 0);
    const std::vector<uint64_t> got = first_outputs(t, g);
    ASSERT_EQ(got.size(), 6u);
    for (uint64_t k = 0; k < 6; ++k) EXPECT_EQ(got[k], Xoroshiro128pp(1000 + k)());
    EXPECT_EQ(g.counter(), 6u);
}

TEST(GeneratorWalk, ZeroDTakesOneIndexAndEmptyTakesNone) {
    RandomGenerator<Xoroshiro128pp> g(5);
    EXPECT_EQ(first_outputs(mw::Tensor<int>({2, 0, 4}, 0), g).size(), 0u);
    EXPECT_EQ(g.counter(), 0u);
    // A tensor without dimensions still holds one element. The empty walk left the counter at 0,
    // so this element gets the engine seeded with 5.
    const std::vector<uint64_t> scalar = first_outputs(mw::Tensor<int>(), g);
    ASSERT_EQ(scalar.size(), 1u);
    EXPECT_EQ(scalar[0], Xoroshiro128pp(5)());
    EXPECT_EQ(g.counter(), 1u);
}

}  // namespace
