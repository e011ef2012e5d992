// The file writer every command writes through: whole or not at all, the
// user's file mode, devices and streams written in place and never
// replaced, links followed, errors naming the file and the system's
// reason, and temporaries removed when a signal stops the program.
#include "runtime/atomic_file.hpp"
#include "runtime/error.hpp"
#include "tests/support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace vess {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// Names come back sorted because directory iteration has no fixed order, so callers can compare
// against a literal list. Hidden files are listed too, so a leftover temporary shows up.
std::vector<std::string> entries(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// Turns success and failure into one string, so both can be checked with EXPECT_EQ. An exception
// other than RuntimeError is not caught here and fails the test.
std::string write_error(const fs::path& target, std::string_view bytes = "x\n") {
    try {
        write_file(target, bytes);
    } catch (const RuntimeError& e) {
        return e.what();
    }
    return "written";
}

// A commit replaces the whole target, so after both commits only the text of b remains, with
// nothing of a mixed in.
TEST(AtomicFile, TwoWritersAtOnceEachWholeTheLastWinsNothingLeft) {
    TempDir dir;
    dir.write("t.txt", "old\n");
    {
        AtomicFile a("t.txt"), b("t.txt");
        a.write("from a\n");
        b.write("from b\n");
        EXPECT_EQ(entries(dir.path()).size(), 3u); // the target and two temporaries of their own
        EXPECT_EQ(dir.read("t.txt"), "old\n");
        a.commit();
        EXPECT_EQ(dir.read("t.txt"), "from a\n");
        b.commit();
    }
    EXPECT_EQ(dir.read("t.txt"), "from b\n");
    {
        // Destroyed without a commit: the target must keep its contents and the temporary must
        // disappear.
        AtomicFile dropped("t.txt");
        dropped.write("never\n");
    }
    EXPECT_EQ(dir.read("t.txt"), "from b\n");
    EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"t.txt"});
}

TEST(AtomicFile, TakesTheUsersFileModeAndFollowsLinks) {
    TempDir dir;
    // Masks 022, 077 and 002 must give modes 0644, 0600 and 0664. From the second round on m.txt
    // already exists, so the mode has to follow the current umask and not the file being replaced.
    for (mode_t mask : {022u, 077u, 002u}) {
        // The umask belongs to the whole process, so it is put back right after the write, before
        // an assertion can leave the test.
        const mode_t before = ::umask(mask);
        write_file("m.txt", "x");
        ::umask(before);
        struct stat st;
        ASSERT_EQ(::stat("m.txt", &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0666 & ~mask) << std::oct << mask;
    }
    fs::create_directory("real");
    dir.write("real/r.txt", "old");
    fs::create_symlink("real/r.txt", "link.txt");
    // The link must survive and its target change. Replacing the name link.txt itself would leave
    // a regular file there and the old text in real/r.txt.
    write_file("link.txt", "new");
    EXPECT_TRUE(fs::is_symlink("link.txt"));
    EXPECT_EQ(dir.read("real/r.txt"), "new");
    EXPECT_EQ(entries(dir.path() / "real"), std::vector<std::string>{"r.txt"});
}

TEST(AtomicFile, DevicesAndStreamsAreWrittenInPlaceNeverReplaced) {
    TempDir dir;
    EXPECT_EQ(write_error("/dev/null"), "written");
    struct stat st;
    // Still a character device after the write, so no regular file was renamed over it.
    ASSERT_EQ(::stat("/dev/null", &st), 0);
    EXPECT_TRUE(S_ISCHR(st.st_mode));
    EXPECT_TRUE(writes_directly("-"));
    EXPECT_TRUE(writes_directly("/dev/stdout"));
    EXPECT_FALSE(writes_directly("t.txt"));
    // A pipe, by name and as /dev/fd/N.
    ASSERT_EQ(::mkfifo("fifo", 0600), 0);
    // Only the name is tested; opening a FIFO for writing would block until a reader came.
    EXPECT_TRUE(writes_directly("fifo"));
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    // The 8 bytes fit in the pipe's buffer, so the write finishes before anything reads. The
    // zeroed 16-byte buffer then ends the string for the comparison.
    EXPECT_EQ(write_error("/dev/fd/" + std::to_string(fds[1]), "through\n"), "written");
    char buf[16] = {};
    EXPECT_EQ(::read(fds[0], buf, sizeof buf), 8);
    EXPECT_STREQ(buf, "through\n");
    ::close(fds[0]);
    ::close(fds[1]);
    EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"fifo"});
}

TEST(AtomicFile, ErrorsNameTheFileAndTheReason) {
    TempDir dir;
    // This device opens normally and fails only when bytes are written, so the error has to come
    // from the write and not from the open.
    EXPECT_EQ(write_error("/dev/full"), "cannot write '/dev/full': No space left on device");
    EXPECT_EQ(write_error("absent/t.txt"), "cannot write 'absent/t.txt': No such file or directory");
    fs::create_directory("folder");
    EXPECT_EQ(write_error("folder"), "cannot write 'folder': Is a directory");
    EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"folder"});
}

TEST(AtomicFile, AnOutputThatIsAnInputIsRefused) {
    TempDir dir;
    dir.write("in.csv", "a\n");
    fs::create_symlink("in.csv", "alias.csv");
    const std::vector<fs::path> inputs{"in.csv"};
    for (const char* out : {"in.csv", "./in.csv", "alias.csv"}) {
        try {
            refuse_input_as_output(out, inputs, "the design");
            ADD_FAILURE() << out;
        } catch (const InputError& e) {
            EXPECT_NE(std::string(e.what()).find(std::string(out) +
                                                 ": is also an input of this command (the design"),
                      std::string::npos)
                << e.what();
        }
    }
    EXPECT_NO_THROW(refuse_input_as_output("other.csv", inputs, "the design"));
    EXPECT_NO_THROW(refuse_input_as_output("/dev/null", std::vector<fs::path>{"/dev/null"}, "x"));
}

TEST(AtomicFile, TemporariesGoWhenASignalStopsTheProgram) {
    for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
        TempDir dir;
        // A temporary's path short and one longer than 300 characters (they
        // are kept for the handler in slots of two sizes).
        const fs::path deep = dir.path() / std::string(150, 'a') / std::string(150, 'b');
        fs::create_directories(deep);
        const pid_t pid = ::fork();
        if (pid == 0) {
            remove_temporaries_on_signals();
            AtomicFile f("big.txt"), g(deep / "big.txt");
            f.write(std::string(1 << 16, 'x'));
            g.write("y\n");
            ::raise(sig);
            ::_exit(0); // not reached
        }
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == sig) << sig;
        EXPECT_EQ(entries(dir.path()), std::vector<std::string>{std::string(150, 'a')}) << sig;
        EXPECT_TRUE(entries(deep).empty()) << sig;
    }
}

// A process id that ran a moment ago and runs no more.
pid_t gone_pid() {
    const pid_t pid = ::fork();
    if (pid == 0) ::_exit(0);
    ::waitpid(pid, nullptr, 0);
    return pid;
}

TEST(AtomicFile, NamesItMakesNeverFollowALinkNorTakeANonFile) {
    TempDir dir;
    dir.write("victim.txt", "precious\n");
    fs::create_symlink("victim.txt", ".t.tsv.partial");
    ASSERT_EQ(::mkfifo(".u.tsv.partial", 0600), 0);
    fs::create_directory(".v.tsv.partial");
    struct Case {
        const char* target;
        const char* temporary;
        const char* says;
    };
    for (const Case& c : {Case{"t.tsv", ".t.tsv.partial", "is a symbolic link"},
                          Case{"u.tsv", ".u.tsv.partial", "exists and is not a regular file"},
                          Case{"v.tsv", ".v.tsv.partial", "exists and is not a regular file"}}) {
        for (bool keep : {false, true}) {
            try {
                AtomicFile f(c.target, c.temporary, keep);
                ADD_FAILURE() << c.temporary << " was opened";
            } catch (const InputError& e) {
                EXPECT_NE(std::string(e.what()).find(std::string(c.target) + ": its temporary " +
                                                     c.temporary + " " + c.says),
                          std::string::npos)
                    << e.what();
            }
        }
    }
    EXPECT_EQ(dir.read("victim.txt"), "precious\n");
    EXPECT_TRUE(fs::is_symlink(".t.tsv.partial"));
    // A fixed temporary is created when missing, taken as it is otherwise
    // (a partial that a rerun resumes), and kept or removed as asked.
    {
        AtomicFile f("w.tsv", ".w.tsv.partial", true);
        f.write("rows\n");
    }
    EXPECT_EQ(dir.read(".w.tsv.partial"), "rows\n");
    {
        AtomicFile f("w.tsv", ".w.tsv.partial", false);
        ::lseek(f.fd(), 0, SEEK_END);
        f.write("more\n");
        f.commit();
    }
    EXPECT_EQ(dir.read("w.tsv"), "rows\nmore\n");
    EXPECT_FALSE(fs::exists(".w.tsv.partial"));
}

TEST(AtomicFile, TemporariesOfWritersThatAreGoneAreRemovedAndSaidSo) {
    TempDir dir;
    const std::string dead = std::to_string(gone_pid());
    const std::string self = process_tag();
    const std::string self_pid = std::to_string(::getpid());
    // Whether each is removed: only what a stopped writer of this user left.
    const std::vector<std::pair<std::string, bool>> files = {
        {".Time.part" + dead + "-4711-1", true}, // its writer is gone
        {".Time.part" + dead + "-3", true},      // an older name, without the start time
        {".LD.part" + self_pid + "-1-2", true},  // the process id now runs a later process
        {".LD.part" + self + "-9", false},       // this process's own
        {".LD.part" + dead + "-1-x", false},     // not a temporary's name
        {"Time.part" + dead + "-1-2", false},    // no leading dot: the user's
        {".notes.part", false},
    };
    for (const auto& [name, removed] : files) dir.write(name, "x");
    fs::create_directories(".keep" + dead + "-1-0/sub");
    dir.write(".keep" + dead + "-1-0/sub/Time", "x");
    fs::create_directory(".kept" + self + "-1");
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(remove_stale_temporaries(dir.path()), 4u);
    const std::string said = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(said.find("note: removed 4 temporaries in '" + dir.path().string() +
                        "' left by a writer that was "
                        "stopped before it could clean up"),
              std::string::npos)
        << said;
    for (const auto& [name, removed] : files) EXPECT_EQ(fs::exists(name), !removed) << name;
    EXPECT_FALSE(fs::exists(".keep" + dead + "-1-0"));
    EXPECT_TRUE(fs::exists(".kept" + self + "-1"));
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(remove_stale_temporaries("."), 0u);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");

    // A writer's first file in a folder does it (a fresh process, which has
    // not looked at any folder yet).
    dir.write(".Time.part" + dead + "-5-5", "torn");
    const pid_t child = ::fork();
    if (child == 0) {
        const int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, STDERR_FILENO);
        write_file("Time", "0.000000\n");
        // Its own temporaries are named after it, not after its parent.
        const bool own_tag = process_tag().starts_with(std::to_string(::getpid()) + "-");
        ::_exit(fs::exists(".Time.part" + dead + "-5-5") || !own_tag ? 1 : 0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(dir.read("Time"), "0.000000\n");
}

// A long-lived process (the Python module, a sweep keeping many points)
// writes into folders that come and go; a folder removed frees its inode
// number, and the next one made, at the same path or elsewhere, often gets
// it. Each new folder is still scanned by the first file written there,
// and a folder already scanned is not scanned again.
TEST(AtomicFile, AFolderMadeWhereAnotherWasRemovedIsScannedByItsFirstFile) {
    TempDir dir;
    const std::string dead = std::to_string(gone_pid());
    for (int round = 0; round < 8; ++round) {
        SCOPED_TRACE(round);
        fs::create_directory("out");
        write_file("out/Time", "1\n"); // the folder's first file scans it
        fs::remove_all("out");
        fs::create_directory("out");
        dir.write("out/.Time.part" + dead + "-7-1", "torn");
        ::testing::internal::CaptureStderr();
        write_file("out/Time", "2\n");
        const std::string said = ::testing::internal::GetCapturedStderr();
        EXPECT_FALSE(dir.exists("out/.Time.part" + dead + "-7-1"));
        EXPECT_NE(said.find("note: removed 1 temporary in 'out'"), std::string::npos) << said;
        // Scanned once: a stale file that appears later stays until the
        // next process (where the file system keeps folders' birth times;
        // elsewhere each change to the folder has it scanned again).
        struct statx sx;
        ASSERT_EQ(::statx(AT_FDCWD, "out", 0, STATX_BTIME, &sx), 0);
        dir.write("out/.LD.part" + dead + "-7-2", "torn");
        write_file("out/LD", "0\n");
        if (sx.stx_mask & STATX_BTIME) {
            EXPECT_TRUE(dir.exists("out/.LD.part" + dead + "-7-2"));
        }
        fs::remove_all("out");
    }
}

} // namespace
} // namespace vess
