/*
 * Checks an SVG file in two independent steps, an XML parse and a run of rsvg-convert, and
 * collects both results in one record that is then turned into a test verdict.
 */
#include "harness/svg_render.h"

#include <pugixml.hpp>

#include "harness/test_files.h"
#include "outside_tools/child_process.h"

namespace harness {

rendered_svg render_svg(const std::string& path) {
  rendered_svg r;
  pugi::xml_document doc;
  auto parsed = doc.load_file(path.c_str());
  if (!parsed) r.xml_error = parsed.description();
  temp_dir dir("kavel_svg_render");
  const std::string png = dir / "picture.png";
  auto run = outside::run_capture_split({outside::which("rsvg-convert").value_or("rsvg-convert"), "-o", png, path});
  r.warnings = run.error;
  // A parse error above does not stop the rendering, but a failed rendering returns here, with the
  // image left empty and the renderer's messages kept.
  if (run.status != 0) return r;
  r.image = png_image::decode(slurp(png));
  r.rendered = true;
  return r;
}

// The earliest failing step is the one reported, so warnings count only once a picture exists.
testing::AssertionResult renders_cleanly(const rendered_svg& r) {
  if (!r.xml_error.empty()) return testing::AssertionFailure() << "not XML: " << r.xml_error;
  if (!r.rendered) return testing::AssertionFailure() << "not rendered: " << r.warnings;
  if (!r.warnings.empty()) return testing::AssertionFailure() << "the renderer warned: " << r.warnings;
  return testing::AssertionSuccess();
}

}  // namespace harness
