// Entry of kavel_pmustat when started as a program.
#include <string>
#include <vector>

#include "kavel_pmustat/pcm_bin.h"

int main(int argc, char** argv) { return pmustat::func(std::vector<std::string>(argv, argv + argc)); }
