// The program's own user.
#pragma once

namespace outside {

// Whether the effective user id is 0.
bool running_as_root();

}  // namespace outside
