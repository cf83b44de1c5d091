// The bytes of a host file, or of a range of it (empty past its end): what a
// test compares a drive's image or a copied-out file with.
#pragma once

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <vector>

namespace testfiles {

inline std::vector<uint8_t> readFile(const std::filesystem::path& path, uint64_t offset = 0,
                                     uint64_t bytes = UINT64_MAX) {
    std::ifstream f(path, std::ios::binary);
    f.seekg(0, std::ios::end);
    const uint64_t size = static_cast<uint64_t>(f.tellg());
    if (!f || offset >= size) return {};
    bytes = std::min(bytes, size - offset);
    std::vector<uint8_t> data(bytes);
    f.seekg(static_cast<std::streamoff>(offset));
    f.read(reinterpret_cast<char*>(data.data()), static_cast<std::streamsize>(bytes));
    return data;
}

}  // namespace testfiles
