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

// The category text and event number of a source tag; false for tag 0 (no line).
struct IoTraceCategory {
    const char* text;
    ULONG event;
    enum Form : UCHAR { Standard, ReferenceLba, Trim, NoRange } form;
};
bool ioTraceCategory(USHORT sourceTag, IoTraceCategory* category);

}  // namespace transport
