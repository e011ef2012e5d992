#pragma once
// A finished run's folder read back for analysis: its description, its
// result files, and the checks that the files belong together and to that
// description.
#include "analysis/export.hpp"
#include "analysis/record.hpp"
#include "driver/api.hpp"

#include <filesystem>
#include <string>
#include <vector>

namespace vess::analysis {

struct FolderRun {
    Description description;
    RunResult result;
    Record record() const { return record_of(result); }
    // The light/dark integrals of every integrated state, with their files.
    std::vector<StateIntegrals> integrals() const;
    // Every file the figures rest on: description and result files.
    std::vector<std::filesystem::path> inputs;
};

struct FolderOptions {
    WarningSink warn = warn_to_stderr;
    // The description the run was made of; null: read from the folder
    // (which must then hold at least one of the seven files).
    const Description* description = nullptr;
};

// Reads the description and the result files of `folder`. Raises
// InputError, naming the file, when
//  - the folder or its Time file is missing (no finished run),
//  - a run left a partial result file behind or stopped before the end of
//    its schedule (the run failed),
//  - a result file is newer than Time (a later run wrote it and failed
//    before writing Time),
//  - a result file is older than a description file (stale results: the
//    description changed after the run),
//  - a file does not hold one number per step, a value is not a finite
//    number (naming the line), or the times do not ascend.
FolderRun read_folder(const std::filesystem::path& folder, const FolderOptions& options = {});

} // namespace vess::analysis
