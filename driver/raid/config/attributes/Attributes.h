// The engine's management attribute interface: every value a management
// application reads or changes is a numbered field of one of 26 object types.
// The RAID port layer builds a FieldRequest from an I/O control and posts it
// to the worker; the dispatcher checks it against the type table and calls
// the type's handler once per field, then the request's completion.
//
// A field's value buffer comes from outside the driver: the dispatcher only
// hands a handler a value pointer after it has checked that the field's
// declared size fits in what is left of the caller's buffer, and it zeroes
// that slot before a get handler runs, so a handler writes at most the
// field's size and never leaves stale bytes behind.
#pragma once

#include "nt/types.h"

class RaidQob;

struct FieldCompletion {
    void (*routine)(void* argument1, ULONG_PTR argument2);
    void* argument1;
    ULONG_PTR argument2;
};

struct FieldRequest {
    ULONG objectType;   // 0..25
    ULONG selector[5];  // word 0: object index; 1..3: sub-indices; 4: carried
    ULONG fieldId;      // one id, or kAllFields
    ULONG direction;    // kFieldGet or kFieldSet
    void* data;
    ULONG dataLength;
    ULONG status;       // written by the dispatcher
    FieldCompletion* completion;
};

constexpr ULONG kAllFields = 0xFFFFFFFF;
constexpr ULONG kFieldGet = 0;
constexpr ULONG kFieldSet = 1;
constexpr ULONG kAttrObjectTypes = 26;

// Status values a handler answers and the dispatcher stores.
namespace AttrStatus {
constexpr ULONG Done = 0;
constexpr ULONG NoObject = 3;        // no such volume, disk or array
constexpr ULONG NotServed = 4;       // field not handled, sub-index out of range, object lacks the part
constexpr ULONG NotReady = 5;        // engine not ready, type out of range
constexpr ULONG NoField = 6;         // no such field, buffer too small, nothing processed
constexpr ULONG AccessRefused = 7;
constexpr ULONG NotAllowed = 10;     // the platform does not allow the setting
constexpr ULONG BadValue = 11;       // a numeric value out of range
constexpr ULONG NoCachedVolume = 12;
}  // namespace AttrStatus

// Field access in the descriptor table.
constexpr USHORT kAccessAny = 0;
constexpr USHORT kAccessGet = 1;
constexpr USHORT kAccessSet = 2;

struct AttrFieldDesc {
    USHORT access;
    USHORT size;
    USHORT id;  // 32 x type + n
};
static_assert(sizeof(AttrFieldDesc) == 6);

// Every handler: (engine, the request's selector, name (always null), field
// id, value) -> status.
using AttrHandler = ULONG (*)(RaidQob* engine, const ULONG* selector, const char* name, ULONG fieldId, void* value);

struct AttrObjectType {
    USHORT type;
    USHORT fieldCount;
    const AttrFieldDesc* descriptors;
    ULONG kind;  // addressing kind, for the management side only
    AttrHandler setHandler;
    AttrHandler getHandler;
};

// The static type table, row i is type i.
const AttrObjectType* attrObjectTypes();
// The descriptor of one field id, or null.
const AttrFieldDesc* findAttrField(ULONG objectType, ULONG fieldId);

// ---- value helpers every handler uses (values are little-endian, unaligned)
void putFieldU32(void* value, ULONG number);
void putFieldU64(void* value, ULONG64 number);
ULONG getFieldU32(const void* value);
// Writes `text` into a field of `size` bytes, at most `maxChars` characters:
// a text that fills the field has no terminator, a shorter one is followed by
// zeroes up to the field's end.
void putFieldText(void* value, ULONG size, const char* text, ULONG maxChars);

// The volume-name rule of creation (field 130) and rename (field 418): a
// non-empty name of printable ASCII, at most 16 bytes, ended by a zero byte
// or the field's end. On refusal the configuration result code is left
// (VolumeNameMissing, VolumeNameInvalidChars) and false is returned; `out`
// receives the name padded with zeroes to 16 bytes on success.
bool validateVolumeName(RaidQob* engine, const void* value, char out[16]);
