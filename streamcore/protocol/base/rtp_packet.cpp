/*
 * Decodes one RTP header front to back, checking each variable-length part against the buffer
 * before it is read.
 */
#include "streamcore/protocol/base/rtp_packet.h"

#include "common/byte_order.h"

namespace streamcore {

RtpCheck ParseRtpHeader(const uint8_t* data, uint32_t length, RtpHeader& out) {
  if (!data || length < 12) return RtpCheck::TooShort;
  const uint8_t b0 = data[0];
  if ((b0 >> 6) != 2) return RtpCheck::BadVersion;
  if (b0 & 0x20) return RtpCheck::Padding;
  out = RtpHeader{};
  out.marker = (data[1] & 0x80) ? 1 : 0;
  out.payloadType = data[1] & 0x7F;
  out.sequence = common::getBe16(data + 2);
  out.timeStamp = common::getBe32(data + 4);
  // With b0 = 0x92 the low four bits count 2 CSRC words, so pos is 20.
  uint32_t pos = 12 + 4u * (b0 & 0x0F);
  if (pos > length) return RtpCheck::TooShort;
  if (b0 & 0x10) {
    if (length - pos < 4) return RtpCheck::TooShort;
    const uint32_t words = common::getBe16(data + pos + 2);
    // pos + 4 is already within length, so the subtraction cannot wrap.
    if (words * 4 > length - pos - 4) return RtpCheck::TooShort;
    out.extension = data + pos + 4;
    out.extensionLength = words * 4;
    pos += 4 + words * 4;
  }
  out.headerLength = pos;
  return RtpCheck::Ok;
}

}  // namespace streamcore
