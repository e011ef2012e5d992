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

// What the command line sets: the table's folder and options, and the
// export subcommands' own.
struct Settings {
    std::string folder = ".";
    bool tsv = false, json = false, quiet = false;
    std::string output;
    Options options;
    std::string efolder = ".", eoutput;
    bool equiet = false;
    TimecourseOptions tc;
    double every = 0, from = 0, to = 0;
    std::string layout = "columns";
    CLI::App* timecourse = nullptr;
    CLI::App* integrals = nullptr;
    CLI::App* sbml = nullptr;
    CLI::Option* every_opt = nullptr;
    CLI::Option* from_opt = nullptr;
    CLI::Option* to_opt = nullptr;
};

// The clock table's folder and options.
void add_table_options(CLI::App& app, Settings& s) {
    app.add_option("FOLDER", s.folder, "the folder of a finished run (default: the current folder)");
    auto* tsv_flag = app.add_flag("--tsv", s.tsv, "a tab-separated table with a header row");
    app.add_flag("--json", s.json, "the same figures as JSON")->excludes(tsv_flag);
    app.add_option("--prominence", s.options.markers.prominence,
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
    app.add_option("-o,--output", s.output, "write the table to this file instead of standard output");
    app.add_flag("-q,--quiet", s.quiet, "no warnings about the description on standard error");
}

// export timecourse, integrals and (with libSBML) sbml.
void add_export_commands(CLI::App& app, Settings& s) {
    auto* exp = app.add_subcommand("export", "tables for downstream tools");
    exp->require_subcommand(1);
    s.timecourse = exp->add_subcommand(
        "timecourse", "CSV of time_h, light and every recorded output, at the recorded steps or resampled");
    CLI::App* timecourse = s.timecourse;
    timecourse->add_option("FOLDER", s.efolder, "the folder of a finished run (default: the current folder)");
    s.every_opt = timecourse
                      ->add_option("--every", s.every,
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
    s.from_opt = timecourse->add_option("--from", s.from, "first time, hours")->check(finite);
    s.to_opt = timecourse->add_option("--to", s.to, "last time, hours")->check(finite);
    timecourse
        ->add_option("--layout", s.layout,
                     "columns: time_h,light,<outputs>; wide: one row per output, times in the header "
                     "(MetaCycle, JTK_CYCLE); long: output,time_h,value (cosinor)")
        ->capture_default_str()
        ->check(CLI::IsMember({"columns", "wide", "long"}));
    timecourse->add_option("-o,--output", s.eoutput, "write to this file instead of standard output");
    timecourse->add_flag("-q,--quiet", s.equiet, "no warnings about the description on standard error");

    s.integrals = exp->add_subcommand(
        "integrals", "CSV of the light/dark integrals: state, interval, start_h, end_h, value");
    s.integrals->add_option("FOLDER", s.efolder,
                            "the folder of a finished run (default: the current folder)");
    s.integrals->add_option("-o,--output", s.eoutput, "write to this file instead of standard output");
    s.integrals->add_flag("-q,--quiet", s.equiet, "no warnings about the description on standard error");

#ifdef VESSIMOR_SBML
    s.sbml = exp->add_subcommand(
        "sbml", "the model with the description's values as SBML Level 3 Version 2 (for COPASI, "
                "Tellurium, libRoadRunner): states, parameters, rate rules, the light schedule, the outputs");
    s.sbml->add_option("FOLDER", s.efolder, "a description folder (default: the current folder)");
    s.sbml->add_option("-o,--output", s.eoutput, "write to this file instead of standard output");
    s.sbml->add_flag("-q,--quiet", s.equiet, "no warnings about the description on standard error");
#endif
}

#ifdef VESSIMOR_SBML
void export_sbml(const Settings& s) {
    vess::LoadOptions load;
    load.warn = folder_options(s.equiet).warn;
    const vess::Description d = vess::load_description(s.efolder, load);
    if (!s.eoutput.empty() && s.eoutput != "-")
        for (const auto& f : d.files)
            if (std::filesystem::weakly_canonical(f.path) == std::filesystem::weakly_canonical(s.eoutput))
                throw vess::InputError(s.eoutput + ": is also an input of this command (expected "
                                                   "another file for the SBML document)");
    vess::write_sbml(d, s.eoutput.empty() ? std::filesystem::path("-") : std::filesystem::path(s.eoutput));
}
#endif

// The command the line asked for.
void run_command(Settings& s) {
#ifdef VESSIMOR_SBML
    if (s.sbml->parsed()) {
        export_sbml(s);
        return;
    }
#endif
    if (s.timecourse->parsed()) {
        const FolderRun run = read_folder(s.efolder, folder_options(s.equiet));
        TimecourseOptions tc = s.tc;
        if (s.every_opt->count()) tc.every = s.every;
        if (s.from_opt->count()) tc.from = s.from;
        if (s.to_opt->count()) tc.to = s.to;
        tc.layout = s.layout == "wide" ? Layout::wide : s.layout == "long" ? Layout::long_ : Layout::columns;
        const auto record = run.record();
        // The run starts at 0 from the description's initial state; its
        // record, at its first step.
        tc.start = start_row(run.description, run.result);
        deliver(s.eoutput, run, [&](std::ostream& out) { write_timecourse(out, record, tc); });
    } else if (s.integrals->parsed()) {
        const FolderRun run = read_folder(s.efolder, folder_options(s.equiet));
        const auto integrals = run.integrals();
        deliver(s.eoutput, run, [&](std::ostream& out) {
            write_integrals(out, run.result.time(), run.result.light(), integrals);
        });
    } else {
        const FolderRun run = read_folder(s.folder, folder_options(s.quiet));
        const std::vector<Figures> figures = analyse(run.record(), s.options);
        deliver(s.output, run, [&](std::ostream& out) {
            if (s.tsv)
                write_tsv(out, figures);
            else if (s.json)
                out << nlohmann::ordered_json{{"folder", s.folder}, {"figures", figures_json(figures)}}.dump(
                           2)
                    << '\n';
            else
                write_readable(out, figures);
        });
    }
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
    Settings s;
    add_table_options(app, s);
    add_export_commands(app, s);
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        const int status = app.exit(e); // 0 for --help and --version
        return status == 0 ? 0 : 2;
    }
    vess::remove_temporaries_on_signals();

    try {
        run_command(s);
        return 0;
    } catch (const std::bad_alloc&) {
        std::fprintf(stderr, "vessimor-clock: out of memory\n");
    } catch (const std::exception& e) {
        std::fprintf(stderr, "vessimor-clock: %s\n", e.what());
    }
    return 1;
}
