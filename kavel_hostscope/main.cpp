// kavel_hostscope: host analysis (process, network, java, sched).
#include <string>
#include <vector>

#include "kavel_hostscope/hostscope_main.h"

int main(int argc, char** argv) { return hostscope_func(std::vector<std::string>(argv, argv + argc)); }
