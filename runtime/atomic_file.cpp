#include "runtime/atomic_file.hpp"

#include "runtime/error.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <vector>

#include <fcntl.h> // sync_file_range (a GNU extension)
#include <sys/stat.h>
#include <unistd.h>

namespace vess {
namespace {

// ---- Temporaries removed on signals ----

// One run writes up to 67 x 3 + 2 + 23 x 2 = 249 files at once, and a
// sweep keeps several points' folders on its threads; slots never used
// stay untouched zero pages. constinit: initialised at compile time, so no
// start-up code writes the 4 MB (which cost every program 1000 page faults).
constexpr int kSlots = 1024;
struct Slot {
    std::atomic<int> state{0}; // 0 free, 1 being filled, 2 registered
    char path[PATH_MAX]{};
};
constinit Slot slots[kSlots];

extern "C" void remove_and_reraise(int sig) {
    const int saved = errno;
    for (auto& s : slots)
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
// link or the link leads nowhere yet).
std::string followed(const std::string& path) {
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return path;
    std::error_code ec;
    const auto target = std::filesystem::weakly_canonical(path, ec);
    return ec ? path : target.string();
}

} // namespace

void raise_write_error(const std::string& file, int err) {
    throw RuntimeError("cannot write '" + file + "': " + std::strerror(err));
}

bool writes_directly(const std::filesystem::path& target) {
    const std::string name = target.string();
    if (named_descriptor(name) >= 0) return true;
    struct stat st;
    return ::stat(followed(name).c_str(), &st) == 0 && !S_ISREG(st.st_mode);
}

int register_temporary(const std::string& path) noexcept {
    if (path.size() >= PATH_MAX) return -1;
    for (int i = 0; i < kSlots; ++i) {
        int expected = 0;
        if (!slots[i].state.compare_exchange_strong(expected, 1, std::memory_order_acq_rel)) continue;
        std::memcpy(slots[i].path, path.c_str(), path.size() + 1);
        slots[i].state.store(2, std::memory_order_release);
        return i;
    }
    return -1;
}

void forget_temporary(int slot) noexcept {
    if (slot >= 0 && slot < kSlots) slots[slot].state.store(0, std::memory_order_release);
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

AtomicFile::AtomicFile(const std::filesystem::path& target) : name_(target.string()) {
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
    final_ = followed(name_);
    struct stat st;
    if (::stat(final_.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
        direct_ = true;
        fd_ = ::open(final_.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC);
        if (fd_ < 0) fail(errno);
        return;
    }
    // The temporary lives next to the target, so the rename stays within
    // one file system; its name starts with a dot and holds the process id
    // and a counter shared by every writer of the process.
    static std::atomic<unsigned long> counter{0};
    const std::size_t slash = final_.rfind('/');
    const std::string folder = slash == std::string::npos ? "" : final_.substr(0, slash + 1);
    const std::string base = slash == std::string::npos ? final_ : final_.substr(slash + 1);
    for (int attempt = 0;; ++attempt) {
        temp_ = folder + "." + base.substr(0, 64) + ".part" + std::to_string(::getpid()) + "-" +
                std::to_string(++counter);
        slot_ = register_temporary(temp_);
        fd_ = ::open(temp_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd_ >= 0) break;
        const int err = errno;
        forget_temporary(slot_);
        slot_ = -1;
        if (err == EEXIST && attempt < 100) continue;
        temp_.clear();
        fail(err);
    }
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

void commit_together(std::span<AtomicFile* const> files) {
    // Start writing every file out first, so that the syncs below wait for
    // writes already under way rather than start them one by one.
    for (AtomicFile* f : files)
        if (f->fd_ >= 0 && !f->direct_) (void)::sync_file_range(f->fd_, 0, 0, SYNC_FILE_RANGE_WRITE);
    for (AtomicFile* f : files) f->sync();
    std::vector<std::string> folders;
    for (AtomicFile* f : files) {
        f->rename();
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
    if (!temp_.empty()) ::unlink(temp_.c_str());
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
