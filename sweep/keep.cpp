#include "sweep/keep.hpp"

#include "runtime/atomic_file.hpp"
#include "runtime/error.hpp"

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <iterator>
#include <set>
#include <system_error>

#include <sys/stat.h>
#include <unistd.h>

namespace vess::sweep {
namespace fs = std::filesystem;

namespace {

std::string read_bytes(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    if (!in) throw InputError(p.string() + ": cannot be read");
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The names of the files a run folder of `base` may hold: the description's
// files and every result file a run of it writes, whatever its outputs.
std::set<std::string, std::less<>> run_file_names(const Description& base, const RunResult& result) {
    std::set<std::string, std::less<>> names{"Time", "LD"};
    for (const DescriptionFile& f : base.files) names.insert(f.name);
    for (const auto& o : result.output_names())
        for (const char* suffix : {"", "Peaks", "Troughs"}) names.insert(o + suffix);
    for (const auto& s : result.state_names())
        for (const char* prefix : {"IntegratedL", "IntegratedD"}) names.insert(prefix + s);
    return names;
}

// Why an existing `folder` may not be replaced, or "" when it may: only a
// folder that holds nothing but a run's files (a user's own file among
// them would be lost with it).
std::string not_replaceable(const fs::path& folder, const std::set<std::string, std::less<>>& run_files) {
    std::error_code ec;
    if (fs::is_symlink(folder, ec) || !fs::is_directory(folder, ec)) return "it is not a folder";
    bool any = false, time = false;
    for (const auto& e : fs::directory_iterator(folder, ec)) {
        any = true;
        const std::string name = e.path().filename().string();
        if (e.is_symlink(ec)) return "it holds the link " + name;
        if (e.is_directory(ec)) return "it holds the folder " + name;
        if (!run_files.count(name)) return "it holds " + name + ", which is no file of a run";
        time = time || name == "Time";
    }
    if (ec) return "it cannot be read (" + ec.message() + ")";
    return (!any || time) ? "" : "it holds files but no Time, so it is no run folder";
}

// A name in `parent` no other writer uses: ".KINDPID-START-N", which
// remove_stale_temporaries knows for a writer's that is gone.
fs::path temporary_in(const fs::path& parent, const char* kind) {
    static std::atomic<unsigned> counter{0};
    std::string name(".");
    name.append(kind).append(process_tag()).append("-").append(std::to_string(counter++));
    return parent / name;
}

// A new folder of its own at a fresh temporary name (mkdir: a name that
// exists, a link included, is never taken).
fs::path make_temporary_folder(const fs::path& parent, const char* kind) {
    for (int attempt = 0;; ++attempt) {
        fs::path temp = temporary_in(parent, kind);
        if (::mkdir(temp.c_str(), 0777) == 0) return temp;
        const int err = errno;
        if (err == EEXIST && attempt < 100) continue;
        throw InputError(temp.string() + ": cannot be created (" + std::strerror(err) + ")");
    }
}

} // namespace

std::string point_vals(const std::string& base_vals, std::span<const Override> overrides) {
    std::string vals = base_vals;
    if (!vals.empty() && vals.back() != '\n') vals += '\n';
    for (const Override& o : overrides) {
        // Shortest text that reads back as the same double.
        char buf[64];
        const auto end = std::to_chars(buf, buf + sizeof buf, o.value).ptr;
        vals += o.name + "=" + std::string(buf, end) + "\n";
    }
    return vals;
}

void keep_point(const Description& base, std::span<const Override> overrides, const RunResult& result,
                const fs::path& folder) {
    std::error_code ec;
    fs::path parent = folder.parent_path();
    if (!parent.empty()) {
        fs::create_directories(parent, ec);
        if (ec) throw InputError(parent.string() + ": cannot be created (" + ec.message() + ")");
    }
    if (fs::exists(fs::symlink_status(folder, ec))) {
        const std::string why = not_replaceable(folder, run_file_names(base, result));
        if (!why.empty())
            throw InputError(folder.string() + ": exists and is not a kept point's folder (" + why +
                             "); remove it or choose another --keep-dir");
    }
    const fs::path here = parent.empty() ? fs::path(".") : parent;
    remove_stale_temporaries_once(here);
    const fs::path temp = make_temporary_folder(here, "keep");
    const fs::path old = temporary_in(here, "kept");
    try {
        // The description first, so the results are not older than it.
        for (const DescriptionFile& f : base.files) {
            std::string bytes = read_bytes(f.path);
            if (f.name.ends_with(".vals")) bytes = point_vals(bytes, overrides);
            write_file(temp / f.name, bytes);
        }
        write_results(result, temp);
        const bool replace = fs::exists(fs::symlink_status(folder, ec));
        if (replace) {
            fs::rename(folder, old, ec);
            if (ec) throw InputError(folder.string() + ": cannot be replaced (" + ec.message() + ")");
        }
        fs::rename(temp, folder, ec);
        if (ec) {
            std::error_code ignored;
            if (replace) fs::rename(old, folder, ignored);
            throw InputError(folder.string() + ": cannot be written (" + ec.message() + ")");
        }
        if (replace) fs::remove_all(old, ec);
    } catch (...) {
        std::error_code ignored;
        fs::remove_all(temp, ignored);
        throw;
    }
}

} // namespace vess::sweep
