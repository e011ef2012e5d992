#pragma once
// The vessimor-fit command line.
#include "fit/problem.hpp"

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace vess::fit {

// Synthetic data of a description: its recorded outputs at even times,
// with Gaussian noise of a known sd from a seeded generator, in the long
// layout the fit reads (output,time_h,value,sd).
struct MakeDataOptions {
    std::vector<std::string> outputs; // recorded outputs (empty: every recorded one)
    double every = 2.0;               // hours between rows
    std::optional<double> from, to;   // window (default: the run)
    std::optional<double> sd;         // absolute sd of every row ...
    std::optional<double> cv;         // ... or this fraction of each output's mean in the window
    std::uint64_t seed = 1;
};
// The CSV text (with "# " comment lines first).
std::string make_data(const Description& base, std::span<const Override> overrides, const RunOptions& run,
                      const MakeDataOptions& options, std::span<const std::string> comments = {});

// The whole program: parses, runs, prints errors; returns the exit status.
int fit_main(int argc, char** argv);

} // namespace vess::fit
