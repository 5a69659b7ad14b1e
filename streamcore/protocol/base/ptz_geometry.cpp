/*
 * Converts between picture points, view angles and device steps for three camera models, and
 * between box sizes and zoom steps. PointToPanTilt turns the current position into a view, rotates
 * the touched point with RotateVector, reads the new angles back with VectorToAngles and scales
 * them to steps. ZoomToBox takes the current field of view, scales it by the box and finds the
 * zoom step for the result with a second set of curves. Both share the range checks on the
 * geometry number and the field-of-view curves. No state is kept between calls.
 */
#include "streamcore/protocol/base/ptz_geometry.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>

namespace streamcore {

namespace {

// 1 / (2 pi): turns an angle into a share of a whole turn.
constexpr double kTurnsPerRadian = 0.15915494309188485;

struct GeometryRange {
  double panSteps;   // P: pan steps per turn
  double tiltSteps;  // T: tilt steps per turn
};

constexpr GeometryRange kRanges[3] = {{3800, 4880}, {32000, 32000}, {32000, 32000}};

// The field-of-view value of a zoom input z.
double fieldOfView(int geometry, double z) {
  // For geometry 0 the curve falls from 589.25 at z = 0 to about 207 at z = 832, the far end of
  // the clamped zoom. The result is in pan steps, which PointToPanTilt turns into an angle.
  switch (geometry) {
    case 0: {
      const double t = z / 100;
      return 589.25 - 0.84385 * z + 5.66 * t * t + 0.1604 * t * t * t - 0.0343 * t * t * t * t;
    }
    case 1: {
      const double t = z / 100;
      return 4509.8 - 6.4318 * z + 41.341 * t * t - 2.7453 * t * t * t + 0.1101 * t * t * t * t;
    }
    default: {
      const double t = z / 1000;
      return 4125.1 - 0.29498 * z - (3759.0 / 200) * t * t + 2.6071 * t * t * t -
             0.0761 * t * t * t * t;
    }
  }
}

// Geometry 0 reports its steps with offsets and works within narrow windows.
double clampGeometry0Zoom(double zoom) {
  return std::clamp(zoom, double{0x8000}, double{0x8340});
}

// The zoom input of the field-of-view curve.
double zoomInput(int geometry, double zoom) {
  switch (geometry) {
    case 0:
      return clampGeometry0Zoom(zoom) - 0x8000;
    case 1:
      return zoom - 32161;
    default:
      return zoom;
  }
}

}  // namespace

// With both angles zero the result is (F, X, Y): the view axis is x. The centre point X = Y = 0
// gives F times the view direction, so it leads back to the same angles.
PtzVector RotateVector(const PtzView& view, double X, double Y) {
  const double ca = std::cos(view.alpha), sa = std::sin(view.alpha);
  const double cb = std::cos(view.beta), sb = std::sin(view.beta);
  PtzVector v;
  v.x = view.F * ca * cb - Y * sa * cb - X * sb;
  v.y = view.F * ca * sb - Y * sa * sb + X * cb;
  v.z = view.F * sa + Y * ca;
  return v;
}

void VectorToAngles(const PtzVector& v, PtzView& view) {
  const double planar = v.x * v.x + v.y * v.y;
  // A direction straight along z has no planar part, and the tilt is then kept.
  if (planar != 0) view.alpha = std::atan2(v.z, std::sqrt(planar));
  // The quadrant is read from the whole-number parts, as the cameras do.
  if (!std::isfinite(v.x) || !std::isfinite(v.y) || std::fabs(v.x) >= 2e9 ||
      std::fabs(v.y) >= 2e9) {
    return;
  }
  // The casts drop fractions, so a part smaller than 1 counts as zero, matches no quadrant below
  // and leaves beta unchanged. The 2e9 limit above keeps them within a 32-bit long.
  const long x = static_cast<long>(v.x);
  const long y = static_cast<long>(v.y);
  const double ax = static_cast<double>(std::labs(x));
  const double ay = static_cast<double>(std::labs(y));
  // Beta comes out between 0 and a full turn: (-100, 100) gives pi - pi/4, three eighths of a
  // turn.
  if (x > 0 && y > 0) {
    view.beta = std::atan2(v.y, v.x);
  } else if (x < 0 && y > 0) {
    view.beta = kPtzPi - std::atan2(ay, ax);
  } else if (x < 0 && y < 0) {
    view.beta = kPtzPi + std::atan2(ay, ax);
  } else if (x > 0 && y < 0) {
    view.beta = kPtzTwoPi - std::atan2(ay, ax);
  }
}

int PointToPanTilt(int geometry, int x, int y, int width, int height, PtzLocation& location) {
  if (geometry < 0 || geometry > 2) return 0;
  const GeometryRange range = kRanges[geometry];
  double pan = location.pan, tilt = location.tilt;
  // Changes are gathered here and written to the caller's location at the end, so a failed
  // calculation leaves it untouched.
  PtzLocation stored = location;
  if (geometry == 0) {
    // The window is one turn wide: 0x4ED8 - 0x4000 = 3800 steps. The offset is taken off for the
    // angles and added back below.
    pan = std::clamp(location.pan, double{0x4000}, double{0x4ED8}) - 0x4000;
    tilt = std::clamp(location.tilt, double{0x8000}, double{0x84C4}) - 0x8000;
    stored.pan = pan;
    stored.tilt = tilt;
    stored.zoom = clampGeometry0Zoom(location.zoom);
  }
  const double f = fieldOfView(geometry, zoomInput(geometry, location.zoom));

  PtzView view;
  // f spans the whole picture width, so f * pi / panSteps is half its angle, and half the width
  // over that tangent is the focal length in pixels.
  view.F = (width / std::tan(f * kPtzPi / range.panSteps)) * 0.5;
  view.beta = pan * kPtzTwoPi / range.panSteps;
  view.alpha = tilt * kPtzTwoPi / range.tiltSteps;
  const double X = x - width / 2;
  const double Y = y - height / 2;
  VectorToAngles(RotateVector(view, X, Y), view);

  double newPan = range.panSteps * view.beta * kTurnsPerRadian;
  double newTilt = range.tiltSteps * view.alpha * kTurnsPerRadian;
  if (!std::isfinite(newPan) || !std::isfinite(newTilt)) return 0;
  if (geometry == 0) {
    if (newPan < 0) newPan += 3800;
    if (newPan > 3800) newPan = 3800;
    // 1220 steps are a quarter of the 4880-step turn.
    newTilt = std::clamp(newTilt, 0.0, 1220.0);
    newPan += 16384;
    newTilt += 32768;
  } else {
    if (newPan < 0) newPan += 32000;
    if (newPan > 32000) newPan = 32000;
    newTilt = std::clamp(newTilt, 1536.0, 14464.0);
  }
  location = stored;
  location.pan = newPan;
  location.tilt = newTilt;
  return 1;
}

int ZoomToBox(int geometry, int width, int box, double zoom, double& out, int mode) {
  if (geometry < 0 || geometry > 2) return 0;
  if (geometry == 0) zoom = clampGeometry0Zoom(zoom);
  double f = fieldOfView(geometry, zoomInput(geometry, zoom));
  if (geometry == 0) f = static_cast<uint16_t>(std::clamp(f, 0.0, 65535.0));

  double F = 0;
  // A box a quarter of the picture wide asks for a quarter of the field of view here, and for four
  // times as much in the other mode.
  if (mode == 0) {
    constexpr double kTop[3] = {0x833F, 0x8260, 0x3FFF};
    constexpr double kTopZoom[3] = {33600, 33377, 16384};
    if (zoom > kTop[geometry]) {
      out = kTopZoom[geometry];
      return 0;
    }
    if (width == 0) return 0;
    F = box * f / width;
  } else {
    constexpr double kBottomZoom[3] = {32768, 32161, 0};
    const bool atBottom = geometry == 0 ? zoom < 0x8001 : geometry == 1 ? zoom < 0x7DA2 : zoom == 0;
    if (atBottom) {
      out = kBottomZoom[geometry];
      return 0;
    }
    if (box == 0) return 0;
    F = width * f / box;
  }

  constexpr double kLow[3] = {206, 256, 209};
  constexpr double kHigh[3] = {581, 4512, 4125};
  // The curves below are used just within these limits, which also bound an extreme box size.
  F = std::clamp(F, kLow[geometry], kHigh[geometry]);

  double result = 0;
  switch (geometry) {
    case 0: {
      const double t = F / 100;
      result = 33694.62 + 4.8405 * F - 400.89 * t * t + 81.198 * t * t * t - 5.3703 * t * t * t * t;
      result = std::clamp(result, 32768.0, 33600.0);
      break;
    }
    case 1: {
      const double t = F / 1000;
      const double w = 1469.7 - 1.2193 * F + 942.91 * t * t - 507.43 * t * t * t +
                       151.31 * t * t * t * t - 23.063 * std::pow(t, 5) + 1.4064 * std::pow(t, 6);
      result = static_cast<uint16_t>(std::clamp(w, 0.0, 65535.0)) + 32161.0;
      result = std::clamp(result, 32161.0, 33377.0);
      break;
    }
    default: {
      const double t = F / 100;
      const double w = 18672 - 999.5 * t + 25.025 * t * t - 0.2852 * t * t * t;
      result = static_cast<uint16_t>(std::clamp(w, 0.0, 65535.0));
      result = std::clamp(result, 0.0, 16384.0);
      break;
    }
  }
  out = result;
  return 1;
}

}  // namespace streamcore
