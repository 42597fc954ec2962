// Entry of kavel_pmustat.
#include <iostream>

int main() {
  std::cout << "kavel_pmustat: not built yet\n";
  return 0;
}
