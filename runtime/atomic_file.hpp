#pragma once
// Writing a file so that a reader finds it whole or as it was before.
//
// AtomicFile writes into a temporary beside the target,
// ".NAME.partPID-START-N" (unique per writer: process id, the process's
// start time and a counter; created 0666 less the umask, the user's usual
// file mode), and commit() syncs it, renames it over the target and syncs
// the folder. A target that exists and is not a regular file (/dev/null, a
// pipe, a terminal), "-" and /dev/stdout (standard output), /dev/stderr
// and /dev/fd/N are written directly and never replaced. At the target, a
// symbolic link is followed, so the regular file it names is replaced, not
// the link; the names the program makes itself (the temporaries) are
// created with O_EXCL and O_NOFOLLOW and never follow a link. Dropped
// without commit(), an AtomicFile removes its temporary.
//
// The first AtomicFile of a process in a folder removes the temporaries
// there whose writer is gone (killed before it could clean up: its process
// id no longer runs, or runs a process started at another time), and says
// so on standard error.
//
// Errors are RuntimeErrors "cannot write 'FILE': <the system's reason>".
//
// Temporaries in flight are registered: a program that calls
// remove_temporaries_on_signals() removes them when SIGINT, SIGTERM or
// SIGHUP stops it.
#include <atomic>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

namespace vess {

enum class Durability;

class AtomicFile {
public:
    explicit AtomicFile(const std::filesystem::path& target);
    // The same for a caller that has called remove_stale_temporaries_once
    // on the folder `target` names (the first file of many in one folder
    // does that; the others need not ask again).
    struct FolderScanned {};
    AtomicFile(const std::filesystem::path& target, FolderScanned);
    // A temporary of a fixed name instead of a unique one (a partial table
    // that a rerun resumes): opened for reading and writing as it is, or
    // created when missing (O_CREAT | O_EXCL). A symbolic link or anything
    // but a regular file at `temporary` is refused; never followed. With
    // `keep`, the temporary stays where it is when the file is dropped or a
    // write fails, and no signal removes it.
    AtomicFile(const std::filesystem::path& target, const std::filesystem::path& temporary, bool keep);
    ~AtomicFile() { discard(); }
    AtomicFile(const AtomicFile&) = delete;
    AtomicFile& operator=(const AtomicFile&) = delete;

    // Writes all of `bytes` (unbuffered: callers write in large pieces).
    void write(std::string_view bytes);
    // Syncs, renames into place and syncs the folder (a direct target: only
    // checks that the bytes went out).
    void commit();
    // Removes the temporary (unless kept); the target stays as it was.
    void discard() noexcept;
    // Starts writing the bytes out and waits for them (fdatasync); none for
    // a direct target.
    void sync_data();
    // Whether the temporary stays when the file is dropped (see above).
    void keep_temporary(bool keep) noexcept;

    const std::string& target() const { return name_; }
    // The descriptor written to (the temporary, or the direct target).
    int fd() const { return fd_; }
    friend void commit_together(std::span<AtomicFile* const> files, Durability durability);
    bool direct() const { return direct_; }

private:
    void open_temporary(bool scanned);

    [[noreturn]] void fail(int err);
    void sync();   // the bytes on disk (a direct target: none)
    void rename(); // into place; the folder is not synced

    std::string name_;  // as given, for messages
    std::string final_; // where the bytes end up (links followed)
    std::string temp_;  // empty for a direct target
    int fd_ = -1;
    bool direct_ = false;
    bool own_fd_ = true; // false for standard output
    bool fixed_ = false; // a temporary of a fixed name: renamed before it is closed
    bool keep_ = false;  // the temporary stays when dropped
    int slot_ = -1;      // registration of the temporary
};

// How far commit_together makes files last.
enum class Durability {
    // Each file's data is synced before it is renamed into place: after a
    // power cut the target holds the new bytes or the old ones. For files
    // that hold hours of work (a sweep's or a fit's table).
    synced,
    // Renamed into place without a sync of each file's data. No reader ever
    // finds a torn file, whatever stops the program (the rename is atomic);
    // only a power cut or a crash of the system soon after the rename can
    // leave a file short or empty, on file systems that do not write a
    // file's data before a rename over an existing one (ext4 does, by
    // default). For files that a rerun reproduces byte for byte in moments
    // (the result files of one run).
    renamed,
};

// Commits several files at once. synced: all are synced before the first
// rename (so that the file system writes them out in one go), then renamed
// in order; renamed: renamed on a few threads, which the file system
// overlaps. Each folder is synced once after the last rename (the names
// last).
void commit_together(std::span<AtomicFile* const> files, Durability durability = Durability::synced);

// The whole of `bytes` to `target` through an AtomicFile.
void write_file(const std::filesystem::path& target, std::string_view bytes);

// True when `target` is written directly, not through a temporary (see
// above).
bool writes_directly(const std::filesystem::path& target);

// Throws "cannot write 'FILE': <strerror(err)>".
[[noreturn]] void raise_write_error(const std::string& file, int err);

// fsync of a folder ("" is the current one), so that a rename in it lasts.
void sync_folder(const std::filesystem::path& folder);

// Removes from `folder` ("" is the current one) the temporaries of writers
// that are gone: files ".NAME.partPID-START-N" (and ".NAME.partPID-N" of
// older writers, by the process id alone) and folders ".keepPID-START-N"
// and ".keptPID-START-N", owned by this user, whose process id runs no
// process or one started at another time. Says on standard error what it
// removed; returns how many.
std::size_t remove_stale_temporaries(const std::filesystem::path& folder);
// The same, once per folder (by identity) and process: what the first
// AtomicFile in a folder does.
void remove_stale_temporaries_once(const std::filesystem::path& folder);

// "PID-START" of this process: its id and its start time in clock ticks
// since boot, for names of temporaries that remove_stale_temporaries can
// tell apart from those of a later process with the same id.
const std::string& process_tag();

// Registers a file to be removed when a signal handled by
// remove_temporaries_on_signals() stops the program; returns a slot for
// forget_temporary (-1 when none was free).
int register_temporary(const std::string& path) noexcept;
void forget_temporary(int slot) noexcept;
// A line that the handler of remove_temporaries_on_signals() writes to
// standard error before the program ends: `before`, the value `*count`
// holds then, `after` (each cut to 2000 bytes). One note at a time;
// clear_interrupt_note(count) removes the note of `count`.
void set_interrupt_note(const std::atomic<std::size_t>* count, std::string_view before,
                        std::string_view after) noexcept;
void clear_interrupt_note(const std::atomic<std::size_t>* count) noexcept;
// Installs handlers for SIGINT, SIGTERM and SIGHUP that remove the
// registered temporaries and then end the program by the same signal.
void remove_temporaries_on_signals();

// Refuses an output that is one of the command's inputs: raises InputError
// "OUT: is also an input of this command (WHAT); write it elsewhere" when
// `out` exists and is the same file as one of `inputs`.
void refuse_input_as_output(const std::filesystem::path& out, std::span<const std::filesystem::path> inputs,
                            std::string_view what);

} // namespace vess
