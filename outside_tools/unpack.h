// First-use unpacking of the archives shipped beside the programs: the directory an archive
// unpacks into stands for a finished unpack, so later runs leave it alone.
//
// That holds however a run ends. The archive is unpacked into a working directory of our own
// beside the target (".<name>.unpacking-XXXXXX", so on the same file system), and the tree
// the archive holds under the target's name is renamed into place only once the tool has
// ended: a directory at the target name is always whole, even when the run is killed part way.
//
// Each working directory is locked (flock) by the run that made it and by the unpacking tool,
// so it is known to be in use for as long as either lives, a tool left running by a killed run
// included. One whose lock nobody holds was left by a killed run and is removed by the next
// call for that target; one in use is waited for while the target is missing, since it may be
// about to put the target in place. Two runs racing the first unpack both end with the same
// whole directory: the one whose rename comes second removes its own tree and uses the other's.
#pragma once

#include <string>

namespace outside {

// Whether the unpacking tool shares our standard input. unzip asks before it replaces a file
// that is already there (which a fresh working directory never holds); with `none` such a
// question gets no answer to wait for.
enum class unpack_input { inherit, none };

// Unpacks `archive` unless `directory`, which lies beside the archive, is a directory already.
// A ".zip" goes to unzip, anything else to tar as a gzip-compressed tar file. The tool is
// looked up on PATH and runs in the working directory, given the archive as "../<name>"; its
// output is discarded and its errors reach our terminal. What the archive holds under the
// name of `directory` becomes `directory`, exactly as an unpack beside the archive would have
// laid it; anything else in the archive is dropped with the working directory.
// Only a tool that ends with success (for unzip also its status 1, a warning) has its tree
// put in place; what a failing or killed tool left is dropped, so a later run tries again.
// A tool that cannot be started or that fails, a working directory that cannot be made, and an
// archive without the directory are not reported here: what it should have unpacked is missing
// when it is used, and that is reported there.
// True when this call set out to unpack (whatever came of it); false when `directory` was
// there, or another run put it in place first.
bool unpack_once(const std::string& archive, const std::string& directory, unpack_input input = unpack_input::inherit);

}  // namespace outside
