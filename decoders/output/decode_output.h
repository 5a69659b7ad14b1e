// Value types shared by both video decoder libraries and their callers, and the
// output stage that turns a decoded YCbCr 4:2:0 picture into the caller's format.
#pragma once

#include <cstddef>
#include <cstdint>

// Output pixel format of QMX_Decoder (a 32-bit enumeration on the interface).
enum _COLOR_SPACE : int32_t {
  CS_BGR24 = 0,  // B,G,R; rows bottom-up; studio-range equations, rounded
  CS_BGR32 = 1,  // B,G,R,0; top-down; full-range equations
  CS_RGB24 = 2,  // R,G,B; rows bottom-up; studio-range equations, truncated
  CS_RGB32 = 3,  // R,G,B,0; top-down; full-range equations
  CS_I420 = 4,   // Y, Cb, Cr planes, tightly packed
  CS_YV12 = 8,   // Y, Cr, Cb planes, tightly packed
};

// Post-processing flags, one byte on the interface; values combine by OR.
enum DecodeFlags : uint8_t {
  DECODE_NONE = 0x00,
  DECODE_DEINTERLACE = 0x01,
  // 0x02 is set by callers from a channel option and ignored by the decoders.
  DECODE_WEAVE_FIELDS = 0x04,
  DECODE_ROTATE_180 = 0x08,
};

constexpr DecodeFlags operator|(DecodeFlags a, DecodeFlags b) {
  return static_cast<DecodeFlags>(static_cast<uint8_t>(a) | static_cast<uint8_t>(b));
}

// Interleaves a picture that holds two fields stacked one above the other: source
// luma lines 0..h/2-1 go to the even destination lines, h/2..2*(h/2)-1 to the odd
// ones; each chroma plane likewise with h/4 lines per field and w/2 samples per
// line. The first argument is ignored (kept for the callers' calling shape).
// Returns 1.
int WeaveFields(int colorSpace, const uint8_t* srcY, int srcYStep, const uint8_t* srcCb,
                int srcCbStep, const uint8_t* srcCr, int srcCrStep, uint8_t* dstY, int dstYStep,
                uint8_t* dstCb, int dstCbStep, uint8_t* dstCr, int dstCrStep, int width,
                int height);

namespace decoder_output {

// A read-only view of a 4:2:0 picture. The chroma planes hold (width+1)/2 samples
// per line and (height+1)/2 lines, so odd sizes have a chroma pair for their last
// column and line.
struct PlaneView {
  const uint8_t* y = nullptr;
  int yStep = 0;
  const uint8_t* cb = nullptr;
  int cbStep = 0;
  const uint8_t* cr = nullptr;
  int crStep = 0;
  int width = 0;
  int height = 0;
};

// A picture 256 lines high is delivered as its first 240 lines; every other height
// stands.
constexpr int deliveredHeight(int height) {
  return height == 256 ? 240 : height;
}

// Bytes that the converted picture needs in the caller's buffer; 0 for a colour
// space that produces no output.
size_t outputBytes(int colorSpace, int width, int height);

// Whether the colour space is one that writes into the caller's buffer.
bool writesOutput(int colorSpace);

// Vertical triangle filter over a luma plane: first and last line copied, every
// other line (2*this + above + below) / 4 rounded down. Fewer than 3 lines: copied.
void deinterlaceLuma(const uint8_t* src, int srcStep, uint8_t* dst, int dstStep, int width,
                     int height);

// Converts the view into `out`. Returns false (writing nothing) when the colour
// space produces no output or `capacity` is below outputBytes().
bool convertPicture(int colorSpace, const PlaneView& src, uint8_t* out, size_t capacity);

// Mirrors a packed 3-byte-per-pixel picture about both axes, in place.
void rotate180Packed24(uint8_t* pixels, int width, int height);

// The whole output stage in the MPEG-4 library's order: weave (into scratch planes),
// deinterlace, line rule, conversion, 180-degree rotation of the 24-bit formats.
// `view` describes the decoded picture; the delivered size is written to
// *outWidth/*outHeight (either may be null). Returns false when the colour space is
// written and `capacity` is too small (nothing written then) or scratch memory is
// lacking for a step that cannot be skipped. An unknown colour space returns true
// with the sizes written and `out` untouched.
bool deliverPicture(int colorSpace, const PlaneView& view, uint8_t flags, uint8_t* out,
                    size_t capacity, int* outWidth, int* outHeight);

}  // namespace decoder_output
