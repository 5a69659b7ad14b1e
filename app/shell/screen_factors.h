// The screen scale factors every window lays out and draws with.
//
// Screens are designed for 240 x 320 (portrait) and 320 x 240 (landscape). On
// the desktop the "screen" is the main window's client area: its long and short
// sides give the four layout factors, its aspect gives the orientation, and a
// resize is what a rotation was on the handheld.
#pragma once

#include "common/helpers.h"

namespace shell {

inline constexpr int kDesignShortSide = 240;
inline constexpr int kDesignLongSide = 320;
// The main window's size when the program starts (a 480 x 640 portrait screen).
inline constexpr int kDefaultScreenWidth = 480;
inline constexpr int kDefaultScreenHeight = 640;

struct ScreenFactors {
  float dpi = 1.0f;         // font heights: a base of -12 times this
  float landscapeX = 1.0f;  // long side / 320
  float landscapeY = 1.0f;  // short side / 240
  float portraitX = 1.0f;   // short side / 240
  float portraitY = 1.0f;   // long side / 320
};

// Factors for a screen of width x height at `logicalDpiX` dots per inch. A DPI
// factor of 0 or less, or above 5, is taken as 1.
ScreenFactors ComputeScreenFactors(int width, int height, double logicalDpiX);

enum class Orientation { Portrait, Landscape };

// Portrait when the area is narrower than it is high; a square is landscape.
inline Orientation OrientationOf(int width, int height) {
  return width < height ? Orientation::Portrait : Orientation::Landscape;
}

struct AxisFactors {
  float x;
  float y;
};
AxisFactors FactorsFor(const ScreenFactors& f, Orientation o);

// Bitmaps switch to their high-resolution form (drawn larger) when the landscape
// X factor is above 1.
inline bool UseHighResolutionBitmaps(const ScreenFactors& f) {
  return f.landscapeX > 1.0f;
}

// Program-wide factors, written by the main window when its client area changes
// size and read by the drawing code. GUI thread only.
const ScreenFactors& CurrentScreenFactors();
Orientation CurrentOrientation();
void SetCurrentScreen(int width, int height, double logicalDpiX);

// A design rectangle scaled with the factors of an orientation.
common::Rect ScaleDesignRect(common::Rect design, AxisFactors factors);

}  // namespace shell
