#include <gtest/gtest.h>

#include <vector>

#include "common/device_types.h"

namespace {

using Predicate = int (*)(unsigned);

struct Named {
  const char* name;
  Predicate fn;
};

const std::vector<Named>& allPredicates() {
  static const std::vector<Named> list = {
      {"IsRecorderType", common::IsRecorderType},
      {"IsLegacyRecorderType", common::IsLegacyRecorderType},
      {"IsLegacyServerType", common::IsLegacyServerType},
      {"HasOneAudioInput", common::HasOneAudioInput},
      {"HasTwoAudioInputs", common::HasTwoAudioInputs},
      {"HasFourAudioInputs", common::HasFourAudioInputs},
      {"HasFourVideoInputs", common::HasFourVideoInputs},
      {"HasSixteenVideoInputs", common::HasSixteenVideoInputs},
      {"IsKeyCodeRecorderType", common::IsKeyCodeRecorderType},
      {"IsPtzCameraType", common::IsPtzCameraType},
      {"IsExtendedPtzType", common::IsExtendedPtzType},
      {"IsMultiChannelStreamType", common::IsMultiChannelStreamType},
      {"IsPtzSeriesType", common::IsPtzSeriesType},
      {"HasPirTracking", common::HasPirTracking},
      {"IsSingleChannelType", common::IsSingleChannelType},
      {"IsPanelLessCameraType", common::IsPanelLessCameraType},
  };
  return list;
}

constexpr unsigned kAllTypes = 0x10000;

TEST(DeviceTypes, OnlyZeroOrOneAndNothingOutsideTheKnownTypes) {
  for (const Named& p : allPredicates()) {
    for (unsigned t = 0; t < kAllTypes; ++t) {
      const int v = p.fn(t);
      ASSERT_TRUE(v == 0 || v == 1) << p.name << " " << t;
      if (t == 0 || t > 82) {
        ASSERT_EQ(v, 0) << p.name << " " << t;
      }
    }
    // Values wider than 16 bits must not wrap onto a listed type.
    EXPECT_EQ(p.fn(0x10000 + 7), 0) << p.name;
    EXPECT_EQ(p.fn(0xFFFFFFFFu), 0) << p.name;
  }
}

// Sets that must never overlap, and sets that must lie inside another.
TEST(DeviceTypes, DisjointAndNestedSets) {
  struct Pair {
    Predicate a;
    Predicate b;
    const char* what;
  };
  const Pair disjoint[] = {
      {common::IsSingleChannelType, common::IsRecorderType, "single-channel vs recorder"},
      {common::HasOneAudioInput, common::HasTwoAudioInputs, "1 vs 2 audio"},
      {common::HasOneAudioInput, common::HasFourAudioInputs, "1 vs 4 audio"},
      {common::HasTwoAudioInputs, common::HasFourAudioInputs, "2 vs 4 audio"},
      {common::HasFourVideoInputs, common::HasSixteenVideoInputs, "4 vs 16 video"},
      {common::IsLegacyServerType, common::IsLegacyRecorderType, "legacy server vs recorder"},
  };
  const Pair nested[] = {
      {common::IsLegacyRecorderType, common::IsRecorderType, "legacy recorder in recorder"},
      {common::IsKeyCodeRecorderType, common::IsRecorderType, "key-code recorder in recorder"},
      {common::IsMultiChannelStreamType, common::IsRecorderType,
       "multi-channel stream in recorder"},
      {common::HasSixteenVideoInputs, common::IsRecorderType, "16 video in recorder"},
      {common::IsExtendedPtzType, common::IsPtzCameraType, "extended PTZ in PTZ camera"},
      {common::IsPtzSeriesType, common::IsPtzCameraType, "PTZ series in PTZ camera"},
      {common::IsPtzCameraType, common::IsSingleChannelType, "PTZ camera in single-channel"},
      {common::IsPanelLessCameraType, common::IsSingleChannelType, "panel-less in single-channel"},
      {common::IsLegacyServerType, common::IsSingleChannelType, "legacy server in single-channel"},
  };
  for (unsigned t = 0; t < kAllTypes; ++t) {
    for (const Pair& p : disjoint) ASSERT_FALSE(p.a(t) && p.b(t)) << p.what << " " << t;
    for (const Pair& p : nested) ASSERT_TRUE(!p.a(t) || p.b(t)) << p.what << " " << t;
  }
}

TEST(DeviceTypes, ListedEdges) {
  struct Case {
    Predicate fn;
    unsigned type;
    int expected;
  };
  const Case cases[] = {
      {common::IsMultiChannelStreamType, 52, 1}, {common::IsMultiChannelStreamType, 53, 1},
      {common::IsMultiChannelStreamType, 48, 0}, {common::IsRecorderType, 38, 0},
      {common::IsRecorderType, 54, 0},           {common::IsRecorderType, 81, 1},
      {common::IsRecorderType, 82, 0},           {common::IsSingleChannelType, 82, 1},
      {common::IsSingleChannelType, 1, 1},       {common::IsPtzCameraType, 71, 1},
      {common::IsPtzCameraType, 74, 1},          {common::IsPtzCameraType, 75, 0},
      {common::HasFourVideoInputs, 38, 1},       {common::HasPirTracking, 56, 1},
  };
  for (const Case& c : cases) EXPECT_EQ(c.fn(c.type), c.expected) << c.type;
  static_assert(common::IsRecorderType(7) == 1 && common::IsRecorderType(0xFFFF) == 0,
                "predicates are usable at compile time");
}

// Every type from 1 to 82 is either a recorder or a single-channel device, but
// a few numbers were never assigned.
TEST(DeviceTypes, EveryTypeHasOneFamilyShape) {
  for (unsigned t = 1; t <= 82; ++t) {
    const bool unassigned = (t >= 10 && t <= 16) || t == 38 || t == 54;
    EXPECT_EQ(common::IsRecorderType(t) + common::IsSingleChannelType(t), unassigned ? 0 : 1) << t;
  }
}

TEST(DeviceTypes, LegacyPtzNeedsLegacyServerAndPtzCode) {
  const unsigned codes[] = {8, 11, 18, 26, 28, 29};
  for (unsigned code = 0; code < 256; ++code) {
    bool listed = false;
    for (unsigned c : codes) listed |= c == code;
    EXPECT_EQ(common::IsPtzProtocolCode(code), listed ? 1 : 0) << code;
    for (unsigned type : {0u, 1u, 6u, 7u, 24u, 0xFFFFu}) {
      const int expected = listed && type >= 1 && type <= 6 ? 1 : 0;
      EXPECT_EQ(common::HasLegacyPtz(type, code), expected) << type << "/" << code;
    }
  }
}

}  // namespace
