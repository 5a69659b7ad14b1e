// Camera geometry of the absolute PTZ positions: the point the user touched on
// the picture turned into the pan and tilt steps that centre it, and a box size
// turned into the zoom step that fills the picture with it. Three camera models
// (geometry 0, 1 and 2), each with its own step ranges and field-of-view curve.
#pragma once

namespace streamcore {

// The constants as the cameras' own firmware uses them (not the exact values):
// positions must come out the same as the camera computes them.
inline constexpr double kPtzPi = 3.14159265359;
inline constexpr double kPtzTwoPi = 6.28318530718;

// A view: focal length F in pixels, tilt angle alpha, pan angle beta (radians).
struct PtzView {
  double F = 0;
  double alpha = 0;
  double beta = 0;
};

struct PtzVector {
  double x = 0;
  double y = 0;
  double z = 0;
};

// A camera position in device steps, as "/GetCameraInfo.cgi" reports it.
struct PtzLocation {
  double pan = 0;
  double tilt = 0;
  double zoom = 0;
  double focus = 0;
};

// The picture point (X, Y), relative to its centre, as a direction of the view.
PtzVector RotateVector(const PtzView& view, double X, double Y);
// The tilt and pan of a direction, written into the view (each left unchanged
// where the direction does not fix it).
void VectorToAngles(const PtzVector& v, PtzView& view);
// Pan and tilt (device steps) that centre the point (x, y) of a width x height
// picture, written into the location. Geometry 0 also stores its clamped pan,
// tilt and zoom there first. 1, or 0 for an unknown geometry or a result that
// is not a number (the location is then unchanged).
int PointToPanTilt(int geometry, int x, int y, int width, int height, PtzLocation& location);
// The zoom step that fills a picture `width` pixels wide with a box of `box`
// pixels: mode 0 zooms in, mode 1 out. 1 with the zoom in `out`; 0 when the
// zoom is already at its end (`out` then holds that end) or when the sizes
// give nothing to divide by (`out` unchanged).
int ZoomToBox(int geometry, int width, int box, double zoom, double& out, int mode);

}  // namespace streamcore
