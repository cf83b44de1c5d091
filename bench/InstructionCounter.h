// Instructions retired by this thread between start() and stop(), from the
// processor's counter through perf_event_open; -1 where the machine offers no
// such counter (then callgrind gives the figure instead).
#pragma once

#include <linux/perf_event.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstring>

namespace hbxbench {

class InstructionCounter {
public:
    // inherit: also count threads the program starts after the counter opens
    // (the engine worker is a host thread of its own).
    explicit InstructionCounter(bool inherit = false) {
        perf_event_attr attr;
        std::memset(&attr, 0, sizeof(attr));
        attr.type = PERF_TYPE_HARDWARE;
        attr.size = sizeof(attr);
        attr.config = PERF_COUNT_HW_INSTRUCTIONS;
        attr.disabled = 1;
        attr.exclude_kernel = 1;
        attr.exclude_hv = 1;
        attr.inherit = inherit ? 1 : 0;
        fd_ = static_cast<int>(syscall(SYS_perf_event_open, &attr, 0, -1, -1, 0));
    }
    ~InstructionCounter() {
        if (fd_ >= 0) close(fd_);
    }
    InstructionCounter(const InstructionCounter&) = delete;
    InstructionCounter& operator=(const InstructionCounter&) = delete;

    bool available() const { return fd_ >= 0; }
    void start() {
        if (fd_ < 0) return;
        ioctl(fd_, PERF_EVENT_IOC_RESET, 0);
        ioctl(fd_, PERF_EVENT_IOC_ENABLE, 0);
    }
    // Instructions since start(), or -1 without a counter.
    double stop() {
        if (fd_ < 0) return -1;
        ioctl(fd_, PERF_EVENT_IOC_DISABLE, 0);
        long long count = 0;
        if (read(fd_, &count, sizeof(count)) != sizeof(count)) return -1;
        return static_cast<double>(count);
    }

private:
    int fd_ = -1;
};

}  // namespace hbxbench
