/*
 * Obtains, describes and gives up the pages lent to an NVMe controller. allocate first tries DMA
 * chunks, halving a request that fails, and turns to a single pool buffer when the chunks stay
 * below the minimum. Both routes fill the same descriptor page and count, but only chunks have
 * entries in the chunk vector. The resulting size and list address go to the caller in a
 * Description; no command is sent from here. Afterwards release frees everything, while abandon
 * drops the pointers and leaves the memory in place.
 */
#include "nvme/HostMemoryBuffer.h"

#include <string.h>

#include "platform/TraceLogger.h"

namespace {
constexpr GUID kTraceGuid = {0x6e1f0a21, 0x0d3b, 0x4c55, {0x9a, 0x10, 0x4e, 0x21, 0x7b, 0x90, 0x12, 0x04}};
constexpr ULONG kListTag = makePoolTag("halt");
constexpr ULONG kFallbackTag = makePoolTag("hnmt");
constexpr ULONG kVectorTag = makePoolTag("vect");
}  // namespace

bool HmbDescriptorList::addChunk(ULONG pages) {
    if (count >= kMaxDescriptors) return false;
    // The vector grows before the block is allocated, so a block that was obtained has a slot to
    // be remembered in. Capacity goes 1, 2, 4 and so on.
    if (chunkCount == chunkCapacity) {
        ULONG next = chunkCapacity ? chunkCapacity * 2 : 1;
        auto** grown = static_cast<void**>(allocatePool(poolOwner, next * sizeof(void*), kVectorTag));
        if (grown == nullptr) return false;
        if (chunks != nullptr) {
            memcpy(grown, chunks, chunkCount * sizeof(void*));
            freePool(poolOwner, chunks);
        }
        chunks = grown;
        chunkCapacity = next;
    }
    DmaAllocator::Block block;
    if (chunkAllocator->allocate(0, pages * 4096, &block) != 0) return false;
    // The descriptor takes the physical address for the controller, the vector the virtual one for
    // freeing. Both are at the same index, which freeChunks depends on.
    page[count].address = block.physical;
    page[count].pages = pages;
    page[count].reserved = 0;
    ++count;
    chunks[chunkCount++] = block.virtualAddress;
    return true;
}

// Sizes come from the descriptors, so the descriptor page must still exist. Fallback descriptors
// leave chunkCount at 0, so nothing is freed twice through this loop.
void HmbDescriptorList::freeChunks() {
    for (ULONG i = 0; i < chunkCount; ++i) chunkAllocator->free(chunks[i], page[i].pages * 4096);
    chunkCount = 0;
    count = 0;
}

void HmbDescriptorList::release() {
    // Must come before pageBlock is freed, because the chunk sizes are read from it.
    freeChunks();
    if (chunks != nullptr) freePool(poolOwner, chunks);
    chunks = nullptr;
    chunkCapacity = 0;
    if (pageBlock != nullptr) freePool(poolOwner, pageBlock);
    pageBlock = nullptr;
    page = nullptr;
}

HostMemoryBuffer::HostMemoryBuffer(NvmePort* owner, PoolOwner* pool)
    : chunkAllocator(owner), list{nullptr, nullptr, pool, 0, nullptr, nullptr, 0, 0}, poolOwner(pool), size(0),
      allocated(0), enabled(0), fallback(nullptr), on(1), maxPages(0) {
    // The list points at a member of this same object, so a bytewise copy would still use the
    // original's allocator.
    list.chunkAllocator = &chunkAllocator;
}

HostMemoryBuffer::~HostMemoryBuffer() { release(); }

// Returns the pages obtained, possibly fewer than asked. A failed request is split with the larger
// half first, 5 into 3 and 2. The last attempts are at depth 8, where 1024 pages have become
// pieces of 4; that depth has at most 256 pieces, as many as there are descriptors.
ULONG HostMemoryBuffer::allocateChunks(ULONG pages, ULONG depth) {
    if (pages == 0) return 0;
    if (depth == 9) {
        traceLine(TRACE_LEVEL_WARNING, kTraceGuid, 1, "HostMemoryBuffer: split limit reached at %u pages", pages);
        return 0;
    }
    if (list.addChunk(pages)) return pages;
    return allocateChunks(pages - pages / 2, depth + 1) + allocateChunks(pages / 2, depth + 1);
}

void HostMemoryBuffer::describe(Description* out, UCHAR memoryReturn) const {
    out->memoryReturn = memoryReturn;
    out->pages = size;
    out->count = list.count;
    out->listPhysical = list.page ? static_cast<ULONG64>(MmGetPhysicalAddress(list.page).QuadPart) : 0;
}

bool HostMemoryBuffer::allocate(ULONG minimum, ULONG preferred, Description* out) {
    if (preferred == 0 || preferred < minimum) return false;
    // Read before it is set to 1 below: the description reports 0 on the first success and 1 when
    // a buffer already held is described again.
    UCHAR wasAllocated = allocated;
    if (list.page == nullptr) {
        // The controller reads the list as one physical page: take the aligned page inside two.
        list.pageBlock = allocatePool(poolOwner, 8192, kListTag);
        if (list.pageBlock == nullptr) return false;
        // Rounds up to a page boundary: 0x12345010 becomes 0x12346000. The shift is at most 4095
        // bytes, so a whole page, exactly 256 descriptors of 16 bytes, fits in the 8192.
        ULONG_PTR at = (reinterpret_cast<ULONG_PTR>(list.pageBlock) + 4095) & ~static_cast<ULONG_PTR>(4095);
        list.page = reinterpret_cast<HmbDescriptor*>(at);
        memset(list.page, 0, 4096);
    }
    ULONG total = allocated ? size : allocateChunks(preferred, 0);
    if (total < minimum) {
        // Resets count to 0 too, so the fallback's descriptors start at the first entry.
        list.freeChunks();
        fallback = static_cast<UCHAR*>(allocatePool(poolOwner, preferred * 4096, kFallbackTag));
        total = 0;
        if (fallback != nullptr) {
            ULONG at = 0;
            while (at < preferred && list.count < HmbDescriptorList::kMaxDescriptors) {
                // Each pass covers one physically contiguous run. Pages at 0x1000, 0x2000 and
                // 0x5000 become two descriptors, one of 2 pages and one of 1.
                ULONG64 start = static_cast<ULONG64>(MmGetPhysicalAddress(fallback + at * 4096ull).QuadPart);
                ULONG run = 1;
                while (at + run < preferred &&
                       static_cast<ULONG64>(MmGetPhysicalAddress(fallback + (at + run) * 4096ull).QuadPart) ==
                           start + run * 4096ull) {
                    ++run;
                }
                list.page[list.count].address = start;
                list.page[list.count].pages = run;
                list.page[list.count].reserved = 0;
                ++list.count;
                total += run;
                at += run;
            }
            // The descriptors ran out first. Only the pages they name count towards total, which
            // may still reach the minimum.
            if (at < preferred) {
                traceLine(TRACE_LEVEL_WARNING, kTraceGuid, 2, "HostMemoryBuffer: %u descriptors hold %u of %u pages",
                          list.count, total, preferred);
            }
        }
        if (total < minimum) {
            freeFallback();
            list.release();
            return false;
        }
    }
    size = total;
    describe(out, wasAllocated);
    allocated = 1;
    return true;
}

void HostMemoryBuffer::freeFallback() {
    if (fallback != nullptr) freePool(poolOwner, fallback);
    fallback = nullptr;
    list.count = 0;
}

// Does not tell the controller, so it must have stopped using the memory beforehand. A second call
// finds null pointers and frees nothing.
void HostMemoryBuffer::release() {
    if (fallback != nullptr) {
        freePool(poolOwner, fallback);
        fallback = nullptr;
        list.count = 0;
    }
    list.release();
    size = 0;
    allocated = 0;
    enabled = 0;
}

ULONG64 HostMemoryBuffer::abandon() {
    ULONG64 bytes = 0;
    if (list.pageBlock != nullptr) bytes += 8192;
    if (fallback != nullptr) {
        bytes += static_cast<ULONG64>(size) * 4096;
    } else {
        // Summed before chunkCount is cleared below. One chunk of 256 pages gives 1048576 bytes,
        // plus 8192 for the list block.
        for (ULONG i = 0; i < list.chunkCount; ++i) bytes += static_cast<ULONG64>(list.page[i].pages) * 4096;
    }
    // The chunk vector is the driver's own bookkeeping; everything the descriptors name stays.
    if (list.chunks != nullptr) freePool(poolOwner, list.chunks);
    list.chunks = nullptr;
    list.chunkCount = list.chunkCapacity = 0;
    list.count = 0;
    // With these pointers cleared, the destructor's release finds nothing to free and the
    // controller's pages stay allocated.
    list.pageBlock = nullptr;
    list.page = nullptr;
    fallback = nullptr;
    size = 0;
    allocated = 0;
    enabled = 0;
    return bytes;
}
