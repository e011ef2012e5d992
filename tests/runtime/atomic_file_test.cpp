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

std::vector<std::string> entries(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

std::string write_error(const fs::path& target, std::string_view bytes = "x\n") {
    try {
        write_file(target, bytes);
    } catch (const RuntimeError& e) {
        return e.what();
    }
    return "written";
}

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
        AtomicFile dropped("t.txt");
        dropped.write("never\n");
    }
    EXPECT_EQ(dir.read("t.txt"), "from b\n");
    EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"t.txt"});
}

TEST(AtomicFile, TakesTheUsersFileModeAndFollowsLinks) {
    TempDir dir;
    for (mode_t mask : {022u, 077u, 002u}) {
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
    write_file("link.txt", "new");
    EXPECT_TRUE(fs::is_symlink("link.txt"));
    EXPECT_EQ(dir.read("real/r.txt"), "new");
    EXPECT_EQ(entries(dir.path() / "real"), std::vector<std::string>{"r.txt"});
}

TEST(AtomicFile, DevicesAndStreamsAreWrittenInPlaceNeverReplaced) {
    TempDir dir;
    EXPECT_EQ(write_error("/dev/null"), "written");
    struct stat st;
    ASSERT_EQ(::stat("/dev/null", &st), 0);
    EXPECT_TRUE(S_ISCHR(st.st_mode));
    EXPECT_TRUE(writes_directly("-"));
    EXPECT_TRUE(writes_directly("/dev/stdout"));
    EXPECT_FALSE(writes_directly("t.txt"));
    // A pipe, by name and as /dev/fd/N.
    ASSERT_EQ(::mkfifo("fifo", 0600), 0);
    EXPECT_TRUE(writes_directly("fifo"));
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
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
        const pid_t pid = ::fork();
        if (pid == 0) {
            remove_temporaries_on_signals();
            AtomicFile f("big.txt");
            f.write(std::string(1 << 16, 'x'));
            ::raise(sig);
            ::_exit(0); // not reached
        }
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == sig) << sig;
        EXPECT_TRUE(entries(dir.path()).empty()) << sig;
    }
}

} // namespace
} // namespace vess
