/*
 * Checks how the description files become a ModelDescription and a bound run state, which
 * malformed inputs are refused and with what message, and how the run length and record sizes
 * follow from the environment values. A test first edits the fixture's in-memory files; the edits
 * reach the reader when read() or error() writes them into the folder. read() returns the names
 * and output indices, while the bound numbers land in states and the shared run_state(), so
 * assertions on those, and calls to run_length, come after it.
 */
#include "tests/driver/description_reader.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <limits>

namespace vess {
namespace {

using testing::DescriptionFixture;

using Description = testing::DescriptionReaderTest;

TEST_F(Description, NamesAndIndicesFollowTheFileLines) {
    // The environment name keeps everything after the first comma, so "15,hours, first phase"
    // yields "hours, first phase". In the .prm and .sts lines of the next test the name ends at
    // the second comma instead.
    fixture.files[".ldt"] = DescriptionFixture::numbered("env", 14, "") + "15,hours, first phase\n";
    auto d = read();
    EXPECT_EQ(d.States.size(), 23u);
    EXPECT_EQ(d.States[22], "state23");
    EXPECT_EQ(d.Parameters.size(), 103u);
    EXPECT_EQ(d.OutputNames[66], "out67");
    EXPECT_EQ(d.Environment[14], "hours, first phase");
    EXPECT_EQ(d.ops, (std::vector<double>{1, 2, 3}));
}

TEST_F(Description, BindingDefaultsLastLineWinsExactNames) {
    fixture.files[".prm"] = DescriptionFixture::numbered("p", 102, ",x") + "103,p1,same name again\n";
    // These lines are appended, so they come after the fixture's own values and win over them.
    // STATE3 and nobody match no listed name; they are skipped without an error.
    fixture.files[".vals"] += "state2=0.5\nstate2=0.75\nSTATE3=9\np1=4\nenv1=24\nnobody=1\nstate5=2\np7=3\n";
    // A name that is both a state and a parameter gets the value in both lists.
    fixture.files[".sts"] = DescriptionFixture::numbered("state", 22, ",x") + "23,p7,x\n";
    read();
    const RunState& rs = run_state();
    EXPECT_EQ(states(1), 0);    // unbound state: 0
    EXPECT_EQ(states(2), 0.75); // the last line of a name wins
    EXPECT_EQ(states(3), 0);    // letter case matters
    EXPECT_EQ(states(5), 2);
    EXPECT_EQ(states(23), 3);
    EXPECT_EQ(rs.PARAMVALUES(1), 4);
    EXPECT_EQ(rs.PARAMVALUES(103), 4); // a name listed twice gets the value at both places
    EXPECT_EQ(rs.PARAMVALUES(7), 3);
    EXPECT_EQ(rs.PARAMVALUES(2), 0); // unbound parameter: 0
    EXPECT_EQ(rs.ENVVALUES(4), 48);
    // Reading again must start from the defaults: the 48 and 24 bound to env4 and env1 by the
    // first read may not survive a .vals file that names no environment entry.
    fixture.files[".vals"] = "nothing=1\n";
    read();
    for (std::size_t k = 1; k <= 15; ++k) EXPECT_EQ(run_state().ENVVALUES(k), 1); // unbound env: 1
}

TEST_F(Description, IntegrationMatrixRowsAndOutputFlags) {
    std::string m;
    // The numbers fill the matrix row by row, k = (row - 1) * 23 + (column - 1), so k = 1 is (1,
    // 2) and k = 528 is (23, 23). Filling by columns would put the 7 at (2, 1), which is checked
    // to be 0.
    for (int k = 0; k < 23 * 23; ++k) m += (k == 1 ? "7 " : k == 23 * 23 - 1 ? "5 " : "0 ");
    fixture.files[".int"] = m; // all on one line
    // Several indices may share a line, and repeating one is harmless: 5, 5, 67 and 2 set three
    // flags.
    fixture.files[".ops"] = "5\n5\n67 2\n";
    read();
    const RunState& rs = run_state();
    EXPECT_EQ(rs.DOINTEGRATION(1, 2), 7); // the second number is row 1, column 2
    EXPECT_EQ(rs.DOINTEGRATION(2, 1), 0);
    EXPECT_EQ(rs.DOINTEGRATION(23, 23), 5);
    ASSERT_EQ(rs.OPREQUIRED.size(), 67u);
    // The sum shows both that the repeated 5 is not counted twice and that no output beyond 2, 5
    // and 67 is flagged.
    double sum = 0;
    for (double f : rs.OPREQUIRED) sum += f;
    EXPECT_EQ(sum, 3);
    EXPECT_EQ(rs.OPREQUIRED(5), 1);
    EXPECT_EQ(rs.OPREQUIRED(67), 1);
    EXPECT_EQ(rs.OPREQUIRED(2), 1);
}

// One malformed input: change edits a complete fixture before it is written, and each of
// message_parts must occur somewhere in the resulting error.
struct BadInput {
    // Also becomes the test name's suffix, so it must be unique and hold just letters, digits and
    // underscores.
    const char* label;
    std::function<void(DescriptionFixture&)> change;
    std::vector<std::string> message_parts;
};
// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// BadInput; otherwise a failing case is printed as raw bytes.
void PrintTo(const BadInput& c, std::ostream* os) { *os << c.label; }

class BadDescription : public Description, public ::testing::WithParamInterface<BadInput> {};

TEST_P(BadDescription, StopsWithAClearMessage) {
    GetParam().change(fixture);
    // If reading succeeds, error() returns "no error", which contains none of the expected parts,
    // so an input wrongly accepted fails here too.
    std::string msg = error();
    for (const auto& part : GetParam().message_parts) EXPECT_NE(msg.find(part), std::string::npos) << msg;
    EXPECT_EQ(msg.find('\n'), std::string::npos) << msg;
}

auto drop(const char* ext) {
    return [ext](DescriptionFixture& f) { f.files.erase(ext); };
}
// The content is captured by value because the returned function runs long after this call has
// ended.
auto set(const char* ext, std::string content) {
    return [ext, content](DescriptionFixture& f) { f.files[ext] = content; };
}

// Line numbers in the expected messages count from 1. The bad-name cases keep the name count
// valid, for example 4 + 1 + 62 = 67 outputs, so the count check cannot be what stops them. States
// must number exactly 23, while the other lists have a minimum; 529 is 23 * 23.
INSTANTIATE_TEST_SUITE_P(
    Cases, BadDescription,
    ::testing::Values(
        BadInput{"missing_sts", drop(".sts"), {"tavrin03_b.sts: File not found."}},
        BadInput{"missing_prm", drop(".prm"), {"tavrin03_b.prm: File not found."}},
        BadInput{"missing_ldt", drop(".ldt"), {"tavrin03_b.ldt: File not found."}},
        BadInput{"missing_out", drop(".out"), {"tavrin03_b.out: File not found."}},
        BadInput{"missing_vals", drop(".vals"), {"tavrin03_b.vals: File not found."}},
        BadInput{"missing_int", drop(".int"), {"tavrin03_b.int: File not found."}},
        BadInput{"missing_ops", drop(".ops"), {"tavrin03_b.ops: File not found."}},
        BadInput{"22_states",
                 set(".sts", DescriptionFixture::numbered("s", 22, "")),
                 {"tavrin03_b.sts", "found 22 state names", "exactly 23"}},
        BadInput{"102_parameters",
                 set(".prm", DescriptionFixture::numbered("p", 102, "")),
                 {"tavrin03_b.prm", "found 102 parameter names", "at least 103"}},
        BadInput{"14_environment",
                 set(".ldt", DescriptionFixture::numbered("e", 14, "")),
                 {"tavrin03_b.ldt", "found 14 environment names", "at least 15"}},
        BadInput{"66_outputs",
                 set(".out", DescriptionFixture::numbered("o", 66, "")),
                 {"tavrin03_b.out", "found 66 output names", "at least 67"}},
        BadInput{
            "vals_without_equals", set(".vals", "env1=1\nenv2 3\n"), {"tavrin03_b.vals:2:", "name=value"}},
        BadInput{
            "vals_not_a_number", set(".vals", "MT=abc\n"), {"tavrin03_b.vals:1:", "'abc' is not a number"}},
        BadInput{"ops_zero",
                 set(".ops", "1\n0\n"),
                 {"tavrin03_b.ops:2:", "output index 0 is out of range", "1 to 67"}},
        BadInput{"ops_68", set(".ops", "68\n"), {"tavrin03_b.ops:1:", "output index 68", "1 to 67"}},
        BadInput{"ops_fraction", set(".ops", "2.5\n"), {"tavrin03_b.ops:1:", "'2.5' is not a whole number"}},
        // The index is quoted as written, not rounded to a few digits.
        BadInput{
            "ops_seven_digits", set(".ops", "1234567\n"), {"tavrin03_b.ops:1:", "output index 1234567 is"}},
        BadInput{"int_short", set(".int", "1 0 0\n"), {"tavrin03_b.int", "found 3 whole numbers", "529"}},
        BadInput{
            "int_not_numbers", set(".int", "1 0 x\n"), {"tavrin03_b.int:1:", "'x' is not a whole number"}},
        BadInput{"output_name_with_slash",
                 set(".out", DescriptionFixture::numbered("o", 66, "") + "67,../x,escapes\n"),
                 {"tavrin03_b.out:67:", "'../x' cannot be used as a result-file name"}},
        // Its value file would overwrite an input of the run.
        BadInput{"output_named_like_a_description_file",
                 set(".out", DescriptionFixture::numbered("o", 4, "") + "5,tavrin03_b.vals,x\n" +
                                 DescriptionFixture::numbered("p", 62, "")),
                 {"tavrin03_b.out:5:", "'tavrin03_b.vals' is the name of a description file"}},
        BadInput{"state_name_dotdot",
                 set(".sts", "1,..\n" + DescriptionFixture::numbered("s", 22, "")),
                 {"tavrin03_b.sts:1:", "'..' cannot be used"}},
        BadInput{"state_name_backslash",
                 set(".sts", DescriptionFixture::numbered("s", 22, "") + "23,a\\b\n"),
                 {"tavrin03_b.sts:23:", "cannot be used"}}),
    [](const auto& info) { return std::string(info.param.label); });

TEST_F(Description, RunLengthAndInitialRows) {
    struct Case {
        // tmax is e4 + e5 + e11. The expected rows fit 500 per 240 hours, rounded down: 100 gives
        // 208.33, so 208, and 0.4 gives 0.83, so 0.
        double e4, e5, e11, tmax, rows;
    };
    auto d = read();
    for (auto c : {Case{1, 1, 1, 3, 6}, Case{200, 30, 10, 240, 500}, Case{50, 40, 10, 100, 208},
                   Case{0.2, 0.1, 0.1, 0.4, 0}}) {
        run_state().ENVVALUES(4) = c.e4;
        run_state().ENVVALUES(5) = c.e5;
        run_state().ENVVALUES(11) = c.e11;
        double tmax = run_length(d);
        // Sums such as 0.2 + 0.1 + 0.1 need not be exact in binary, hence the tolerance.
        EXPECT_NEAR(tmax, c.tmax, 1e-12);
        EXPECT_EQ(initial_rows(tmax), c.rows) << tmax;
        // Each pass prepares the records again over those of the pass before, so going from 500
        // rows to 208 and then to 0 also checks that they shrink.
        EXPECT_EQ(prepare_records(tmax), c.rows);
        EXPECT_EQ(run_state().DATA.rows(), c.rows);
        EXPECT_EQ(run_state().TIMEPOINTS.size(), c.rows);
        EXPECT_EQ(run_state().LDCYCLE.size(), c.rows);
        // Peaks and troughs have one entry per output, whatever the row count, even when it is 0.
        EXPECT_EQ(run_state().DATAPEAKS.size(), 67u);
        EXPECT_EQ(run_state().DATATROUGHS.size(), 67u);
        EXPECT_TRUE(run_state().INTEGRATEDL.empty());
        EXPECT_TRUE(run_state().INTEGRATEDD.empty());
        EXPECT_FALSE(run_state().NextRow.has_value());
        EXPECT_FALSE(run_state().FORCE.has_value());
    }
}

TEST_F(Description, RunLengthMustBePositiveAndFinite) {
    auto d = read();
    // The first value cancels the fixture's env4 of 48; with an env5 of 6 the sum is exactly 0,
    // which must be refused as well. Infinity would pass a test for "greater than 0", and NaN
    // would slip past a test for "0 or less", since every ordered comparison with it is false.
    for (double e11 : {-48.0 - 6.0, -100.0, std::numeric_limits<double>::infinity(),
                       std::numeric_limits<double>::quiet_NaN()}) {
        run_state().ENVVALUES(11) = e11;
        try {
            run_length(d);
            // Reached when run_length returns normally. The failure is not fatal, so the remaining
            // values are still tried.
            ADD_FAILURE() << "accepted " << e11;
        } catch (const RuntimeError& e) {
            std::string msg = e.what();
            EXPECT_NE(msg.find("env4 + env5 + env11"), std::string::npos) << msg;
            EXPECT_NE(msg.find("positive and finite"), std::string::npos) << msg;
        }
    }
    // The values are shown as they read back, not rounded.
    run_state().ENVVALUES(4) = -1234567;
    run_state().ENVVALUES(5) = 0.1;
    run_state().ENVVALUES(11) = 6;
    try {
        run_length(d);
        ADD_FAILURE() << "accepted a negative run length";
    } catch (const RuntimeError& e) {
        // The terms appear in the order env4, env5, env11. At the default six digits of a stream
        // the first would read -1.23457e+06, and the sum would look the same.
        EXPECT_NE(std::string(e.what()).find("= -1234567 + 0.1 + 6 = -1234560.9 hours"), std::string::npos)
            << e.what();
    }
}

} // namespace
} // namespace vess
