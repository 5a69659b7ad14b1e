// Scaling a decoded picture to another size for the caller (every live picture
// is scaled into its pane with it). Stateless: any thread, any time, no lock.
#pragma once

#include <cstdint>

namespace live {

// Pixel formats, as the login block's: 32-bit, 24-bit (rows padded to four
// bytes), planar YUV 4:2:0 (Y, then U and V of half width and height, packed).
inline constexpr uint8_t kResize32Bit = 0;
inline constexpr uint8_t kResize24Bit = 1;
inline constexpr uint8_t kResizeYuv420 = 2;

// Interpolation: 1 nearest neighbour, 2 cubic, 3 Lanczos; the resize codes 4
// (cubic), 8 (area) and 16 (Lanczos) are taken as they are; anything else is
// refused.
//
// Steps (bytes per row) of 0 take the default of their side: width x 4, width
// x 3 rounded up to four bytes; a planar picture takes no steps. 1 success, 0
// failure (unknown format, refused interpolation, empty or oversized picture,
// a step shorter than a row, a stepped planar picture, a failed scaling).
int ResizeImage(uint8_t pixelFormat, uint8_t interpolation, const uint8_t* source,
                int16_t sourceWidth, int16_t sourceHeight, uint8_t* destination,
                int16_t destinationWidth, int16_t destinationHeight, int32_t sourceStep,
                int32_t destinationStep);

}  // namespace live
