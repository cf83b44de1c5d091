// Simulated processes: tests and hbxsim start and end them, and every routine
// a driver registered with PsSetCreateProcessNotifyRoutineEx hears of it, as
// the kernel would tell it. Also the request information StorPort hands out
// for SRBs that came from above (the class layer records it per SRB).
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "nt/process.h"
#include "nt/requestinfo.h"
#include "os/kernel/Machine.h"

namespace hbxos {

class Processes {
public:
    explicit Processes(Machine& machine);
    static Processes& current();

    // Starts a process whose image was opened as `imagePath` (for example
    // u"\\Device\\HarddiskVolume3\\Windows\\explorer.exe"); its id. An empty path
    // leaves the image name unavailable to the routines.
    uint64_t start(const std::u16string& imagePath, uint64_t parentId = 4);
    // Ends a running process; false when no such process runs.
    bool end(uint64_t processId);
    bool running(uint64_t processId) const { return running_.count(processId) != 0; }
    size_t registeredRoutines() const { return routines_.size(); }

    NTSTATUS setRoutine(PCREATE_PROCESS_NOTIFY_ROUTINE_EX routine, bool remove);

private:
    std::vector<PCREATE_PROCESS_NOTIFY_ROUTINE_EX> routines_;
    std::map<uint64_t, std::u16string> running_;
    uint64_t nextId_ = 1000;
};

// What StorPort knows of the requests in flight, keyed by SRB.
class RequestInfoTable {
public:
    explicit RequestInfoTable(Machine&) {}
    static RequestInfoTable& current();

    void set(const SCSI_REQUEST_BLOCK* srb, const STOR_REQUEST_INFO& info) { infos_[srb] = info; }
    void clear(const SCSI_REQUEST_BLOCK* srb) { infos_.erase(srb); }
    // StorPort's answer to ExtFunctionGetRequestInfo.
    ULONG answer(const SCSI_REQUEST_BLOCK* srb, STOR_REQUEST_INFO* out) const;

private:
    std::map<const SCSI_REQUEST_BLOCK*, STOR_REQUEST_INFO> infos_;
};

}  // namespace hbxos
