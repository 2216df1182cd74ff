// Beside the C floor: the same trivial program as a C++ program writes it,
// with the C++ runtime (iostream and std::string) loaded and started.
#include <iostream>
#include <iterator>
#include <string>

int main() {
  std::string input((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
  std::cout << "{}" << std::endl;
  return input.size() > (std::string::size_type{1} << 40) ? 1 : 0;
}
