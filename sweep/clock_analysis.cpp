#include "sweep/sweep.hpp"

namespace vess::sweep {

namespace {

// Until the clock analysis is linked in, rows carry no clock figures.
class NoClock : public PointAnalysis {
public:
    std::vector<std::string> columns() const override { return {}; }
    void analyse(const RunResult&, std::span<std::string>) const override {}
};

} // namespace

std::unique_ptr<PointAnalysis> clock_analysis(const Description&, std::vector<std::string>) {
    return std::make_unique<NoClock>();
}

} // namespace vess::sweep
