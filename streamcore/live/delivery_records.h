// Building the records that the caller's frame callbacks receive, from one ring
// slot. Pure functions, so the compose thread's delivery can be checked alone.
#pragma once

#include <cstddef>
#include <cstdint>

#include "streamcore/live/compose_ring.h"
#include "streamcore/streamcore.h"

namespace live {

// Family-2 recorders report no picture size; the model tag and size follow from
// the Product-ID. Writes the tag (4 bytes) and adjusts the slot's size.
void Family2ModelAndSize(ComposeSlot& slot, char tag[4]);

void FillBitsVideo(ComposeSlot& slot, BitsInfoBlock& block);
void FillBitsAudio(ComposeSlot& slot, BitsInfoBlock& block);

// Resolution code of a delivered picture size; `previous` stays where no rule fits.
uint8_t ResolutionCode(uint16_t width, uint16_t height, uint8_t previous);
// The stream frame rate shown for one sub-picture of a multi-channel stream.
float CutModeFrameRate(float rate, int32_t cutMode, uint16_t deviceType);

// Unsigned 8-bit PCM sample of a G.711 mu-law byte.
uint8_t MuLawToPcm8(uint8_t code);

// Decodes one audio frame of the slot into `out` (capacity bytes) and fills
// the record. False when the frame is not delivered (too long, too short, an
// unknown audio kind gives an empty record and true).
bool DecodeAudioFrame(const ComposeSlot& slot, uint8_t* out, size_t capacity,
                      RawAudioInfoBlock& block);

}  // namespace live
