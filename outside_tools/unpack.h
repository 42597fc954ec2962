// First-use unpacking of the archives shipped beside the programs: the directory an archive
// unpacks into stands for a finished unpack, so later runs leave it alone.
#pragma once

#include <string>

namespace outside {

// Whether the unpacking tool shares our standard input. unzip asks before it replaces a file
// that is already there; with `none` the question gets no answer to wait for.
enum class unpack_input { inherit, none };

// Unpacks `archive` in its own directory unless `directory` is a directory already. A ".zip"
// goes to unzip, anything else to tar as a gzip-compressed tar file. The tool is looked up on
// PATH; its output is discarded and its errors reach our terminal. A tool that cannot be
// started or that fails is not reported here: what it should have unpacked is missing when
// it is used, and that is reported there.
// True when the tool was run (whatever came of it), false when `directory` was there.
bool unpack_once(const std::string& archive, const std::string& directory, unpack_input input = unpack_input::inherit);

}  // namespace outside
