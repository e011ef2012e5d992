#pragma once
// Progress of a sweep on standard error: a bar redrawn in place when it is
// a terminal (points done, failures, rate, time left), a plain line every
// few seconds when it is not, nothing when quiet.
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <functional>
#include <string>

namespace vess::sweep {

class Progress {
public:
    virtual ~Progress() = default;
    virtual void start(std::size_t total) = 0;
    // Called after each finished point (from the thread that writes rows).
    virtual void update(std::size_t done, std::size_t failed) = 0;
    virtual void finish(std::size_t done, std::size_t failed) = 0;
};

enum class ProgressMode { automatic, bar, lines, quiet };

class ConsoleProgress : public Progress {
public:
    using Clock = std::function<double()>; // seconds, monotonic
    // automatic: bar when `stream` is a terminal, else lines.
    explicit ConsoleProgress(ProgressMode mode, std::FILE* stream = stderr, Clock clock = {},
                             std::string label = "vessimor-sweep");
    void start(std::size_t total) override;
    void update(std::size_t done, std::size_t failed) override;
    void finish(std::size_t done, std::size_t failed) override;
    ProgressMode mode() const { return mode_; }

    // Seconds between two plain lines, and between two redraws of the bar.
    double line_interval = 5.0;
    double bar_interval = 0.1;

private:
    std::string status(std::size_t done, std::size_t failed, double now) const;
    ProgressMode mode_;
    std::FILE* stream_;
    Clock clock_;
    std::string label_;
    std::size_t total_ = 0;
    double started_ = 0.0, last_ = 0.0;
    bool drawn_ = false;
    std::size_t printed_ = static_cast<std::size_t>(-1); // points done at the last plain line
};

// "1:05:03", "4:07", "12 s" style durations for the progress line.
std::string format_duration(double seconds);

} // namespace vess::sweep
