/*
 * Creates a uniquely named folder at construction and deletes it with its contents at destruction;
 * the file helpers resolve names against it, whether or not the working directory was moved there.
 */
#pragma once
// A fresh temporary folder that a test works in; the working directory is
// moved there for the test's lifetime and restored afterwards.
#include <atomic>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <unistd.h>

namespace vess::testing {

class TempDir {
public:
    explicit TempDir(bool enter = true) : previous_(std::filesystem::current_path()) {
        static std::atomic<unsigned> counter{0};
        std::random_device rd;
        // The counter separates objects within one process, the process id programs running at
        // once.
        path_ =
            std::filesystem::temp_directory_path() / ("vessimor-test-" + std::to_string(::getpid()) + "-" +
                                                      std::to_string(rd()) + "-" + std::to_string(counter++));
        std::filesystem::create_directories(path_);
        if (enter) std::filesystem::current_path(path_);
    }
    ~TempDir() {
        std::error_code ec;
        // Leaving comes before deleting, and also undoes a move the test made itself; the
        // error_code overloads report failure without throwing.
        std::filesystem::current_path(previous_, ec);
        std::filesystem::remove_all(path_, ec);
    }
    // A copy's destructor would delete the folder while the other object still uses it.
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }

    void write(const std::string& name, const std::string& content) const {
        std::ofstream(path_ / name, std::ios::binary) << content;
    }
    // A file that cannot be opened reads as empty.
    std::string read(const std::string& name) const {
        std::ifstream in(path_ / name, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }
    bool exists(const std::string& name) const { return std::filesystem::exists(path_ / name); }

private:
    std::filesystem::path previous_;
    std::filesystem::path path_;
};

} // namespace vess::testing
