// The object namespace's \BaseNamedObjects directory: events that user-mode
// programs (a test, or hbxsim acting as a management application) create by
// name, and that the driver opens with ZwOpenEvent. A program that deletes its
// event takes the name away; an object the driver still references stays
// valid until the machine ends, as a referenced object would.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "nt/objects.h"
#include "os/kernel/Machine.h"

namespace hbxos {

class NamedObjects {
public:
    explicit NamedObjects(Machine& machine);
    static NamedObjects& current();

    // name: as a program names it ("HbxEvents" or "Global\HbxEvents").
    KEVENT* createEvent(const std::string& name, EVENT_TYPE type = NotificationEvent, bool signalled = false);
    bool deleteEvent(const std::string& name);
    KEVENT* event(const std::string& name) const;
    bool signalled(const std::string& name) const;
    void reset(const std::string& name);
    uint64_t opens(const std::string& name) const;  // successful ZwOpenEvent calls
    std::vector<std::string> names() const;

    // Every ZwOpenEvent waits this long first (a slow object manager).
    void setOpenDelay(int64_t delay100ns) { openDelay_ = delay100ns; }
    int64_t openDelay() const { return openDelay_; }

    // "\BaseNamedObjects\X" or "\BaseNamedObjects\Global\X" -> "x"; empty when not in the directory.
    static std::string directoryName(const std::string& path);
    KEVENT* open(const std::string& path);

private:
    struct Entry {
        std::string name;
        KEVENT* event;
        uint64_t opens = 0;
    };
    std::map<std::string, Entry> events_;  // by lower-case name
    std::vector<std::unique_ptr<KEVENT>> objects_;  // every event ever created
    int64_t openDelay_ = 0;
};

}  // namespace hbxos
