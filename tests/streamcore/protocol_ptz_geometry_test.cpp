// The camera geometry of absolute PTZ positions.
#include <gtest/gtest.h>

#include <cmath>

#include "streamcore/protocol/base/ptz_geometry.h"

namespace streamcore {
namespace {

// A view looking along any quadrant comes back with its own angles.
TEST(PtzGeometry, CentreDirectionGivesBackTheViewAngles) {
  for (double beta : {0.4, 2.0, 3.6, 5.5}) {
    for (double alpha : {0.1, 0.35}) {
      SCOPED_TRACE(beta);
      PtzView view{400, alpha, beta};
      PtzView back{400, 0, 0};
      VectorToAngles(RotateVector(view, 0, 0), back);
      EXPECT_NEAR(back.alpha, alpha, 1e-9);
      EXPECT_NEAR(back.beta, beta, 0.01);  // the quadrant is read from whole numbers
    }
  }
  // A direction on an axis keeps the pan it had.
  PtzView axis{100, 0, 1.25};
  VectorToAngles(PtzVector{0.5, 50, 10}, axis);
  EXPECT_EQ(axis.beta, 1.25);
  PtzView vertical{100, 0.7, 1.0};
  VectorToAngles(PtzVector{0, 0, 5}, vertical);
  EXPECT_EQ(vertical.alpha, 0.7);
}

TEST(PtzGeometry, TouchingThePictureCentreKeepsThePosition) {
  struct Case {
    int geometry;
    PtzLocation location;
    double pan, tilt;
    double tolerance;  // the quadrant is read from whole numbers, so small views round more
  };
  const Case cases[] = {
      {0, {0x4000 + 1000, 0x8000 + 300, 0x8100, 7}, 16384 + 1000, 32768 + 300, 1},
      // Geometry 0 clamps what it was given into its window first.
      {0, {0x3000, 0x9000, 0x9000, 7}, 16384, 32768 + 1220, 1},
      {1, {12000, 5000, 32500, 7}, 12000, 5000, 10},
      {2, {25000, 7000, 3000, 7}, 25000, 7000, 10},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.geometry);
    PtzLocation loc = c.location;
    ASSERT_EQ(PointToPanTilt(c.geometry, 160, 120, 320, 240, loc), 1);
    EXPECT_NEAR(loc.pan, c.pan, c.tolerance);
    EXPECT_NEAR(loc.tilt, c.tilt, c.tolerance);
    EXPECT_EQ(loc.focus, 7);
  }
  PtzLocation clamped{0x3000, 0x9000, 0x9000, 0};
  PointToPanTilt(0, 160, 120, 320, 240, clamped);
  EXPECT_EQ(clamped.zoom, 0x8340);
  PtzLocation unknown{1, 2, 3, 4};
  EXPECT_EQ(PointToPanTilt(3, 0, 0, 320, 240, unknown), 0);
  EXPECT_EQ(unknown.pan, 1);
}

TEST(PtzGeometry, TouchingRightOfCentrePansRight) {
  PtzLocation loc{12000, 5000, 32500, 0};
  ASSERT_EQ(PointToPanTilt(1, 300, 120, 320, 240, loc), 1);
  EXPECT_GT(loc.pan, 12000);
  // Left of centre at a pan near 0 wraps to the top of the turn.
  PtzLocation wrap{10, 5000, 32500, 0};
  ASSERT_EQ(PointToPanTilt(1, 0, 120, 320, 240, wrap), 1);
  EXPECT_GT(wrap.pan, 28000);
  EXPECT_LE(wrap.pan, 32000);
}

TEST(PtzGeometry, ZoomToBoxEndsAndInverse) {
  double out = -1;
  EXPECT_EQ(ZoomToBox(0, 320, 100, 0x8340, out, 0), 0);  // already at the top
  EXPECT_EQ(out, 33600);
  EXPECT_EQ(ZoomToBox(1, 320, 100, 0x8261, out, 0), 0);
  EXPECT_EQ(out, 33377);
  EXPECT_EQ(ZoomToBox(2, 320, 100, 0x4000, out, 0), 0);
  EXPECT_EQ(out, 16384);
  EXPECT_EQ(ZoomToBox(0, 320, 100, 0x8000, out, 1), 0);  // already at the bottom
  EXPECT_EQ(out, 32768);
  EXPECT_EQ(ZoomToBox(1, 320, 100, 0x7DA1, out, 1), 0);
  EXPECT_EQ(out, 32161);
  EXPECT_EQ(ZoomToBox(2, 320, 100, 0, out, 1), 0);
  EXPECT_EQ(out, 0);

  // Nothing to divide by: the zoom stays as it was.
  out = 1234;
  EXPECT_EQ(ZoomToBox(1, 0, 100, 32500, out, 0), 0);
  EXPECT_EQ(ZoomToBox(1, 320, 0, 32500, out, 1), 0);
  EXPECT_EQ(out, 1234);

  // A box as wide as the picture keeps the zoom (the curves invert each other
  // up to their fit), a smaller box zooms in.
  struct Case {
    int geometry;
    double zoom;
    double tolerance;
  };
  for (const Case& c : {Case{0, 33168, 10}, Case{1, 32761, 5}, Case{2, 8000, 200}}) {
    SCOPED_TRACE(c.geometry);
    double same = 0, closer = 0, wider = 0;
    ASSERT_EQ(ZoomToBox(c.geometry, 320, 320, c.zoom, same, 0), 1);
    EXPECT_NEAR(same, c.zoom, c.tolerance);
    ASSERT_EQ(ZoomToBox(c.geometry, 320, 160, c.zoom, closer, 0), 1);
    EXPECT_GT(closer, same);
    ASSERT_EQ(ZoomToBox(c.geometry, 320, 160, c.zoom, wider, 1), 1);
    EXPECT_LT(wider, same);
  }
}

}  // namespace
}  // namespace streamcore
