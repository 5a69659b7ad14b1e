// The shared predicates of the front libraries and the protocol library's own
// device-type answers are two tables of the same facts; they must agree.
#include <gtest/gtest.h>

#include "common/device_types.h"
#include "streamcore/protocol/base/device_types.h"

namespace {

TEST(DeviceClasses, PredicatesMatchTheProtocolLibrary) {
  for (unsigned t = 0; t <= 0xFFFF; ++t) {
    const int audio = streamcore::GetAudioSourceCount(t);
    ASSERT_EQ(common::HasOneAudioInput(t), audio == 1 ? 1 : 0) << t;
    ASSERT_EQ(common::HasTwoAudioInputs(t), audio == 2 ? 1 : 0) << t;
    ASSERT_EQ(common::HasFourAudioInputs(t), audio == 4 ? 1 : 0) << t;

    const int video = streamcore::GetVideoSourceCount(t);
    ASSERT_EQ(common::HasFourVideoInputs(t), video == 4 ? 1 : 0) << t;
    ASSERT_EQ(common::HasSixteenVideoInputs(t), video == 16 ? 1 : 0) << t;

    ASSERT_EQ(common::IsSingleChannelType(t), streamcore::IsSingleCameraType(t)) << t;
    ASSERT_EQ(
        common::IsMultiChannelStreamType(t),
        streamcore::GetProtocolFamily(t) == streamcore::ProtocolFamily::FAMILY_CGI_MULTI ? 1 : 0)
        << t;
  }
}

}  // namespace
