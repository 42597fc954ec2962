// Files with fixed names in shared directories such as /tmp, made safe for a root program.
//
// A fixed name in a world-writable directory can be planted in advance: a symbolic or hard
// link there would make a tool that opens the name with O_CREAT|O_TRUNC (following links)
// overwrite any file of the system. replace_with_private_file() removes whatever stands at the
// name (unlink never follows a link) and creates an empty file of our own, exclusively,
// without following links, mode 0600. In a sticky directory nobody else can then remove or
// replace it, so a tool that opens the name afterwards writes into our file.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace outside {

// Throws sys_error naming the path when the name cannot be cleared or the file not created
// (for example when a directory stands there).
void replace_with_private_file(const std::string& path);

// Removes the name (a link itself, never its target). A missing name is not a failure;
// any other failure throws sys_error.
void remove_name(const std::string& path);

// The size of the regular file at path, not following a link; nullopt when no regular file
// stands there.
std::optional<std::uint64_t> regular_file_size(const std::string& path);

}  // namespace outside
