// Picture copy and resize for callers of the replay library (24- or 32-bit
// pixels), with libswscale as the scaler.
#pragma once

#include <cstddef>
#include <cstdint>

namespace replaycore {

struct ResizeJob {
  int bytesPerPixel = 3;  // 3 or 4
  // 1 nearest, 2 linear, 4 cubic, 16 Lanczos; 2 and 3 as the interface
  // numbers them (3 is taken as Lanczos).
  int interpolation = 2;
  const uint8_t* source = nullptr;
  int sourceWidth = 0;
  int sourceHeight = 0;
  uint8_t* destination = nullptr;
  int destinationWidth = 0;
  int destinationHeight = 0;
  size_t sourceStep = 0;  // 0 (with the other 0 too): packed rows, 24-bit rounded up to 4
  size_t destinationStep = 0;
};

// Equal sizes copy width x height pixels; other sizes are scaled. 1 done, 0 a
// bad size or a scaler failure.
int resizePicture(const ResizeJob& job);

}  // namespace replaycore
