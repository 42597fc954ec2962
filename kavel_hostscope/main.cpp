// Entry of kavel_hostscope.
#include <iostream>

int main() {
  std::cout << "kavel_hostscope: not built yet\n";
  return 0;
}
