// State of a stand-in service (registry, event log, named objects, work items)
// that lives exactly as long as the current simulated machine: created on
// first use, destroyed with the machine, and never carried over to the next
// machine of the process even when that one is built at the same address.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <memory>

#include "os/kernel/Machine.h"

namespace hbxos {

template <class T>
T& perMachine() {
    static Machine* owner = nullptr;
    static std::weak_ptr<T> state;
    Machine* machine = Machine::current();
    if (machine == nullptr) {
        std::fprintf(stderr, "hbxos: a platform service was used with no simulated machine\n");
        std::abort();
    }
    std::shared_ptr<T> s = state.lock();
    if (owner != machine || s == nullptr) {
        s = std::make_shared<T>(*machine);
        // The machine keeps its bug-check callbacks until it is destroyed: the
        // captured reference ties the state's lifetime to the machine's.
        machine->onBugCheck([s] {});
        state = s;
        owner = machine;
    }
    return *s;
}

}  // namespace hbxos
