"""The random generator classes and the noisy sine and cosine PCF samplers."""

import subprocess
import sys

import numpy as np
import pytest

import _mw_cpu as mw
from random_reference import Engine, canonical32, canonical64, splitmix64

SAMPLERS = [
    (mw.Random_f32_f32, mw.Pcf32Tensor, np.float32, canonical32),
    (mw.Random_f64_f64, mw.Pcf64Tensor, np.float64, canonical64),
]
IDS = ["f32", "f64"]


def pcfs(tensor_class, *shape):
    return tensor_class(mw.Shape(list(shape)))


def points(tensor, *index):
    return np.array(tensor._get_element(list(index)))


def all_points(tensor, shape):
    return [points(tensor, *idx) for idx in np.ndindex(*shape)]


def expected_times(stream_index, n, canonical, dtype):
    """The sorted time draws of one element, the first moved to 0."""
    e = Engine(stream_index)
    times = np.sort(np.array([canonical(e()) for _ in range(n)], dtype=dtype))
    times[0] = 0
    return times


def test_reference_model_matches_the_published_vectors():
    e = Engine(0)
    assert (e.s0, e.s1) == (0xE220A8397B1DCDAF, 0xA706DD2F4D197E6F)
    assert [e(), e(), e()] == [0xECF238A8135ADFFE, 0xF6B9B7527910063A, 0x5DEF24CFD0D1589F]
    assert splitmix64(0) == 0xE220A8397B1DCDAF


@pytest.mark.parametrize("cls, tensor_class, dtype, canonical", SAMPLERS, ids=IDS)
def test_each_element_draws_its_times_from_its_own_engine(cls, tensor_class, dtype, canonical):
    g = mw.RandomGenerator(1000)
    first = pcfs(tensor_class, 3)
    cls.noisy_sin(first, 5, g)  # takes indices 1000..1002
    out = pcfs(tensor_class, 2, 3)
    cls.noisy_cos(out, 9, g)
    for k, idx in enumerate(np.ndindex(2, 3)):
        p = points(out, *idx)
        assert p.dtype == dtype and p.shape == (9, 2)
        np.testing.assert_array_equal(p[:, 0], expected_times(1003 + k, 9, canonical, dtype))
        assert p[-1, 1] == 0


@pytest.mark.parametrize("cls, tensor_class, dtype, canonical", SAMPLERS, ids=IDS)
def test_values_are_the_function_plus_small_noise(cls, tensor_class, dtype, canonical):
    out_sin, out_cos = pcfs(tensor_class, 200), pcfs(tensor_class, 200)
    cls.noisy_sin(out_sin, 30, mw.RandomGenerator(5))
    cls.noisy_cos(out_cos, 30, mw.RandomGenerator(5))
    noise_sin, noise_cos = [], []
    for ps, pc in zip(all_points(out_sin, (200,)), all_points(out_cos, (200,))):
        np.testing.assert_array_equal(ps[:, 0], pc[:, 0])
        t = ps[:-1, 0].astype(np.float64)
        noise_sin.append(ps[:-1, 1] - np.sin(2 * np.pi * t))
        noise_cos.append(pc[:-1, 1] - np.cos(2 * np.pi * t))
    noise_sin, noise_cos = np.concatenate(noise_sin), np.concatenate(noise_cos)
    # Equal generator states draw equal noises; only the function differs.
    np.testing.assert_allclose(noise_sin, noise_cos, atol=1e-5)
    assert abs(noise_sin.mean()) < 0.005
    assert 0.095 < noise_sin.std() < 0.105


@pytest.mark.parametrize("cls, tensor_class, dtype, canonical", SAMPLERS, ids=IDS)
def test_one_point_gives_the_zero_function(cls, tensor_class, dtype, canonical):
    out = pcfs(tensor_class, 2, 2)
    cls.noisy_cos(out, 1, mw.RandomGenerator(3))
    for p in all_points(out, (2, 2)):
        np.testing.assert_array_equal(p, [[0, 0]])


def test_two_points_keep_the_larger_time():
    out = pcfs(mw.Pcf64Tensor, 1)
    mw.Random_f64_f64.noisy_sin(out, 2, mw.RandomGenerator(12))
    e = Engine(12)
    t0, t1 = canonical64(e()), canonical64(e())
    p = points(out, 0)
    assert p[0, 0] == 0 and p[1, 0] == max(t0, t1) and p[1, 1] == 0


@pytest.mark.parametrize("cls, tensor_class, dtype, canonical", SAMPLERS, ids=IDS)
def test_zero_points_raises_and_changes_nothing(cls, tensor_class, dtype, canonical):
    g, fresh = mw.RandomGenerator(4), mw.RandomGenerator(4)
    out = pcfs(tensor_class, 2)
    for method in (cls.noisy_sin, cls.noisy_cos):
        with pytest.raises(ValueError, match=r"^n_points must be >= 1$"):
            method(out, 0, g)
    np.testing.assert_array_equal(points(out, 0), [[0, 0]])
    a, b = pcfs(tensor_class, 2), pcfs(tensor_class, 2)
    cls.noisy_sin(a, 4, g)
    cls.noisy_sin(b, 4, fresh)
    np.testing.assert_array_equal(points(a, 1), points(b, 1))


def test_counter_advances_by_the_element_count():
    g = mw.RandomGenerator(50)
    mw.Random_f64_f64.noisy_sin(pcfs(mw.Pcf64Tensor, 0, 3), 4, g)  # no index
    mw.Random_f64_f64.noisy_sin(pcfs(mw.Pcf64Tensor), 4, g)  # 0-d: one index
    mw.Random_f64_f64.noisy_sin(pcfs(mw.Pcf64Tensor, 2, 2), 4, g)  # four
    out = pcfs(mw.Pcf64Tensor, 1)
    mw.Random_f64_f64.noisy_sin(out, 6, g)
    np.testing.assert_array_equal(points(out, 0)[:, 0], expected_times(55, 6, canonical64, np.float64))


def test_zero_d_output_uses_the_block_base():
    out = pcfs(mw.Pcf64Tensor)
    mw.Random_f64_f64.noisy_cos(out, 5, mw.RandomGenerator(77))
    np.testing.assert_array_equal(np.array(out._get_element([]))[:, 0],
                                  expected_times(77, 5, canonical64, np.float64))


def test_seed_two_to_the_64_minus_one_wraps_to_index_zero():
    out = pcfs(mw.Pcf64Tensor, 2)
    mw.Random_f64_f64.noisy_sin(out, 4, mw.RandomGenerator(2**64 - 1))
    np.testing.assert_array_equal(points(out, 0)[:, 0], expected_times(2**64 - 1, 4, canonical64, np.float64))
    np.testing.assert_array_equal(points(out, 1)[:, 0], expected_times(0, 4, canonical64, np.float64))


def test_reseeding_a_generator_makes_it_a_new_one():
    used, fresh = mw.RandomGenerator(), mw.RandomGenerator(9)
    mw.Random_f32_f32.noisy_sin(pcfs(mw.Pcf32Tensor, 5), 3, used)
    assert used.seed(9) is None
    a, b = pcfs(mw.Pcf32Tensor, 4), pcfs(mw.Pcf32Tensor, 4)
    mw.Random_f32_f32.noisy_sin(a, 3, used)
    mw.Random_f32_f32.noisy_sin(b, 3, fresh)
    for x, y in zip(all_points(a, (4,)), all_points(b, (4,))):
        np.testing.assert_array_equal(x, y)


def test_module_seed_drives_the_default_generator():
    assert mw.seed(21) is None
    a, b = pcfs(mw.Pcf64Tensor, 3), pcfs(mw.Pcf64Tensor, 3)
    mw.Random_f64_f64.noisy_sin(a, 6)
    mw.Random_f64_f64.noisy_sin(b, 6, generator=None)
    assert not np.array_equal(points(a, 0), points(b, 0))
    mw.seed(21)
    c = pcfs(mw.Pcf64Tensor, 3)
    mw.Random_f64_f64.noisy_sin(c, 6)
    for x, y in zip(all_points(a, (3,)), all_points(c, (3,))):
        np.testing.assert_array_equal(x, y)
    np.testing.assert_array_equal(points(a, 2)[:, 0], expected_times(23, 6, canonical64, np.float64))


def test_prefix_then_suffix_equals_one_call_over_the_whole():
    whole = pcfs(mw.Pcf64Tensor, 4, 3)
    mw.Random_f64_f64.noisy_sin(whole, 7, mw.RandomGenerator(55))
    parts = pcfs(mw.Pcf64Tensor, 4, 3)
    g = mw.RandomGenerator(55)
    mw.Random_f64_f64.noisy_sin(parts[[mw.slice_range(0, 1, 1)]], 7, g)
    mw.Random_f64_f64.noisy_sin(parts[[mw.slice_range(1, None, 1)]], 7, g)
    for x, y in zip(all_points(whole, (4, 3)), all_points(parts, (4, 3))):
        np.testing.assert_array_equal(x, y)


def test_a_view_is_filled_in_its_own_row_major_order():
    base = pcfs(mw.Pcf64Tensor, 5)
    mw.Random_f64_f64.noisy_sin(base[[mw.slice_range(None, None, -2)]], 3, mw.RandomGenerator(300))
    # The view holds positions 4, 2, 0 in that order.
    for k, pos in enumerate([4, 2, 0]):
        np.testing.assert_array_equal(points(base, pos)[:, 0], expected_times(300 + k, 3, canonical64, np.float64))
    for pos in [1, 3]:
        np.testing.assert_array_equal(points(base, pos), [[0, 0]])


def test_all_arguments_by_keyword():
    out = pcfs(mw.Pcf32Tensor, 2)
    mw.Random_f32_f32.noisy_sin(out=out, n_points=3, generator=None)
    mw.Random_f32_f32.noisy_cos(out=out, n_points=3, generator=mw.RandomGenerator(1))
    assert points(out, 1).shape == (3, 2)


def test_default_seeds_differ_and_are_accepted_up_to_two_to_the_64():
    a, b = pcfs(mw.Pcf64Tensor, 1), pcfs(mw.Pcf64Tensor, 1)
    mw.Random_f64_f64.noisy_sin(a, 8, mw.RandomGenerator())
    mw.Random_f64_f64.noisy_sin(b, 8, mw.RandomGenerator())
    assert not np.array_equal(points(a, 0), points(b, 0))
    mw.RandomGenerator(0).seed(2**64 - 1)


@pytest.mark.parametrize(
    "call",
    [
        lambda: mw.RandomGenerator(-1),
        lambda: mw.RandomGenerator(2**64),
        lambda: mw.RandomGenerator(1.5),
        lambda: mw.RandomGenerator(0).seed(-1),
        lambda: mw.seed(2**64),
        lambda: mw.Random_f32_f32.noisy_sin(pcfs(mw.Pcf32Tensor, 1), -1),
        lambda: mw.Random_f32_f32.noisy_sin(pcfs(mw.Pcf64Tensor, 1), 3),
        lambda: mw.Random_f64_f64.noisy_cos(None, 3),
        lambda: mw.Random_f64_f64.noisy_cos(pcfs(mw.Pcf64Tensor, 1), 3, generator=5),
        lambda: mw.Random_f32_f32(),
        lambda: mw.Random_f64_f64(),
    ],
)
def test_wrong_arguments_are_type_errors(call):
    with pytest.raises(TypeError):
        call()


def test_signatures_name_python_classes():
    for cls, tensor in [(mw.Random_f32_f32, "Pcf32Tensor"), (mw.Random_f64_f64, "Pcf64Tensor")]:
        for method in (cls.noisy_sin, cls.noisy_cos):
            signature = method.__doc__.splitlines()[0]
            assert signature.startswith(method.__name__ + f"(out: {tensor}, n_points: ")
            assert "mw::" not in method.__doc__
            assert f"generator: {mw.__name__}.RandomGenerator = None) -> None" in signature


@pytest.mark.parametrize("cls, tensor_class, dtype, canonical", SAMPLERS, ids=IDS)
@pytest.mark.parametrize("n_points", [2**59, 2**64 - 1])
def test_a_point_count_beyond_memory_is_a_memory_error(cls, tensor_class, dtype, canonical, n_points):
    out = pcfs(tensor_class, 2)
    with pytest.raises(MemoryError):
        cls.noisy_sin(out, n_points, mw.RandomGenerator(0))
    np.testing.assert_array_equal(points(out, 0), [[0, 0]])


def test_registration_order_of_the_random_names():
    names = list(vars(mw))
    order = [names.index(n) for n in ("RandomGenerator", "seed", "Random_f32_f32", "Random_f64_f64", "Pcf32Tensor")]
    assert order == sorted(order)
