#include "process_heap.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#if defined(__GLIBC__)
#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>
#endif

namespace ombrel {

namespace {

#if defined(__GLIBC__) && defined(MADV_HUGEPAGE) && !defined(__SANITIZE_ADDRESS__)
constexpr std::size_t kMiB = 1024 * 1024;
constexpr std::uintptr_t kLargePage = 2 * kMiB;
// Each growth of the heap: address space only, nothing is touched until used.
constexpr std::size_t kStep = 32 * kMiB;

// The block that covers the heap's stretch before its first large page.
void* volatile before = nullptr;  // volatile: the compiler may not drop the block as unused

std::uintptr_t alignUp(std::uintptr_t at) {
    return (at + kLargePage - 1) & ~(kLargePage - 1);
}
#endif

}  // namespace

void useLargeHeapPages() {
#if defined(__GLIBC__) && defined(MADV_HUGEPAGE) && !defined(__SANITIZE_ADDRESS__)
    // One heap for every thread: a thread's own arena would grow in small
    // pages again. The threads that allocate at once (the QML loader, the
    // decoding in the pool) mostly take from their per-thread caches.
    mallopt(M_ARENA_MAX, 1);
    // Blocks of up to 32 MiB (the parser's buffers, images) come from the
    // heap, into its large pages, rather than from a mapping of their own.
    mallopt(M_MMAP_THRESHOLD, int(kStep));
    mallopt(M_TOP_PAD, int(kStep));
    // Freed memory at the heap's end is kept for reuse rather than given
    // back and taken again in small pages.
    mallopt(M_TRIM_THRESHOLD, int(2 * kStep));

    // Grow the heap once now (by the block and the step) and mark the new
    // part for large pages. A large page is only had where nothing was
    // written before the mark (the first write maps small ones for good), so
    // the part marked begins past the block and the heap's own note after it.
    void* probe = std::malloc(kLargePage);
    if (!probe)
        return;
    const auto from = reinterpret_cast<std::uintptr_t>(probe);
    const auto end = reinterpret_cast<std::uintptr_t>(sbrk(0));
    const std::uintptr_t first = alignUp(from + kLargePage + 64);
    const bool onTheHeap = from < end && end - from <= 2 * kStep;  // not a mapping of its own
    if (onTheHeap && first < end)
        madvise(reinterpret_cast<void*>(first), (end - first) & ~(kLargePage - 1), MADV_HUGEPAGE);
    std::free(probe);
    if (!onTheHeap || first >= end)
        return;
    // The heap hands out its free end in order, starting where the block
    // stood: a block that is never touched covers the stretch up to the
    // first large page, so that what the process allocates next lands in
    // large pages. It is kept, at no cost beyond its address space.
    before = std::malloc(first - from - 2 * sizeof(std::size_t));
#endif
}

}  // namespace ombrel
