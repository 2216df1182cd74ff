// The views' benchmarks share one program, `views_bench <name>`: each source
// registers its run under a name with a static `ViewsBench` and prints its
// own figures. With no name, every registered bench runs in turn.
#pragma once

#include <functional>
#include <map>
#include <string>

struct ViewsBench {
    using Run = std::function<int(int argc, char** argv)>;
    ViewsBench(const std::string& name, Run run) { runs()[name] = std::move(run); }
    static std::map<std::string, Run>& runs() {
        static std::map<std::string, Run> table;
        return table;
    }
};
