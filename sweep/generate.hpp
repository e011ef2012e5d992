#pragma once
// Design generators: a full grid, columns varied together, uniform random
// points and a Latin hypercube. Bounds are absolute values or factors of
// the base description's value of the name ("*0.5" is half the base value).
// Random designs depend only on the seed (our own generator and sampling,
// the same on every platform).
#include "sweep/design.hpp"

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vess::sweep {

struct Bound {
    double value = 0.0;
    bool factor = false; // value times the base value of the name
};

// One axis as written on the command line:
//   NAME=LO:HI:N[:log]   N points from LO to HI (grid, zip)
//   NAME=LO:HI[:log]     a range to sample (random, lhs)
//   NAME=V1,V2,...       listed values (grid, zip)
// LO, HI and listed values are numbers or factors ("*0.5").
struct AxisSpec {
    std::string name;
    std::vector<Bound> list; // listed values; empty for a range
    Bound lo, hi;
    std::size_t count = 0; // points of a range; 0 when none was given
    bool log = false;      // logarithmic spacing / log-uniform sampling
};
AxisSpec parse_axis(std::string_view text);

// Resolves one axis' values against the base description (factors, log
// spacing). Raises InputError for an unknown name, a log axis with a bound
// <= 0, a count of 0, or a range without a count.
std::vector<double> axis_values(const AxisSpec& axis, const Description& base);

// Every combination; the first axis varies slowest.
Design make_grid(const Description& base, std::span<const AxisSpec> axes);
// Point i takes the i-th value of every axis; all axes have the same count.
Design make_zip(const Description& base, std::span<const AxisSpec> axes);
// `n` points, each coordinate uniform (log-uniform for a log axis) in its range.
Design make_random(const Description& base, std::span<const AxisSpec> axes, std::size_t n,
                   std::uint64_t seed);
// `n` points whose coordinates fall once in each of the n equal strata of
// every range (strata equal in log for a log axis), paired at random.
Design make_lhs(const Description& base, std::span<const AxisSpec> axes, std::size_t n, std::uint64_t seed);

// A small, fully specified random source: splitmix64 seeding, xoshiro256**.
class Random {
public:
    explicit Random(std::uint64_t seed);
    std::uint64_t next();
    double uniform();                     // [0, 1), 53 bits
    std::size_t below(std::size_t bound); // [0, bound), unbiased
private:
    std::uint64_t s_[4];
};

} // namespace vess::sweep
