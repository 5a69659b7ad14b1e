// Sprite pictures: static sprites warped from the layer's first picture, and
// global motion compensation, a predicted picture whose macroblocks may take the
// warped reference in place of a vector (its macroblock layer is the P picture's,
// in mpeg4_pvop.cpp).
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "decoders/mpeg4/mpeg4_bvop.h"
#include "decoders/mpeg4/mpeg4_inter.h"
#include "decoders/mpeg4/mpeg4_warp.h"

namespace visualdec {

namespace {

int spriteMbWidth(const Mpeg4DecState* s) {
  return std::max(s->mb_width, (s->sprite_width + 15) / 16);
}
int spriteMbHeight(const Mpeg4DecState* s) {
  return std::max(s->mb_height, (s->sprite_height + 15) / 16);
}

}  // namespace

int Mpeg4AllocSprite(Mpeg4DecState* s) {
  Mpeg4FrameBuf& f = s->frame_sprite;
  std::free(f.y_buf);
  std::free(f.cb_buf);
  std::free(f.cr_buf);
  f = Mpeg4FrameBuf{};
  // The sprite's I picture is decoded with the layer's macroblock count, so the
  // sprite holds at least the layer's picture as well as the sprite's own size.
  const int mbw = spriteMbWidth(s), mbh = spriteMbHeight(s);
  f.y_step = 16 * (mbw + 2);
  f.cb_step = f.cr_step = 8 * (mbw + 2);
  const size_t lumaBytes = static_cast<size_t>(f.y_step) * 16 * (mbh + 2);
  const size_t chromaBytes = static_cast<size_t>(f.cb_step) * 8 * (mbh + 2);
  f.y_buf = static_cast<uint8_t*>(std::malloc(lumaBytes));
  f.cb_buf = static_cast<uint8_t*>(std::malloc(chromaBytes));
  f.cr_buf = static_cast<uint8_t*>(std::malloc(chromaBytes));
  if (!f.y_buf || !f.cb_buf || !f.cr_buf) return -1;
  std::memset(f.y_buf, 128, lumaBytes);
  std::memset(f.cb_buf, 128, chromaBytes);
  std::memset(f.cr_buf, 128, chromaBytes);
  f.y = f.y_buf + 16 * f.y_step + 16;
  f.cb = f.cb_buf + 8 * f.cb_step + 8;
  f.cr = f.cr_buf + 8 * f.cr_step + 8;
  return 0;
}

void Mpeg4PadSprite(Mpeg4DecState* s) {
  Mpeg4FrameBuf& f = s->frame_sprite;
  if (!f.y_buf) return;
  const int w = std::clamp(s->sprite_width, 1, 16 * spriteMbWidth(s));
  const int h = std::clamp(s->sprite_height, 1, 16 * spriteMbHeight(s));
  Mpeg4PadPlane(f.y_buf, w, h, 16, f.y_step);
  Mpeg4PadPlane(f.cb_buf, (w + 1) / 2, (h + 1) / 2, 8, f.cb_step);
  Mpeg4PadPlane(f.cr_buf, (w + 1) / 2, (h + 1) / 2, 8, f.cr_step);
}

namespace {

int decodeStaticSprite(Mpeg4DecState* s) {
  const Mpeg4FrameBuf& sp = s->frame_sprite;
  Mpeg4FrameBuf& cur = s->frame_cur;
  if (!sp.y_buf) return kBadBitstream;
  const int w = s->video_object_layer_width, h = s->video_object_layer_height;
  const WarpRect sprite{s->sprite_left_coordinate, s->sprite_top_coordinate,
                        std::clamp(s->sprite_width, 1, 16 * spriteMbWidth(s)),
                        std::clamp(s->sprite_height, 1, 16 * spriteMbHeight(s))};
  Mpeg4WarpSpec warp;
  Mpeg4WarpInit(&warp, s->sprite_du, s->sprite_dv, s->no_of_sprite_warping_points, 1,
                s->sprite_warping_accuracy, s->vop_rounding_type, s->quarter_sample, 1, sprite,
                WarpRect{0, 0, w, h});
  Mpeg4WarpLuma(sp.y, sp.y_step, cur.y, cur.y_step, WarpRect{0, 0, w, h}, warp);
  if (s->sprite_brightness_change)
    Mpeg4SpriteBrightness(cur.y, cur.y_step, w, h, s->brightness_change_factor);
  Mpeg4WarpChroma(sp.cb, sp.cb_step, sp.cr, sp.cr_step, cur.cb, cur.cb_step, cur.cr, cur.cr_step,
                  WarpRect{0, 0, (w + 1) >> 1, (h + 1) >> 1}, warp);
  return kOk;
}

}  // namespace

int Mpeg4DecodeSVop(Mpeg4DecState* s) {
  if (s->sprite_enable == 1) return decodeStaticSprite(s);
  if (s->sprite_enable != 2 || s->short_video_header || s->mb_count <= 0 ||
      s->mb_info.size() < static_cast<size_t>(s->mb_count))
    return kBadBitstream;
  if (s->interlaced && s->field_mv.size() < static_cast<size_t>(s->mb_count) * 4)
    return kBadBitstream;
  Mpeg4WarpSpec warp;
  const WarpRect vop{0, 0, s->video_object_layer_width, s->video_object_layer_height};
  Mpeg4WarpInit(&warp, s->sprite_du, s->sprite_dv, s->no_of_sprite_warping_points, 2,
                s->sprite_warping_accuracy, s->vop_rounding_type, s->quarter_sample,
                s->vop_fcode_forward, vop, vop);
  return Mpeg4DecodePredictedMbs(s, &warp);
}

}  // namespace visualdec
