#include "runtime/atomic_file.hpp"

#include "runtime/error.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string_view>
#include <system_error>
#include <thread>
#include <tuple>
#include <vector>

#include <dirent.h>
#include <fcntl.h> // sync_file_range (a GNU extension)
#include <linux/magic.h>
#include <pthread.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

namespace vess {
namespace {

// ---- Temporaries removed on signals ----

// One run writes up to 67 x 3 + 2 + 23 x 2 = 249 files at once, and a
// sweep keeps several points' folders on its threads; slots never used
// stay untouched zero pages. constinit: initialised at compile time, so no
// start-up code writes the megabytes (which cost every program 1000 page
// faults). A path that fits takes a short slot, sixteen to a page, so that
// a run's temporaries touch a few pages rather than one each; longer ones
// take a slot of PATH_MAX bytes.
constexpr int kSlots = 1024;
constexpr std::size_t kShortPath = 252;
template <std::size_t N>
struct Slot {
    std::atomic<int> state{0}; // 0 free, 1 being filled, 2 registered
    char path[N]{};
};
constinit Slot<kShortPath> short_slots[kSlots];
constinit Slot<PATH_MAX> long_slots[kSlots];

// Takes a free slot of `slots` for `path` (which fits); its index or -1.
template <std::size_t N>
int take_slot(Slot<N> (&slots)[kSlots], const std::string& path) noexcept {
    for (int i = 0; i < kSlots; ++i) {
        int expected = 0;
        if (!slots[i].state.compare_exchange_strong(expected, 1, std::memory_order_acq_rel)) continue;
        std::memcpy(slots[i].path, path.c_str(), path.size() + 1);
        slots[i].state.store(2, std::memory_order_release);
        return i;
    }
    return -1;
}

// The note of set_interrupt_note, written by the handler.
struct Note {
    std::atomic<const std::atomic<std::size_t>*> count{nullptr};
    char before[2048]{}, after[2048]{};
};
constinit Note note;

void write_note() noexcept {
    const std::atomic<std::size_t>* count = note.count.load(std::memory_order_acquire);
    if (!count) return;
    char digits[24];
    std::size_t n = count->load(std::memory_order_relaxed), k = sizeof digits;
    do digits[--k] = static_cast<char>('0' + n % 10);
    while ((n /= 10) != 0 && k > 0);
    ssize_t ignored = ::write(STDERR_FILENO, note.before, std::strlen(note.before));
    ignored = ::write(STDERR_FILENO, digits + k, sizeof digits - k);
    ignored = ::write(STDERR_FILENO, note.after, std::strlen(note.after));
    (void)ignored;
}

extern "C" void remove_and_reraise(int sig) {
    const int saved = errno;
    write_note();
    for (auto& s : short_slots)
        if (s.state.load(std::memory_order_acquire) == 2) ::unlink(s.path);
    for (auto& s : long_slots)
        if (s.state.load(std::memory_order_acquire) == 2) ::unlink(s.path);
    errno = saved;
    // SA_RESETHAND restored the default action; the signal, blocked while
    // this handler runs, ends the program as soon as it returns.
    ::raise(sig);
}

// A descriptor named by the path itself: standard output and error and
// /dev/fd/N (whatever they are open on, written where they stand).
int named_descriptor(const std::string& path) {
    if (path == "-" || path == "/dev/stdout") return STDOUT_FILENO;
    if (path == "/dev/stderr") return STDERR_FILENO;
    for (const char* prefix : {"/dev/fd/", "/proc/self/fd/"}) {
        const std::size_t n = std::strlen(prefix);
        if (path.size() > n && path.compare(0, n, prefix) == 0) {
            const std::string digits = path.substr(n);
            if (digits.find_first_not_of("0123456789") != std::string::npos || digits.size() > 6) return -1;
            return std::atoi(digits.c_str());
        }
    }
    return -1;
}

// The path with symbolic links followed (the path itself when it is not a
// link or the link leads nowhere yet), and whether it names something, in
// `st` then (as stat(2) of the path gives it: a path that is no link is
// what lstat(2) found, one call instead of two).
std::string followed(const std::string& path, struct stat& st, bool& exists) {
    if (::lstat(path.c_str(), &st) != 0) {
        exists = false; // nor can stat(2) find what lstat(2) does not
        return path;
    }
    exists = true;
    if (!S_ISLNK(st.st_mode)) return path;
    std::error_code ec;
    const auto target = std::filesystem::weakly_canonical(path, ec);
    const std::string name = ec ? path : target.string();
    exists = ::stat(name.c_str(), &st) == 0;
    return name;
}

std::string followed(const std::string& path) {
    struct stat st;
    bool exists = false;
    return followed(path, st, exists);
}

} // namespace

void raise_write_error(const std::string& file, int err) {
    throw RuntimeError("cannot write '" + file + "': " + std::strerror(err));
}

bool writes_directly(const std::filesystem::path& target) {
    const std::string name = target.string();
    if (named_descriptor(name) >= 0) return true;
    struct stat st;
    bool exists = false;
    followed(name, st, exists);
    return exists && !S_ISREG(st.st_mode);
}

// Short slots are numbered 0 .. kSlots - 1, long ones from kSlots on.
int register_temporary(const std::string& path) noexcept {
    if (path.size() < kShortPath) {
        if (const int i = take_slot(short_slots, path); i >= 0) return i;
    }
    if (path.size() >= PATH_MAX) return -1;
    const int i = take_slot(long_slots, path);
    return i < 0 ? -1 : kSlots + i;
}

void forget_temporary(int slot) noexcept {
    if (slot >= 0 && slot < kSlots)
        short_slots[slot].state.store(0, std::memory_order_release);
    else if (slot >= kSlots && slot < 2 * kSlots)
        long_slots[slot - kSlots].state.store(0, std::memory_order_release);
}

void set_interrupt_note(const std::atomic<std::size_t>* count, std::string_view before,
                        std::string_view after) noexcept {
    note.count.store(nullptr, std::memory_order_release);
    const auto copy = [](char* to, std::string_view from) {
        const std::size_t n = std::min(from.size(), std::size_t{2000});
        std::memcpy(to, from.data(), n);
        to[n] = '\0';
    };
    copy(note.before, before);
    copy(note.after, after);
    note.count.store(count, std::memory_order_release);
}

void clear_interrupt_note(const std::atomic<std::size_t>* count) noexcept {
    const std::atomic<std::size_t>* expected = count;
    note.count.compare_exchange_strong(expected, nullptr, std::memory_order_acq_rel);
}

void remove_temporaries_on_signals() {
    struct sigaction sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sa_handler = remove_and_reraise;
    sa.sa_flags = SA_RESETHAND;
    sigemptyset(&sa.sa_mask);
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) ::sigaction(sig, &sa, nullptr);
}

void sync_folder(const std::filesystem::path& folder) {
    const std::string name = folder.empty() ? "." : folder.string();
    const int fd = ::open(name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return; // nothing to sync that we could name
    // Some file systems refuse fsync on folders (EINVAL); the rename is
    // done all the same.
    (void)::fsync(fd);
    ::close(fd);
}

namespace {

// The start time of process `pid` in clock ticks since boot (field 22 of
// /proc/PID/stat); empty when there is no such process or /proc says
// nothing.
std::optional<unsigned long long> start_time(long pid) {
    const std::string path = "/proc/" + std::to_string(pid) + "/stat";
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    char buf[1024];
    const ssize_t n = ::read(fd, buf, sizeof buf - 1);
    ::close(fd);
    if (n <= 0) return std::nullopt;
    const std::string_view text(buf, static_cast<std::size_t>(n));
    const std::size_t paren = text.rfind(')'); // the command name may hold blanks
    if (paren == std::string_view::npos) return std::nullopt;
    std::size_t at = paren + 1;
    for (int field = 3; field <= 22; ++field) { // field 3 follows the name
        while (at < text.size() && text[at] == ' ') ++at;
        const std::size_t end = std::min(text.find(' ', at), text.size());
        if (field == 22) {
            unsigned long long v = 0;
            const auto r = std::from_chars(text.data() + at, text.data() + end, v);
            if (r.ec != std::errc()) return std::nullopt;
            return v;
        }
        at = end;
    }
    return std::nullopt;
}

// Whether the writer of a temporary, named by its process id and (when the
// name holds it) start time, is gone.
bool writer_gone(long pid, std::optional<unsigned long long> start) {
    if (pid <= 0) return false;
    if (pid == ::getpid()) return start && start != start_time(pid);
    if (const auto now = start_time(pid)) return start && *now != *start;
    if (::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM) {
        // Running, though /proc says nothing of it: keep its files.
        return false;
    }
    return errno == ESRCH;
}

// Reads "D+" at `at` in `s`; false when there are no digits.
bool read_number(std::string_view s, std::size_t& at, unsigned long long& v) {
    const auto r = std::from_chars(s.data() + at, s.data() + s.size(), v);
    if (r.ec != std::errc() || r.ptr == s.data() + at) return false;
    at = static_cast<std::size_t>(r.ptr - s.data());
    return true;
}

// The writer named by the tail "PID-START-N" (or "PID-N") of a
// temporary's name; false when the tail is not of that form.
bool parse_tag(std::string_view tail, long& pid, std::optional<unsigned long long>& start) {
    unsigned long long a = 0, b = 0, c = 0;
    std::size_t at = 0;
    if (!read_number(tail, at, a) || at >= tail.size() || tail[at++] != '-' || !read_number(tail, at, b))
        return false;
    if (at == tail.size()) {
        pid = static_cast<long>(a);
        start.reset();
        return a < (1ull << 31);
    }
    if (tail[at++] != '-' || !read_number(tail, at, c) || at != tail.size()) return false;
    pid = static_cast<long>(a);
    start = b;
    return a < (1ull << 31);
}

// The writer of a temporary named `name` when it is one: ".X.partTAG"
// (a file) or ".keepTAG", ".keptTAG" (a folder).
bool temporary_writer(std::string_view name, bool folder, long& pid,
                      std::optional<unsigned long long>& start) {
    if (name.size() < 2 || name[0] != '.') return false;
    if (folder) {
        for (std::string_view kind : {".keep", ".kept"})
            if (name.starts_with(kind)) return parse_tag(name.substr(kind.size()), pid, start);
        return false;
    }
    const std::size_t part = name.rfind(".part");
    if (part == std::string_view::npos || part == 0) return false;
    return parse_tag(name.substr(part + 5), pid, start);
}

// A folder is scanned once ("." moves with the working folder) by its
// device and inode number, and its birth time: a folder removed frees its
// inode number for the next one made, which the birth time tells apart.
// Where the file system keeps no birth time, the last change of the
// folder's status stands in for it: that also changes with each name added
// or removed, so such a folder is scanned again after a file is put in
// place there, never skipped. One entry a folder.
using FolderKey = std::tuple<unsigned, unsigned, unsigned long long>; // device, inode
using FolderTime = std::pair<long long, unsigned>;

std::mutex scanned_mutex;
std::map<FolderKey, FolderTime> scanned_folders;

} // namespace

void remove_stale_temporaries_once(const std::filesystem::path& folder_path) {
    const std::string folder = folder_path.empty() ? std::string(".") : folder_path.string();
    struct statx sx;
    if (::statx(AT_FDCWD, folder.c_str(), 0, STATX_INO | STATX_BTIME | STATX_CTIME, &sx) != 0) return;
    const statx_timestamp& t = (sx.stx_mask & STATX_BTIME) ? sx.stx_btime : sx.stx_ctime;
    {
        const FolderTime made{t.tv_sec, t.tv_nsec};
        std::lock_guard lock(scanned_mutex);
        const auto [at, added] =
            scanned_folders.try_emplace({sx.stx_dev_major, sx.stx_dev_minor, sx.stx_ino}, made);
        if (!added) {
            if (at->second == made) return;
            at->second = made;
        }
    }
    remove_stale_temporaries(folder);
}

namespace {
std::string tag_of_this_process() {
    const auto start = start_time(::getpid());
    return std::to_string(::getpid()) + "-" + std::to_string(start.value_or(0));
}
} // namespace

const std::string& process_tag() {
    // A child made by fork() names its temporaries after itself: the tag
    // is made again in the child before fork() returns there (a single
    // thread then, and glibc's malloc usable).
    static std::string tag = [] {
        ::pthread_atfork(nullptr, nullptr, [] { tag = tag_of_this_process(); });
        return tag_of_this_process();
    }();
    return tag;
}

std::size_t remove_stale_temporaries(const std::filesystem::path& folder) {
    const std::string name = folder.empty() ? "." : folder.string();
    DIR* dir = ::opendir(name.c_str());
    if (!dir) return 0;
    const int dfd = ::dirfd(dir);
    std::vector<std::pair<std::string, bool>> stale; // name, is a folder
    std::set<long> writers;
    while (const dirent* e = ::readdir(dir)) {
        const std::string_view entry = e->d_name;
        if (entry.size() < 2 || entry[0] != '.') continue;
        struct stat st;
        if (::fstatat(dfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || st.st_uid != ::getuid()) continue;
        const bool is_folder = S_ISDIR(st.st_mode);
        if (!is_folder && !S_ISREG(st.st_mode)) continue;
        long pid = 0;
        std::optional<unsigned long long> start;
        if (!temporary_writer(entry, is_folder, pid, start) || !writer_gone(pid, start)) continue;
        stale.emplace_back(std::string(entry), is_folder);
        writers.insert(pid);
    }
    std::size_t removed = 0;
    for (const auto& [entry, is_folder] : stale) {
        std::error_code ec;
        if (is_folder) {
            if (std::filesystem::remove_all(std::filesystem::path(name) / entry, ec) > 0 && !ec) ++removed;
        } else if (::unlinkat(dfd, entry.c_str(), 0) == 0) {
            ++removed;
        }
    }
    ::closedir(dir);
    if (removed > 0) {
        std::string pids;
        for (long pid : writers) pids += (pids.empty() ? "" : ", ") + std::to_string(pid);
        const std::string line = "note: removed " + std::to_string(removed) + " temporar" +
                                 (removed == 1 ? "y" : "ies") + " in '" + name +
                                 "' left by a writer that was stopped before it could clean up (process " +
                                 pids + ")\n";
        (void)!::write(STDERR_FILENO, line.data(), line.size());
    }
    return removed;
}

AtomicFile::AtomicFile(const std::filesystem::path& target) : name_(target.string()) {
    open_temporary(false);
}

AtomicFile::AtomicFile(const std::filesystem::path& target, FolderScanned) : name_(target.string()) {
    open_temporary(true);
}

void AtomicFile::open_temporary(bool scanned) {
    if (const int fd = named_descriptor(name_); fd >= 0) {
        direct_ = true;
        if (name_ == "-") {
            fd_ = STDOUT_FILENO;
            own_fd_ = false;
        } else {
            fd_ = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
            if (fd_ < 0) fail(errno);
        }
        return;
    }
    struct stat st;
    bool exists = false;
    final_ = followed(name_, st, exists);
    if (exists && !S_ISREG(st.st_mode)) {
        direct_ = true;
        fd_ = ::open(final_.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC);
        if (fd_ < 0) fail(errno);
        return;
    }
    // The temporary lives next to the target, so the rename stays within
    // one file system; its name starts with a dot and holds the process's
    // tag and a counter shared by every writer of the process.
    static std::atomic<unsigned long> counter{0};
    const std::size_t slash = final_.rfind('/');
    const std::string folder = slash == std::string::npos ? "" : final_.substr(0, slash + 1);
    const std::string base = slash == std::string::npos ? final_ : final_.substr(slash + 1);
    // A link may lead to another folder than the one the caller scanned.
    if (!scanned || final_ != name_)
        remove_stale_temporaries_once(folder.size() > 1 ? folder.substr(0, folder.size() - 1) : folder);
    for (int attempt = 0;; ++attempt) {
        temp_ = folder + "." + base.substr(0, 64) + ".part" + process_tag() + "-" + std::to_string(++counter);
        slot_ = register_temporary(temp_);
        fd_ = ::open(temp_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (fd_ >= 0) break;
        const int err = errno;
        forget_temporary(slot_);
        slot_ = -1;
        if (err == EEXIST && attempt < 100) continue;
        temp_.clear();
        fail(err);
    }
}

AtomicFile::AtomicFile(const std::filesystem::path& target, const std::filesystem::path& temporary, bool keep)
    : name_(target.string()) {
    if (writes_directly(target)) {
        AtomicFile direct(target);
        std::swap(fd_, direct.fd_);
        direct_ = true;
        own_fd_ = direct.own_fd_;
        return;
    }
    final_ = followed(name_);
    fixed_ = true;
    keep_ = keep;
    const std::string temp = temporary.string();
    for (int attempt = 0;; ++attempt) {
        fd_ = ::open(temp.c_str(), O_RDWR | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        if (fd_ < 0 && errno == ENOENT)
            fd_ = ::open(temp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (fd_ >= 0) break;
        const int err = errno;
        if (err == EEXIST && attempt < 100) continue;
        if (err == EISDIR) break;
        if (err == ELOOP)
            throw InputError(name_ + ": its temporary " + temp +
                             " is a symbolic link, which this program never follows at a name it makes; "
                             "remove the link");
        if (err != EISDIR) fail(err);
    }
    struct stat st;
    if (fd_ < 0 || ::fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode)) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
        throw InputError(name_ + ": its temporary " + temp +
                         " exists and is not a regular file; remove it or write elsewhere");
    }
    (void)::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) & ~O_NONBLOCK);
    temp_ = temp;
    if (!keep_) slot_ = register_temporary(temp_);
}

void AtomicFile::keep_temporary(bool keep) noexcept {
    keep_ = keep;
    if (keep) {
        forget_temporary(slot_);
        slot_ = -1;
    } else if (slot_ < 0 && !temp_.empty()) {
        slot_ = register_temporary(temp_);
    }
}

void AtomicFile::sync_data() {
    if (fd_ >= 0 && !direct_ && ::fdatasync(fd_) != 0 && errno != EINVAL) fail(errno);
}

void AtomicFile::write(std::string_view bytes) {
    const char* p = bytes.data();
    std::size_t left = bytes.size();
    while (left > 0) {
        const ssize_t n = ::write(fd_, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            fail(errno);
        }
        p += n;
        left -= static_cast<std::size_t>(n);
    }
}

void AtomicFile::sync() {
    if (fd_ < 0) throw InternalError("AtomicFile: commit of '" + name_ + "' twice or after discard");
    if (!direct_ && ::fdatasync(fd_) != 0 && errno != EINVAL) fail(errno);
}

void AtomicFile::rename() {
    if (fixed_) {
        // Renamed while still open: a lock another writer waits on holds
        // until the temporary's name is gone.
        if (std::rename(temp_.c_str(), final_.c_str()) != 0) fail(errno);
        forget_temporary(slot_);
        slot_ = -1;
        temp_.clear();
        ::close(fd_);
        fd_ = -1;
        return;
    }
    const int fd = fd_;
    fd_ = -1;
    if (own_fd_ && ::close(fd) != 0 && errno != EINTR) {
        const int err = errno;
        fd_ = -1;
        fail(err);
    }
    if (direct_) return;
    if (std::rename(temp_.c_str(), final_.c_str()) != 0) fail(errno);
    forget_temporary(slot_);
    slot_ = -1;
    temp_.clear();
}

void AtomicFile::commit() {
    sync();
    rename();
    if (!direct_) sync_folder(std::filesystem::path(final_).parent_path());
}

namespace {

// Whether the folder of `path` is memory-backed (tmpfs, ramfs).
bool in_memory(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    struct statfs fs;
    if (::statfs(folder.c_str(), &fs) != 0) return false;
    return fs.f_type == TMPFS_MAGIC || fs.f_type == RAMFS_MAGIC;
}

// Runs rename() of every file on a few threads; the first failure is
// raised once all are done (the files that failed keep no temporary).
void rename_on_threads(std::span<AtomicFile* const> files, void (*rename_one)(AtomicFile&)) {
    // On a disk, one thread for 16 files, at most 8: the renames in one
    // folder take the folder's lock in turn, but each also frees the file it
    // replaces and allocates the new one's blocks, which overlap. In memory
    // (tmpfs) a rename is only the name's change, and threads cost more than
    // they overlap.
    const std::size_t threads =
        in_memory(files.front()->target()) ? 1 : std::clamp<std::size_t>(files.size() / 16, 1, 8);
    std::vector<std::exception_ptr> errors(threads);
    auto work = [&](std::size_t k) {
        for (std::size_t i = k; i < files.size(); i += threads) {
            try {
                rename_one(*files[i]);
            } catch (...) {
                if (!errors[k]) errors[k] = std::current_exception();
            }
        }
    };
    std::vector<std::thread> pool;
    for (std::size_t k = 1; k < threads; ++k) pool.emplace_back(work, k);
    work(0);
    for (auto& t : pool) t.join();
    for (const auto& e : errors)
        if (e) std::rethrow_exception(e);
}

} // namespace

void commit_together(std::span<AtomicFile* const> files, Durability durability) {
    if (durability == Durability::synced) {
        // Start writing every file out first, so that the syncs below wait
        // for writes already under way rather than start them one by one.
        for (AtomicFile* f : files)
            if (f->fd_ >= 0 && !f->direct_) (void)::sync_file_range(f->fd_, 0, 0, SYNC_FILE_RANGE_WRITE);
        for (AtomicFile* f : files) f->sync();
        for (AtomicFile* f : files) f->rename();
    } else {
        for (AtomicFile* f : files)
            if (f->fd_ < 0)
                throw InternalError("AtomicFile: commit of '" + f->name_ + "' twice or after discard");
        if (!files.empty()) rename_on_threads(files, [](AtomicFile& f) { f.rename(); });
    }
    std::vector<std::string> folders;
    for (AtomicFile* f : files) {
        if (f->direct_) continue;
        std::string folder = std::filesystem::path(f->final_).parent_path().string();
        if (std::find(folders.begin(), folders.end(), folder) == folders.end())
            folders.push_back(std::move(folder));
    }
    for (const auto& folder : folders) sync_folder(folder);
}

void AtomicFile::discard() noexcept {
    if (fd_ >= 0 && own_fd_) ::close(fd_);
    fd_ = -1;
    if (!temp_.empty() && !keep_) ::unlink(temp_.c_str());
    forget_temporary(slot_);
    slot_ = -1;
    temp_.clear();
}

void AtomicFile::fail(int err) {
    discard();
    raise_write_error(name_, err);
}

void write_file(const std::filesystem::path& target, std::string_view bytes) {
    AtomicFile f(target);
    f.write(bytes);
    f.commit();
}

void refuse_input_as_output(const std::filesystem::path& out, std::span<const std::filesystem::path> inputs,
                            std::string_view what) {
    if (out.empty() || writes_directly(out)) return; // a device or a stream is no input file
    std::error_code ec;
    if (!std::filesystem::exists(out, ec)) return;
    for (const auto& in : inputs) {
        std::error_code e2;
        if (std::filesystem::equivalent(out, in, e2) && !e2)
            throw InputError(out.string() + ": is also an input of this command (" + std::string(what) +
                             "); write it elsewhere");
    }
}

} // namespace vess
