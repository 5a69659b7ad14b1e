// Decoder state shared by every stage of the MPEG-4 visual decoder: the bit reader,
// the header values (named after the standard's syntax elements), the frame store
// and the per-stream macroblock stores.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace visualdec {

// Result codes of the parsers and picture decoders.
constexpr int kOk = 0;
constexpr int kNotVideo = -3;
constexpr int kBadHeader = -4;
constexpr int kBadBitstream = -5;

// Largest picture the decoder accepts; larger layers are refused at the header so a
// damaged size field cannot ask for gigabytes of frame store.
constexpr int kMaxDimension = 4096;

// One 4:2:0 picture with a border of 16 luma (8 chroma) samples on every side.
struct Mpeg4FrameBuf {
  uint8_t* y_buf = nullptr;
  uint8_t* cb_buf = nullptr;
  uint8_t* cr_buf = nullptr;
  int32_t y_step = 0;
  int32_t cr_step = 0;
  int32_t cb_step = 0;
  uint8_t* y = nullptr;
  uint8_t* cb = nullptr;
  uint8_t* cr = nullptr;
  int32_t coding_type = 0;
  int64_t vop_time = 0;
};

// Per-macroblock motion record: one vector per 8x8 luma block (a one-vector
// macroblock repeats its vector), then the flags.
struct Mpeg4MbInfo {
  int16_t mv[4][2];
  uint8_t valid;
  uint8_t mb_type;  // 0 inter, 1 inter+q, 2 inter4v, 3 intra, 4 intra+q
  uint8_t not_coded;
  uint8_t field_info;  // bit 0 field prediction, bits 1/2 top/bottom field reference
};
static_assert(sizeof(Mpeg4MbInfo) == 20);

// DC/AC prediction values of one block: the first column (positions 8..56) and
// first row (1..7) of its quantised levels, and its dequantised DC; a negative DC
// marks the block unavailable.
struct Mpeg4IntraPredBlock {
  int16_t col[7];
  int16_t row[7];
  int16_t dc;
};

struct Mpeg4IntraPredMb {
  Mpeg4IntraPredBlock block[6];
};

// First-partition values of one macroblock of a data-partitioned packet.
struct Mpeg4DpInfo {
  int16_t dc[6];
  uint8_t mb_type;
  uint8_t unused;
  uint8_t mcsel;
  uint8_t ac_pred_flag;
  uint8_t cbp;
  uint8_t quant;
};
static_assert(sizeof(Mpeg4DpInfo) == 18);

// Inverse-quantisation context: the matrices in raster order (MPEG method) or
// nothing (H.263 method).
struct Mpeg4QuantSpec {
  int32_t mpeg = 0;
  uint8_t matrix[64] = {};
};

struct Mpeg4DecState {
  // Encoder identification and bit reader. The reader works on a private copy of
  // the packet followed by zero bytes, so no read leaves the copy.
  int32_t encoder_id = 0;
  int32_t divx_old = 0;
  const uint8_t* bs_start = nullptr;
  int32_t bs_len = 0;
  const uint8_t* bs_ptr = nullptr;
  int32_t bs_bit = 0;
  std::vector<uint8_t> packet_copy;

  // Visual object.
  int32_t is_visual_object_identifier = 0;
  int32_t visual_object_verid = 1;
  int32_t visual_object_priority = 0;
  int32_t visual_object_type = 0;
  int32_t video_signal_type = 0;
  int32_t video_format = 0;
  int32_t video_range = 0;
  int32_t colour_description = 0;
  int32_t colour_primaries = 0;
  int32_t transfer_characteristics = 0;
  int32_t matrix_coefficients = 1;

  // Video object layer.
  int32_t video_object_layer_id = 0;
  int32_t short_video_header = 0;
  int32_t random_accessible_vol = 0;
  int32_t video_object_type_indication = 0;
  int32_t is_object_layer_identifier = 0;
  int32_t video_object_layer_verid = 1;
  int32_t video_object_layer_priority = 0;
  int32_t aspect_ratio_info = 0;
  int32_t par_width = 0;
  int32_t par_height = 0;
  int32_t vol_control_parameters = 0;
  int32_t chroma_format = 1;
  int32_t low_delay = 0;
  int32_t vbv_parameters = 0;
  int32_t bit_rate = 0;
  int32_t vbv_buffer_size = 0;
  int32_t vbv_occupancy = 0;
  int32_t video_object_layer_shape = 0;
  int32_t vop_time_increment_resolution = 0;
  int32_t vop_time_increment_bits = 0;
  int32_t fixed_vop_rate = 0;
  int32_t fixed_vop_time_increment = 0;
  int32_t video_object_layer_width = 0;
  int32_t video_object_layer_height = 0;
  int32_t interlaced = 0;
  int32_t obmc_disable = 1;
  int32_t sprite_enable = 0;
  int32_t sprite_width = 0;
  int32_t sprite_height = 0;
  int32_t sprite_left_coordinate = 0;
  int32_t sprite_top_coordinate = 0;
  int32_t no_of_sprite_warping_points = 0;
  int32_t sprite_warping_accuracy = 0;
  int32_t sprite_brightness_change = 0;
  int32_t low_latency_sprite_enable = 0;
  int32_t not_8_bit = 0;
  int32_t quant_precision = 5;
  int32_t bits_per_pixel = 8;
  int32_t quant_type = 0;
  int32_t load_intra_quant_mat = 0;
  uint8_t intra_quant_mat[64] = {};
  int32_t load_nonintra_quant_mat = 0;
  uint8_t nonintra_quant_mat[64] = {};
  int32_t quarter_sample = 0;
  int32_t complexity_estimation_disable = 1;
  int32_t estimation_method = 0;
  // Bits of the VOP complexity values per coding type (I, P, B, S), counted from
  // the layer's estimation flags so the VOP header can pass over them.
  int32_t complexity_bits[4] = {};
  int32_t resync_marker_disable = 1;
  int32_t data_partitioned = 0;
  int32_t reversible_vlc = 0;
  int32_t newpred_enable = 0;
  int32_t reduced_resolution_vop_enable = 0;
  int32_t scalability = 0;

  // VOP.
  int32_t vop_coding_type = 0;
  int32_t modulo_time_base = 0;
  int32_t vop_time_increment = 0;
  int32_t vop_coded = 0;
  int32_t vop_rounding_type = 0;
  int32_t intra_dc_vlc_thr = 0;
  int32_t top_field_first = 0;
  int32_t alternate_vertical_scan_flag = 0;
  int32_t sprite_du[4] = {};
  int32_t sprite_dv[4] = {};
  int32_t brightness_change_factor = 0;
  int32_t vop_quant = 0;
  int32_t vop_fcode_forward = 1;
  int32_t vop_fcode_backward = 1;

  // Short header.
  int32_t temporal_reference = 0;
  int32_t split_screen_indicator = 0;
  int32_t document_camera_indicator = 0;
  int32_t full_picture_freeze_release = 0;
  int32_t source_format = 0;
  int32_t picture_coding_type = 0;
  int32_t sh_quant = 0;
  int32_t gob_number = 0;
  int32_t num_gobs_in_vop = 0;
  int32_t num_macroblocks_in_gob = 0;
  int32_t gob_header_empty = 0;
  int32_t gob_frame_id = 0;
  int32_t quant_scale = 0;

  // Macroblock layout and stores.
  int32_t has_picture = 0;
  int32_t mb_width = 0;
  int32_t mb_height = 0;
  int32_t mb_count = 0;
  int32_t mb_num_bits = 0;
  std::vector<Mpeg4MbInfo> mb_info;
  std::vector<uint8_t> mb_quant;  // quantiser each macroblock was decoded with
  std::vector<uint8_t> mb_col_quant;
  std::vector<Mpeg4IntraPredMb> intra_pred_row;
  Mpeg4IntraPredMb intra_pred_corner = {};
  std::vector<Mpeg4DpInfo> dp_info;
  Mpeg4QuantSpec quant_spec_intra;
  Mpeg4QuantSpec quant_spec_inter;
  std::vector<int16_t> field_mv;  // interlaced layers: top x, y, bottom x, y per macroblock
  int32_t b_pending = 0;
  // Distance from the past reference to the first B picture between the current
  // reference pair, measured on a B picture that lies between them; 0 until then.
  int32_t b_first_trb = 0;
  int32_t trb = 0;
  int32_t trd = 0;
  int64_t ref_time_prev = 0;
  int64_t ref_time_last = 0;
  int64_t sync_time = 0;
  int64_t sync_time_prev = 0;

  // Frame store.
  Mpeg4FrameBuf frame_sprite;
  Mpeg4FrameBuf frame_cur;
  Mpeg4FrameBuf frame_ref;
  Mpeg4FrameBuf frame_next;
  Mpeg4FrameBuf* frame_out = nullptr;
  bool frames_allocated = false;
  // Set when a picture has been decoded since the frame store was made.
  bool picture_decoded = false;

  int32_t p_from_i = 0;
};

}  // namespace visualdec
