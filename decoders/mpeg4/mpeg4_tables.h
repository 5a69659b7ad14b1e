// Constant tables of the MPEG-4 visual syntax: scans, default matrices, DC scalers
// and the variable-length code lookups built from the code lists at compile time.
#pragma once

#include <array>
#include <cstdint>

namespace visualdec {

extern const uint8_t kZigzagScan[64];
extern const uint8_t kAlternateHorizontalScan[64];
extern const uint8_t kAlternateVerticalScan[64];
extern const uint8_t kDefaultIntraMatrix[64];
extern const uint8_t kDefaultNonIntraMatrix[64];
extern const uint8_t kLumaDcScaler[32];
extern const uint8_t kChromaDcScaler[32];
// Threshold of the intra DC VLC per intra_dc_vlc_thr: the running quantiser must be
// below it (512: always, 0: never).
extern const int16_t kIntraDcThreshold[8];
// floor(2^18 / n) + 1: division by n as one multiply and shift.
extern const int32_t kReciprocal[64];

// One entry of a coefficient lookup: `len` 0 marks an invalid code, `escape` the
// escape code (run/level unused).
struct CoefLookup {
  uint8_t len;
  uint8_t run;
  uint8_t level;
  uint8_t last : 1;
  uint8_t escape : 1;
};

enum class CoefTable { kIntra, kInter, kIntraRvlc, kInterRvlc };

// Lookup over the next 12 bits (intra and inter tables) or 15 bits (reversible).
const CoefLookup* coefLookup(CoefTable table);
int coefLookupBits(CoefTable table);
// Largest level of a run, and largest run of a level, per `last`, for the
// escape modes 1 and 2.
int coefMaxLevel(CoefTable table, int last, int run);
int coefMaxRun(CoefTable table, int last, int level);

// Small lookups over a fixed number of next bits: value and code length, length 0
// for an invalid code.
struct SymbolLookup {
  int8_t value;
  uint8_t len;
};
// 9 bits; value = mb_type * 4 + cbpc, or kMcbpcStuffing.
extern const std::array<SymbolLookup, 512> kMcbpcPLookup;
// 6 bits; value = cbpy as coded for intra macroblocks.
extern const std::array<SymbolLookup, 64> kCbpyLookup;
// 12 bits; value = |motion_code| (the sign bit follows a non-zero code).
extern const std::array<SymbolLookup, 4096> kMvdLookup;
extern const std::array<SymbolLookup, 2048> kDcSizeLumaLookup;    // 11 bits
extern const std::array<SymbolLookup, 4096> kDcSizeChromaLookup;  // 12 bits
extern const std::array<CoefLookup, 4096> kIntraCoefLookup;
extern const std::array<CoefLookup, 4096> kInterCoefLookup;

constexpr int kMcbpcStuffing = 80;

}  // namespace visualdec
