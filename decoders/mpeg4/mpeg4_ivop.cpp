// Intra picture decoding: short header, combined motion-texture and
// data-partitioned macroblock layers.
#include <algorithm>
#include <cstring>

#include "decoders/mpeg4/mpeg4_bitstream.h"
#include "decoders/mpeg4/mpeg4_decode.h"
#include "decoders/mpeg4/mpeg4_shortheader.h"
#include "decoders/mpeg4/mpeg4_tables.h"

namespace visualdec {

int Mpeg4ShortHeaderGobStep(Mpeg4DecState* s, int* mbsInGob, int* qp, int* gobFirstRow,
                            int nextRow) {
  if (++*mbsInGob != s->num_macroblocks_in_gob) return kOk;
  *mbsInGob = 0;
  if (s->gob_number >= s->num_gobs_in_vop - 1) return kOk;
  ++s->gob_number;
  s->gob_header_empty = 1;
  bool found = Mpeg4ShowBits(s, 17) == 1;
  if (!found && Mpeg4ShowBitsAligned(s, 17) == 1) {
    Mpeg4AlignByte(s);
    found = true;
  }
  if (!found) return kOk;
  Mpeg4FlushBits(s, 17);
  s->gob_header_empty = 0;
  Mpeg4FlushBits(s, 5);  // group number: decoding goes on in raster order
  s->gob_frame_id = Mpeg4GetBits(s, 2);
  s->quant_scale = Mpeg4GetBits(s, 5);
  if (s->quant_scale == 0) return kBadBitstream;
  *qp = s->quant_scale;
  *gobFirstRow = nextRow;
  return kOk;
}

namespace {

int decodeShortHeaderIntra(Mpeg4DecState* s) {
  int qp = s->sh_quant;
  s->gob_number = 0;
  int mbsInGob = 0;
  int gobFirstRow = 0;
  for (int row = 0; row < s->mb_height; ++row) {
    for (int col = 0; col < s->mb_width; ++col) {
      int type, cbpc, cbpy;
      do {
        if (Mpeg4DecodeMcbpcI(s, &type, &cbpc)) return kBadBitstream;
      } while (type == 255);
      if (Mpeg4DecodeCbpy(s, &cbpy)) return kBadBitstream;
      if (type == 4) qp = Mpeg4ApplyDquant(s, qp);
      s->mb_quant[row * s->mb_width + col] = static_cast<uint8_t>(qp);
      if (Mpeg4DecodeIntraMbH263(s, cbpc | (cbpy << 2), qp,
                                 Mpeg4MbDest(s->frame_cur, col, row, false)))
        return kBadBitstream;
      const int nextRow = col + 1 == s->mb_width ? row + 1 : row;
      if (Mpeg4ShortHeaderGobStep(s, &mbsInGob, &qp, &gobFirstRow, nextRow)) return kBadBitstream;
    }
  }
  Mpeg4AlignByte(s);
  return kOk;
}

int decodeCombinedIntra(Mpeg4DecState* s) {
  int qp = s->vop_quant;
  Mpeg4ResetIntraPrediction(s);
  int pos = 0;
  bool first = true;
  for (;;) {
    const int row = pos / s->mb_width;
    const int col = pos % s->mb_width;
    if (col == 0) Mpeg4ResetIntraCorner(s);
    int type, cbpc;
    if (Mpeg4DecodeMcbpcI(s, &type, &cbpc)) return kBadBitstream;
    if (type != 255) {
      const bool acPred = Mpeg4GetBit(s);
      int cbpy;
      if (Mpeg4DecodeCbpy(s, &cbpy)) return kBadBitstream;
      const int runningQp = qp;
      if (type == 4) qp = Mpeg4ApplyDquant(s, qp);
      const bool dcVlc = Mpeg4UseDcVlc(s, first ? qp : runningQp);
      first = false;
      const bool fieldDct = s->interlaced && Mpeg4GetBit(s);
      Mpeg4MbInfo& info = s->mb_info[pos];
      info.mb_type = static_cast<uint8_t>(type);
      info.valid = 1;
      s->mb_quant[pos] = static_cast<uint8_t>(qp);
      if (Mpeg4DecodeIntraMb(s, col, cbpc | (cbpy << 2), qp, dcVlc, acPred,
                             Mpeg4MbDest(s->frame_cur, col, row, fieldDct)))
        return kBadBitstream;
      if (++pos == s->mb_count) return kOk;
    }
    if (!s->resync_marker_disable) {
      int quant, found;
      if (Mpeg4ParseVideoPacketHeader(s, &quant, &found)) return kBadBitstream;
      if (found) {
        qp = quant;
        Mpeg4ResetIntraPrediction(s);
      }
    }
    if (Mpeg4PastEnd(s)) return kBadBitstream;
  }
}

constexpr uint32_t kDcMarker = 0x6B001;

int decodePartitionedIntra(Mpeg4DecState* s) {
  int qp = s->vop_quant;
  int decoded = 0;
  for (;;) {
    Mpeg4ResetIntraPrediction(s);
    // DC partition.
    int n = 0;
    bool firstInPacket = true;
    while (Mpeg4ShowBits(s, 19) != kDcMarker) {
      int type, cbpc;
      if (Mpeg4DecodeMcbpcI(s, &type, &cbpc)) return kBadBitstream;
      if (type != 255) {
        // The DC partition may not describe more macroblocks than the picture has left.
        if (decoded + n >= s->mb_count) return kBadBitstream;
        Mpeg4DpInfo& dp = s->dp_info[decoded + n];
        const int runningQp = qp;
        if (type == 4) qp = Mpeg4ApplyDquant(s, qp);
        if (Mpeg4UseDcVlc(s, firstInPacket ? qp : runningQp)) {
          for (int b = 0; b < 6; ++b) {
            int dc;
            if (Mpeg4DecodeIntraDc(s, b < 4, &dc)) return kBadBitstream;
            dp.dc[b] = static_cast<int16_t>(dc);
          }
        }
        firstInPacket = false;
        dp.quant = static_cast<uint8_t>(qp);
        dp.mb_type = static_cast<uint8_t>(type);
        dp.cbp = static_cast<uint8_t>(cbpc);
        ++n;
      }
      if (Mpeg4PastEnd(s)) return kBadBitstream;
    }
    Mpeg4FlushBits(s, 19);
    // AC partition: ac_pred_flag and cbpy of each macroblock, then the texture.
    for (int k = 0; k < n; ++k) {
      Mpeg4DpInfo& dp = s->dp_info[decoded + k];
      dp.ac_pred_flag = static_cast<uint8_t>(Mpeg4GetBit(s));
      int cbpy;
      if (Mpeg4DecodeCbpy(s, &cbpy)) return kBadBitstream;
      dp.cbp = static_cast<uint8_t>(dp.cbp | (cbpy << 2));
    }
    for (int k = 0; k < n; ++k) {
      const int pos = decoded + k;
      const int row = pos / s->mb_width;
      const int col = pos % s->mb_width;
      if (col == 0) Mpeg4ResetIntraCorner(s);
      const Mpeg4DpInfo& dp = s->dp_info[pos];
      const int decisionQp = k == 0 ? dp.quant : s->dp_info[pos - 1].quant;
      Mpeg4MbInfo& info = s->mb_info[pos];
      info.mb_type = dp.mb_type;
      info.valid = 1;
      s->mb_quant[pos] = dp.quant;
      if (Mpeg4DecodeIntraMbDp(s, dp, col, dp.cbp, dp.quant, Mpeg4UseDcVlc(s, decisionQp),
                               dp.ac_pred_flag != 0, Mpeg4MbDest(s->frame_cur, col, row, false)))
        return kBadBitstream;
    }
    decoded += n;
    if (decoded >= s->mb_count) return kOk;
    if (!s->resync_marker_disable) {
      int quant, found;
      if (Mpeg4ParseVideoPacketHeader(s, &quant, &found)) return kBadBitstream;
      if (!found) return kOk;
      qp = quant;
    }
    if (Mpeg4PastEnd(s)) return kBadBitstream;
  }
}

}  // namespace

int Mpeg4DecodeIVop(Mpeg4DecState* s) {
  if (s->short_video_header) return decodeShortHeaderIntra(s);
  if (s->sprite_enable != 1) std::fill(s->mb_info.begin(), s->mb_info.end(), Mpeg4MbInfo{});
  return s->data_partitioned ? decodePartitionedIntra(s) : decodeCombinedIntra(s);
}

}  // namespace visualdec
