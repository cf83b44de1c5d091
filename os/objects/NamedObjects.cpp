/*
 * Keeps named events for each machine and lets driver code open them by path through ZwOpenEvent.
 * Events sit in an owning list, while a map keyed by lowercased name points to them. Program-side
 * calls strip an optional "Global\" and lowercase the name; directoryName does the same for kernel
 * paths, so both reach the same entry. ZwOpenEvent checks its caller, waits out any configured
 * delay, looks up the event and wraps it in a handle.
 */
#include "os/objects/NamedObjects.h"

#include <cctype>

#include "os/kernel/MachineImpl.h"
#include "os/objects/PerMachine.h"
#include "os/registry/Utf16.h"

struct OBJECT_TYPE {
    const char* name;
};

namespace {
OBJECT_TYPE g_eventType{"Event"};

std::string lowered(const std::string& s) {
    std::string out = s;
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// A program's name for an event: "Global\" names the same directory.
std::string programName(const std::string& name) {
    // Any case matches, and one prefix is removed: "GLOBAL\Ready" becomes "Ready". substr shortens
    // itself for names under seven characters.
    if (lowered(name.substr(0, 7)) == "global\\") return name.substr(7);
    return name;
}
}  // namespace

OBJECT_TYPE* ExEventObjectType = &g_eventType;

namespace hbxos {

NamedObjects::NamedObjects(Machine&) {}

NamedObjects& NamedObjects::current() { return perMachine<NamedObjects>(); }

KEVENT* NamedObjects::createEvent(const std::string& name, EVENT_TYPE type, bool signalled) {
    std::string n = programName(name);
    auto it = events_.find(lowered(n));
    // An existing event is returned as it is; the type and signalled arguments are then ignored.
    if (it != events_.end()) return it->second.event;
    auto object = std::make_unique<KEVENT>();
    KeInitializeEvent(object.get(), type, signalled ? TRUE_B : FALSE_B);
    KEVENT* e = object.get();
    objects_.push_back(std::move(object));
    // The key is lowercased, while the entry keeps the spelling that names() reports.
    events_[lowered(n)] = Entry{n, e, 0};
    return e;
}

// Removes only the name. The KEVENT stays in objects_, so pointers handed out earlier remain
// valid, and creating the name again makes a new event.
bool NamedObjects::deleteEvent(const std::string& name) { return events_.erase(lowered(programName(name))) != 0; }

KEVENT* NamedObjects::event(const std::string& name) const {
    auto it = events_.find(lowered(programName(name)));
    return it == events_.end() ? nullptr : it->second.event;
}

bool NamedObjects::signalled(const std::string& name) const {
    KEVENT* e = event(name);
    return e != nullptr && KeReadStateEvent(e) != 0;
}

void NamedObjects::reset(const std::string& name) {
    if (KEVENT* e = event(name)) KeClearEvent(e);
}

// Counts successful open() calls only, and starts from zero again if the event is deleted and
// recreated.
uint64_t NamedObjects::opens(const std::string& name) const {
    auto it = events_.find(lowered(programName(name)));
    return it == events_.end() ? 0 : it->second.opens;
}

std::vector<std::string> NamedObjects::names() const {
    std::vector<std::string> out;
    for (const auto& [_, e] : events_) out.push_back(e.name);
    return out;
}

std::string NamedObjects::directoryName(const std::string& path) {
    static const std::string kDirectory = "\\basenamedobjects\\";
    if (lowered(path.substr(0, kDirectory.size())) != kDirectory) return {};
    std::string rest = programName(path.substr(kDirectory.size()));
    // Names are leaves of the directory: anything further is another object.
    if (rest.empty() || rest.find('\\') != std::string::npos) return {};
    // Already in key form, so open() looks it up directly: "\BaseNamedObjects\Global\Ready" gives
    // "ready".
    return lowered(rest);
}

KEVENT* NamedObjects::open(const std::string& path) {
    std::string n = directoryName(path);
    if (n.empty()) return nullptr;
    auto it = events_.find(n);
    if (it == events_.end()) return nullptr;
    ++it->second.opens;
    return it->second.event;
}

}  // namespace hbxos

NTSTATUS ZwOpenEvent(HANDLE* eventHandle, ACCESS_MASK, OBJECT_ATTRIBUTES* objectAttributes) {
    auto& m = hbxos::machineImpl();
    m.requireIrqlAtMost(PASSIVE_LEVEL, "ZwOpenEvent");
    if (eventHandle == nullptr || objectAttributes == nullptr || objectAttributes->ObjectName == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    hbxos::NamedObjects& objects = hbxos::NamedObjects::current();
    if (objects.openDelay() > 0) {
        LARGE_INTEGER interval;
        // Negative means relative to now, in 100 ns units.
        interval.QuadPart = -objects.openDelay();
        KeDelayExecutionThread(KernelMode, FALSE_B, &interval);
    }
    // Looked up after the wait, so an event created or deleted during the delay counts.
    KEVENT* e = objects.open(hbxos::toUtf8(objectAttributes->ObjectName));
    if (e == nullptr) return STATUS_OBJECT_NAME_NOT_FOUND;
    hbxos::HandleEntry entry;
    entry.kind = hbxos::HandleEntry::Kind::Object;
    entry.object = e;
    entry.objectType = ExEventObjectType;
    *eventHandle = m.newHandle(entry);
    return STATUS_SUCCESS;
}
