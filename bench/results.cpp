/*
 * Turns the raw figures of a Series into rates, CPU costs per exchange and latency quantiles,
 * compares two series round by round, and finds a series by its configuration. Each helper returns
 * 0 instead of dividing by zero or reading an empty list, so the report can print a series that
 * made no exchanges.
 */
#include "results.h"

#include <algorithm>
#include <cstddef>

namespace bench {

const char* ClientName(Client c) { return c == Client::kLibrary ? "library" : "floor"; }
const char* TargetName(Target t) { return t == Target::kKeeper ? "keeper" : "responder"; }

std::string LimitText(int limit) { return limit > 0 ? std::to_string(limit) + " s" : "none"; }

double Ratio(double a, double b) { return b > 0 ? a / b : 0; }

// The list is taken by value so the sort leaves the caller's order alone; an even count averages
// the two middle values, e.g. {1,3,5,7} gives (3+5)/2 = 4.
double Median(std::vector<double> values) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

double Series::Rate() const { return seconds > 0 ? static_cast<double>(exchanges) / seconds : 0; }

double Series::CpuUsPerExchange() const {
    return exchanges > 0 ? cpu_seconds * 1e6 / static_cast<double>(exchanges) : 0;
}

double Series::ServerCpuUsPerExchange() const {
    return exchanges > 0 ? server_cpu_seconds * 1e6 / static_cast<double>(exchanges) : 0;
}

// The index is q times the count, capped at the last element: with 10 latencies q = 0.99 gives k =
// 9 (the largest) and q = 0.5 gives k = 5. nth_element on a copy places that element without a
// full sort, and dividing by 1000 turns nanoseconds into microseconds.
double Series::LatencyUs(double q) const {
    if (latencies_ns.empty()) return 0;
    std::vector<std::uint32_t> sorted = latencies_ns;
    const std::size_t k = std::min(
        sorted.size() - 1, static_cast<std::size_t>(q * static_cast<double>(sorted.size())));
    std::nth_element(sorted.begin(), sorted.begin() + static_cast<std::ptrdiff_t>(k), sorted.end());
    return sorted[k] / 1000.0;
}

namespace {

RoundRatios Summarise(const std::vector<double>& ratios) {
    RoundRatios result;
    if (ratios.empty()) return result;
    result.median = Median(ratios);
    result.low = *std::min_element(ratios.begin(), ratios.end());
    result.high = *std::max_element(ratios.begin(), ratios.end());
    return result;
}

}  // namespace

RoundRatios CompareRates(const Series& a, const Series& b) {
    std::vector<double> ratios;
    // Only rounds both series ran are compared; a round where `b` made no exchanges gives a ratio
    // of 0, which then becomes the low.
    for (std::size_t r = 0; r < a.round_rates.size() && r < b.round_rates.size(); ++r) {
        ratios.push_back(Ratio(a.round_rates[r], b.round_rates[r]));
    }
    return Summarise(ratios);
}

RoundRatios CompareCpu(const Series& a, const Series& b) {
    std::vector<double> ratios;
    for (std::size_t r = 0; r < a.round_cpu_us.size() && r < b.round_cpu_us.size(); ++r) {
        // The operands are swapped so that, as for rates, a ratio above 1 favours `a`.
        ratios.push_back(Ratio(b.round_cpu_us[r], a.round_cpu_us[r]));
    }
    return Summarise(ratios);
}

// Returns the first series matching all four keys, or nullptr; the pointer points into `all` and
// holds only while that vector is not resized.
const Series* Find(const std::vector<Series>& all, Client c, Target t, int limit, int threads) {
    for (const auto& s : all) {
        if (s.client == c && s.target == t && s.limit == limit && s.threads == threads) return &s;
    }
    return nullptr;
}

}  // namespace bench
