#pragma once
// Writing a file so that a reader finds it whole or as it was before.
//
// AtomicFile writes into a temporary beside the target, ".NAME.partPID-N"
// (unique per writer; created 0666 less the umask, the user's usual file
// mode), and commit() syncs it, renames it over the target and syncs the
// folder. A target that exists and is not a regular file (/dev/null, a
// pipe, a terminal), "-" and /dev/stdout (standard output), /dev/stderr
// and /dev/fd/N are written directly and never replaced; a symbolic link is
// followed, so the file it names is replaced, not the link. Dropped without
// commit(), an AtomicFile removes its temporary.
//
// Errors are RuntimeErrors "cannot write 'FILE': <the system's reason>".
//
// Temporaries in flight are registered: a program that calls
// remove_temporaries_on_signals() removes them when SIGINT, SIGTERM or
// SIGHUP stops it.
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

namespace vess {

class AtomicFile {
public:
    explicit AtomicFile(const std::filesystem::path& target);
    ~AtomicFile() { discard(); }
    AtomicFile(const AtomicFile&) = delete;
    AtomicFile& operator=(const AtomicFile&) = delete;

    // Writes all of `bytes` (unbuffered: callers write in large pieces).
    void write(std::string_view bytes);
    // Syncs, renames into place and syncs the folder (a direct target: only
    // checks that the bytes went out).
    void commit();
    // Removes the temporary; the target stays as it was.
    void discard() noexcept;

    const std::string& target() const { return name_; }
    friend void commit_together(std::span<AtomicFile* const> files);
    bool direct() const { return direct_; }

private:
    [[noreturn]] void fail(int err);
    void sync();   // the bytes on disk (a direct target: none)
    void rename(); // into place; the folder is not synced

    std::string name_;  // as given, for messages
    std::string final_; // where the bytes end up (links followed)
    std::string temp_;  // empty for a direct target
    int fd_ = -1;
    bool direct_ = false;
    bool own_fd_ = true; // false for standard output
    int slot_ = -1;      // registration of the temporary
};

// Commits several files at once, in order: all are synced before the first
// rename (so that the file system writes them out in one go) and each
// folder is synced once after the last.
void commit_together(std::span<AtomicFile* const> files);

// The whole of `bytes` to `target` through an AtomicFile.
void write_file(const std::filesystem::path& target, std::string_view bytes);

// True when `target` is written directly, not through a temporary (see
// above).
bool writes_directly(const std::filesystem::path& target);

// Throws "cannot write 'FILE': <strerror(err)>".
[[noreturn]] void raise_write_error(const std::string& file, int err);

// fsync of a folder ("" is the current one), so that a rename in it lasts.
void sync_folder(const std::filesystem::path& folder);

// Registers a file to be removed when a signal handled by
// remove_temporaries_on_signals() stops the program; returns a slot for
// forget_temporary (-1 when none was free).
int register_temporary(const std::string& path) noexcept;
void forget_temporary(int slot) noexcept;
// Installs handlers for SIGINT, SIGTERM and SIGHUP that remove the
// registered temporaries and then end the program by the same signal.
void remove_temporaries_on_signals();

// Refuses an output that is one of the command's inputs: raises InputError
// "OUT: is also an input of this command (WHAT); write it elsewhere" when
// `out` exists and is the same file as one of `inputs`.
void refuse_input_as_output(const std::filesystem::path& out, std::span<const std::filesystem::path> inputs,
                            std::string_view what);

} // namespace vess
