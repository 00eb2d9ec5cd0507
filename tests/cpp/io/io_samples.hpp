#pragma once

// Distinct sample values of every savable type, records in memory, and a byte
// builder for records written by hand. Also used by the fuzz seed generator.

#include <cstdint>
#include <cstring>
#include <sstream>
#include <string>
#include <type_traits>
#include <vector>

#include "mlark/io/io.hpp"

namespace io_test {

template <class X>
struct Sample;

template <class T>
requires std::is_arithmetic_v<T>
struct Sample<T> {
    static T make(size_t i) {
        if constexpr (std::is_same_v<T, bool>) {
            return i % 3 == 0;
        } else if constexpr (std::is_floating_point_v<T>) {
            return static_cast<T>(i) * T(1.25) - T(3);
        } else {
            return static_cast<T>(i * 7 + 1);
        }
    }
};

template <class T>
struct Sample<mw::Pcf<T, T>> {
    // i % 4 + 1 breakpoints at times 0, 2, 4, ...
    static mw::Pcf<T, T> make(size_t i) {
        std::vector<mw::Point<T, T>> points;
        for (size_t k = 0; k <= i % 4; ++k) points.push_back({T(2 * k), T(static_cast<T>(i) - T(k))});
        return mw::Pcf<T, T>(std::move(points));
    }
};

template <class T>
struct Sample<mw::ph::Barcode<T>> {
    // i % 3 bars; the second has its birth after its death, as stored bars may.
    static mw::ph::Barcode<T> make(size_t i) {
        std::vector<mw::ph::PersistencePair<T>> bars;
        for (size_t k = 0; k < i % 3; ++k) bars.emplace_back(T(k + i), k == 1 ? T(0.5) : T(k + i + 1));
        return mw::ph::Barcode<T>(std::move(bars));
    }
};

template <class M>
M sample_matrix(size_t i) {
    M m(i % 4, 0);
    for (uint64_t k = 0; k < m.storage_count(); ++k)
        m.data()[k] = static_cast<std::remove_pointer_t<decltype(m.data())>>(k + i);
    return m;
}

template <class T>
struct Sample<mw::SymmetricMatrix<T>> {
    static mw::SymmetricMatrix<T> make(size_t i) { return sample_matrix<mw::SymmetricMatrix<T>>(i); }
};

template <class T>
struct Sample<mw::DistanceMatrix<T>> {
    static mw::DistanceMatrix<T> make(size_t i) { return sample_matrix<mw::DistanceMatrix<T>>(i); }
};

template <class T>
struct Sample<mw::Tensor<T>> {
    // A point cloud of i % 3 + 1 points in the plane.
    static mw::Tensor<T> make(size_t i) {
        mw::Tensor<T> cloud({i % 3 + 1, 2}, T{});
        for (size_t k = 0; k < cloud.numel(); ++k) cloud.at_linear(k) = static_cast<T>(k) + static_cast<T>(i);
        return cloud;
    }
};

// A tensor of `shape` whose element at row-major position i is Sample::make(i).
template <class T>
mw::Tensor<T> sample_tensor(const std::vector<size_t>& shape) {
    mw::Tensor<T> t(shape, T{});
    for (size_t i = 0; i < t.numel(); ++i) t.at_linear(i) = Sample<T>::make(i);
    return t;
}

template <class T>
std::string saved_tensor(const mw::Tensor<T>& t) {
    std::ostringstream out;
    mw::save_tensor(t, out);
    return out.str();
}

template <class X>
std::string saved_object(const X& x) {
    std::ostringstream out;
    mw::save_object(x, out);
    return out.str();
}

inline mw::AnyTensor loaded_tensor(const std::string& bytes) {
    std::istringstream in(bytes);
    return mw::load_tensor(in);
}

inline mw::AnyObject loaded_object(const std::string& bytes) {
    std::istringstream in(bytes);
    return mw::load_object(in);
}

// Little-endian bytes appended field by field.
struct Bytes {
    std::string data;

    template <class N>
    Bytes& num(N value) {
        static_assert(std::is_arithmetic_v<N>);
        char raw[sizeof(N)];
        std::memcpy(raw, &value, sizeof(N));
        data.append(raw, sizeof(N));
        return *this;
    }
    Bytes& raw(const std::string& s) {
        data += s;
        return *this;
    }
    Bytes& str(const std::string& s) { return num<uint64_t>(s.size()).raw(s); }

    // A header of the given version with this library's texts.
    Bytes& header(int32_t version = 2) {
        raw(std::string("\x01QZVR", 5)).raw("e").num<int32_t>(version);
        str(mw::library_version_text()).str(mw::build_date_text());
        if (version >= 2) str(mw::platform_text());
        return *this;
    }
    Bytes& kind(uint32_t k) { return num<uint32_t>(k); }
    Bytes& format(int32_t code, int32_t bits) { return num<int32_t>(code).num<int32_t>(bits); }
};

}  // namespace io_test
