#pragma once

// Persistence pairs and barcodes: plain values shared by the Rips engine, the
// summaries, the tensor container and the Python classes.

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

namespace mw::ph {

// A death (or lifetime) is "never closing" when it is +inf or the largest
// finite value: some producers use the latter as their infinity marker.
template <class T>
constexpr bool is_infinite(T x) {
    return x == std::numeric_limits<T>::infinity() || x == std::numeric_limits<T>::max();
}

template <class T>
struct PersistencePair {
    T birth;
    T death;

    PersistencePair() : birth(0), death(std::numeric_limits<T>::infinity()) {}
    explicit PersistencePair(T b) : birth(b), death(std::numeric_limits<T>::infinity()) {}
    PersistencePair(T b, T d) : birth(b), death(d) {}

    friend bool operator<(const PersistencePair& a, const PersistencePair& b) {
        return a.birth < b.birth || (a.birth == b.birth && a.death < b.death);
    }
    friend bool operator==(const PersistencePair& a, const PersistencePair& b) {
        return a.birth == b.birth && a.death == b.death;
    }
};

namespace detail {

// Ascending order with every NaN after every number: a strict weak order even
// on NaN input, so sorting with it is always well defined.
template <class T>
inline bool nan_last_less(T x, T y) {
    if (std::isnan(x)) return false;
    if (std::isnan(y)) return true;
    return x < y;
}

template <class T>
inline bool pair_total_less(const PersistencePair<T>& a, const PersistencePair<T>& b) {
    if (nan_last_less(a.birth, b.birth)) return true;
    if (nan_last_less(b.birth, a.birth)) return false;
    return nan_last_less(a.death, b.death);
}

}  // namespace detail

template <class T>
class Barcode {
public:
    using value_type = T;
    using pair_type = PersistencePair<T>;

    Barcode() = default;
    explicit Barcode(std::vector<pair_type> bars) : bars_(std::move(bars)) {}

    const std::vector<pair_type>& bars() const { return bars_; }
    std::vector<pair_type>& mutable_bars() { return bars_; }
    size_t size() const { return bars_.size(); }
    bool empty() const { return bars_.empty(); }

    friend bool operator==(const Barcode& a, const Barcode& b) { return a.bars_ == b.bars_; }
    friend bool operator!=(const Barcode& a, const Barcode& b) { return !(a == b); }

    // Order-independent comparison with tolerance. The tolerance scales with the
    // value from `other`, as numpy.isclose does, so the test is not symmetric.
    bool is_isomorphic_to(const Barcode& other, double atol, double rtol) const {
        if (bars_.size() != other.bars_.size()) return false;
        std::vector<pair_type> mine(bars_);
        std::vector<pair_type> theirs(other.bars_);
        std::sort(mine.begin(), mine.end(), detail::pair_total_less<T>);
        std::sort(theirs.begin(), theirs.end(), detail::pair_total_less<T>);
        if (atol == 0.0 && rtol == 0.0) return mine == theirs;
        auto close = [atol, rtol](T x, T y) {
            const bool xi = is_infinite(x);
            const bool yi = is_infinite(y);
            if (xi || yi) return xi && yi;
            const double dx = static_cast<double>(x);
            const double dy = static_cast<double>(y);
            return std::abs(dx - dy) <= atol + rtol * std::abs(dy);
        };
        for (size_t i = 0; i < mine.size(); ++i) {
            if (!close(mine[i].birth, theirs[i].birth)) return false;
            if (!close(mine[i].death, theirs[i].death)) return false;
        }
        return true;
    }

private:
    std::vector<pair_type> bars_;
};

template <class T>
std::ostream& operator<<(std::ostream& os, const Barcode<T>& barcode) {
    const auto& bars = barcode.bars();
    os << "{";
    for (size_t i = 0; i < bars.size(); ++i) {
        const T b = bars[i].birth;
        const T d = bars[i].death;
        os << "[";
        if (b == -std::numeric_limits<T>::infinity() || b == std::numeric_limits<T>::lowest()) os << "-oo";
        else os << static_cast<double>(b);
        os << ", ";
        if (is_infinite(d)) os << "oo";
        else os << static_cast<double>(d);
        os << ")";
        if (i + 1 < bars.size()) os << (((i + 1) % 10 == 0) ? ",\n  " : ", ");
    }
    os << "}";
    return os;
}

template <class T>
std::string to_string(const Barcode<T>& barcode) {
    std::ostringstream ss;
    ss << barcode;
    return ss.str();
}

}  // namespace mw::ph
