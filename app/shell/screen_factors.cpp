/*
 * Turns a window's size and DPI into scale factors and an orientation; SetCurrentScreen replaces
 * both stored values together, so they describe the same size.
 */
#include "app/shell/screen_factors.h"

#include <algorithm>

namespace shell {
namespace {

ScreenFactors gFactors = ComputeScreenFactors(kDefaultScreenWidth, kDefaultScreenHeight, 96.0);
Orientation gOrientation = OrientationOf(kDefaultScreenWidth, kDefaultScreenHeight);

}  // namespace

ScreenFactors ComputeScreenFactors(int width, int height, double logicalDpiX) {
  ScreenFactors f;
  const float dpi = static_cast<float>(logicalDpiX / 96.0);
  f.dpi = (dpi <= 0.0f || dpi > 5.0f) ? 1.0f : dpi;
  // Sorting the sides makes the factors independent of how the window is turned: 800 x 480 and 480
  // x 800 both give landscape 2.5 by 2 and portrait 2 by 2.5.
  const int longSide = std::max(width, height);
  const int shortSide = std::min(width, height);
  f.landscapeX = static_cast<float>(longSide) / kDesignLongSide;
  f.landscapeY = static_cast<float>(shortSide) / kDesignShortSide;
  f.portraitX = static_cast<float>(shortSide) / kDesignShortSide;
  f.portraitY = static_cast<float>(longSide) / kDesignLongSide;
  return f;
}

AxisFactors FactorsFor(const ScreenFactors& f, Orientation o) {
  return o == Orientation::Portrait ? AxisFactors{f.portraitX, f.portraitY}
                                    : AxisFactors{f.landscapeX, f.landscapeY};
}

const ScreenFactors& CurrentScreenFactors() {
  return gFactors;
}

Orientation CurrentOrientation() {
  return gOrientation;
}

void SetCurrentScreen(int width, int height, double logicalDpiX) {
  gFactors = ComputeScreenFactors(width, height, logicalDpiX);
  gOrientation = OrientationOf(width, height);
}

common::Rect ScaleDesignRect(common::Rect design, AxisFactors factors) {
  // The rectangle came by value and is scaled in place, so the caller's design row stays unscaled
  // for the next layout.
  common::ScaleRectToScreen(design, factors.x, factors.y);
  return design;
}

}  // namespace shell
