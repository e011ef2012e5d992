// vessimor-clock: the clock figures of a finished run, and its time course
// and light/dark integrals as CSV for other tools.
//
//     vessimor-clock [FOLDER] [--tsv | --json] [--prominence F]
//     vessimor-clock export timecourse [FOLDER] [--every H] [--from T] [--to T] [--layout L] [-o FILE]
//     vessimor-clock export integrals [FOLDER] [-o FILE]
//     vessimor-clock export sbml [FOLDER] [-o FILE]     (built with libSBML)
#include "analysis/clock.hpp"
#include "analysis/export.hpp"
#ifdef VESSIMOR_SBML
#include "analysis/sbml.hpp"
#endif
#include "analysis/results_folder.hpp"
#include "analysis/table.hpp"
#include "runtime/atomic_file.hpp"
#include "runtime/error.hpp"

#include <CLI/CLI.hpp>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <new>
#include <sstream>
#include <string>
#include <vector>

#ifndef VESSIMOR_VERSION
#define VESSIMOR_VERSION "unknown"
#endif

namespace {

namespace fs = std::filesystem;
using namespace vess::analysis;

// A number above 0 (CLI11's own check prints its range with 300 digits).
const CLI::Validator above_zero(
    [](std::string& text) {
        char* end = nullptr;
        const double v = std::strtod(text.c_str(), &end);
        if (text.empty() || *end != '\0' || !(v > 0.0) || !std::isfinite(v))
            return "expected a number of hours above 0, found " + vess::quote_input(text);
        return std::string();
    },
    "NUMBER > 0");

// A stream into an AtomicFile, in pieces of a megabyte, so that a long
// export is never held whole in memory. The buffer is left uninitialised:
// a short table touches only the pages it fills (zeroing the megabyte cost
// 256 page faults, as much as the rest of a small analysis).
class FileBuffer : public std::streambuf {
public:
    static constexpr std::size_t kSize = 1 << 20;
    explicit FileBuffer(vess::AtomicFile& file) : file_(file), buffer_(new char[kSize]) {
        setp(buffer_.get(), buffer_.get() + kSize);
    }
    void flush_out() {
        file_.write(std::string_view(pbase(), static_cast<std::size_t>(pptr() - pbase())));
        setp(buffer_.get(), buffer_.get() + kSize);
    }

protected:
    int_type overflow(int_type ch) override {
        flush_out();
        if (!traits_type::eq_int_type(ch, traits_type::eof())) sputc(traits_type::to_char_type(ch));
        return traits_type::not_eof(ch);
    }

private:
    vess::AtomicFile& file_;
    std::unique_ptr<char[]> buffer_;
};

// Writes what `write` puts on a stream to `file` (standard output when it
// is empty or "-") through an AtomicFile: whole or not at all, a device
// written in place. An output may not be one of the files the figures
// were read from.
template <class Write>
void deliver(const std::string& file, const FolderRun& run, Write write) {
    vess::refuse_input_as_output(file, run.inputs, "a file of the run it reads");
    vess::AtomicFile out(file.empty() ? std::string("-") : file);
    FileBuffer buffer(out);
    std::ostream stream(&buffer);
    stream.exceptions(std::ios::badbit); // a write error comes out as the file's own
    write(stream);
    buffer.flush_out();
    out.commit();
}

// A whole option value read as a number (nan and inf read too, to be refused).
bool read_number(const std::string& text, double& v) {
    char* end = nullptr;
    v = std::strtod(text.c_str(), &end);
    return !text.empty() && end == text.c_str() + text.size();
}

// Warnings about the description go to standard error; the notes on where
// each description file was found were already shown by the run itself.
FolderOptions folder_options(bool quiet) {
    FolderOptions o;
    o.warn = [quiet](const std::string& line) {
        if (quiet || line.rfind("note:", 0) == 0) return;
        vess::warn_to_stderr(line);
    };
    return o;
}

} // namespace

int main(int argc, char** argv) {
    CLI::App app("Clock figures of a finished vessimor run: per recorded output and protocol phase "
                 "(cycling, constant, final) the period, the peak phase after lights-on, the amplitude, "
                 "the damping and the kind of rhythm.",
                 "vessimor-clock");
    app.set_version_flag("--version", std::string("vessimor-clock ") + VESSIMOR_VERSION);
    app.footer("Examples:\n"
               "  vessimor-clock results/run-1            readable table\n"
               "  vessimor-clock --tsv > clock.tsv        tab-separated, one row per output and phase\n"
               "  vessimor-clock export timecourse --every 1 --layout wide -o jtk.csv\n"
               "  vessimor-clock export integrals -o integrals.csv\n"
#ifdef VESSIMOR_SBML
               "  vessimor-clock export sbml my-model -o my-model.xml\n"
#endif
    );

    std::string folder = ".";
    bool tsv = false, json = false, quiet = false;
    std::string output;
    Options options;
    app.add_option("FOLDER", folder, "the folder of a finished run (default: the current folder)");
    auto* tsv_flag = app.add_flag("--tsv", tsv, "a tab-separated table with a header row");
    app.add_flag("--json", json, "the same figures as JSON")->excludes(tsv_flag);
    app.add_option("--prominence", options.markers.prominence,
                   "fraction of a phase's range a peak must rise above its neighbouring troughs")
        ->capture_default_str()
        ->check(CLI::Validator(
            [](std::string& text) {
                double v = 0;
                if (!read_number(text, v) || !(v >= 0.0 && v <= 1.0))
                    return "expected a fraction from 0 to 1, found " + vess::quote_input(text);
                return std::string();
            },
            "FRACTION"));
    app.add_option("-o,--output", output, "write the table to this file instead of standard output");
    app.add_flag("-q,--quiet", quiet, "no warnings about the description on standard error");

    auto* exp = app.add_subcommand("export", "tables for downstream tools");
    exp->require_subcommand(1);
    std::string efolder = ".", eoutput;
    bool equiet = false;
    TimecourseOptions tc;
    auto* timecourse = exp->add_subcommand(
        "timecourse", "CSV of time_h, light and every recorded output, at the recorded steps or resampled");
    timecourse->add_option("FOLDER", efolder, "the folder of a finished run (default: the current folder)");
    double every = 0, from = 0, to = 0;
    auto* every_opt =
        timecourse
            ->add_option("--every", every,
                         "resample on an even grid of this spacing, hours (linear interpolation)")
            ->check(above_zero);
    const CLI::Validator finite(
        [](std::string& text) {
            double v = 0;
            if (!read_number(text, v) || !std::isfinite(v))
                return "expected a number of hours, found " + vess::quote_input(text);
            return std::string();
        },
        "HOURS");
    auto* from_opt = timecourse->add_option("--from", from, "first time, hours")->check(finite);
    auto* to_opt = timecourse->add_option("--to", to, "last time, hours")->check(finite);
    std::string layout = "columns";
    timecourse
        ->add_option("--layout", layout,
                     "columns: time_h,light,<outputs>; wide: one row per output, times in the header "
                     "(MetaCycle, JTK_CYCLE); long: output,time_h,value (cosinor)")
        ->capture_default_str()
        ->check(CLI::IsMember({"columns", "wide", "long"}));
    timecourse->add_option("-o,--output", eoutput, "write to this file instead of standard output");
    timecourse->add_flag("-q,--quiet", equiet, "no warnings about the description on standard error");

    auto* integrals = exp->add_subcommand(
        "integrals", "CSV of the light/dark integrals: state, interval, start_h, end_h, value");
    integrals->add_option("FOLDER", efolder, "the folder of a finished run (default: the current folder)");
    integrals->add_option("-o,--output", eoutput, "write to this file instead of standard output");
    integrals->add_flag("-q,--quiet", equiet, "no warnings about the description on standard error");

#ifdef VESSIMOR_SBML
    auto* sbml = exp->add_subcommand(
        "sbml", "the model with the description's values as SBML Level 3 Version 2 (for COPASI, "
                "Tellurium, libRoadRunner): states, parameters, rate rules, the light schedule, the outputs");
    sbml->add_option("FOLDER", efolder, "a description folder (default: the current folder)");
    sbml->add_option("-o,--output", eoutput, "write to this file instead of standard output");
    sbml->add_flag("-q,--quiet", equiet, "no warnings about the description on standard error");
#endif

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        const int status = app.exit(e); // 0 for --help and --version
        return status == 0 ? 0 : 2;
    }
    vess::remove_temporaries_on_signals();

    try {
#ifdef VESSIMOR_SBML
        if (sbml->parsed()) {
            vess::LoadOptions load;
            load.warn = folder_options(equiet).warn;
            const vess::Description d = vess::load_description(efolder, load);
            if (!eoutput.empty() && eoutput != "-")
                for (const auto& f : d.files)
                    if (std::filesystem::weakly_canonical(f.path) ==
                        std::filesystem::weakly_canonical(eoutput))
                        throw vess::InputError(eoutput + ": is also an input of this command (expected "
                                                         "another file for the SBML document)");
            vess::write_sbml(d,
                             eoutput.empty() ? std::filesystem::path("-") : std::filesystem::path(eoutput));
            return 0;
        }
#endif
        if (timecourse->parsed()) {
            const FolderRun run = read_folder(efolder, folder_options(equiet));
            if (every_opt->count()) tc.every = every;
            if (from_opt->count()) tc.from = from;
            if (to_opt->count()) tc.to = to;
            tc.layout = layout == "wide" ? Layout::wide : layout == "long" ? Layout::long_ : Layout::columns;
            const auto record = run.record();
            // The run starts at 0 from the description's initial state; its
            // record, at its first step.
            tc.start = start_row(run.description, run.result);
            deliver(eoutput, run, [&](std::ostream& out) { write_timecourse(out, record, tc); });
        } else if (integrals->parsed()) {
            const FolderRun run = read_folder(efolder, folder_options(equiet));
            const auto integrals = run.integrals();
            deliver(eoutput, run, [&](std::ostream& out) {
                write_integrals(out, run.result.time(), run.result.light(), integrals);
            });
        } else {
            const FolderRun run = read_folder(folder, folder_options(quiet));
            const std::vector<Figures> figures = analyse(run.record(), options);
            deliver(output, run, [&](std::ostream& out) {
                if (tsv)
                    write_tsv(out, figures);
                else if (json)
                    out << nlohmann::ordered_json{{"folder", folder}, {"figures", figures_json(figures)}}
                               .dump(2)
                        << '\n';
                else
                    write_readable(out, figures);
            });
        }
        return 0;
    } catch (const std::bad_alloc&) {
        std::fprintf(stderr, "vessimor-clock: out of memory\n");
    } catch (const std::exception& e) {
        std::fprintf(stderr, "vessimor-clock: %s\n", e.what());
    }
    return 1;
}
