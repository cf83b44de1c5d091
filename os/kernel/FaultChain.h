#pragma once

#include <signal.h>

namespace hbxos {

// The stand-in's fault handlers (stack overflow rescue, put-off pool fills, buffer windows) each
// go in front of whatever handler was there, the sanitizer's included, and hand it every fault
// that is not their own.
inline void passFaultOn(const struct sigaction& previous, int number, siginfo_t* info, void* context) {
    if ((previous.sa_flags & SA_SIGINFO) != 0 && previous.sa_sigaction != nullptr) {
        previous.sa_sigaction(number, info, context);
        return;
    }
    if (previous.sa_handler != SIG_DFL && previous.sa_handler != SIG_IGN) {
        previous.sa_handler(number);
        return;
    }
    // The access runs again and the process ends as it would have.
    signal(SIGSEGV, SIG_DFL);
}

}  // namespace hbxos
