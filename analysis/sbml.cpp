// The SBML writer. The math is written as formulas in the model's own
// indices (y14, P3, FORCE), the rate terms of model/terms.hpp with their
// grouping kept (products from the left, a quotient formed before it
// multiplies), parsed by libSBML and renamed to the description's names;
// the SBML test evaluates the document's math against the model's
// right-hand side.
#include "analysis/sbml.hpp"

#include "driver/api.hpp"
#include "runtime/atomic_file.hpp"
#include "runtime/error.hpp"

#include <sbml/SBMLTypes.h>

#include <cctype>
#include <map>
#include <memory>
#include <set>
#include <span>
#include <string>
#include <vector>

// g++ 12 warns of an overlapping memcpy in "literal" + std::string once
// inlined (a false positive, GCC bug 105329).
#if defined(__GNUC__) && !defined(__clang__) && __GNUC__ == 12
#pragma GCC diagnostic ignored "-Wrestrict"
#endif

namespace vess {

namespace {

// Each row's name is the key by which kEquations and kOutputs refer to the term, and a formula
// reads only y, P and FORCE, never another term. A renamed row must be renamed in both tables too,
// since rename() leaves a name it does not know as it stands. The parentheses carry the order of
// evaluation: with y14 = P2 the quotient of transcript1_production is 1/2, so FORCE = 1 gives (1 +
// 1) * P1 * 1/2 = P1. The constitutive rows share their constants with the transcript rows, as P4
// and P5 serve both y1 and y20.
constexpr SbmlTerm kTerms[] = {
    {"transcript1_production", "(FORCE + 1) * P1 * (pow(y14, P3) / (pow(y14, P3) + pow(P2, P3)))"},
    {"transcript1_removal", "P4 * (y1 / (y1 + P5))"},
    {"transcript1_decay", "P6 * y1"},
    {"transcript2_production", "P7 * (pow(y14, P9) / (pow(y14, P9) + pow(P8, P9)))"},
    {"transcript2_removal", "P10 * (y2 / (y2 + P11))"},
    {"transcript2_decay", "P12 * y2"},
    {"transcript3_production", "P13 * (pow(P14, P15) / (pow(P14, P15) + pow(y19, P15)))"},
    {"transcript3_removal", "P16 * (y3 / (y3 + P17))"},
    {"transcript3_decay", "P18 * y3"},
    {"transcript4_production", "P81 * (pow(y14, P83) / (pow(y14, P83) + pow(P82, P83)))"},
    {"transcript4_removal", "P84 * (y17 / (y17 + P85))"},
    {"transcript4_decay", "P86 * y17"},
    {"protein1_translation", "P19 * y1"},
    {"protein1_translation_constitutive", "P100 * y20"},
    {"protein1_modification", "P20 * (y4 / (y4 + P21))"},
    {"protein1_unmodification", "P22 * (y6 / (y6 + P23))"},
    {"protein1_decay", "P26 * y4"},
    {"protein1_modified_removal", "P33 * (y6 / (y6 + P34))"},
    {"protein1_modified_decay", "P35 * y6"},
    {"protein2_translation", "P27 * y2"},
    {"protein2_translation_constitutive", "P101 * y21"},
    {"protein2_modification", "P28 * (y5 / (y5 + P29))"},
    {"protein2_unmodification", "P30 * (y7 / (y7 + P31))"},
    {"protein2_decay", "P32 * y5"},
    {"protein2_modified_removal", "P36 * (y7 / (y7 + P37))"},
    {"protein2_modified_decay", "P38 * y7"},
    {"complex_association", "P25 * y4 * y5"},
    {"complex_dissociation", "P24 * y8"},
    {"complex_modification", "P39 * (y8 / (y8 + P40))"},
    {"complex_unmodification", "P41 * (y10 / (y10 + P42))"},
    {"complex_decay", "P45 * y8"},
    {"complex_modified_removal", "P53 * (y10 / (y10 + P54))"},
    {"complex_modified_decay", "P55 * y10"},
    {"complex_import", "P44 * y8"},
    {"complex_export", "P43 * y9"},
    {"complex_nuclear_modification", "P46 * (y9 / (y9 + P47))"},
    {"complex_nuclear_unmodification", "P48 * (y11 / (y11 + P49))"},
    {"complex_nuclear_decay", "P52 * y9"},
    {"complex_nuclear_modified_removal", "P56 * (y11 / (y11 + P57))"},
    {"complex_nuclear_modified_decay", "P58 * y11"},
    {"protein3_translation", "P59 * y3"},
    {"protein3_translation_constitutive", "P102 * y22"},
    {"protein3_modification", "P60 * (y12 / (y12 + P61))"},
    {"protein3_unmodification", "P62 * (y13 / (y13 + P63))"},
    {"protein3_decay", "P66 * y12"},
    {"protein3_modified_removal", "P67 * (y13 / (y13 + P68))"},
    {"protein3_modified_decay", "P69 * y13"},
    {"activator_import", "P64 * y12"},
    {"activator_export", "P65 * y14"},
    {"activator_modification", "P70 * (y14 / (y14 + P71))"},
    {"activator_unmodification", "P72 * (y15 / (y15 + P73))"},
    {"activator_decay", "P74 * y14"},
    {"activator_modified_removal", "P75 * (y15 / (y15 + P76))"},
    {"activator_modified_decay", "P77 * y15"},
    {"activator_binding", "P50 * y14 * y9"},
    {"activator_release", "P51 * y16"},
    {"activator_bound_removal", "P78 * (y16 / (y16 + P79))"},
    {"activator_bound_decay", "P80 * y16"},
    {"protein4_translation", "P87 * y17"},
    {"protein4_translation_constitutive", "P103 * y23"},
    {"protein4_import", "P88 * y18"},
    {"protein4_export", "P89 * y19"},
    {"protein4_removal", "P90 * (y18 / (y18 + P91))"},
    {"protein4_decay", "P92 * y18"},
    {"protein4_nuclear_removal", "P93 * (y19 / (y19 + P94))"},
    {"protein4_nuclear_decay", "P95 * y19"},
    {"constitutive1_removal", "P4 * (y20 / (y20 + P5))"},
    {"constitutive1_decay", "P6 * y20"},
    {"constitutive2_removal", "P10 * (y21 / (y21 + P11))"},
    {"constitutive2_decay", "P12 * y21"},
    {"constitutive3_removal", "P16 * (y22 / (y22 + P17))"},
    {"constitutive3_decay", "P18 * y22"},
    {"constitutive4_removal", "P84 * (y23 / (y23 + P85))"},
    {"constitutive4_decay", "P86 * y23"},
};

// dydt(1) to dydt(23), as model/tavrin03_b.cpp adds the terms up.
constexpr const char* kEquations[] = {
    "transcript1_production - transcript1_removal - transcript1_decay",
    "transcript2_production - transcript2_removal - transcript2_decay",
    "transcript3_production - transcript3_removal - transcript3_decay",
    "protein1_translation + protein1_translation_constitutive - protein1_modification + "
    "protein1_unmodification + complex_dissociation - complex_association - protein1_decay",
    "protein2_translation + protein2_translation_constitutive - protein2_modification + "
    "protein2_unmodification + complex_dissociation - complex_association - protein2_decay",
    "protein1_modification - protein1_unmodification - protein1_modified_removal - protein1_modified_decay",
    "protein2_modification - protein2_unmodification - protein2_modified_removal - protein2_modified_decay",
    "-complex_modification + complex_unmodification - complex_dissociation + complex_association + "
    "complex_export - complex_import - complex_decay",
    "-complex_nuclear_modification + complex_nuclear_unmodification - complex_export + complex_import - "
    "activator_binding + activator_release - complex_nuclear_decay",
    "complex_modification - complex_unmodification - complex_modified_removal - complex_modified_decay",
    "complex_nuclear_modification - complex_nuclear_unmodification - complex_nuclear_modified_removal - "
    "complex_nuclear_modified_decay",
    "protein3_translation + protein3_translation_constitutive - protein3_modification + "
    "protein3_unmodification - activator_import + activator_export - protein3_decay",
    "protein3_modification - protein3_unmodification - protein3_modified_removal - protein3_modified_decay",
    "-activator_modification + activator_unmodification + activator_import - activator_export - "
    "activator_binding + activator_release - activator_decay",
    "activator_modification - activator_unmodification - activator_modified_removal - "
    "activator_modified_decay",
    "-activator_release + activator_binding - activator_bound_removal - activator_bound_decay",
    "transcript4_production - transcript4_removal - transcript4_decay",
    "protein4_translation + protein4_translation_constitutive - protein4_import + protein4_export - "
    "protein4_removal - protein4_decay",
    "protein4_import - protein4_export - protein4_nuclear_removal - protein4_nuclear_decay",
    "P96 - constitutive1_removal - constitutive1_decay",
    "P97 - constitutive2_removal - constitutive2_decay",
    "P98 - constitutive3_removal - constitutive3_decay",
    "P99 - constitutive4_removal - constitutive4_decay",
};

// OUTPUT(1) to OUTPUT(67), as model/output_quantities.cpp reports them.
constexpr const char* kOutputs[] = {
    "y1",
    "y2",
    "y3",
    "y4",
    "y5",
    "y6",
    "y7",
    "y8",
    "y9",
    "y10",
    "y11",
    "y12",
    "y13",
    "y14",
    "y15",
    "y16",
    "y17",
    "y18",
    "y19",
    "transcript1_production",
    "transcript1_removal + transcript1_decay",
    "transcript2_production",
    "transcript2_removal + transcript2_decay",
    "transcript3_production",
    "transcript3_removal + transcript3_decay",
    "transcript4_production",
    "transcript4_removal + transcript4_decay",
    "protein1_translation",
    "protein1_modification - protein1_unmodification",
    "protein1_modified_removal + protein1_modified_decay",
    "protein2_translation",
    "protein2_modification - protein2_unmodification",
    "protein2_modified_removal + protein2_modified_decay",
    "-complex_dissociation + complex_association",
    "complex_modification - complex_unmodification",
    "complex_modified_removal + complex_modified_decay",
    "-complex_export + complex_import",
    "complex_nuclear_modification - complex_nuclear_unmodification",
    "complex_nuclear_modified_removal + complex_nuclear_modified_decay",
    "protein3_translation",
    "protein3_modification - protein3_unmodification",
    "protein3_modified_removal + protein3_modified_decay",
    "activator_import - activator_export",
    "activator_modification - activator_unmodification",
    "activator_modified_removal + activator_modified_decay",
    "-activator_release + activator_binding",
    "activator_bound_removal + activator_bound_decay",
    "protein4_translation",
    "protein4_removal + protein4_decay",
    "protein4_import - protein4_export",
    "protein4_nuclear_removal + protein4_nuclear_decay",
    "y20",
    "P96",
    "constitutive1_removal + constitutive1_decay",
    "protein1_translation_constitutive",
    "y21",
    "P97",
    "constitutive2_removal + constitutive2_decay",
    "protein2_translation_constitutive",
    "y22",
    "P98",
    "constitutive3_removal + constitutive3_decay",
    "protein3_translation_constitutive",
    "y23",
    "P99",
    "constitutive4_removal + constitutive4_decay",
    "protein4_translation_constitutive",
};

// add_rules runs a fixed loop over 23 equations and indexes kOutputs by output number, so a row
// lost or added in either table has to stop the build. Otherwise each later row would silently
// describe the wrong state or output.
static_assert(std::size(kEquations) == 23 && std::size(kOutputs) == 67);

// SBML identifiers: a letter or '_' first, then letters, digits and '_';
// each used once.
class Ids {
public:
    // One Ids object serves the whole document, because species, parameters and the compartment
    // share one set of identifiers. The result may differ from the wanted name, so a caller has to
    // keep what is returned and refer to the element by that.
    std::string take(const std::string& wanted) {
        std::string id;
        // The cast matters: a negative char passed to isalnum is undefined behaviour. The
        // replacement goes byte by byte, so in the C locale a two-byte UTF-8 letter turns into two
        // underscores.
        for (char c : wanted) id += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
        // An empty name becomes "_" and "2x" becomes "_2x".
        if (id.empty() || std::isdigit(static_cast<unsigned char>(id[0]))) id.insert(id.begin(), '_');
        std::string unique = id;
        // "a b" and "a-b" both reduce to a_b: the first keeps it, the second gets a_b_2 and a
        // third would get a_b_3. Suffixed candidates are tested as well, so a name that really was
        // a_b_2 is stepped over.
        for (int k = 2; used_.count(unique); ++k) unique = id + "_" + std::to_string(k);
        used_.insert(unique);
        return unique;
    }

private:
    // Only grows: an id once handed out stays taken for the life of the object, even if no element
    // ends up using it.
    std::set<std::string> used_;
};

// Works in one pass over the input and never rereads its output, so the ampersand that starts an
// inserted entity is not escaped a second time.
std::string xml_escaped(const std::string& text) {
    std::string out;
    for (char c : text) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        default: out += c;
        }
    }
    return out;
}

// SBML notes hold XHTML, so the text is wrapped in a body element with that namespace. libSBML
// parses the string as XML, and a bare ampersand or angle bracket in a description would break it,
// hence the escaping. Empty text adds no notes element.
void set_notes(SBase& element, const std::string& text) {
    if (text.empty()) return;
    element.setNotes("<body xmlns=\"http://www.w3.org/1999/xhtml\"><p>" + xml_escaped(text) + "</p></body>");
}

// The third field of each .prm line (what the parameter is), by line.
std::vector<std::string> parameter_descriptions(const Description& d) {
    // Sized to the parameter list before any reading, so add_values can index it by parameter
    // whatever the file holds. Entries with no description stay empty, which is also the result
    // when the file cannot be opened.
    std::vector<std::string> out(d.parameters.size());
    for (const auto& f : d.files) {
        if (f.path.extension() != ".prm") continue;
        std::FILE* in = std::fopen(f.path.c_str(), "r");
        if (!in) return out;
        std::string line;
        std::size_t k = 0;
        for (int c; (c = std::fgetc(in)) != EOF;) {
            if (c != '\n') {
                line += static_cast<char>(c);
                continue;
            }
            // Without a comma, first is npos, first + 1 wraps to 0 and the second search finds
            // nothing either. Only the first two commas separate fields: "k,0.5,rate, slow" yields
            // " rate, slow" without its leading blank once trimmed below, the later comma being
            // part of the text.
            const auto first = line.find(','), second = line.find(',', first + 1);
            // k counts parameter lines, not file lines: a line without any comma is passed over
            // and does not shift the descriptions after it. A line with one comma does count, but
            // leaves its entry empty. Lines beyond the last parameter are ignored.
            if (first != std::string::npos && k < out.size()) {
                if (second != std::string::npos) out[k] = line.substr(second + 1);
                ++k;
            }
            line.clear();
        }
        std::fclose(in);
    }
    // Trimming takes off the blank after the comma and also the carriage return that a file with
    // CRLF line ends leaves at the end of each line.
    for (auto& s : out) {
        while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.pop_back();
        while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.erase(0, 1);
    }
    return out;
}

using Ast = std::unique_ptr<ASTNode>;

// SBML_parseL3Formula hands over a tree the caller must delete, hence the unique_ptr, and returns
// null for a formula it cannot read. The formulas are put together in this code, so that counts as
// an internal error and not as bad input.
Ast parse(const std::string& formula) {
    Ast ast(SBML_parseL3Formula(formula.c_str()));
    if (!ast) throw InternalError("SBML writer: cannot parse " + formula);
    return ast;
}

// Renames the names of a formula (y<k>, P<k>, FORCE, term names) to their
// SBML ids; other names are ids already.
void rename(ASTNode* node, const std::map<std::string, std::string>& names) {
    // Only plain names are looked up; operators, functions such as pow and the symbol time have
    // node types of their own and pass untouched. Each node is renamed at most once, so all
    // renamings act at the same time: if state 1 is itself called "y2", y1 becomes y2 and is not
    // then taken for the second state. Replacing text in the formula string could chain in that
    // way.
    if (node->getType() == AST_NAME) {
        const auto it = names.find(node->getName());
        if (it != names.end()) node->setName(it->second.c_str());
    }
    for (unsigned i = 0; i < node->getNumChildren(); ++i) rename(node->getChild(i), names);
}

// Builds a fresh tree on each call, so renaming never touches a shared one. An empty map is passed
// for formulas already written in SBML ids, like those of the light level and the perturbation.
Ast math(const std::string& formula, const std::map<std::string, std::string>& names) {
    Ast ast = parse(formula);
    rename(ast.get(), names);
    return ast;
}

// The model owns the rule it creates, while setMath copies the tree, so callers may pass a
// temporary that dies at the end of their statement. The variable must be an element declared as
// not constant.
void add_assignment(::Model& model, const std::string& variable, const ASTNode& ast) {
    AssignmentRule* rule = model.createAssignmentRule();
    rule->setVariable(variable);
    rule->setMath(&ast);
}

// The value is stored only for a constant. A parameter that a rule sets gets none, and the 0.0 its
// callers pass is ignored. The parameter belongs to the model; the returned reference is for
// adding notes.
Parameter& add_parameter(::Model& model, const std::string& id, const std::string& name, double value,
                         bool constant) {
    Parameter* p = model.createParameter();
    p->setId(id);
    if (!name.empty()) p->setName(name);
    if (constant) p->setValue(value);
    p->setConstant(constant);
    return *p;
}

// The light level as the schedule sets it (Schedule::light_at), in the
// environment's ids: pulse, final darkness, constant phase, then the
// cycle's rule mod(phase + t, T) < light length, mod as x - T floor(x / T)
// (x itself for T = 0).
std::string light_formula(const std::vector<std::string>& env) {
    // Env roles count from 1 like the values of the schedule, the vector from 0, so role 1 is
    // found at index 0.
    auto e = [&env](Env role) { return env[static_cast<std::size_t>(role) - 1]; };
    const std::string x = "(" + e(Env::cycle_phase) + " + time)";
    const std::string T = e(Env::cycle_period);
    // With T = 24, phase 18 and time 10, x is 28 and 28 - 24 * floor(28 / 24) = 4, so a light
    // length of 12 has the light on. The test for T == 0 comes first so that the division is never
    // the chosen branch for a zero period.
    const std::string mod =
        "piecewise(" + x + ", " + T + " == 0, " + x + " - " + T + " * floor(" + x + " / " + T + "))";
    // The window is half open: at the end time itself the schedule's other rules apply again, and
    // equal start and end times mean no pulse at all.
    const std::string pulse = "time >= " + e(Env::pulse_start) + " && time < " + e(Env::pulse_end);
    // Every time in the final darkness also meets the condition of the constant phase, so this one
    // has to be tested before it. With cycling up to 240 and a constant phase of 120, time 300 is
    // in the constant phase and time 400, being past 360, is dark.
    const std::string final_dark = "time >= " + e(Env::cycling_end) + " + " + e(Env::constant_length);
    const std::string constant = "time >= " + e(Env::cycling_end);
    const std::string lit = mod + " < " + e(Env::light_length);
    // The arguments of piecewise alternate value and condition, the first true condition wins, and
    // the unpaired 0 at the end is the value when none holds. The order of the pairs is therefore
    // the priority of the phases.
    return "piecewise(" + e(Env::pulse_level) + ", " + pulse + ", 0, " + final_dark + ", " +
           e(Env::constant_factor) + " * " + e(Env::light_level) + ", " + constant + ", " +
           e(Env::light_level) + ", " + lit + ", 0)";
}

} // namespace

// The three spans view tables with static storage, so they stay valid for the whole program and
// copy nothing.
std::span<const SbmlTerm> sbml_rate_terms() { return kTerms; }
std::span<const char* const> sbml_equations() { return kEquations; }
std::span<const char* const> sbml_outputs() { return kOutputs; }

namespace {

// Formula names (y1.., P1.., FORCE) to SBML ids.
using Names = std::map<std::string, std::string>;

// An SBML unit is (multiplier * 10^scale * kind)^exponent, here (3600 * 10^0 * second)^1. Level 3
// gives these attributes no defaults, so all of them are set. Every use of time in the math then
// counts in hours, as the schedule's values do.
void add_hour(::Model& model) {
    UnitDefinition* hour = model.createUnitDefinition();
    hour->setId("hour");
    Unit* unit = hour->createUnit();
    unit->setKind(UNIT_KIND_SECOND);
    unit->setExponent(1);
    unit->setScale(0);
    unit->setMultiplier(3600);
    model.setTimeUnits("hour");
}

// The states as species of one compartment, the parameters and the
// schedule's values as constants.
std::vector<std::string> add_values(::Model& model, const Description& d, Ids& ids, Names& names) {
    // Size 1 makes amount and concentration the same number. The compartment takes its id first,
    // so a state that is also called "cell" becomes cell_2.
    Compartment* cell = model.createCompartment();
    cell->setId(ids.take("cell"));
    cell->setSize(1);
    cell->setConstant(true);
    cell->setSpatialDimensions(3.0);
    for (std::size_t k = 0; k < d.states.size(); ++k) {
        Species* s = model.createSpecies();
        const std::string id = ids.take(d.states[k]);
        s->setId(id);
        s->setName(d.states[k]);
        s->setCompartment(cell->getId());
        s->setInitialConcentration(d.initial_states[k]);
        // With this false, the species id stands for a concentration in all math, matching the
        // initial concentration set above.
        s->setHasOnlySubstanceUnits(false);
        s->setBoundaryCondition(false);
        // A constant species could not be the variable of the rate rule that add_rules gives it.
        s->setConstant(false);
        // The keys count from 1 as the formulas do: the state at index 13 is entered as y14.
        names["y" + std::to_string(k + 1)] = id;
    }
    const auto descriptions = parameter_descriptions(d);
    for (std::size_t k = 0; k < d.parameters.size(); ++k) {
        const std::string id = ids.take(d.parameters[k]);
        // The description serves as the display name, with the parameter's own name standing in
        // when there is none. The note below keeps the parameter's own name in either case, as the
        // id may have been altered to be valid or unique.
        Parameter& p = add_parameter(model, id, descriptions[k].empty() ? d.parameters[k] : descriptions[k],
                                     d.parameter_values[k], true);
        set_notes(p, d.parameters[k] + ": " + descriptions[k]);
        names["P" + std::to_string(k + 1)] = id;
    }
    // These ids go back to the caller in schedule order, to be picked by Env role, and are not
    // entered in names, because no rate formula reads a schedule value directly.
    std::vector<std::string> env;
    for (std::size_t k = 0; k < d.environment.size(); ++k) {
        env.push_back(ids.take(d.environment[k]));
        Parameter& p = add_parameter(model, env.back(), d.environment[k], d.environment_values[k], true);
        set_notes(p, "light schedule value " + std::to_string(k + 1) + " (hours, or a level or factor)");
    }
    return env;
}

// A parameter the schedule scales in a window: the terms read its scaled
// value.
void add_perturbation(::Model& model, const Description& d, const std::vector<std::string>& env, Ids& ids,
                      Names& names) {
    // Has to run after add_values, which fills the names it looks up, and before add_rules, which
    // turns the terms into rules with the names as they are then.
    const Schedule schedule(d.environment_values);
    if (!schedule.has_perturbation()) return;
    const double index = schedule.perturbed_parameter();
    // The number comes as a double and is converted only once it is known to be in range. Putting
    // the conditions positively and negating the whole also turns away NaN, for which each
    // comparison is false. A fraction such as 7.5 fails against its truncated 7, and the export
    // goes on with no perturbation.
    if (!(index >= 1 && index <= static_cast<double>(d.parameters.size()) &&
          index == static_cast<long>(index)))
        return;
    const std::size_t k = static_cast<std::size_t>(index);
    // The constant keeps its id and its unscaled value; only the new parameter varies. For a value
    // of 2 and a factor of 0.5 it is 1 from the start of the window up to but not including its
    // end, and 2 at other times.
    const std::string base = names["P" + std::to_string(k)];
    const std::string id = ids.take(base + "_perturbed");
    add_parameter(model, id, d.parameters[k - 1] + " as the perturbation sets it", 0.0, false);
    auto e = [&env](Env role) { return env[static_cast<std::size_t>(role) - 1]; };
    add_assignment(model, id,
                   *math("piecewise(" + base + " * " + e(Env::perturbation_factor) +
                             ", time >= " + e(Env::perturbation_start) + " && time < " +
                             e(Env::perturbation_end) + ", " + base + ")",
                         {}));
    // Redirecting the formula name is what makes the perturbation act: every term reading it now
    // gets the scaled parameter. For P4 that is both transcript1_removal and
    // constitutive1_removal.
    names["P" + std::to_string(k)] = id;
}

// The rate terms as assignments, the equations as rate rules over them, and
// the recorded outputs that are not species themselves.
void add_rules(::Model& model, const Description& d, Ids& ids, const Names& names) {
    // Starts as a copy, so that equations and outputs can name states and parameters directly,
    // such as P96 or y20, beside the terms added in the loop.
    Names term_names = names;
    for (const SbmlTerm& term : kTerms) {
        const std::string id = ids.take("rate_" + std::string(term.name));
        add_parameter(model, id, std::string(term.name), 0.0, false);
        add_assignment(model, id, *math(term.formula, names));
        // Stores the id actually given, which carries a suffix if "rate_" plus the term's name was
        // already in use.
        term_names[term.name] = id;
    }
    // The equations are in state order, so row k sets the rate of state k + 1. The lookup throws
    // if a state is absent, which the count check in sbml_document rules out.
    for (std::size_t k = 0; k < 23; ++k) {
        RateRule* rule = model.createRateRule();
        rule->setVariable(term_names.at("y" + std::to_string(k + 1)));
        rule->setMath(math(kEquations[k], term_names).get());
    }
    // The selected numbers count from 1 and index both the formula table and the description's
    // output names, so they must lie within 1 to 67.
    for (std::size_t k : d.selected) {
        const Ast ast = math(kOutputs[k - 1], term_names);
        // An output that is a state by its own name is that species.
        if (ast->getType() == AST_NAME && model.getSpecies(d.outputs[k - 1]) &&
            d.outputs[k - 1] == ast->getName())
            continue;
        // An output whose name is already an id but which is some other quantity gets a suffix
        // here: output 1 bearing the name of state 2 fails the test above and becomes that name
        // with _2.
        const std::string id = ids.take(d.outputs[k - 1]);
        add_parameter(model, id, d.outputs[k - 1], 0.0, false);
        set_notes(*model.getParameter(id), "recorded output " + std::to_string(k));
        add_assignment(model, id, *ast);
    }
}

} // namespace

std::string sbml_document(const Description& d) {
    // Later steps index by these counts unchecked. States must match exactly, since each gets one
    // equation; the other lists may be longer, and surplus parameters are exported as constants
    // that no formula reads.
    if (d.states.size() != 23 || d.parameters.size() < 103 || d.environment.size() < kScheduleValues ||
        d.outputs.size() < 67)
        throw InputError(
            "SBML export: the description does not have the model's 23 states, 103 parameters, " +
            std::to_string(kScheduleValues) + " environment values and 67 outputs");
    // Level 3, Version 2. The document owns the model and everything created in it, so the
    // pointers taken from it are good only until this function returns.
    SBMLDocument doc(3, 2);
    ::Model* model = doc.createModel("tavrin03_b");
    model->setName("tavrin03_b circadian clock model, exported by vessimor");
    add_hour(*model);

    Ids ids;
    Names names;
    const std::vector<std::string> env = add_values(*model, d, ids, names);

    // Taken after the description's own names, so a state or parameter called "ld" keeps that id
    // and the light level becomes ld_2.
    const std::string light = ids.take("ld");
    add_parameter(*model, light, "light level", 0.0, false);
    set_notes(*model->getParameter(light), "the light level of the schedule at the time");
    add_assignment(*model, light, *math(light_formula(env), {}));
    // Must be entered before add_rules, because transcript1_production reads FORCE and would
    // otherwise keep a name that no element of the document has.
    names["FORCE"] = light;

    add_perturbation(*model, d, env, ids, names);
    add_rules(*model, d, ids, names);

    // The string comes from malloc and belongs to the caller, so it is copied into a std::string
    // and then released with free, not delete.
    char* text = writeSBMLToString(&doc);
    if (!text) throw InternalError("SBML writer: libSBML wrote no document");
    std::string out(text);
    std::free(text);
    return out;
}

void write_sbml(const Description& description, const std::filesystem::path& file) {
    // The whole text is made before the output is opened, so a description that sbml_document
    // refuses raises its error with the target file untouched.
    const std::string text = sbml_document(description);
    AtomicFile out(file);
    out.write(text);
    out.commit();
}

} // namespace vess
