// The descriptions of the two programs that their manual pages carry beyond the option
// tables.
#pragma once

#include "docgen/reference.h"

namespace docgen {

program_doc pmustat_doc();
program_doc hostscope_doc();

}  // namespace docgen
