// A picture checked as a user's viewer would see it: parsed as XML, then rendered to PNG by
// rsvg-convert, whose error stream must stay empty.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "harness/png_image.h"

namespace harness {

struct rendered_svg {
  std::string xml_error;  // empty when the file parses as XML
  std::string warnings;   // what the renderer wrote on its error stream
  bool rendered = false;  // the renderer ended well and wrote a PNG
  png_image image;
};

// Parses the SVG file at `path` and renders it at its own size (1 px per user unit).
rendered_svg render_svg(const std::string& path);

// Success when the picture parsed and rendered and the renderer said nothing; otherwise the
// failure says which of the three went wrong.
testing::AssertionResult renders_cleanly(const rendered_svg& r);

}  // namespace harness
