// What the screen tests share: the command line they drive the desktop with
// (xdotool), and the pixel measures they judge screenshots by.
#pragma once

#include <QImage>
#include <QRect>
#include <cstdio>
#include <set>
#include <string>

namespace apptest {

// Runs a command line (the test's own text) and gives its output.
inline std::string run(const std::string& command) {
  std::string out;
  if (FILE* p = ::popen(command.c_str(), "r")) {
    char buf[256];
    while (std::fgets(buf, sizeof buf, p)) out += buf;
    ::pclose(p);
  }
  return out;
}

// The box around every pixel of one colour.
inline QRect boundsOf(const QImage& image, QRgb colour) {
  QRect box;
  for (int y = 0; y < image.height(); ++y) {
    const auto* line = reinterpret_cast<const QRgb*>(image.constScanLine(y));
    for (int x = 0; x < image.width(); ++x)
      if ((line[x] & 0xFFFFFF) == (colour & 0xFFFFFF)) box |= QRect(x, y, 1, 1);
  }
  return box;
}

// Distinct colours in an area: video has many, a pane with a state text few.
inline int colours(const QImage& image, const QRect& area) {
  std::set<QRgb> seen;
  for (int y = area.top(); y <= area.bottom(); y += 3)
    for (int x = area.left(); x <= area.right(); x += 3) seen.insert(image.pixel(x, y));
  return static_cast<int>(seen.size());
}

// Pixels of one colour in an area.
inline int pixelsOf(const QImage& image, const QRect& area, QRgb colour) {
  int n = 0;
  for (int y = area.top(); y <= area.bottom(); ++y)
    for (int x = area.left(); x <= area.right(); ++x)
      n += (image.pixel(x, y) & 0xFFFFFF) == (colour & 0xFFFFFF);
  return n;
}

// Pixels that differ between two screenshots in an area.
inline int differing(const QImage& a, const QImage& b, const QRect& area) {
  int n = 0;
  for (int y = area.top(); y <= area.bottom(); ++y)
    for (int x = area.left(); x <= area.right(); ++x) n += a.pixel(x, y) != b.pixel(x, y);
  return n;
}

}  // namespace apptest
