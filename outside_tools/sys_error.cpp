/*
 * Turns an errno value and a subject into the exception's text; with an empty subject it ends
 * after the strerror words.
 */
#include "outside_tools/sys_error.h"

#include <cstring>

#include "support/utf8.h"

namespace outside {

std::string errno_text(int err) { return std::strerror(err); }

sys_error::sys_error(int err, const std::string& subject)
    : std::runtime_error("[Errno " + std::to_string(err) + "] " + errno_text(err) +
                         (subject.empty() ? std::string() : ": '" + support::shown_excerpt(subject) + "'")),
      code_(err) {}

}  // namespace outside
