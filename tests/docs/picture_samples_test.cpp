// The sample pictures behind the README's screenshots: each kind is drawn and taken by the
// renderer as it is, so that scripts/screenshots.sh can make the screenshots again.
#include "docgen/picture_samples.h"

#include <gtest/gtest.h>

#include "harness/svg_render.h"
#include "harness/test_files.h"

TEST(PictureSamples, EachKindIsDrawnAndRendersCleanly) {
  harness::temp_dir dir("kavel_picture_samples");
  auto written = docgen::write_picture_samples(dir.path());
  ASSERT_EQ(written.size(), 5u);
  for (const auto& path : written) {
    SCOPED_TRACE(path);
    EXPECT_TRUE(harness::renders_cleanly(harness::render_svg(path)));
  }
}
