// libFuzzer target: machine descriptions as a user (or anyone who can hand
// hbxsim a file) could write them. Whatever the bytes, the reader either
// builds a machine within the platform's limits or refuses with a
// DescriptionError; any other exception, a crash or a stack overflow is a
// fault. What it accepts must satisfy every rule it promises.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>

#include <set>
#include <string>
#include <string_view>

#include "sim/MachineDescription.h"
#include "sim/StateDir.h"

namespace {

void check(bool holds) {
    if (!holds) abort();
}

// The promises of an accepted description, checked without the reader's own code.
void checkAccepted(const hbxsim::MachineDescription& m) {
    check(m.processors >= 1 && m.processors <= hbxsim::kSchedulerProcessorLimit);
    check(m.memoryBytes >= hbxsim::minimumMemoryBytes() && m.memoryBytes % 4096 == 0);
    std::set<std::string> names, images, serials;
    for (const hbxsim::DriveDescription& d : m.drives) {
        check(names.insert(d.name).second);
        check(images.insert(d.image).second);
        check(serials.insert(hbxsim::identifyingSerial(d.serial)).second);
        check(!d.image.empty() && d.image.find('/') == std::string::npos && d.image.front() != '.');
        check(!hbxsim::StateDir::isOwnFile(d.image));
        check(d.sectorSize == 512 || d.sectorSize == 4096);
        check(d.sectors > 0 && d.capacityBytes() / d.sectorSize == d.sectors);
        check(d.bus != hbxsim::DriveBus::Sata || d.slot < m.ahciPorts);
        check(m.findDrive(d.name) == &d);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    try {
        checkAccepted(hbxsim::MachineDescription::parse(text, "fuzz.toml"));
    } catch (const hbxsim::DescriptionError&) {
        // Refused, as outside input may be.
    }
    return 0;
}
