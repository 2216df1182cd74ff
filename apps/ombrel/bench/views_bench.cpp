/*
 * Runs one registered bench by name with the arguments that follow it, or all of them in name
 * order. A full run ORs the statuses, so it returns 0 only if each bench did; an unknown name
 * returns 2.
 */
#include "views_bench.h"

#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
    const auto& runs = ViewsBench::runs();
    if (argc > 1 && std::strcmp(argv[1], "--list") == 0) {
        for (const auto& [name, run] : runs) std::printf("%s\n", name.c_str());
        return 0;
    }
    if (argc > 1) {
        auto found = runs.find(argv[1]);
        if (found == runs.end()) {
            std::fprintf(stderr, "views_bench: no bench named %s (--list names them)\n", argv[1]);
            return 2;
        }
        return found->second(argc - 1, argv + 1);
    }
    int failed = 0;
    for (const auto& [name, run] : runs) {
        std::printf("== %s\n", name.c_str());
        char* args[] = {argv[0], nullptr};
        failed |= run(1, args);
    }
    return failed;
}
