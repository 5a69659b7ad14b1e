// Start-code searches and the parsers of the visual object, video object layer,
// VOP, short-header picture and video packet headers.
#include <algorithm>

#include "decoders/mpeg4/mpeg4_bitstream.h"
#include "decoders/mpeg4/mpeg4_tables.h"

namespace visualdec {

void Mpeg4LoadPacket(Mpeg4DecState* s, const uint8_t* data, uint32_t len) {
  s->packet_copy.resize(static_cast<size_t>(len) + kPacketPadding);
  if (len) std::memcpy(s->packet_copy.data(), data, len);
  std::memset(s->packet_copy.data() + len, 0, kPacketPadding);
  s->bs_start = s->packet_copy.data();
  s->bs_len = static_cast<int32_t>(len);
  s->bs_ptr = s->bs_start;
  s->bs_bit = 0;
}

void Mpeg4SkipStuffing(Mpeg4DecState* s) {
  if (s->bs_bit) {
    Mpeg4AlignByte(s);
  } else if (Mpeg4ShowBits(s, 8) == 0x7F) {
    ++s->bs_ptr;
  }
}

uint32_t Mpeg4ShowBitsAligned(const Mpeg4DecState* s, int n) {
  return Mpeg4PeekAt(s, s->bs_ptr + (s->bs_bit ? 1 : 0), 0) >> (32 - n);
}

int Mpeg4CheckResync(const Mpeg4DecState* s, int n) {
  // Stuffing is a 0 followed by ones up to the byte boundary, a whole 0x7F when
  // the reader is already aligned.
  const int stuffBits = 8 - s->bs_bit;
  const uint32_t stuffing = Mpeg4ShowBits(s, stuffBits);
  if (stuffing != (1u << (stuffBits - 1)) - 1) return 0;
  // After the stuffing the reader stands on the next byte in both cases.
  return (Mpeg4PeekAt(s, s->bs_ptr + 1, 0) >> (32 - n)) == 1 ? 1 : 0;
}

namespace {

const uint8_t* searchEnd(const Mpeg4DecState* s) {
  return s->bs_start + s->bs_len - 3;
}

}  // namespace

const uint8_t* Mpeg4FindStartCode(const Mpeg4DecState* s) {
  for (const uint8_t* p = std::max(s->bs_ptr, s->bs_start); p < searchEnd(s); ++p)
    if (p[0] == 0 && p[1] == 0 && p[2] == 1) return p + 3;
  return nullptr;
}

const uint8_t* Mpeg4FindStreamHeader(const Mpeg4DecState* s) {
  for (const uint8_t* p = std::max(s->bs_ptr, s->bs_start); p < searchEnd(s); ++p) {
    if (p[0] != 0 || p[1] != 0) continue;
    if (p[2] == 1) return p + 3;
    if ((p[2] & 0xFC) == 0x80) return p;
  }
  return nullptr;
}

const uint8_t* Mpeg4FindShortHeader(const Mpeg4DecState* s) {
  for (const uint8_t* p = std::max(s->bs_ptr, s->bs_start); p < searchEnd(s); ++p)
    if (p[0] == 0 && p[1] == 0 && (p[2] & 0xFC) == 0x80) return p + 2;
  return nullptr;
}

namespace {

int moveTo(Mpeg4DecState* s, const uint8_t* found) {
  Mpeg4AlignByte(s);
  if (found) {
    s->bs_ptr = found;
    return 1;
  }
  // A failed search leaves the reader at the packet end, never before the buffer.
  s->bs_ptr = s->bs_start + std::max(0, s->bs_len - 3);
  return 0;
}

}  // namespace

int Mpeg4NextStartCode(Mpeg4DecState* s) {
  Mpeg4AlignByte(s);
  return moveTo(s, Mpeg4FindStartCode(s));
}

int Mpeg4NextStreamHeader(Mpeg4DecState* s) {
  Mpeg4AlignByte(s);
  return moveTo(s, Mpeg4FindStreamHeader(s));
}

int Mpeg4SeekShortHeader(Mpeg4DecState* s) {
  Mpeg4AlignByte(s);
  return moveTo(s, Mpeg4FindShortHeader(s));
}

int Mpeg4SeekStartCode(Mpeg4DecState* s, int code) {
  while (Mpeg4NextStartCode(s)) {
    if (*s->bs_ptr == code) {
      ++s->bs_ptr;
      return 1;
    }
  }
  return 0;
}

int Mpeg4ParseVisualObject(Mpeg4DecState* s) {
  s->is_visual_object_identifier = Mpeg4GetBit(s);
  if (s->is_visual_object_identifier) {
    s->visual_object_verid = Mpeg4GetBits(s, 4);
    s->visual_object_priority = Mpeg4GetBits(s, 3);
  } else {
    s->visual_object_verid = 1;
  }
  s->visual_object_type = Mpeg4GetBits(s, 4);
  if (s->visual_object_type != 1) return kNotVideo;
  s->video_range = 0;
  s->matrix_coefficients = 1;
  s->video_signal_type = Mpeg4GetBit(s);
  if (s->video_signal_type) {
    s->video_format = Mpeg4GetBits(s, 3);
    s->video_range = Mpeg4GetBit(s);
    s->colour_description = Mpeg4GetBit(s);
    if (s->colour_description) {
      s->colour_primaries = Mpeg4GetBits(s, 8);
      s->transfer_characteristics = Mpeg4GetBits(s, 8);
      s->matrix_coefficients = Mpeg4GetBits(s, 8);
    }
  }
  return kOk;
}

namespace {

struct SourceFormat {
  int width, height, gobs, mbsPerGob;
};
constexpr SourceFormat kSourceFormats[6] = {
    {0, 0, 0, 0},       {128, 96, 6, 8},    {176, 144, 9, 11},
    {352, 288, 18, 22}, {704, 576, 18, 88}, {1408, 1152, 18, 352},
};

int parseShortHeaderLayer(Mpeg4DecState* s) {
  // The reader stands at the 22-bit marker; the source format is 3 bits after
  // the marker, the temporal reference and the five flag bits.
  const int format = static_cast<int>((Mpeg4PeekAt(s, s->bs_ptr + 4, 3) >> 29) & 7);
  if (format < 1 || format > 5) return kBadHeader;
  s->short_video_header = 1;
  s->video_object_layer_shape = 0;
  s->obmc_disable = 1;
  s->quant_type = 0;
  s->resync_marker_disable = 1;
  s->data_partitioned = 0;
  s->reversible_vlc = 0;
  s->vop_rounding_type = 0;
  s->vop_fcode_forward = 1;
  s->vop_coded = 1;
  s->interlaced = 0;
  s->complexity_estimation_disable = 1;
  s->scalability = 0;
  s->not_8_bit = 0;
  s->quant_precision = 5;
  s->bits_per_pixel = 8;
  s->colour_primaries = 1;
  s->transfer_characteristics = 1;
  s->matrix_coefficients = 6;
  s->sprite_enable = 0;
  s->quarter_sample = 0;
  s->source_format = format;
  s->video_object_layer_width = kSourceFormats[format].width;
  s->video_object_layer_height = kSourceFormats[format].height;
  s->num_gobs_in_vop = kSourceFormats[format].gobs;
  s->num_macroblocks_in_gob = kSourceFormats[format].mbsPerGob;
  s->vop_time_increment_resolution = 30000;
  s->vop_time_increment_bits = 15;
  return kOk;
}

int bitsFor(int value) {
  int bits = 0;
  while (value > 0) {
    ++bits;
    value >>= 1;
  }
  return std::max(bits, 1);
}

bool marker(Mpeg4DecState* s) {
  return Mpeg4GetBit(s) == 1;
}

// Reads the layer's complexity estimation header and counts the bits that each
// VOP type carries for it.
int parseComplexityEstimation(Mpeg4DecState* s) {
  s->estimation_method = Mpeg4GetBits(s, 2);
  for (int& b : s->complexity_bits) b = 0;
  if (s->estimation_method > 1) return kBadHeader;
  int shape = 0, set1Intra = 0, set1NotCoded = 0, set1Inter = 0, set2 = 0, motion = 0,
      interpolate = 0, v2 = 0;
  if (!Mpeg4GetBit(s)) {  // shape_complexity_estimation_disable
    for (int i = 0; i < 6; ++i) shape += Mpeg4GetBit(s) ? 8 : 0;
  }
  if (!Mpeg4GetBit(s)) {  // texture_complexity_estimation_set_1_disable
    set1Intra = Mpeg4GetBit(s) ? 8 : 0;
    set1Inter = Mpeg4GetBit(s) ? 8 : 0;
    set1Inter += Mpeg4GetBit(s) ? 8 : 0;  // inter4v blocks
    set1NotCoded = Mpeg4GetBit(s) ? 8 : 0;
  }
  if (!marker(s)) return kBadHeader;
  if (!Mpeg4GetBit(s)) {             // texture_complexity_estimation_set_2_disable
    set2 += Mpeg4GetBit(s) ? 8 : 0;  // dct coefs
    set2 += Mpeg4GetBit(s) ? 8 : 0;  // dct lines
    set2 += Mpeg4GetBit(s) ? 8 : 0;  // vlc symbols
    set2 += Mpeg4GetBit(s) ? 4 : 0;  // vlc bits
  }
  if (!Mpeg4GetBit(s)) {               // motion_compensation_complexity_disable
    motion += Mpeg4GetBit(s) ? 8 : 0;  // apm
    motion += Mpeg4GetBit(s) ? 8 : 0;  // npm
    interpolate = Mpeg4GetBit(s) ? 8 : 0;
    motion += Mpeg4GetBit(s) ? 8 : 0;  // forward/backward
    motion += Mpeg4GetBit(s) ? 8 : 0;  // halfpel2
    motion += Mpeg4GetBit(s) ? 8 : 0;  // halfpel4
  }
  if (!marker(s)) return kBadHeader;
  if (s->estimation_method == 1 && !Mpeg4GetBit(s)) {
    v2 += Mpeg4GetBit(s) ? 8 : 0;  // sadct
    v2 += Mpeg4GetBit(s) ? 8 : 0;  // quarterpel
  }
  s->complexity_bits[0] = shape + set1Intra + set1NotCoded + set2;
  s->complexity_bits[1] = shape + set1Intra + set1NotCoded + set2 + set1Inter + motion;
  s->complexity_bits[2] = s->complexity_bits[1] + interpolate;
  s->complexity_bits[3] = set1Intra + set1NotCoded + set2 + set1Inter + motion + interpolate;
  (void)v2;
  return kOk;
}

// Remembers whether user data after the layer names an old DivX encoder, whose
// frames see zero samples beside a partial macroblock edge.
void scanDivxUserData(Mpeg4DecState* s) {
  const uint8_t* savePtr = s->bs_ptr;
  const int saveBit = s->bs_bit;
  while (Mpeg4SeekStartCode(s, 0xB2)) {
    const uint8_t* p = s->bs_ptr;
    const uint8_t* end = s->bs_start + s->bs_len;
    if (end - p < 7 || std::memcmp(p, "DivX", 4) != 0) continue;
    s->encoder_id = 2;
    const int version = (p[4] - '0') * 100 + (p[5] - '0') * 10 + (p[6] - '0');
    if (version < 503) {
      s->divx_old = 1;
    } else if (version > 503) {
      s->divx_old = 0;
    } else {
      int64_t build = 0;
      bool digits = false;
      for (const uint8_t* q = p + 8; q < end && *q != 0; ++q) {
        if (*q < '0' || *q > '9') continue;
        digits = true;
        build = std::min<int64_t>(build * 10 + (*q - '0'), 1000000);
      }
      s->divx_old = (!digits || build < 1000) ? 1 : 0;
    }
    break;
  }
  s->bs_ptr = savePtr;
  s->bs_bit = saveBit;
}

// Reads the layer from its start code up to `interlaced`; the probe stops there.
int parseVolSize(Mpeg4DecState* s) {
  const uint32_t code = Mpeg4GetBits(s, 32);
  s->video_object_layer_id = code & 0xF;
  s->short_video_header = 0;
  s->random_accessible_vol = Mpeg4GetBit(s);
  s->video_object_type_indication = Mpeg4GetBits(s, 8);
  s->is_object_layer_identifier = Mpeg4GetBit(s);
  if (s->is_object_layer_identifier) {
    s->video_object_layer_verid = Mpeg4GetBits(s, 4);
    s->video_object_layer_priority = Mpeg4GetBits(s, 3);
  } else {
    s->video_object_layer_verid = 1;
  }
  s->aspect_ratio_info = Mpeg4GetBits(s, 4);
  if (s->aspect_ratio_info == 15) {
    s->par_width = Mpeg4GetBits(s, 8);
    s->par_height = Mpeg4GetBits(s, 8);
  }
  s->vol_control_parameters = Mpeg4GetBit(s);
  s->chroma_format = 1;
  if (s->vol_control_parameters) {
    s->chroma_format = Mpeg4GetBits(s, 2);
    s->low_delay = Mpeg4GetBit(s);
    s->vbv_parameters = Mpeg4GetBit(s);
    if (s->vbv_parameters) {
      int v = Mpeg4GetBits(s, 15) << 15;
      if (!marker(s)) return kBadHeader;
      s->bit_rate = v | Mpeg4GetBits(s, 15);
      if (!marker(s)) return kBadHeader;
      v = Mpeg4GetBits(s, 15) << 3;
      if (!marker(s)) return kBadHeader;
      s->vbv_buffer_size = v | Mpeg4GetBits(s, 3);
      v = Mpeg4GetBits(s, 11) << 15;
      if (!marker(s)) return kBadHeader;
      s->vbv_occupancy = v | Mpeg4GetBits(s, 15);
      if (!marker(s)) return kBadHeader;
    }
  }
  s->video_object_layer_shape = Mpeg4GetBits(s, 2);
  if (s->video_object_layer_shape != 0) return kBadHeader;
  if (!marker(s)) return kBadHeader;
  s->vop_time_increment_resolution = Mpeg4GetBits(s, 16);
  if (s->vop_time_increment_resolution == 0) return kBadHeader;
  s->vop_time_increment_bits = bitsFor(s->vop_time_increment_resolution - 1);
  if (!marker(s)) return kBadHeader;
  s->fixed_vop_rate = Mpeg4GetBit(s);
  if (s->fixed_vop_rate) s->fixed_vop_time_increment = Mpeg4GetBits(s, s->vop_time_increment_bits);
  if (!marker(s)) return kBadHeader;
  s->video_object_layer_width = Mpeg4GetBits(s, 13);
  if (!marker(s)) return kBadHeader;
  s->video_object_layer_height = Mpeg4GetBits(s, 13);
  if (!marker(s)) return kBadHeader;
  if (s->video_object_layer_width < 1 || s->video_object_layer_height < 1 ||
      s->video_object_layer_width > kMaxDimension || s->video_object_layer_height > kMaxDimension)
    return kBadHeader;
  s->interlaced = Mpeg4GetBit(s);
  return kOk;
}

int parseVolRest(Mpeg4DecState* s) {
  s->obmc_disable = Mpeg4GetBit(s);
  s->sprite_enable = Mpeg4GetBits(s, s->video_object_layer_verid == 1 ? 1 : 2);
  if (s->sprite_enable == 3) return kBadHeader;
  if (s->sprite_enable) {
    if (s->sprite_enable == 1) {
      s->sprite_width = Mpeg4GetBits(s, 13);
      if (!marker(s)) return kBadHeader;
      s->sprite_height = Mpeg4GetBits(s, 13);
      if (!marker(s)) return kBadHeader;
      s->sprite_left_coordinate = static_cast<int16_t>(Mpeg4GetBits(s, 13) << 3) >> 3;
      if (!marker(s)) return kBadHeader;
      s->sprite_top_coordinate = static_cast<int16_t>(Mpeg4GetBits(s, 13) << 3) >> 3;
      if (!marker(s)) return kBadHeader;
      if ((s->sprite_left_coordinate & 1) || (s->sprite_top_coordinate & 1)) return kBadHeader;
      if (s->sprite_width < 1 || s->sprite_height < 1 || s->sprite_width > kMaxDimension ||
          s->sprite_height > kMaxDimension)
        return kBadHeader;
    }
    s->no_of_sprite_warping_points = Mpeg4GetBits(s, 6);
    s->sprite_warping_accuracy = Mpeg4GetBits(s, 2);
    s->sprite_brightness_change = Mpeg4GetBit(s);
    if (s->no_of_sprite_warping_points > 4) return kBadHeader;
    if (s->sprite_enable == 2 &&
        (s->no_of_sprite_warping_points == 4 || s->sprite_brightness_change))
      return kBadHeader;
    if (s->sprite_enable == 1) {
      s->low_latency_sprite_enable = Mpeg4GetBit(s);
      if (s->low_latency_sprite_enable) return kBadHeader;
    }
  }
  s->not_8_bit = Mpeg4GetBit(s);
  if (s->not_8_bit) return kBadHeader;
  s->quant_precision = 5;
  s->bits_per_pixel = 8;
  s->quant_type = Mpeg4GetBit(s);
  if (s->quant_type) {
    s->load_intra_quant_mat = Mpeg4GetBit(s);
    if (s->load_intra_quant_mat)
      Mpeg4ReadQuantMatrix(s, s->intra_quant_mat);
    else
      std::memcpy(s->intra_quant_mat, kDefaultIntraMatrix, 64);
    s->load_nonintra_quant_mat = Mpeg4GetBit(s);
    if (s->load_nonintra_quant_mat)
      Mpeg4ReadQuantMatrix(s, s->nonintra_quant_mat);
    else
      std::memcpy(s->nonintra_quant_mat, kDefaultNonIntraMatrix, 64);
  }
  s->quarter_sample = s->video_object_layer_verid != 1 ? static_cast<int>(Mpeg4GetBit(s)) : 0;
  s->complexity_estimation_disable = Mpeg4GetBit(s);
  if (!s->complexity_estimation_disable) {
    const int r = parseComplexityEstimation(s);
    if (r) return r;
  }
  s->resync_marker_disable = Mpeg4GetBit(s);
  s->data_partitioned = Mpeg4GetBit(s);
  s->reversible_vlc = s->data_partitioned ? static_cast<int>(Mpeg4GetBit(s)) : 0;
  s->newpred_enable = 0;
  s->reduced_resolution_vop_enable = 0;
  if (s->video_object_layer_verid != 1) {
    s->newpred_enable = Mpeg4GetBit(s);
    if (s->newpred_enable) return kBadHeader;
    s->reduced_resolution_vop_enable = Mpeg4GetBit(s);
    if (s->reduced_resolution_vop_enable) return kBadHeader;
  }
  s->scalability = Mpeg4GetBit(s);
  if (s->scalability) return kBadHeader;
  return kOk;
}

}  // namespace

int Mpeg4ReadQuantMatrix(Mpeg4DecState* s, uint8_t* matrix) {
  int last = 0;
  int i = 0;
  for (; i < 64; ++i) {
    const int v = static_cast<int>(Mpeg4GetBits(s, 8));
    if (v == 0) break;
    last = v;
    matrix[kZigzagScan[i]] = static_cast<uint8_t>(v);
  }
  // A matrix that starts with 0 is not allowed; fall back to flat 16 rather than
  // a zero matrix that would erase every coefficient.
  if (i == 0) last = 16;
  for (; i < 64; ++i) matrix[kZigzagScan[i]] = static_cast<uint8_t>(last);
  return kOk;
}

int Mpeg4ParseVol(Mpeg4DecState* s) {
  const uint32_t peek = Mpeg4ShowBits(s, 32);
  if (peek >= 0x8000 && peek <= 0x83FF) return parseShortHeaderLayer(s);
  if (peek < 0x120 || peek > 0x12F) return kBadHeader;
  int r = parseVolSize(s);
  if (r) return r;
  r = parseVolRest(s);
  if (r) return r;
  scanDivxUserData(s);
  return kOk;
}

int Mpeg4ProbeVolSize(Mpeg4DecState* s) {
  const uint32_t peek = Mpeg4ShowBits(s, 32);
  if (peek >= 0x8000 && peek <= 0x83FF) return parseShortHeaderLayer(s);
  if (peek < 0x120 || peek > 0x12F) return kBadHeader;
  return parseVolSize(s);
}

int Mpeg4ScanStreamHeaders(Mpeg4DecState* s, bool probeOnly) {
  bool visualObjectSeen = false;
  while (Mpeg4NextStreamHeader(s)) {
    if ((Mpeg4ShowBits(s, 24) & ~3u) == 0x80) {
      return probeOnly ? Mpeg4ProbeVolSize(s) : Mpeg4ParseVol(s);
    }
    const int code = static_cast<int>(Mpeg4GetBits(s, 8));
    if (code == 0xB5 && !visualObjectSeen) {
      visualObjectSeen = true;
      const int r = Mpeg4ParseVisualObject(s);
      if (r) return r;
    } else if (code <= 0x1F) {
      // A video object start code: its layer header must follow at once.
      return probeOnly ? Mpeg4ProbeVolSize(s) : Mpeg4ParseVol(s);
    }
  }
  return kBadHeader;
}

int Mpeg4ParseSpriteTrajectory(Mpeg4DecState* s) {
  for (int i = 0; i < s->no_of_sprite_warping_points; ++i) {
    for (int comp = 0; comp < 2; ++comp) {
      int length;
      if (Mpeg4ShowBits(s, 2) == 0) {
        Mpeg4FlushBits(s, 2);
        length = 0;
      } else {
        const int prefix = static_cast<int>(Mpeg4ShowBits(s, 3));
        if (prefix <= 6) {
          Mpeg4FlushBits(s, 3);
          length = prefix - 1;
        } else {
          Mpeg4FlushBits(s, 3);
          int k = 0;
          while (Mpeg4GetBit(s)) {
            if (++k > 8) return kBadHeader;
          }
          length = 6 + k;
        }
      }
      int value = 0;
      if (length) {
        value = static_cast<int>(Mpeg4GetBits(s, length));
        if (!(value >> (length - 1))) value = value - (1 << length) + 1;
      }
      (comp == 0 ? s->sprite_du : s->sprite_dv)[i] = value;
      if (!marker(s)) return kBadHeader;
    }
  }
  return kOk;
}

namespace {

int parseShortHeaderPicture(Mpeg4DecState* s) {
  // The reader stands at the marker's third byte; its last 6 bits follow.
  Mpeg4FlushBits(s, 6);
  s->temporal_reference = Mpeg4GetBits(s, 8);
  if (!marker(s)) return kBadHeader;
  Mpeg4FlushBits(s, 1);
  s->split_screen_indicator = Mpeg4GetBit(s);
  s->document_camera_indicator = Mpeg4GetBit(s);
  s->full_picture_freeze_release = Mpeg4GetBit(s);
  const int format = Mpeg4GetBits(s, 3);
  if (format == 0 || format > 5) return kBadHeader;
  s->source_format = format;
  s->picture_coding_type = Mpeg4GetBit(s);
  s->vop_coding_type = s->picture_coding_type;
  Mpeg4FlushBits(s, 4);
  s->sh_quant = Mpeg4GetBits(s, 5);
  if (s->sh_quant == 0) return kBadHeader;
  Mpeg4FlushBits(s, 1);
  int guard = 0;
  while (Mpeg4GetBit(s)) {
    Mpeg4FlushBits(s, 8);
    if (++guard > 4096 || Mpeg4PastEnd(s)) return kBadHeader;
  }
  s->vop_coded = 1;
  s->vop_rounding_type = 0;
  s->vop_fcode_forward = 1;
  s->modulo_time_base = 0;
  s->vop_quant = s->sh_quant;
  return kOk;
}

}  // namespace

int Mpeg4ParseVopHeader(Mpeg4DecState* s) {
  if (s->short_video_header) return parseShortHeaderPicture(s);
  s->vop_coding_type = Mpeg4GetBits(s, 2);
  s->modulo_time_base = 0;
  while (Mpeg4GetBit(s)) {
    // A damaged header could count every bit of the packet; a real stream never
    // skips more than a few seconds.
    if (++s->modulo_time_base > 1000) return kBadHeader;
  }
  if (!marker(s)) return kBadHeader;
  s->vop_time_increment = s->vop_time_increment_bits
                              ? static_cast<int>(Mpeg4GetBits(s, s->vop_time_increment_bits))
                              : 0;
  if (!marker(s)) return kBadHeader;
  s->vop_coded = Mpeg4GetBit(s);
  if (!s->vop_coded) return kOk;
  const int type = s->vop_coding_type;
  if (type == 1 || (type == 3 && s->sprite_enable == 2)) s->vop_rounding_type = Mpeg4GetBit(s);
  if (!s->complexity_estimation_disable && s->estimation_method == 0) {
    int bits = s->complexity_bits[type];
    while (bits > 0) {
      const int n = std::min(bits, 16);
      Mpeg4FlushBits(s, n);
      bits -= n;
    }
  }
  s->intra_dc_vlc_thr = Mpeg4GetBits(s, 3);
  if (s->interlaced) {
    s->top_field_first = Mpeg4GetBit(s);
    s->alternate_vertical_scan_flag = Mpeg4GetBit(s);
  } else {
    s->top_field_first = 0;
    s->alternate_vertical_scan_flag = 0;
  }
  if (type == 3 && s->sprite_enable) {
    if (s->no_of_sprite_warping_points) {
      if (Mpeg4ParseSpriteTrajectory(s)) return kBadHeader;
    }
    if (s->sprite_brightness_change) {
      const int prefix = static_cast<int>(Mpeg4ShowBits(s, 4));
      int v;
      if (prefix == 15) {
        Mpeg4FlushBits(s, 4);
        v = static_cast<int>(Mpeg4GetBits(s, 10)) + 625;
      } else if (prefix == 14) {
        Mpeg4FlushBits(s, 4);
        v = static_cast<int>(Mpeg4GetBits(s, 9)) + 113;
      } else if (prefix >= 12) {
        Mpeg4FlushBits(s, 3);
        v = static_cast<int>(Mpeg4GetBits(s, 7));
        v = v < 64 ? v - 112 : v - 15;
      } else if (prefix >= 8) {
        Mpeg4FlushBits(s, 2);
        v = static_cast<int>(Mpeg4GetBits(s, 6));
        v = v < 32 ? v - 48 : v - 15;
      } else {
        Mpeg4FlushBits(s, 1);
        v = static_cast<int>(Mpeg4GetBits(s, 5));
        v = v < 16 ? v - 16 : v - 15;
      }
      s->brightness_change_factor = v;
    }
    if (s->sprite_enable == 1) return kOk;
  }
  s->vop_quant = Mpeg4GetBits(s, s->quant_precision);
  if (s->vop_quant == 0) return kBadHeader;
  if (type != 0) {
    s->vop_fcode_forward = Mpeg4GetBits(s, 3);
    if (s->vop_fcode_forward == 0) return kBadHeader;
  }
  if (type == 2) {
    s->vop_fcode_backward = Mpeg4GetBits(s, 3);
    if (s->vop_fcode_backward == 0) return kBadHeader;
  }
  return kOk;
}

int Mpeg4ParseVideoPacketHeader(Mpeg4DecState* s, int* quant, int* found) {
  *found = 0;
  int markerLength = 17;
  if (s->vop_coding_type == 1 || s->vop_coding_type == 3)
    markerLength = 16 + s->vop_fcode_forward;
  else if (s->vop_coding_type == 2)
    // A B-VOP marker is never shorter than 18 bits, whatever its f_codes.
    markerLength = 16 + std::max({s->vop_fcode_forward, s->vop_fcode_backward, 2});
  if (!Mpeg4CheckResync(s, markerLength)) return kOk;
  Mpeg4SkipStuffing(s);
  Mpeg4FlushBits(s, markerLength);
  Mpeg4FlushBits(s, s->mb_num_bits);
  const int q = static_cast<int>(Mpeg4GetBits(s, s->quant_precision));
  if (q == 0) return kBadHeader;
  *quant = q;
  if (Mpeg4GetBit(s)) {  // header_extension_code
    int ones = 0;
    while (Mpeg4GetBit(s)) {
      if (++ones > 1000) return kBadHeader;
    }
    if (!marker(s)) return kBadHeader;
    if (s->vop_time_increment_bits) Mpeg4FlushBits(s, s->vop_time_increment_bits);
    if (!marker(s)) return kBadHeader;
    Mpeg4FlushBits(s, 2);  // vop_coding_type
    Mpeg4FlushBits(s, 3);  // intra_dc_vlc_thr
    if (s->vop_coding_type == 3 && s->sprite_enable == 2 && s->no_of_sprite_warping_points) {
      if (Mpeg4ParseSpriteTrajectory(s)) return kBadHeader;
    }
    if (s->vop_coding_type != 0) {
      const int f = static_cast<int>(Mpeg4GetBits(s, 3));
      if (f == 0) return kBadHeader;
      s->vop_fcode_forward = f;
    }
    if (s->vop_coding_type == 2) {
      const int f = static_cast<int>(Mpeg4GetBits(s, 3));
      if (f == 0) return kBadHeader;
      s->vop_fcode_backward = f;
    }
  }
  *found = 1;
  return kOk;
}

}  // namespace visualdec
