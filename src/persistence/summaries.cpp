/*
 * Turns a barcode into step curves: how many bars are alive at each time, how many last longer
 * than a given length, and the lifetimes summed up to each bar midpoint. Each function drops the
 * bars it cannot place, sorts what remains and sweeps it once, writing a step when a run of equal
 * values ends. Values below zero are moved up to zero, and the first point written is at zero.
 */
#include "mlark/persistence/summaries.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <utility>
#include <vector>

namespace mw::ph {

namespace {

// NaN compares false and passes through unchanged, so callers test for it themselves.
template <class T>
T clamp_to_zero(T t) {
    return t < T(0) ? T(0) : t;
}

// A bar that closes before it opens is alive at no time: it leaves no event in any
// summary (a Betti curve would otherwise count it negatively between its ends).
template <class T>
bool is_reversed(const PersistencePair<T>& bar) {
    return !is_infinite(bar.death) && bar.death < bar.birth;
}

// (b + d) / 2 without overflow: the halves are added when the sum leaves the range.
template <class T>
T midpoint(T b, T d) {
    const T m = (b + d) / T(2);
    if (std::isfinite(m) || !std::isfinite(b) || !std::isfinite(d)) return m;
    return b / T(2) + d / T(2);
}

}  // namespace

template <class T>
Pcf<T, T> barcode_to_betti_curve(const Barcode<T>& barcode) {
    const auto& bars = barcode.bars();
    if (bars.empty()) return Pcf<T, T>();
    struct Event {
        T time;
        int32_t change;
    };
    // Bars [0, 2) and [1, infinity) give the events (0, +1), (1, +1), (2, -1) and the points (0,
    // 1), (1, 2), (2, 1).
    std::vector<Event> events;
    events.reserve(2 * bars.size());
    for (const auto& bar : bars) {
        if (std::isnan(bar.birth) || std::isnan(bar.death) || is_reversed(bar)) continue;
        events.push_back({clamp_to_zero(bar.birth), +1});
        if (!is_infinite(bar.death)) events.push_back({clamp_to_zero(bar.death), -1});
    }
    // births before deaths at equal times: a bar ending where another begins
    // leaves the count unchanged there
    std::sort(events.begin(), events.end(), [](const Event& a, const Event& b) {
        return a.time < b.time || (a.time == b.time && a.change > b.change);
    });
    std::vector<Point<T, T>> points;
    T count = 0;
    T last_time = 0;
    for (const Event& e : events) {
        if (e.time != last_time) {
            points.push_back({last_time, count});
            last_time = e.time;
        }
        count += static_cast<T>(e.change);
    }
    // The last run has no later event to write it; its count is that of the bars that never close.
    points.push_back({last_time, count});
    return Pcf<T, T>(std::move(points));
}

template <class T>
Pcf<T, T> barcode_to_stable_rank(const Barcode<T>& barcode) {
    const auto& bars = barcode.bars();
    if (bars.empty()) return Pcf<T, T>();
    std::vector<T> lifetimes;
    lifetimes.reserve(bars.size());
    for (const auto& bar : bars) {
        if (is_reversed(bar)) continue;
        const T life = bar.death == std::numeric_limits<T>::max() ? bar.death : bar.death - bar.birth;
        // Infinity minus infinity is NaN, which would break the ordering that the sort relies on.
        if (std::isnan(life)) continue;
        lifetimes.push_back(clamp_to_zero(life));
    }
    if (lifetimes.empty()) return Pcf<T, T>();
    std::sort(lifetimes.begin(), lifetimes.end());
    T n_alive = static_cast<T>(lifetimes.size());
    std::vector<Point<T, T>> points;
    points.push_back({T(0), n_alive});
    T last = lifetimes.front();
    // Lifetimes 1, 1, 3 give (0, 3), (1, 1), (3, 0): the count written at a length already leaves
    // out the bars of that length.
    for (T l : lifetimes) {
        // Infinite lifetimes sort last and get no step down, so the curve stays at their number.
        if (is_infinite(last)) break;
        if (l != last) {
            points.push_back({last, n_alive});
            last = l;
        }
        n_alive -= T(1);
    }
    if (!is_infinite(last)) points.push_back({last, n_alive});
    return Pcf<T, T>(std::move(points));
}

template <class T>
Pcf<T, T> barcode_to_accumulated_persistence(const Barcode<T>& barcode, T max_death) {
    const auto& bars = barcode.bars();
    if (bars.empty()) return Pcf<T, T>();
    std::vector<std::pair<T, T>> entries;  // (midpoint, lifetime)
    entries.reserve(bars.size());
    for (const auto& bar : bars) {
        if (is_infinite(bar.death) || max_death < bar.death || is_reversed(bar)) continue;
        const T mid = midpoint(bar.birth, bar.death);
        if (std::isnan(mid)) continue;
        // Only the midpoint is clamped: a bar from -4 to 2 adds its full lifetime 6 at time 0.
        entries.emplace_back(clamp_to_zero(mid), bar.death - bar.birth);
    }
    if (entries.empty()) return Pcf<T, T>();
    std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<Point<T, T>> points;
    T sum = 0;
    T last_mid = 0;
    for (const auto& [mid, life] : entries) {
        if (mid != last_mid) {
            points.push_back({last_mid, sum});
            last_mid = mid;
        }
        sum += life;
    }
    points.push_back({last_mid, sum});
    return Pcf<T, T>(std::move(points));
}

// The template bodies are in this source file, so another element type needs its own
// instantiations here.
template Pcf<float, float> barcode_to_betti_curve<float>(const Barcode<float>&);
template Pcf<double, double> barcode_to_betti_curve<double>(const Barcode<double>&);
template Pcf<float, float> barcode_to_stable_rank<float>(const Barcode<float>&);
template Pcf<double, double> barcode_to_stable_rank<double>(const Barcode<double>&);
template Pcf<float, float> barcode_to_accumulated_persistence<float>(const Barcode<float>&, float);
template Pcf<double, double> barcode_to_accumulated_persistence<double>(const Barcode<double>&, double);

}  // namespace mw::ph
