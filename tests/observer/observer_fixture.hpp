#pragma once
// Sets up the run state as the driver leaves it before the solver starts and
// drives the output function with hand-made rows.
#include "observer/writedata.hpp"
#include "state/run_state.hpp"

#include <gtest/gtest.h>

#include <cstddef>
#include <vector>

namespace vess::testing {

class ObserverTest : public ::testing::Test {
protected:
    // m outputs of which `selected` (1-based) are flagged, nStates states
    // integrated as DOINTEGRATION says (identity by default), numRows rows.
    void prepare(std::size_t m, const std::vector<std::size_t>& selected, std::size_t numRows = 4,
                 std::size_t nStates = 2) {
        reset_run_state();
        reset_observer();
        RunState& rs = run_state();
        rs.OPREQUIRED = Vector(m, 0.0);
        for (std::size_t k : selected) rs.OPREQUIRED(k) = 1;
        rs.OUTPUT = Vector(m, 0.0);
        rs.DATA = RecordMatrix(numRows, m, rs.OPREQUIRED);
        rs.TIMEPOINTS = Vector(numRows, 0.0);
        rs.LDCYCLE = Vector(numRows, 0.0);
        rs.DATATROUGHS.assign(m, {});
        rs.DATAPEAKS.assign(m, {});
        rs.DOINTEGRATION = Matrix(nStates, nStates);
        for (std::size_t i = 1; i <= nStates; ++i) rs.DOINTEGRATION(i, i) = 1;
        n_ = nStates;
    }

    void initial() { EXPECT_EQ(writedata(0.0, std::vector<double>(n_, 0.0), "init"), 0); }

    // One step call: OUTPUT := outputs (the rest left as they are), FORCE := light.
    void step(double t, const std::vector<double>& outputs, double light = 1.0,
              const std::vector<double>& y = {}) {
        RunState& rs = run_state();
        for (std::size_t k = 0; k < outputs.size(); ++k) rs.OUTPUT[k] = outputs[k];
        rs.FORCE = light;
        if (y.empty())
            EXPECT_EQ(writedata(t, std::vector<double>(n_, 0.0), ""), 0);
        else
            EXPECT_EQ(writedata(t, y, ""), 0);
    }

    void final(double t, std::vector<double> y = {}) {
        if (y.empty()) y.assign(n_, 0.0);
        EXPECT_EQ(writedata(t, y, "done"), 0);
    }

    std::size_t n_ = 2;
};

} // namespace vess::testing
