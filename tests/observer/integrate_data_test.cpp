// Light/dark integration of selected states over the recorded steps.
#include "observer_fixture.hpp"

#include "runtime/error.hpp"

#include <limits>

namespace vess {
namespace {

class IntegrateDataTest : public testing::ObserverTest {
protected:
    struct Row {
        double t;
        double light;
        std::vector<double> y;
    };
    // A run of one initial call, one step call per row and the final call.
    void run(const std::vector<Row>& rows, bool final_call = true) {
        initial();
        for (const Row& row : rows) step(row.t, {}, row.light, row.y);
        if (final_call) final(1000.0, std::vector<double>(n_, 1e6));
    }
    static std::vector<double> column(const Matrix& m, std::size_t c) {
        auto s = m.column(c);
        return {s.begin(), s.end()};
    }
};

using Columns = std::vector<std::vector<double>>;
Columns columns_of(const Matrix& m) {
    Columns out;
    for (std::size_t c = 1; c <= m.cols(); ++c) out.emplace_back(m.column(c).begin(), m.column(c).end());
    return out;
}

// y = (t, 10): the first state's trapezoids are exact for a linear state.
TEST_F(IntegrateDataTest, EachChangeOfLightClosesTheIntervalThatEnded) {
    prepare(1, {}, 4, 2);
    run({{1, 1, {1, 10}}, {2, 1, {2, 10}}, {4, 0, {4, 10}}, {5, 0, {5, 10}}, {7, 1, {7, 10}}});
    // Light rows 1..3 (t 1 to 4), dark rows 3..5 (t 4 to 7); rows 4 and 5
    // differ, so the final call appends nothing. The initial call's point
    // (t = 0) is not integrated.
    EXPECT_EQ(columns_of(run_state().INTEGRATEDL), (Columns{{7.5, 30}}));
    EXPECT_EQ(columns_of(run_state().INTEGRATEDD), (Columns{{16.5, 30}}));
}

TEST_F(IntegrateDataTest, SingleRowDarkInterval) {
    prepare(1, {}, 4, 2);
    run({{0, 1, {0, 1}}, {1, 0, {1, 1}}, {3, 1, {3, 1}}});
    EXPECT_EQ(columns_of(run_state().INTEGRATEDL), (Columns{{0.5, 1}}));
    EXPECT_EQ(columns_of(run_state().INTEGRATEDD), (Columns{{4, 2}}));
}

TEST_F(IntegrateDataTest, FinalCallClosesTheOpenIntervalWhenTheLastRowsAgree) {
    // Any non-zero level is light; the final call's t and y are not used.
    prepare(1, {}, 4, 2);
    run({{0, 1, {0, 1}}, {1, 0.5, {1, 1}}, {2, 0.5, {2, 1}}, {3, 2, {3, 1}}});
    EXPECT_EQ(columns_of(run_state().INTEGRATEDL), (Columns{{4.5, 3}}));
    EXPECT_TRUE(run_state().INTEGRATEDD.empty());

    prepare(1, {}, 4, 2);
    run({{0, 1, {0, 1}}, {1, 0, {1, 1}}, {2, 0, {2, 1}}, {3, 0, {3, 1}}});
    EXPECT_EQ(columns_of(run_state().INTEGRATEDL), (Columns{{0.5, 1}}));
    EXPECT_EQ(columns_of(run_state().INTEGRATEDD), (Columns{{4, 2}}));
}

TEST_F(IntegrateDataTest, RunsWithoutASecondRowAppendNothing) {
    for (std::size_t rows : {0u, 1u}) {
        prepare(1, {}, 4, 2);
        std::vector<Row> r;
        if (rows == 1) r.push_back({1, 1, {1, 1}});
        run(r);
        EXPECT_TRUE(run_state().INTEGRATEDL.empty()) << rows;
        EXPECT_TRUE(run_state().INTEGRATEDD.empty()) << rows;
    }
}

TEST_F(IntegrateDataTest, GroupsIntegrateTheirSmallestStateAtEachEnd) {
    constexpr double NaN = std::numeric_limits<double>::quiet_NaN();
    prepare(1, {}, 4, 4);
    Matrix& D = run_state().DOINTEGRATION;
    D = Matrix(4, 4);
    D(1, 1) = D(1, 3) = 1; // min(y1, y3)
    D(2, 3) = 1;           // diagonal 0: nothing, whatever the row holds
    D(3, 3) = 1;           // y3 alone
    D(4, 4) = D(4, 2) = 2; // min(y2, y4), y4 NaN passed over
    run({{0, 1, {1, 7, 5, NaN}}, {2, 1, {6, 4, 3, NaN}}});
    // (1 + 3)/2*2, 0, (5 + 3)/2*2, (7 + 4)/2*2.
    EXPECT_EQ(columns_of(run_state().INTEGRATEDL), (Columns{{4, 0, 8, 11}}));
}

TEST_F(IntegrateDataTest, NoSelectedStateStillAppendsColumnsOfZeros) {
    prepare(1, {}, 4, 3);
    run_state().DOINTEGRATION = Matrix(3, 3);
    run({{0, 1, {1, 1, 1}}, {1, 0, {1, 1, 1}}, {2, 1, {1, 1, 1}}});
    EXPECT_EQ(columns_of(run_state().INTEGRATEDL), (Columns{{0, 0, 0}}));
    EXPECT_EQ(columns_of(run_state().INTEGRATEDD), (Columns{{0, 0, 0}}));
}

TEST_F(IntegrateDataTest, AMatrixThatDoesNotFitTheStatesRaisesAnError) {
    prepare(1, {}, 4, 3);
    initial();
    step(0, {}, 1, {1, 1});
    EXPECT_THROW(step(1, {}, 1, {1, 1}), InternalError);
}

} // namespace
} // namespace vess
