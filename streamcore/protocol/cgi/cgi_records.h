// Records that a current device's key=value answers are read into: its
// capabilities, its recorder configuration and its network time settings.
#pragma once

#include <cstdint>

namespace streamcore {

// From "Machine.cgi?action=get_capability". The caller zeroes it; the integer
// fields stay -1 until a line sets them.
struct CapabilityRecord {
  char chProductType[32];
  int32_t nUnused;  // set to -1, not otherwise used
  int32_t nVideoInputs;
  int32_t nVideoStreams;
  int32_t nVideoOutputs;
  char chVideoFormats[32];  // e.g. "H.264,MPEG4,MJPEG"
  char chVideoFormatDefault[16];
  char chVideoResolutions[32];
  char chVideoQualities[32];
  int32_t nAudioInputs;
  int32_t nAudioOutputs;
  int32_t nAudioFormat;  // "ADPCM" 0, "ULAW" 1, "PCM" 2
};

inline constexpr int kDvrChannels = 16;

struct DvrDeviceRow {
  uint32_t dwKind;  // "CAMERA" 0, "PTZ" 1
  int32_t nId;
  uint8_t bProtocol;  // "P-D" 0, "NORMAL" 1, "QMV647" 2, "P-P" 3
  int32_t nRate;
};

// From "Config.cgi?action=get&category=*".
struct DvrConfigRecord {
  int32_t nBaudRate;
  int32_t nHostId;
  uint8_t bVideoSystem;  // "NTSC" 0, "PAL" 1
  DvrDeviceRow devices[kDvrChannels];
  char chCameraTitle[kDvrChannels][128];
  int32_t nFullScrSeqDuration;  // seconds
  int32_t nQuadSeqDuration;     // seconds
  int32_t nDisplayCovert;       // "YES" 1, "NO" 0; 1 before parsing
  // Video block.
  int32_t nVideoNumber;
  int32_t nVideoSystem;
  int32_t nFrameRate;
  int32_t nJpegResolution, nJpegQuality;
  int32_t nMpeg4Resolution, nMpeg4Quality;
  int32_t nH264Resolution, nH264Quality;
  // Camera block.
  int32_t nCameraId;
  char chCameraSystemTitle[64];
  int32_t nCameraBaudRate;
  int32_t nTurboStep;
};

// From a request containing "Config.cgi?action=get&category=Network".
struct NetworkTimeRecord {
  int32_t nGmtZone;
  int32_t nGmtOffset;
  int32_t nMethod;  // "AUTOMATIC" 0, "MANUAL" 1
  char chServerName[64];
};

}  // namespace streamcore
