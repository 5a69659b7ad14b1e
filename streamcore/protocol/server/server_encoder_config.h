// The encoder settings a video server is given at login: the mode that serves
// the wanted stream format and size, written into the server's PENTA record.
#pragma once

#include <cstdint>

namespace streamcore {

// What the login wants and what the mode choice may change.
struct EncoderChoice {
  uint8_t bStreamFormat;  // 0 MPEG-4, 1 MJPEG; anything else chooses no mode
  uint8_t bResolution;
  uint8_t bQuality;
  uint8_t bVideoSystem;     // in/out: taken from the record's main height
  uint8_t bExtraOperation;  // in/out
  uint8_t bFieldMode;       // in/out
};

// Mode numbers, or kNoEncoderMode.
inline constexpr int kNoEncoderMode = -1;
int ChooseEncoderMode(EncoderChoice& choice);

// Sets the video system from the record, chooses the mode and writes it and the
// quality into the 168-byte PENTA record. Returns the mode.
int ApplyEncoderMode(uint8_t* penta, EncoderChoice& choice);

}  // namespace streamcore
