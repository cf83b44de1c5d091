// The bad-block log's report to the system event log: kept apart from the log's
// format code, which the metadata fuzzer builds without the platform.
#include "nt/kernel.h"
#include "platform/EventLogWriter.h"
#include "raid/metadata/BbmLogMgr.h"

namespace {

// A number as decimal text, for an insertion string.
void decimalText(ULONG value, WCHAR (&out)[11]) {
    WCHAR digits[10];
    ULONG n = 0;
    do {
        digits[n++] = static_cast<WCHAR>(u'0' + value % 10);
        value /= 10;
    } while (value != 0);
    for (ULONG i = 0; i < n; ++i) {
        out[i] = digits[n - 1 - i];
    }
    out[n] = 0;
}

}  // namespace

void BbmLogMgr::reportToEventLog(ULONG entries, ULONG threshold, ULONG arrayPosition) {
    if (!takeReport(entries, threshold) || KeGetCurrentIrql() != PASSIVE_LEVEL) {
        return;
    }
    WCHAR found[11];
    WCHAR capacity[11];
    WCHAR array[11];
    decimalText(entries, found);
    decimalText(kBbmLogMaxEntries, capacity);
    decimalText(arrayPosition, array);
    const WCHAR* strings[3] = {found, capacity, array};
    writeEventLogEntry(kEventBadBlocks, strings, strings + 3);
}
