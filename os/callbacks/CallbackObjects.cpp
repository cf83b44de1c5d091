/*
 * Keeps named callback objects and delivers notifications to the functions registered on them. The
 * Ex* routines check the IRQL and their arguments, then work on the current CallbackObjects, which
 * owns the objects and their registrations. A driver opens an object by name, registers on the
 * pointer it got and later hands back the registration handle; PowerManager::notify enters from
 * the other side and reaches those same registrations through the object's name.
 */
#include "os/callbacks/CallbackObjects.h"

#include "os/kernel/MachineImpl.h"
#include "os/objects/PerMachine.h"

namespace hbxos {

namespace {

// Folds ASCII A-Z only; other letters must match exactly. The map's keys are in this form, so
// lookups and inserts both have to go through it.
std::u16string folded(const std::u16string& s) {
    std::u16string out = s;
    for (auto& c : out) {
        if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c - u'A' + u'a');
    }
    return out;
}

}  // namespace

CallbackObjects::CallbackObjects(Machine&) {
    // The kernel creates these at boot.
    create(u"\\Callback\\PowerState", true);
    create(u"\\Callback\\SetSystemTime", true);
}

CallbackObjects& CallbackObjects::current() { return perMachine<CallbackObjects>(); }

CALLBACK_OBJECT* CallbackObjects::find(const std::u16string& name) {
    auto it = objects_.find(folded(name));
    return it == objects_.end() ? nullptr : it->second.get();
}

// An existing object comes back unchanged: the name's spelling and allowMultiple stay as the first
// creator set them.
CALLBACK_OBJECT* CallbackObjects::create(const std::u16string& name, bool allowMultiple) {
    auto& slot = objects_[folded(name)];
    if (slot == nullptr) {
        slot = std::make_unique<CALLBACK_OBJECT>();
        slot->name = name;
        slot->allowMultiple = allowMultiple;
    }
    return slot.get();
}

void CallbackObjects::notify(const std::u16string& name, uintptr_t argument1, uintptr_t argument2) {
    CALLBACK_OBJECT* object = find(name);
    if (object == nullptr) return;
    std::vector<CALLBACK_OBJECT::Registration> copy;
    // Registrations are copied by value because a callback may register or unregister, which
    // changes the vector and frees entries. Such changes take effect from the next notification.
    for (const auto& r : object->registrations) copy.push_back(*r);
    for (const auto& r : copy) {
        r.function(r.context, reinterpret_cast<PVOID>(argument1), reinterpret_cast<PVOID>(argument2));
    }
}

size_t CallbackObjects::registrations(const std::u16string& name) {
    CALLBACK_OBJECT* object = find(name);
    return object == nullptr ? 0 : object->registrations.size();
}

PVOID CallbackObjects::registerCallback(CALLBACK_OBJECT* object, PCALLBACK_FUNCTION function, PVOID context) {
    // The object is looked up by address and not dereferenced until it matches, so a pointer this
    // table does not own yields nullptr.
    for (auto& [key, o] : objects_) {
        if (o.get() != object) continue;
        if (!object->allowMultiple && !object->registrations.empty()) return nullptr;
        auto r = std::make_unique<CALLBACK_OBJECT::Registration>();
        r->function = function;
        r->context = context;
        r->id = nextId_++;
        // The handle is the registration's own heap address. It stays valid when the vector grows,
        // since only the unique_ptr moves.
        PVOID handle = r.get();
        object->registrations.push_back(std::move(r));
        return handle;
    }
    return nullptr;
}

// The handle is only compared, never dereferenced, so null or an unknown value simply returns
// false. A match frees the registration, which ends the handle's life.
bool CallbackObjects::unregisterCallback(PVOID registration) {
    for (auto& [key, o] : objects_) {
        auto& regs = o->registrations;
        for (auto it = regs.begin(); it != regs.end(); ++it) {
            if (it->get() == registration) {
                regs.erase(it);
                return true;
            }
        }
    }
    return false;
}

void PowerManager::notify(uintptr_t argument1, uintptr_t argument2) {
    CallbackObjects::current().notify(u"\\Callback\\PowerState", argument1, argument2);
}

}  // namespace hbxos

NTSTATUS ExCreateCallback(PCALLBACK_OBJECT* callbackObject, OBJECT_ATTRIBUTES* objectAttributes, BOOLEAN create,
                          BOOLEAN allowMultipleCallbacks) {
    auto& m = hbxos::machineImpl();
    m.requireIrqlAtMost(PASSIVE_LEVEL, "ExCreateCallback");
    if (callbackObject == nullptr || objectAttributes == nullptr || objectAttributes->ObjectName == nullptr ||
        objectAttributes->ObjectName->Buffer == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    const UNICODE_STRING* s = objectAttributes->ObjectName;
    // Length counts bytes, not characters, and no terminator is relied on: 40 bytes give the 20
    // characters of \Callback\PowerState.
    std::u16string name(s->Buffer, s->Length / sizeof(WCHAR));
    auto& objects = hbxos::CallbackObjects::current();
    CALLBACK_OBJECT* object = objects.find(name);
    if (object == nullptr) {
        if (!create) return STATUS_OBJECT_NAME_NOT_FOUND;
        object = objects.create(name, allowMultipleCallbacks != 0);
    }
    // Counts each successful open, whether the object was found or has just been created.
    ++object->references;
    *callbackObject = object;
    return STATUS_SUCCESS;
}

PVOID ExRegisterCallback(PCALLBACK_OBJECT callbackObject, PCALLBACK_FUNCTION callbackFunction,
                         PVOID callbackContext) {
    auto& m = hbxos::machineImpl();
    m.requireIrqlAtMost(PASSIVE_LEVEL, "ExRegisterCallback");
    // A null result is the only failure signal; it also covers a second registration on an object
    // that does not allow several.
    if (callbackObject == nullptr || callbackFunction == nullptr) return nullptr;
    return hbxos::CallbackObjects::current().registerCallback(callbackObject, callbackFunction, callbackContext);
}

void ExUnregisterCallback(PVOID callbackRegistration) {
    auto& m = hbxos::machineImpl();
    m.requireIrqlAtMost(PASSIVE_LEVEL, "ExUnregisterCallback");
    // Unregistering the same handle twice ends up here, because the first call already removed it
    // from the table.
    if (!hbxos::CallbackObjects::current().unregisterCallback(callbackRegistration)) {
        m.fail("callback", "ExUnregisterCallback of a registration that does not exist");
    }
}
