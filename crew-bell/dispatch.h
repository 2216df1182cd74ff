// The entry of kelvra-teams: picks the role by the executable's name and the
// first word, runs it and answers its exit status.
#pragma once

#include <string>
#include <vector>

namespace crew {

// The usage text, ending with one newline.
std::string usageText();
// argv[0] is the path the executable was started by.
int runMain(const std::vector<std::string>& argv);

}  // namespace crew
