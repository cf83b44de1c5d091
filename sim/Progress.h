// Progress of a long transfer, on standard error when that is a terminal.
#pragma once

#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <iostream>
#include <string>

namespace hbxsim {

// Redraws one status line in place with a carriage return while a long transfer runs. The
// constructor decides once whether anything is shown at all; the caller then passes its running
// byte count to update, and finish or the destructor wipes the line.
class Progress {
public:
    Progress(std::string what, uint64_t total) : what_(std::move(what)), total_(total) {
        // Transfers under 64 MiB stay silent, and so does output that is not a terminal.
        enabled_ = ::isatty(STDERR_FILENO) == 1 && total_ >= (64ull << 20);
        // last_ starts at the same moment, so the first line waits 200 ms unless the transfer has
        // already reached its total.
        start_ = last_ = std::chrono::steady_clock::now();
    }
    ~Progress() { finish(); }
    void update(uint64_t done) {
        if (!enabled_) return;
        const auto now = std::chrono::steady_clock::now();
        if (done < total_ && now - last_ < std::chrono::milliseconds(200)) return;
        last_ = now;
        const double seconds = std::chrono::duration<double>(now - start_).count();
        const double rate = seconds > 0 ? static_cast<double>(done) / seconds : 0;
        char line[160];
        if (rate > 0 && done < total_) {
            // Assumes the average rate since the start holds: 300 MiB left at 4 MiB/s gives 75,
            // printed as 1:15.
            const auto left = static_cast<uint64_t>(static_cast<double>(total_ - done) / rate);
            std::snprintf(line, sizeof line, "\r%s: %llu of %llu MiB, %.1f MiB/s, %llu:%02llu left   ", what_.c_str(),
                          static_cast<unsigned long long>(done >> 20), static_cast<unsigned long long>(total_ >> 20),
                          rate / (1 << 20), static_cast<unsigned long long>(left / 60),
                          static_cast<unsigned long long>(left % 60));
        } else {
            std::snprintf(line, sizeof line, "\r%s: %llu of %llu MiB   ", what_.c_str(),
                          static_cast<unsigned long long>(done >> 20), static_cast<unsigned long long>(total_ >> 20));
        }
        std::cerr << line << std::flush;
        shown_ = true;
    }
    void finish() {
        if (shown_) std::cerr << "\r" << std::string(78, ' ') << "\r" << std::flush;
        // Cleared so that the destructor's call after an explicit one prints nothing.
        shown_ = false;
    }

private:
    std::string what_;
    uint64_t total_;
    bool enabled_ = false;
    bool shown_ = false;
    std::chrono::steady_clock::time_point start_;
    std::chrono::steady_clock::time_point last_;
};

}  // namespace hbxsim
