# Writes OUTPUT: one `{number, "name"},` line per `#define __NR_name number` of INPUT.
file(STRINGS ${INPUT} lines REGEX "^#define __NR_[a-z0-9_]+ [0-9]+$")
set(text "// Made from ${INPUT} at build time.\n")
foreach(line IN LISTS lines)
  string(REGEX REPLACE "^#define __NR_([a-z0-9_]+) ([0-9]+)$" "{\\2, \"\\1\"},\n" entry "${line}")
  string(APPEND text "${entry}")
endforeach()
file(WRITE ${OUTPUT}.new "${text}")
file(RENAME ${OUTPUT}.new ${OUTPUT})
