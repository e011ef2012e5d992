/*
 * Turns counts of done and failed points into progress text on a stream, either as a bar redrawn
 * in place or as occasional plain lines. A run calls start first, which sets the total and the
 * time origin that the rate and time left are computed from, then update as points complete, then
 * finish. Both update and finish take their text from status.
 */
#include "sweep/progress.hpp"

#include <chrono>
#include <cmath>
#include <unistd.h>

namespace vess::sweep {

namespace {

double steady_seconds() {
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

} // namespace

std::string format_duration(double seconds) {
    if (!std::isfinite(seconds) || seconds < 0) return "?";
    // Rounding comes before the choice of format, so 59.6 becomes 60 and prints as 1:00, not 60 s;
    // 3725 prints as 1:02:05.
    const auto s = static_cast<long long>(std::llround(seconds));
    char buf[48];
    if (s < 60)
        std::snprintf(buf, sizeof buf, "%lld s", s);
    else if (s < 3600)
        std::snprintf(buf, sizeof buf, "%lld:%02lld", s / 60, s % 60);
    else
        std::snprintf(buf, sizeof buf, "%lld:%02lld:%02lld", s / 3600, s / 60 % 60, s % 60);
    return buf;
}

ConsoleProgress::ConsoleProgress(ProgressMode mode, std::FILE* stream, Clock clock, std::string label)
    : mode_(mode), stream_(stream), clock_(clock ? std::move(clock) : Clock(steady_seconds)),
      label_(std::move(label)) {
    if (mode_ == ProgressMode::automatic)
        mode_ = isatty(fileno(stream_)) ? ProgressMode::bar : ProgressMode::lines;
}

void ConsoleProgress::start(std::size_t total) {
    total_ = total;
    started_ = last_ = clock_();
    drawn_ = false;
    // The largest size_t stands for no line printed yet, so a finish with zero points done still
    // differs from it.
    printed_ = static_cast<std::size_t>(-1);
}

std::string ConsoleProgress::status(std::size_t done, std::size_t failed, double now) const {
    const double elapsed = now - started_;
    // The rate is the average since start; while it is zero the time left shows as "?" instead of
    // dividing by zero.
    const double rate = elapsed > 0 ? static_cast<double>(done) / elapsed : 0.0;
    char buf[160];
    std::snprintf(buf, sizeof buf, "%zu/%zu points, %zu failed, %.1f/s", done, total_, failed, rate);
    std::string s = buf;
    if (done < total_)
        s += ", " +
             (rate > 0 ? format_duration(static_cast<double>(total_ - done) / rate) : std::string("?")) +
             " left";
    else
        s += ", " + format_duration(elapsed);
    return s;
}

void ConsoleProgress::update(std::size_t done, std::size_t failed) {
    if (mode_ == ProgressMode::quiet) return;
    const double now = clock_();
    if (mode_ == ProgressMode::lines) {
        if (now - last_ < line_interval) return;
        last_ = now;
        printed_ = done;
        std::fprintf(stream_, "%s: %s\n", label_.c_str(), status(done, failed, now).c_str());
        std::fflush(stream_);
        return;
    }
    // The first draw and the one at completion skip the throttle.
    if (drawn_ && now - last_ < bar_interval && done < total_) return;
    last_ = now;
    drawn_ = true;
    constexpr int width = 30;
    // The cast truncates: 7 of 20 gives 10.5, so 10 marks. An empty total shows a full bar.
    const int filled =
        total_ ? static_cast<int>(width * static_cast<double>(done) / static_cast<double>(total_)) : width;
    std::string bar(static_cast<std::size_t>(filled), '#');
    bar.resize(width, '.');
    // The carriage return redraws over the same line, and the escape erases what a longer earlier
    // text left behind.
    std::fprintf(stream_, "\r[%s] %s\x1b[K", bar.c_str(), status(done, failed, now).c_str());
    std::fflush(stream_);
}

void ConsoleProgress::finish(std::size_t done, std::size_t failed) {
    if (mode_ == ProgressMode::quiet) return;
    if (mode_ == ProgressMode::bar) {
        // Clearing this gets the final counts past the throttle in update.
        drawn_ = false;
        update(done, failed);
        std::fputc('\n', stream_);
        std::fflush(stream_);
        return;
    }
    // A plain last line only when the sweep lasted long enough to print others.
    const double now = clock_();
    if (now - started_ >= line_interval && printed_ != done) {
        std::fprintf(stream_, "%s: %s\n", label_.c_str(), status(done, failed, now).c_str());
        std::fflush(stream_);
    }
}

} // namespace vess::sweep
