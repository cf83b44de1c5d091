// A host file mapped for reading, so that a copy to a disk hands the class
// layer the file's own pages instead of reading every byte into a buffer
// first (one copy of the data less, and the host's cost of a large read).
//
// A mapped file that another program cuts short while it is read would stop
// the process (SIGBUS on a page past the new end). While a MappedFile lives,
// such a fault in its range is caught: the rest of the mapping becomes zero
// pages, and changed() says the file is no longer what the copy started from,
// so the copy fails and says why instead of the program dying. A file cut
// inside its last page shows zeros without a fault; changed() sees that from
// the file's size.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace hbxsim {

class MappedFile {
public:
    MappedFile() = default;
    ~MappedFile();
    MappedFile(const MappedFile&) = delete;
    MappedFile& operator=(const MappedFile&) = delete;

    // Maps the first `bytes` bytes of the open regular file `fd` (kept open by the
    // caller). One mapping at a time in the process. Returns an error text, or "".
    std::string map(int fd, uint64_t bytes);
    const uint8_t* data() const { return data_; }
    uint64_t size() const { return bytes_; }
    // Whether the file was cut short since it was mapped (the bytes read may be zeros).
    bool changed() const;

private:
    void unmap();

    int fd_ = -1;
    uint8_t* data_ = nullptr;
    uint64_t bytes_ = 0;
    size_t mapped_ = 0;  // whole pages
};

}  // namespace hbxsim
