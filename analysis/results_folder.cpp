/*
 * Reads the folder of a finished run back for analysis and refuses it when its files do not fit
 * together. The checks go from the outside in: what the folder holds, then the files' modification
 * times, then the values read, then the turning points, and the later ones rely on what the
 * earlier ones established. A failed check throws an InputError that names the file or folder at
 * fault. What comes back bundles the description, the result and the paths of the files behind
 * them, and the integrals are drawn from that bundle on request.
 */
#include "analysis/results_folder.hpp"

#include "runtime/error.hpp"
#include "runtime/file_lookup.hpp"
#include "runtime/names.hpp"

#include <algorithm>
#include <cmath>
#include <string_view>
#include <system_error>

namespace vess::analysis {
namespace fs = std::filesystem;

namespace {

// "in this folder" or "in FOLDER", for the advice to rerun.
std::string in_folder(const fs::path& folder) {
    return is_working_directory(folder) ? "in this folder" : "in " + folder.string();
}

// The name a message gives a file: bare in the working directory, otherwise with the folder in
// front.
std::string shown(const fs::path& folder, const std::string& name) {
    return is_working_directory(folder) ? name : (folder / name).string();
}

// A partial file of the result writer: ".<name>.part<pid>-<n>".
bool is_partial(const std::string& name) {
    if (name.size() < 2 || name[0] != '.') return false;
    // The last ".part" is the one that counts, so a result whose own name contains ".part" is
    // still split correctly. A position under 2 would leave no name after the leading dot. For
    // ".Time.part123-4" the position is 5 and the tail "123-4", which splits into "123" and "4".
    const std::size_t part = name.rfind(".part");
    if (part == std::string::npos || part < 2) return false;
    const std::string tail = name.substr(part + 5);
    const std::size_t dash = tail.find('-');
    auto digits = [](std::string_view s) {
        return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
    };
    // Both sides of the first dash must be non-empty digits, so "12-" and "1-2-3" are not taken
    // for partial files.
    return dash != std::string::npos && digits(std::string_view(tail).substr(0, dash)) &&
           digits(std::string_view(tail).substr(dash + 1));
}

// Unset when the time cannot be read, as for a missing file; callers then skip the comparison
// instead of failing here.
std::optional<fs::file_time_type> modified(const fs::path& p) {
    std::error_code ec;
    const auto t = fs::last_write_time(p, ec);
    if (ec) return std::nullopt;
    return t;
}

} // namespace

std::vector<StateIntegrals> FolderRun::integrals() const {
    std::vector<StateIntegrals> out;
    const fs::path& folder = description.folder;
    // States are numbered from 1 while their names are stored from 0. A state that was not
    // integrated gets no entry, so a position in the list is not a state number.
    for (std::size_t i = 1; i <= description.states.size(); ++i) {
        if (!result.integrated(i)) continue;
        const std::string& name = description.states[i - 1];
        out.push_back({name, result.light_integrals(i), result.dark_integrals(i),
                       shown(folder, "IntegratedL" + name), shown(folder, "IntegratedD" + name)});
    }
    return out;
}

namespace {

// The folder holds the files of a finished run: it is a folder, no partial
// file is left in it, and Time is there.
void check_finished(const fs::path& folder) {
    // With an error code the filesystem queries answer false instead of throwing, so trouble
    // reaching the folder ends in one of the messages below.
    std::error_code ec;
    if (fs::exists(folder, ec) && !fs::is_directory(folder, ec))
        throw InputError(folder.string() + ": not a folder (expected the folder of a finished run)");
    if (!fs::is_directory(folder, ec))
        throw InputError(folder.string() + ": no such folder" + did_you_mean_folder(folder.string()) +
                         " (expected the folder of a finished run)");

    // A run that was stopped while writing leaves its partial file behind.
    for (const auto& entry : fs::directory_iterator(folder, ec)) {
        const std::string name = entry.path().filename().string();
        if (is_partial(name))
            throw InputError(shown(folder, name) +
                             ": a partial result file: the run that wrote this folder did not finish "
                             "(rerun vessimor " +
                             in_folder(folder) + ")");
    }
    // A folder that cannot be opened gives the loop above nothing to visit, so it gets past the
    // search for partial files and is refused here.
    if (!fs::exists(folder / "Time", ec))
        throw InputError(shown(folder, "Time") +
                         ": missing (expected the result files of a finished run; a failed run writes "
                         "none: run vessimor " +
                         in_folder(folder) + " first)");
}

// Every file the figures rest on (`files`; `later` those written after
// Time by the same run) is of one run, not older than the description.
void check_stamps(const fs::path& folder, const Description& d, const std::vector<std::string>& files,
                  const std::vector<std::string>& later) {
    // Time is the reference for the whole run: the selected outputs are written before it, the
    // files in `later` after it. With outputs at 10:00, Time at 10:01 and LD at 10:02 the folder
    // passes; an output at 10:05 would have come from another run.
    const auto time_stamp = modified(folder / "Time");
    for (const std::string& name : files) {
        const auto stamp = modified(folder / name);
        if (!stamp) continue; // the reader names a missing file
        const bool after_time = std::find(later.begin(), later.end(), name) != later.end();
        // Only a strictly newer file is refused, since files written in quick succession can carry
        // equal stamps.
        if (name != "Time" && !after_time && time_stamp && *stamp > *time_stamp)
            throw InputError(shown(folder, name) + ": newer than " + shown(folder, "Time") +
                             ": a later run wrote it and stopped before writing Time (the run failed; "
                             "rerun vessimor " +
                             in_folder(folder) + ")");
        // Each result is held against every file of the description, so a change to any one of
        // them makes the results stale.
        for (const DescriptionFile& df : d.files) {
            const auto dstamp = modified(df.path);
            if (dstamp && *stamp < *dstamp)
                throw InputError(shown(folder, name) + ": older than " + df.path.string() +
                                 ": the results are stale, from a run before the description changed "
                                 "(rerun vessimor " +
                                 in_folder(folder) + ")");
        }
    }
    // The integral files appear only in `later`, so the loop above did not compare them with the
    // description. Being no older than Time, which was compared, covers that as well.
    for (const std::string& name : later) {
        const auto stamp = modified(folder / name);
        if (stamp && time_stamp && *stamp < *time_stamp)
            throw InputError(shown(folder, name) + ": older than " + shown(folder, "Time") +
                             ": left from an earlier run (rerun vessimor " + in_folder(folder) + ")");
    }
}

// Every value a number: "inf" and "nan" read as such, and no figure of
// them means anything. The times ascend and end on the schedule's end.
void check_values(const fs::path& folder, const Description& d, const RunResult& r) {
    // The position in the message counts from 1.
    auto finite = [&](const std::string& name, std::span<const double> values) {
        for (std::size_t i = 0; i < values.size(); ++i)
            if (!std::isfinite(values[i]))
                throw InputError(shown(folder, name) + ":" + std::to_string(i + 1) +
                                 ": expected a finite number, found " + number_text(values[i]) +
                                 " (the run that wrote it failed or the file was changed)");
    };
    finite("Time", r.time());
    finite("LD", r.light());
    for (std::size_t k : r.selected()) finite(r.output_names()[k - 1], r.output(k));
    for (std::size_t i = 1; i <= d.states.size(); ++i) {
        if (!r.integrated(i)) continue;
        finite("IntegratedL" + d.states[i - 1], r.light_integrals(i));
        finite("IntegratedD" + d.states[i - 1], r.dark_integrals(i));
    }
    // Equal neighbouring times are allowed; only a step backwards is refused.
    const auto t = r.time();
    for (std::size_t i = 1; i < t.size(); ++i)
        if (!(t[i] >= t[i - 1]))
            throw InputError(shown(folder, "Time") + ":" + std::to_string(i + 1) +
                             ": expected times in ascending order, found " + number_text(t[i]) + " after " +
                             number_text(t[i - 1]));
    // The loop above does nothing on an empty series, but t.back() below needs at least one time,
    // here and in the check of turning points.
    if (t.empty()) throw InputError(shown(folder, "Time") + ": empty (expected one time per recorded step)");
    // A finished run ends on its schedule's end (six decimals in the file).
    const double tmax = r.tmax();
    // The tolerance grows with the end time because rounding does: for tmax = 240 it is 0.00024 +
    // 0.000001 = 0.000241 h, and it never falls below 0.000002 h. A tmax that is not finite gives
    // nothing to compare with.
    if (std::isfinite(tmax) && std::fabs(t.back() - tmax) > 1e-6 * std::max(1.0, std::fabs(tmax)) + 1e-6)
        throw InputError(shown(folder, "Time") + ": ends at " + number_text(t.back()) +
                         " h, the schedule at tmax = " + number_text(tmax) +
                         " h: the run stopped early or the description changed (rerun vessimor " +
                         in_folder(folder) + ")");
}

// Peaks and troughs: finite, within the run's time span (six decimals in
// the files), in time order.
void check_turning_points(const fs::path& folder, const RunResult& r) {
    // Needs a non-empty Time with finite values, so check_values must have run first.
    const auto t = r.time();
    const double slack = 1e-6 * std::max(1.0, std::fabs(t.back())) + 1e-6;
    const double start = std::min(0.0, t.front()); // a run starts at 0; Time holds its steps' ends
    for (std::size_t k : r.selected())
        for (const bool peaks : {true, false}) {
            const std::string name = r.output_names()[k - 1] + (peaks ? "Peaks" : "Troughs");
            const TurningPoints& points = peaks ? r.peaks(k) : r.troughs(k);
            for (std::size_t i = 0; i < points.size(); ++i) {
                const auto [time, value] = points[i];
                const std::string at = shown(folder, name) + ":" + std::to_string(i + 1) + ": ";
                // This has to precede the range test: a NaN compares false with both limits and
                // would slip through it.
                if (!std::isfinite(time) || !std::isfinite(value))
                    throw InputError(at + "expected a finite time and value, found " + number_text(time) +
                                     " " + number_text(value) +
                                     " (the run that wrote it failed or the file was changed)");
                // For a run from 0 to 240 h, times from -0.000241 to 240.000241 are accepted.
                if (time < start - slack || time > t.back() + slack)
                    throw InputError(at + "the time " + number_text(time) + " h lies outside the run's " +
                                     number_text(start) + " to " + number_text(t.back()) +
                                     " h (the file was changed or is from another run)");
                // Stricter than for recorded times: two peaks, or two troughs, of one output may
                // not share a time.
                if (i > 0 && !(time > points[i - 1].time))
                    throw InputError(at + "expected times in ascending order, found " + number_text(time) +
                                     " after " + number_text(points[i - 1].time));
            }
        }
}

} // namespace

FolderRun read_folder(const fs::path& folder, const FolderOptions& options) {
    check_finished(folder);
    LoadOptions load;
    load.warn = options.warn;
    // A description passed in the options is copied and used in place of the folder's own; its
    // files are then the ones the stamps are compared with.
    Description d = options.description ? *options.description : load_description(folder, load);

    // Every file the figures rest on, against Time and the description.
    std::error_code ec;
    std::vector<std::string> files{"Time", "LD"};
    for (std::size_t k : d.selected) files.push_back(d.outputs[k - 1]);
    std::vector<std::string> later{"LD"}; // written after Time by the same run
    for (std::size_t i = 1; i <= d.states.size(); ++i) {
        // A zero on the diagonal of the integration matrix marks a state without integrals, so no
        // files are looked for.
        if (d.integration(i, i) == 0) continue;
        // Only integral files that exist are listed, because `later` also feeds the list of inputs
        // below.
        for (const char* kind : {"IntegratedL", "IntegratedD"})
            if (fs::exists(folder / (kind + d.states[i - 1]), ec)) later.push_back(kind + d.states[i - 1]);
    }
    // Stamps are judged before any value is read, so a stale folder is reported as stale and not
    // by some mismatch met while reading.
    check_stamps(folder, d, files, later);

    RunResult r = read_results(d, folder);
    check_values(folder, d, r);
    check_turning_points(folder, r);
    // The list takes its paths and names from `d`, so it must be complete before `d` is moved into
    // the return value.
    std::vector<fs::path> inputs;
    for (const DescriptionFile& df : d.files) inputs.push_back(df.path);
    for (const std::string& name : files) inputs.push_back(folder / name);
    for (const std::string& name : later) inputs.push_back(folder / name);
    for (std::size_t k : d.selected)
        for (const char* kind : {"Peaks", "Troughs"}) inputs.push_back(folder / (d.outputs[k - 1] + kind));
    return FolderRun{std::move(d), std::move(r), std::move(inputs)};
}

} // namespace vess::analysis
