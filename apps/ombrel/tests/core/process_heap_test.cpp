// The heap set up for large pages: what the process allocates after the
// call lands where the kernel backs it with large pages.
#include "process_heap.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

namespace {

bool largePagesOnRequest() {
    std::ifstream in("/sys/kernel/mm/transparent_hugepage/enabled");
    std::string modes;
    std::getline(in, modes);
    return modes.find("[madvise]") != std::string::npos || modes.find("[always]") != std::string::npos;
}

// The smaps fields of the mapping that holds `at`.
struct Mapping {
    bool found = false;
    bool eligible = false;        // THPeligible: 1
    long largePagesKiB = -1;      // AnonHugePages
};

Mapping mappingOf(const void* at) {
    const auto address = reinterpret_cast<std::uintptr_t>(at);
    std::ifstream smaps("/proc/self/smaps");
    Mapping m;
    bool inside = false;
    for (std::string line; std::getline(smaps, line);) {
        unsigned long from = 0, to = 0;
        if (std::sscanf(line.c_str(), "%lx-%lx ", &from, &to) == 2 && line.find(':') > line.find(' ')) {
            if (inside)
                break;
            inside = address >= from && address < to;
            m.found = m.found || inside;
            continue;
        }
        if (!inside)
            continue;
        if (line.starts_with("THPeligible:"))
            m.eligible = line.find('1') != std::string::npos;
        if (line.starts_with("AnonHugePages:"))
            m.largePagesKiB = std::atol(line.c_str() + std::strlen("AnonHugePages:"));
    }
    return m;
}

// Runs in a child of its own (the heap's set-up is for a fresh process):
// exits 0 when blocks allocated after the set-up, small ones as a decoded
// reply makes and one large one, are in large pages once written.
[[noreturn]] void allocateAfterSetUp() {
    ombrel::useLargeHeapPages();
    // A thread list's worth of small blocks, then a parser's buffer.
    constexpr int kBlocks = 20000;
    static char* blocks[kBlocks];
    for (char*& b : blocks) {
        b = static_cast<char*>(std::malloc(100));
        std::memset(b, 1, 100);
    }
    auto* buffer = static_cast<char*>(std::malloc(3 * 1024 * 1024));
    std::memset(buffer, 1, 3 * 1024 * 1024);
    const Mapping small = mappingOf(blocks[kBlocks / 2]);
    const Mapping large = mappingOf(buffer);
    if (!small.found || !large.found)
        std::_Exit(2);
    if (!small.eligible || !large.eligible)
        std::_Exit(3);
    // The small blocks fill about 2.5 MiB, the buffer 3: at least 4 MiB of
    // large pages between them.
    if (small.largePagesKiB < 4096)
        std::_Exit(4);
    std::_Exit(0);
}

TEST(ProcessHeap, BlocksAllocatedAfterTheSetUpAreInLargePages) {
#if defined(__SANITIZE_ADDRESS__) || !defined(__GLIBC__)
    GTEST_SKIP() << "the sanitizer's allocator, or a C library other than glibc, keeps its own heap";
#endif
    if (!largePagesOnRequest())
        GTEST_SKIP() << "the kernel gives no large pages on request";
    EXPECT_EXIT(allocateAfterSetUp(), testing::ExitedWithCode(0), "");
}

}  // namespace
