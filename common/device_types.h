// Answers about a device from its numeric type alone: is it a recorder or a
// camera, how many video and audio inputs, does it take PTZ commands. The type
// is the one the protocol library learns at login (0xFFFF: a current device
// whose type it was not told). Every predicate gives 1 for its listed types and
// 0 for every other value, including values beyond 16 bits.
#pragma once

#include <cstdint>
#include <initializer_list>

namespace common {

namespace detail {

// A set of small device types as a bit mask, built at compile time from
// inclusive ranges so the tables below read like the product lists they mirror.
struct TypeSet {
  static constexpr unsigned kLimit = 128;
  uint64_t words[2] = {0, 0};

  struct Range {
    unsigned first;
    unsigned last;
    constexpr Range(unsigned only) : first(only), last(only) {}
    constexpr Range(unsigned f, unsigned l) : first(f), last(l) {}
  };

  constexpr TypeSet(std::initializer_list<Range> ranges) {
    for (const Range& r : ranges) {
      for (unsigned t = r.first; t <= r.last; ++t) words[t / 64] |= uint64_t{1} << (t % 64);
    }
  }
  constexpr int contains(unsigned type) const {
    return type < kLimit && ((words[type / 64] >> (type % 64)) & 1) ? 1 : 0;
  }
};

// Multi-channel recorders.
inline constexpr TypeSet kRecorder{{7, 9}, {17, 21}, {26, 31}, 34, 36, 37, {39, 53}, {55, 57}, 61,
                                   66,     68,       70,       75, 76, 78, 80,       81};
inline constexpr TypeSet kLegacyRecorder{{7, 9}};
inline constexpr TypeSet kOlderFamilyRecorder{2, {7, 9}, {14, 16}};
inline constexpr TypeSet kLegacyServer{{1, 6}};
inline constexpr TypeSet kOneAudioInput{1, {4, 6}, 21, {23, 25}, 32, 35, 42, 43, 50, {55, 57}};
inline constexpr TypeSet kTwoAudioInputs{2, 29};
inline constexpr TypeSet kFourAudioInputs{{17, 19}, 27, 28, 30, 34, 38, 44, 45, 48,
                                          49,       51, 61, 66, 68, 70, 80, 81};
inline constexpr TypeSet kFourVideoInputs{7,        20, 21, 27, 29, 31, 34, {36, 38},
                                          {41, 45}, 50, 51, 57, 61, 70, 78};
inline constexpr TypeSet kEightVideoInputs{8, 19, 26, 28, 40, 46, 48, 53, 56, 68, 76, 81};
inline constexpr TypeSet kSixteenVideoInputs{9, 17, 18, 30, 39, 47, 49, 52, 55, 66, 75, 80};
inline constexpr TypeSet kKeyCodeRecorder{66, 68, 75, 76, 80, 81};
inline constexpr TypeSet kPtzCamera{24, 25, 33, 58, 60, 64, 67, 69, {71, 74}, 79, 82};
inline constexpr TypeSet kExtendedPtz{25, 67, 82};
// One live stream carries several channels.
inline constexpr TypeSet kMultiChannelStream{39, 40, 45, 46, 47, 52, 53, 61, 70, 78};
inline constexpr TypeSet kPtzSeries{58, 69, {71, 74}};
inline constexpr TypeSet kPirTracking{27, 38, 48, 49, 55, 56};
// Single-channel cameras and video servers.
inline constexpr TypeSet kSingleChannel{{1, 6}, {22, 25}, 32,       33, 35, {58, 60}, {62, 65},
                                        67,     69,       {71, 74}, 77, 79, 82};
inline constexpr TypeSet kPanelLessCamera{22, 23, 32, 35, 58, 62, 65, 69, {71, 74}, 77};
inline constexpr TypeSet kPtzProtocolCode{8, 11, 18, 26, 28, 29};

}  // namespace detail

// Sends its four cameras in one picture; the caller may cut one quarter out,
// and the program keeps no per-camera display state for it.
inline constexpr unsigned kDeviceTypeQuadView = 31;

constexpr int IsRecorderType(unsigned type) {
  return detail::kRecorder.contains(type);
}
// Recorders whose remote keys go as remote-control records.
constexpr int IsLegacyRecorderType(unsigned type) {
  return detail::kLegacyRecorder.contains(type);
}
// Recorders of the older family: the protocol library's family 2.
constexpr int IsOlderFamilyRecorderType(unsigned type) {
  return detail::kOlderFamilyRecorder.contains(type);
}
// The older family answers a request for its event or recording list at once
// and sends the list afterwards, page by page.
constexpr int SendsListsInPages(unsigned type) {
  return IsOlderFamilyRecorderType(type);
}
// Legacy single-camera servers.
constexpr int IsLegacyServerType(unsigned type) {
  return detail::kLegacyServer.contains(type);
}
constexpr int HasOneAudioInput(unsigned type) {
  return detail::kOneAudioInput.contains(type);
}
constexpr int HasTwoAudioInputs(unsigned type) {
  return detail::kTwoAudioInputs.contains(type);
}
constexpr int HasFourAudioInputs(unsigned type) {
  return detail::kFourAudioInputs.contains(type);
}
constexpr int HasFourVideoInputs(unsigned type) {
  return detail::kFourVideoInputs.contains(type);
}
constexpr int HasEightVideoInputs(unsigned type) {
  return detail::kEightVideoInputs.contains(type);
}
constexpr int HasSixteenVideoInputs(unsigned type) {
  return detail::kSixteenVideoInputs.contains(type);
}
// Channel keys go as remote keys with a value.
constexpr int IsKeyCodeRecorderType(unsigned type) {
  return detail::kKeyCodeRecorder.contains(type);
}
// Cameras that take PTZ commands themselves.
constexpr int IsPtzCameraType(unsigned type) {
  return detail::kPtzCamera.contains(type);
}
constexpr int IsExtendedPtzType(unsigned type) {
  return detail::kExtendedPtz.contains(type);
}
constexpr int IsMultiChannelStreamType(unsigned type) {
  return detail::kMultiChannelStream.contains(type);
}
// PTZ goes as device command 42 instead of 5.
constexpr int IsPtzSeriesType(unsigned type) {
  return detail::kPtzSeries.contains(type);
}
constexpr int HasPirTracking(unsigned type) {
  return detail::kPirTracking.contains(type);
}
constexpr int IsSingleChannelType(unsigned type) {
  return detail::kSingleChannel.contains(type);
}
constexpr int IsPanelLessCameraType(unsigned type) {
  return detail::kPanelLessCamera.contains(type);
}

// Camera protocol code: a byte of the login block's camera table.
constexpr int IsPtzProtocolCode(unsigned code) {
  return detail::kPtzProtocolCode.contains(code);
}
constexpr int HasLegacyPtz(unsigned type, unsigned code) {
  return IsLegacyServerType(type) && IsPtzProtocolCode(code) ? 1 : 0;
}

}  // namespace common
