// The per-I/O trace of member-disk requests: while the driver-wide I/O trace
// switch is on, each member request is stamped when it enters the transport
// and leaves one line when it completes, carrying the handle of the host
// request it serves so that a trace reader can tie the two together.
#pragma once

#include "nt/types.h"

struct QobIoReq;

namespace transport {

// The driver-wide per-I/O trace switch (the engine's "EtwEnabled").
bool ioTraceOn();
// The performance-counter stamp of a request entering the transport (switch on only).
void stampIoStart(QobIoReq* request);
// The member-I/O line of a completed member request; port: the SRB's path byte. Nothing
// while the switch is off.
void traceMemberIo(UCHAR port, const QobIoReq* request);

// A host request entering the engine: its start stamp, the next handle of
// the driver-wide numbering and its source tag (48 host I/O, 65 UNMAP).
// Nothing, and no handle taken, while the switch is off.
void traceHostIo(QobIoReq* request, USHORT source);
// The host-I/O line of a host request the engine completed; op: the host's
// operation code. Nothing while the switch is off.
void traceHostCompletion(const QobIoReq* request, UCHAR op);
// One descriptor of a member UNMAP as it goes to the device (its LBA already
// on the member). Nothing while the switch is off.
void traceTrimDescriptor(const QobIoReq* request, ULONG64 lba, ULONG blocks);

// The cache-policy hint of a host request as the non-volatile cache decided
// it: EXCLUDE (event 700) for a code with a bit of 0x10C0, else INCLUDE
// (event 701). Nothing while the switch is off.
void traceCachePolicyHint(const QobIoReq* request, ULONG raw);

// The category text and event number of a source tag; false for tag 0 (no line).
struct IoTraceCategory {
    const char* text;
    ULONG event;
    enum Form : UCHAR { Standard, ReferenceLba, Trim, NoRange } form;
};
bool ioTraceCategory(USHORT sourceTag, IoTraceCategory* category);

}  // namespace transport
