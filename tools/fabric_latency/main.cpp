// Data-fabric latency tool; see tools/fabric/fabric_session.h for what it does.
#include <string>
#include <vector>

#include "tools/fabric/fabric_session.h"

int main(int argc, char** argv) {
  return fabric::run_fabric_tool(fabric::tool_kind::latency, std::vector<std::string>(argv, argv + argc));
}
