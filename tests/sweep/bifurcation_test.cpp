// vessimor-bifurcation: its tables on the bundled clock against AUTO-07p's
// values (bench/auto), and its refusals of bad inputs.
#include "runtime/error.hpp"
#include "sweep/bifurcation.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

using namespace vess;
using namespace vess::orbit;
using namespace vess::sweep;

namespace {

const Description& example() {
    static const Description d = load_description(VESSIMOR_SOURCE_DIR "/examples/tavrin03_b");
    return d;
}

std::size_t column(const sweep::Table& t, const std::string& name) {
    const std::size_t c = t.column(name);
    EXPECT_NE(c, sweep::Table::npos) << name;
    return c;
}

// The rows of a table whose label column holds `label`.
std::vector<std::size_t> labelled(const sweep::Table& t, const std::string& label) {
    std::vector<std::size_t> rows;
    for (std::size_t r = 0; r < t.rows.size(); ++r)
        if (t.text(r, column(t, "label")) == label) rows.push_back(r);
    return rows;
}

} // namespace

// The equilibria along transcript 3's largest rate lose stability at one
// Hopf point, where AUTO-07p (NTST 50, NCOL 4, EPSL 1e-10) puts it at
// 2.3767803654; the table is ordered along the parameter, stable below the
// Hopf point and unstable above.
TEST(BifurcationCommand, EquilibriaTableHasTheHopfPointWhereAutoPutsIt) {
    DiagramRequest r;
    r.parameter = "transcript3_max_rate";
    r.range = "1:8";
    const DiagramResult result = compute_diagram(example(), r);
    const sweep::Table t = diagram_table(example(), r, result);
    const auto hb = labelled(t, "HB");
    ASSERT_EQ(hb.size(), 1u);
    const std::size_t p = column(t, "transcript3_max_rate"), stable = column(t, "stable");
    EXPECT_NEAR(cell_number(t.rows[hb[0]][p]), 2.3767803654, 1e-5 * 2.3767803654);
    EXPECT_EQ(t.text(hb[0], stable), "edge"); // on the border: neither stable nor unstable
    for (std::size_t row = 0; row < t.rows.size(); ++row) {
        const double v = cell_number(t.rows[row][p]);
        if (row > 0) {
            EXPECT_GT(v, cell_number(t.rows[row - 1][p]));
        }
        if (std::abs(v - 2.37678) > 1e-3) {
            EXPECT_EQ(std::get<bool>(t.rows[row][stable]), v < 2.37678) << v;
        }
    }
    EXPECT_EQ(t.text(0, column(t, "kind")), "equilibrium");
    EXPECT_EQ(labelled(t, "EP").size(), 2u); // the two ends, not the start between them
    EXPECT_LE(cell_number(t.rows.front()[p]), 1.1);
    EXPECT_GE(cell_number(t.rows.back()[p]), 7.7);
    // Equilibria: min and max of an output are its value.
    EXPECT_EQ(t.text(3, column(t, "transcript1_min")), t.text(3, column(t, "transcript1_max")));
    EXPECT_NE(t.comment("branch 1").find("completed"), std::string::npos);
}

// The forced orbit at level 1 continued in T: its located edges (a torus
// point below, a fold above) sit on the border of stability and say so;
// the points between them are stable, the start among them no end.
TEST(BifurcationCommand, EntrainmentTableMarksItsLocatedEdges) {
    DiagramRequest r;
    r.diagram = Diagram::entrainment;
    r.periods = "16:36";
    const sweep::Table t = diagram_table(example(), r, compute_diagram(example(), r));
    const auto ns = labelled(t, "NS"), lp = labelled(t, "LP");
    ASSERT_EQ(ns.size(), 1u);
    ASSERT_EQ(lp.size(), 1u);
    const std::size_t stable = column(t, "stable");
    EXPECT_EQ(t.text(ns[0], stable), "edge");
    EXPECT_EQ(t.text(lp[0], stable), "edge");
    for (std::size_t row = ns[0] + 1; row < lp[0]; ++row) {
        EXPECT_EQ(t.text(row, stable), "yes") << row;
        EXPECT_EQ(t.text(row, column(t, "label")), "") << row;
    }
}

// 2:3 locking at level 1: the command finds its start by searching a range
// whose middle is locked to nothing and whose low end is locked 1:1 and locates the two edges, a torus point below and a
// fold above (this test's values, both checked against a command started
// in the narrow range 28.4:29), the orbits between them stable.
TEST(BifurcationCommand, TwoToThreeEdgesAreFoundFromTheCommandsOwnStart) {
    DiagramRequest r;
    r.diagram = Diagram::entrainment;
    r.cycles = 2;
    r.periods = "24:30";
    const DiagramResult result = compute_diagram(example(), r);
    const sweep::Table t = diagram_table(example(), r, result);
    bool said = false;
    for (const auto& n : result.notes) said = said || n.find("over 2 cycles (2:3)") != std::string::npos;
    EXPECT_TRUE(said);
    const auto ns = labelled(t, "NS"), lp = labelled(t, "LP");
    ASSERT_EQ(ns.size(), 1u);
    ASSERT_EQ(lp.size(), 1u);
    const std::size_t T = column(t, "cycle_period"), mu = column(t, "max_multiplier");
    EXPECT_NEAR(cell_number(t.rows[ns[0]][T]), 27.7545, 2e-3);
    EXPECT_NEAR(cell_number(t.rows[lp[0]][T]), 28.7950, 2e-3);
    for (std::size_t row : {ns[0], lp[0]}) EXPECT_NEAR(cell_number(t.rows[row][mu]), 1.0, 1e-4);
    for (std::size_t row = ns[0] + 1; row < lp[0]; ++row)
        EXPECT_EQ(t.text(row, column(t, "stable")), "yes") << row;
}

// --rhythm-cycles keeps only its m: 2:3 in 28.4:29 is passed over (a
// refusal among the bad inputs below), and 2:5 at level 1 has its two
// folds where a search of 26:50 with the option puts them (46.8914 and
// 47.8665 h; without it that range gives 2:3 at 32.31 to 33.70 h), the
// orbits between them stable.
TEST(BifurcationCommand, RhythmCyclesFiveLocatesTheTwoToFiveEdges) {
    DiagramRequest r;
    r.diagram = Diagram::entrainment;
    r.cycles = 2;
    r.rhythm_cycles = 5;
    r.periods = "46.5:48";
    const DiagramResult result = compute_diagram(example(), r);
    const sweep::Table t = diagram_table(example(), r, result);
    bool said = false;
    for (const auto& n : result.notes) said = said || n.find("over 2 cycles (2:5)") != std::string::npos;
    EXPECT_TRUE(said);
    const auto lp = labelled(t, "LP");
    ASSERT_EQ(lp.size(), 2u);
    EXPECT_TRUE(labelled(t, "NS").empty());
    const std::size_t T = column(t, "cycle_period");
    EXPECT_NEAR(cell_number(t.rows[lp[0]][T]), 46.891, 0.01);
    EXPECT_NEAR(cell_number(t.rows[lp[1]][T]), 47.867, 0.01);
    for (std::size_t row = lp[0] + 1; row < lp[1]; ++row)
        EXPECT_EQ(t.text(row, column(t, "stable")), "yes") << row;
}

// Bad inputs stop before any work with a message that names what is wrong.
TEST(BifurcationCommand, BadInputsAreRefusedWithWhatWasExpected) {
    Description low = example();
    low.parameter_values.at(12) = 1.5; // transcript3_max_rate: below the Hopf point, no rhythm
    struct Case {
        const char* what;
        Diagram diagram;
        const char* parameter;
        const char* range;
        const Description* base;
        const char* message;
        void (*more)(DiagramRequest&) = nullptr; // further options of the row
    };
    const Case cases[] = {
        {"misspelt parameter", Diagram::equilibria, "transcript3_max_rat", "1:8", &example(),
         "--param: unknown parameter 'transcript3_max_rat' (did you mean 'transcript3_max_rate'?)"},
        {"a state for the parameter", Diagram::equilibria, "transcript1", "1:8", &example(),
         "--param: 'transcript1' is a state, not a parameter (expected a .prm name, or light_level)"},
        {"an environment value for the parameter", Diagram::cycles, "pulse_start", "1:8", &example(),
         "--param: 'pulse_start' is an environment value, not a parameter"},
        {"the cycle's period under constant light", Diagram::equilibria, "cycle_period", "1:8", &example(),
         "--param: 'cycle_period' belongs to the light/dark cycle, which the constant light of --level has "
         "not"},
        {"misspelt output", Diagram::equilibria, "transcript3_max_rate", "1:8", &example(),
         "--outputs: 'transcrip1' is not an output of the model (did you mean 'transcript1'?)",
         [](DiagramRequest& r) { r.outputs = {"transcrip1"}; }},
        {"edges located to infinite hours", Diagram::entrainment, "", "", &example(), "--tolerance",
         [](DiagramRequest& r) { r.tolerance = INFINITY; }},
        {"no parameter", Diagram::equilibria, "", "1:8", &example(), "--param"},
        {"empty range", Diagram::equilibria, "transcript3_max_rate", "2:2", &example(), "empty"},
        {"reversed range", Diagram::equilibria, "transcript3_max_rate", "8:1", &example(), "reversed"},
        {"factor range reversed", Diagram::cycles, "transcript3_max_rate", "*2:*0.5", &example(), "reversed"},
        {"unreadable range", Diagram::equilibria, "transcript3_max_rate", "1-8", &example(), "LO:HI"},
        {"range without the start", Diagram::equilibria, "transcript3_max_rate", "5:8", &example(),
         "does not hold the start"},
        {"start that does not oscillate", Diagram::cycles, "transcript3_max_rate", "1:3", &low,
         "--start hopf"},
        {"unknown tongue method", Diagram::entrainment, "", "", &example(),
         "--tongue: expected curves or levels", [](DiagramRequest& r) { r.tongue = "contour"; }},
        {"no n:m locking in the range", Diagram::entrainment, "", "", &example(),
         "for --cycles 2 in --periods",
         [](DiagramRequest& r) {
             r.cycles = 2;
             r.periods = "40.1:40.5";
         }},
        {"an m sharing a factor with n", Diagram::entrainment, "", "", &example(),
         "--rhythm-cycles: 2:4 is 1:2 seen over more cycles; give an m sharing no factor with --cycles 2",
         [](DiagramRequest& r) {
             r.cycles = 2;
             r.rhythm_cycles = 4;
         }},
        {"an m the range does not lock to", Diagram::entrainment, "", "", &example(),
         "no stable 2:5 locking found at level 1 for --cycles 2 --rhythm-cycles 5 in --periods 28.4:29 (runs "
         "of 80 cycles every 0.1 h or less, each of the last 2 cycles' states tried; found only 2:2 "
         "(unstable), 2:3)",
         [](DiagramRequest& r) {
             r.cycles = 2;
             r.rhythm_cycles = 5;
             r.periods = "28.4:29";
         }},
    };
    for (const auto& c : cases) {
        DiagramRequest r;
        r.diagram = c.diagram;
        r.parameter = c.parameter;
        r.range = c.range;
        if (c.more) c.more(r);
        try {
            (void)compute_diagram(*c.base, r);
            ADD_FAILURE() << c.what << ": no error";
        } catch (const InputError& e) {
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << c.what << ": " << e.what();
        }
    }
}

// The program: usage errors exit 2, bad inputs 1 with the message on
// standard error and no table left behind; a normal run writes the table
// with its provenance and prints nothing on standard output.
TEST(BifurcationCommand, ProgramExitsAndWritesAsDocumented) {
    const auto dir = std::filesystem::temp_directory_path() / ("bif_cmd_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    const std::string bin = VESSIMOR_BIFURCATION_BIN;
    const std::string base = " --base " VESSIMOR_SOURCE_DIR "/examples/tavrin03_b";
    auto run = [&](const std::string& args) {
        const std::string cmd = "cd " + dir.string() + " && " + bin + args + " > out.txt 2> err.txt";
        const int status = std::system(cmd.c_str());
        return WEXITSTATUS(status);
    };
    auto read = [&](const char* name) {
        std::ifstream f(dir / name);
        std::stringstream s;
        s << f.rdbuf();
        return s.str();
    };
    EXPECT_EQ(run(" --version"), 0);
    EXPECT_NE(read("out.txt").find("vessimor-bifurcation"), std::string::npos);
    EXPECT_EQ(run(""), 2);                   // no subcommand
    EXPECT_EQ(run(" equilibria" + base), 2); // --param missing
    EXPECT_EQ(run(" equilibria --param transcript3_max_rat --out t.tsv" + base), 1);
    EXPECT_NE(read("err.txt").find("transcript3_max_rate"), std::string::npos) << read("err.txt");
    EXPECT_FALSE(std::filesystem::exists(dir / "t.tsv"));
    EXPECT_EQ(run(" equilibria --param transcript3_max_rate --range 2:1 --out t.tsv" + base), 1);
    EXPECT_NE(read("err.txt").find("reversed"), std::string::npos);
    // Counts that are not whole numbers in range (a negative one would wrap
    // to a huge unsigned count).
    for (const char* bad : {" equilibria --param transcript3_max_rate --points -3",
                            " cycles --param transcript3_max_rate --points 2.5", " entrainment --cycles -1",
                            " entrainment --cycles 2 --rhythm-cycles 0"}) {
        EXPECT_EQ(run(std::string(bad) + " --out t.tsv" + base), 2) << bad;
        EXPECT_NE(read("err.txt").find("expected a whole number"), std::string::npos) << read("err.txt");
        EXPECT_FALSE(std::filesystem::exists(dir / "t.tsv"));
    }
    // A branch that stops converging (here the cycle at the Hopf point, at
    // a solver tolerance far too loose for it): exit 1 naming it, and the
    // table written with the branches so far and the status of each.
    EXPECT_EQ(
        run(" cycles -q --start hopf --reltol 0.02 --abstol 1e-3 --param transcript3_max_rate --range 1:8 "
            "--out t.tsv" +
            base),
        1);
    EXPECT_NE(read("err.txt").find("branch 2 stopped converging after 0 points"), std::string::npos)
        << read("err.txt");
    EXPECT_NE(read("err.txt").find("the points so far are in t.tsv"), std::string::npos);
    const std::string kept = read("t.tsv");
    EXPECT_NE(kept.find("# branch 1: equilibrium along transcript3_max_rate"), std::string::npos) << kept;
    EXPECT_NE(kept.find(", completed"), std::string::npos);
    EXPECT_NE(kept.find("# branch 2: cycle along transcript3_max_rate, 0 points, not converging (no cycle "
                        "converged from the Hopf point"),
              std::string::npos)
        << kept;
    EXPECT_NE(kept.find("\n1\tequilibrium\tHB\t"), std::string::npos);
    EXPECT_NE(kept.find("# end: rows"), std::string::npos);
    std::filesystem::remove(dir / "t.tsv");
    EXPECT_EQ(run(" equilibria -q --param transcript3_max_rate --range 1:8 --out t.tsv" + base), 0)
        << read("err.txt");
    EXPECT_EQ(read("out.txt"), "");
    EXPECT_EQ(read("err.txt"), "");
    const std::string table = read("t.tsv");
    EXPECT_EQ(table.rfind("# vessimor-bifurcation equilibria table", 0), 0u);
    EXPECT_NE(table.find("\nbranch\tkind\tlabel\ttranscript3_max_rate\tstable\tperiod_h\tmax_multiplier\t"),
              std::string::npos);
    EXPECT_NE(table.find("\tHB\t2.37678"), std::string::npos);
    EXPECT_EQ(run(" equilibria -q --json --param transcript3_max_rate --range 1:8 --out t.tsv" + base), 0);
    EXPECT_NE(read("out.txt").find("\"label\": \"HB\""), std::string::npos);
    std::filesystem::remove_all(dir);
}
