// The SBML export read back with libSBML: the document is consistent, and
// its math, evaluated by a small evaluator over libSBML's syntax trees,
// gives the model's right-hand side at random states and times, and the
// schedule's light level at every switch of the protocol. Built with the
// SBML export only.
#include "analysis/sbml.hpp"
#include "model/schedule.hpp"
#include "tests/support/bundled_example.hpp"
#include "tests/support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <sbml/SBMLTypes.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using vess::testing::TempDir;

// The values of a document's symbols at one time and state: species and
// constant parameters by value, the rest through their assignment rules.
class Evaluator {
public:
    // Keeps pointers into the model's rules, so the document that owns the model must outlive the
    // evaluator. Species get no value here: until set() is called, looking one up throws.
    explicit Evaluator(const ::Model& model) {
        for (unsigned i = 0; i < model.getNumParameters(); ++i) {
            const Parameter* p = model.getParameter(i);
            // A parameter that is not constant must stay out of values_, because symbol() looks
            // there first and a stored value would hide its rule.
            if (p->getConstant()) values_[p->getId()] = p->getValue();
        }
        for (unsigned i = 0; i < model.getNumRules(); ++i) {
            const Rule* r = model.getRule(i);
            // Rate rules are passed over because they give a derivative, not the symbol's value;
            // check_document fetches them itself and evaluates their math.
            if (r->isAssignment()) assigned_[r->getVariable()] = r->getMath();
        }
    }
    void set(const std::string& id, double value) { values_[id] = value; }
    void at(double t) { time_ = t; }

    // Walks the tree recursively. Truth values travel as doubles, 1.0 for true and 0.0 for false,
    // so a comparison can serve as a condition or as an operand of the logical and.
    double operator()(const ASTNode* n) const {
        auto child = [&](unsigned i) { return (*this)(n->getChild(i)); };
        const unsigned k = n->getNumChildren();
        switch (n->getType()) {
        case AST_INTEGER: return static_cast<double>(n->getInteger());
        case AST_REAL:
        case AST_REAL_E:
        case AST_RATIONAL: return n->getReal();
        case AST_NAME_TIME: return time_;
        case AST_NAME: return symbol(n->getName());
        case AST_PLUS: {
            // Sums from left to right, which fixes the rounding: (a + b) + c can differ in the
            // last bits from a + (b + c). A sum without children is 0, a product 1.
            double s = k ? child(0) : 0.0;
            for (unsigned i = 1; i < k; ++i) s = s + child(i);
            return s;
        }
        case AST_MINUS: return k == 1 ? -child(0) : child(0) - child(1);
        case AST_TIMES: {
            double s = k ? child(0) : 1.0;
            for (unsigned i = 1; i < k; ++i) s = s * child(i);
            return s;
        }
        case AST_DIVIDE: return child(0) / child(1);
        case AST_POWER:
        case AST_FUNCTION_POWER: return std::pow(child(0), child(1));
        case AST_FUNCTION_FLOOR: return std::floor(child(0));
        case AST_FUNCTION_PIECEWISE:
            // Children come as value, condition pairs, with an odd last child as the fallback.
            // With k = 5 the loop tests children 1 and 3, and child 4 is returned if both are
            // false. Values of pieces not taken are not evaluated.
            for (unsigned i = 0; i + 1 < k; i += 2)
                if (child(i + 1) != 0.0) return child(i);
            if (k % 2 == 1) return child(k - 1);
            throw std::runtime_error("a piecewise without a true piece");
        case AST_RELATIONAL_LT: return child(0) < child(1);
        case AST_RELATIONAL_LEQ: return child(0) <= child(1);
        case AST_RELATIONAL_GT: return child(0) > child(1);
        case AST_RELATIONAL_GEQ: return child(0) >= child(1);
        case AST_RELATIONAL_EQ: return child(0) == child(1);
        case AST_LOGICAL_AND: {
            // Stops at the first false operand; without operands the result is true.
            for (unsigned i = 0; i < k; ++i)
                if (child(i) == 0.0) return 0.0;
            return 1.0;
        }
        default:
            // An unhandled node type has to throw, since a default number could hide a construct
            // the exporter has begun to use.
            throw std::runtime_error(std::string("the evaluator does not know ") +
                                     (n->getName() ? n->getName() : "a node of type ") +
                                     std::to_string(static_cast<int>(n->getType())));
        }
    }

    // Rules are evaluated anew at each lookup, so a change through set() or at() takes effect
    // without any cache to clear. Rules may refer to other rules; the recursion ends because SBML
    // allows no cycles among them.
    double symbol(const std::string& id) const {
        if (auto v = values_.find(id); v != values_.end()) return v->second;
        if (auto a = assigned_.find(id); a != assigned_.end()) return (*this)(a->second);
        throw std::runtime_error("no value for " + id);
    }

private:
    std::map<std::string, double> values_;
    std::map<std::string, const ASTNode*> assigned_;
    double time_ = 0.0;
};

struct Document {
    std::unique_ptr<SBMLDocument> doc;
    // Points into doc and is not owned. Moving a Document keeps it valid, as the SBMLDocument
    // stays where it is on the heap.
    const ::Model* model = nullptr;
};

// The model is null when the file yields none, so callers assert on it before use.
Document read_back(const fs::path& file) {
    Document d;
    d.doc.reset(readSBMLFromFile(file.c_str()));
    d.model = d.doc->getModel();
    return d;
}

// Collects messages of error severity and above from the document's log, one per line; an empty
// string means none, though there may be warnings.
std::string errors_of(SBMLDocument& doc) {
    std::string out;
    for (unsigned i = 0; i < doc.getNumErrors(); ++i) {
        const SBMLError* e = doc.getError(i);
        if (e->getSeverity() >= LIBSBML_SEV_ERROR) out += e->getMessage() + "\n";
    }
    return out;
}

// The example with further .vals lines, in a folder of its own.
vess::Description example_with(const TempDir& dir, const std::string& extra) {
    const fs::path src = fs::path(VESSIMOR_SOURCE_DIR) / "examples" / "tavrin03_b";
    // Works on a copy so that the lines appended next never reach the source tree.
    for (const auto& e : fs::directory_iterator(src)) fs::copy(e.path(), dir.path() / e.path().filename());
    // The unnamed stream is closed at the end of this statement, so the lines are in the file
    // before it is loaded.
    std::ofstream(dir.path() / "tavrin03_b.vals", std::ios::app) << extra;
    vess::LoadOptions o;
    o.warn = {};
    return vess::load_description(dir.path(), o);
}

// A failed ASSERT leaves only this function, and the calling test goes on after it.
void check_document(const vess::Description& d, const fs::path& file) {
    vess::write_sbml(d, file);
    Document doc = read_back(file);
    ASSERT_NE(doc.model, nullptr);
    EXPECT_EQ(doc.doc->getLevel(), 3u);
    EXPECT_EQ(doc.doc->getVersion(), 2u);
    EXPECT_EQ(errors_of(*doc.doc), "") << "reading " << file;
    // Consistency errors go into the same log as read errors, so the check before this call tells
    // a reading failure from an inconsistent model.
    doc.doc->checkConsistency();
    EXPECT_EQ(errors_of(*doc.doc), "") << "checkConsistency of " << file;

    const ::Model& m = *doc.model;
    ASSERT_EQ(m.getNumSpecies(), 23u);
    EXPECT_EQ(m.getTimeUnits(), "hour");
    for (std::size_t k = 0; k < 23; ++k) {
        EXPECT_EQ(m.getSpecies(k)->getId(), d.states[k]);
        EXPECT_DOUBLE_EQ(m.getSpecies(k)->getInitialConcentration(), d.initial_states[k]);
    }
    for (std::size_t k = 0; k < d.parameters.size(); ++k) {
        const Parameter* p = m.getParameter(d.parameters[k]);
        ASSERT_NE(p, nullptr) << d.parameters[k];
        EXPECT_DOUBLE_EQ(p->getValue(), d.parameter_values[k]) << d.parameters[k];
        EXPECT_NE(p->getName(), d.parameters[k]) << "the .prm description is the name";
        EXPECT_NE(p->getNotesString().find(d.parameters[k] + ": "), std::string::npos);
    }
    // Selected outputs are numbered from 1, hence the k - 1. An output may be a species itself,
    // which has no assignment rule.
    for (std::size_t k : d.selected) {
        const std::string& name = d.outputs[k - 1];
        EXPECT_TRUE(m.getSpecies(name) || m.getAssignmentRule(name)) << "recorded output " << name;
    }

    // Every rate rule against the model's right-hand side.
    vess::RunSetup setup(d);
    const auto rhs = setup.model_function();
    const double tmax = setup.tmax();
    Evaluator eval(m);
    // The fixed seed repeats the same points on each run, so a failing state and time can be
    // reproduced.
    std::mt19937 rng(5);
    std::uniform_real_distribution<double> scale(0.05, 3.0), when(0.0, tmax);
    std::vector<double> y(23), dydt(23);
    for (int point = 0; point < 200; ++point) {
        // The first ten points lie evenly at 0, tmax/10 up to 9 tmax/10, and the other 190 at
        // random times.
        const double t = point < 10 ? static_cast<double>(point) * tmax / 10 : when(rng);
        for (std::size_t k = 0; k < 23; ++k) {
            // Each state is drawn between 0.05 and 3 times its initial value; one that starts at 0
            // therefore stays at 0.
            y[k] = d.initial_states[k] * scale(rng);
            eval.set(d.states[k], y[k]);
        }
        eval.at(t);
        rhs(t, y, dydt);
        for (std::size_t k = 0; k < 23; ++k) {
            const RateRule* rule = m.getRateRule(d.states[k]);
            ASSERT_NE(rule, nullptr) << d.states[k];
            const double got = eval(rule->getMath());
            // The error is relative, and the floor keeps 0 against 0 from becoming NaN. Where the
            // model gives exactly 0, even 1e-20 yields 1e280 and fails. A NaN on either side fails
            // too, since it compares false.
            const double error = std::abs(got - dydt[k]) / std::max(std::abs(dydt[k]), 1e-300);
            ASSERT_LE(error, 1e-12) << d.states[k] << " at t = " << t << ": " << got << " vs " << dydt[k];
        }
    }

    // The light level at every switch of the schedule, and between them.
    const vess::Schedule schedule(d.environment_values);
    const auto breakpoints = setup.breakpoints();
    std::vector<double> times{0.0};
    // Starts below 0 so that a breakpoint at 0 is not missed. The loop relies on each call
    // returning a time later than its argument, and ends at the first one beyond tmax.
    for (double t = breakpoints(-1.0); t <= tmax; t = breakpoints(t)) times.push_back(t);
    EXPECT_GT(times.size(), 20u);
    for (std::size_t i = 0; i < times.size(); ++i) {
        // Takes each switch and the middle of the interval after it: switches at 12 and 24 give 12
        // and 18. The last one has no interval and is tested twice. Equality at the switch itself
        // shows that both sides assign that instant to the same level.
        for (double t : {times[i], i + 1 < times.size() ? (times[i] + times[i + 1]) / 2 : times[i]}) {
            eval.at(t);
            EXPECT_EQ(eval.symbol("ld"), schedule.light_at(t)) << "t = " << t;
        }
    }
}

TEST(Sbml, BundledExampleReadsBackAndMatchesTheModel) {
    const TempDir dir;
    check_document(vess::testing::bundled_example(), dir.path() / "example.xml");
}

// A light pulse and a perturbed parameter: both windows in the piecewise
// math, the perturbed parameter read through its window by the terms.
TEST(Sbml, PulseAndPerturbationWindowsMatchTheModel) {
    const TempDir dir;
    const vess::Description d =
        example_with(dir, "pulse_start=101.5\npulse_end=103\npulse_level=4\nperturbed_parameter=13\n"
                          "perturbation_factor=1.7\nperturbation_start=60\nperturbation_end=150\n");
    // Without these two checks, a schedule that ignored the added lines would pass check_document
    // with neither window tested.
    ASSERT_TRUE(vess::Schedule(d.environment_values).has_pulse());
    ASSERT_TRUE(vess::Schedule(d.environment_values).has_perturbation());
    check_document(d, dir.path() / "pulse.xml");
    Document doc = read_back(dir.path() / "pulse.xml");
    // perturbed_parameter=13 counts from 1, so it is element 12 here.
    ASSERT_NE(doc.model->getAssignmentRule(d.parameters[12] + "_perturbed"), nullptr);
}

TEST(Sbml, ExpressionTablesHaveTheModelsShape) {
    EXPECT_EQ(vess::sbml_equations().size(), 23u);
    EXPECT_EQ(vess::sbml_outputs().size(), 67u);
    for (const auto& term : vess::sbml_rate_terms()) {
        // The parser returns null on a syntax error and otherwise a tree the caller must free.
        std::unique_ptr<ASTNode> ast(SBML_parseL3Formula(term.formula));
        EXPECT_NE(ast, nullptr) << term.name;
    }
}

} // namespace
