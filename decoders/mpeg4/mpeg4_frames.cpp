// Frame store, border padding, reference rotation and the per-packet entry.
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "decoders/mpeg4/mpeg4_bitstream.h"
#include "decoders/mpeg4/mpeg4_bvop.h"
#include "decoders/mpeg4/mpeg4_decode.h"

namespace visualdec {

namespace {

void freeFrame(Mpeg4FrameBuf* f) {
  std::free(f->y_buf);
  std::free(f->cb_buf);
  std::free(f->cr_buf);
  f->y_buf = f->cb_buf = f->cr_buf = nullptr;
  f->y = f->cb = f->cr = nullptr;
}

// Planes start grey (and their borders with them), so a P picture that arrives
// before any I picture shows a flat grey picture rather than stale memory.
int allocFrame(Mpeg4FrameBuf* f, int mbWidth, int mbHeight) {
  f->y_step = 16 * (mbWidth + 2);
  f->cb_step = f->cr_step = 8 * (mbWidth + 2);
  const size_t lumaBytes = static_cast<size_t>(f->y_step) * 16 * (mbHeight + 2);
  const size_t chromaBytes = static_cast<size_t>(f->cb_step) * 8 * (mbHeight + 2);
  f->y_buf = static_cast<uint8_t*>(std::malloc(lumaBytes));
  f->cb_buf = static_cast<uint8_t*>(std::malloc(chromaBytes));
  f->cr_buf = static_cast<uint8_t*>(std::malloc(chromaBytes));
  if (!f->y_buf || !f->cb_buf || !f->cr_buf) return -1;
  std::memset(f->y_buf, 128, lumaBytes);
  std::memset(f->cb_buf, 128, chromaBytes);
  std::memset(f->cr_buf, 128, chromaBytes);
  f->y = f->y_buf + 16 * f->y_step + 16;
  f->cb = f->cb_buf + 8 * f->cb_step + 8;
  f->cr = f->cr_buf + 8 * f->cr_step + 8;
  return 0;
}

void copyFrame(Mpeg4FrameBuf* dst, const Mpeg4FrameBuf& src, int mbHeight) {
  std::memcpy(dst->y_buf, src.y_buf, static_cast<size_t>(src.y_step) * 16 * (mbHeight + 2));
  std::memcpy(dst->cb_buf, src.cb_buf, static_cast<size_t>(src.cb_step) * 8 * (mbHeight + 2));
  std::memcpy(dst->cr_buf, src.cr_buf, static_cast<size_t>(src.cr_step) * 8 * (mbHeight + 2));
}

}  // namespace

int Mpeg4FreeFrames(Mpeg4DecState* s) {
  s->has_picture = 0;
  s->picture_decoded = false;
  freeFrame(&s->frame_cur);
  freeFrame(&s->frame_ref);
  freeFrame(&s->frame_next);
  freeFrame(&s->frame_sprite);
  s->frame_out = nullptr;
  s->mb_info.clear();
  s->mb_info.shrink_to_fit();
  s->mb_quant.clear();
  s->mb_col_quant.clear();
  s->intra_pred_row.clear();
  s->dp_info.clear();
  s->dp_info.shrink_to_fit();
  s->field_mv.clear();
  s->frames_allocated = false;
  return 0;
}

int Mpeg4AllocFrames(Mpeg4DecState* s) {
  s->has_picture = 0;
  s->picture_decoded = false;
  s->b_first_trb = 0;
  s->mb_width = (s->video_object_layer_width + 15) / 16;
  s->mb_height = (s->video_object_layer_height + 15) / 16;
  if (allocFrame(&s->frame_cur, s->mb_width, s->mb_height)) return -1;
  if (allocFrame(&s->frame_ref, s->mb_width, s->mb_height)) return -1;
  if (allocFrame(&s->frame_next, s->mb_width, s->mb_height)) return -1;
  s->mb_count = s->mb_width * s->mb_height;
  s->mb_num_bits = 1;
  while ((1 << s->mb_num_bits) < s->mb_count) ++s->mb_num_bits;
  try {
    s->mb_info.assign(s->mb_count, Mpeg4MbInfo{});
    s->mb_quant.assign(s->mb_count, 0);
    s->mb_col_quant.assign(s->mb_width + 1, 0);
    s->intra_pred_row.assign(s->mb_width + 1, Mpeg4IntraPredMb{});
    if (s->data_partitioned) s->dp_info.assign(s->mb_count, Mpeg4DpInfo{});
    if (s->interlaced) s->field_mv.assign(static_cast<size_t>(s->mb_count) * 4, 0);
  } catch (const std::bad_alloc&) {
    return -1;
  }
  Mpeg4ResetIntraPrediction(s);
  s->quant_spec_intra.mpeg = s->quant_type;
  s->quant_spec_inter.mpeg = s->quant_type;
  std::memcpy(s->quant_spec_intra.matrix, s->intra_quant_mat, 64);
  std::memcpy(s->quant_spec_inter.matrix, s->nonintra_quant_mat, 64);
  s->frame_out = &s->frame_cur;
  s->frames_allocated = true;
  return 0;
}

void Mpeg4PadPlane(uint8_t* allocation, int w, int h, int b, int step) {
  for (int r = 0; r < h; ++r) {
    uint8_t* row = allocation + static_cast<ptrdiff_t>(b + r) * step;
    std::memset(row, row[b], b);
    std::memset(row + b + w, row[b + w - 1], b);
  }
  const uint8_t* first = allocation + static_cast<ptrdiff_t>(b) * step;
  const uint8_t* last = allocation + static_cast<ptrdiff_t>(b + h - 1) * step;
  for (int r = 0; r < b; ++r) {
    std::memcpy(allocation + static_cast<ptrdiff_t>(r) * step, first, w + 2 * b);
    std::memcpy(allocation + static_cast<ptrdiff_t>(b + h + r) * step, last, w + 2 * b);
  }
}

namespace {

bool zeroLineEdge(const Mpeg4DecState* s) {
  return (s->video_object_layer_width % 16 || s->video_object_layer_height % 16) &&
         s->encoder_id == 2 && s->divx_old == 1;
}

}  // namespace

RefExtent Mpeg4RefExtent(const Mpeg4DecState* s) {
  if (zeroLineEdge(s)) {
    const int w = s->video_object_layer_width, h = s->video_object_layer_height;
    return {w, h, w >> 1, h >> 1};
  }
  return {s->mb_width * 16, s->mb_height * 16, s->mb_width * 8, s->mb_height * 8};
}

void Mpeg4PadFrame(Mpeg4DecState* s) {
  Mpeg4FrameBuf& f = s->frame_cur;
  if (!zeroLineEdge(s)) {
    // Encoders predict from the whole decoded macroblocks and replicate beyond
    // them; replicating from the displayed edge instead overwrites decoded
    // samples that vectors into a partial macroblock still reach.
    const RefExtent e = Mpeg4RefExtent(s);
    Mpeg4PadPlane(f.y_buf, e.w, e.h, 16, f.y_step);
    Mpeg4PadPlane(f.cb_buf, e.cw, e.ch, 8, f.cb_step);
    Mpeg4PadPlane(f.cr_buf, e.cw, e.ch, 8, f.cr_step);
    return;
  }
  int w = s->video_object_layer_width;
  int h = s->video_object_layer_height;
  int cw = w / 2;
  int ch = h / 2;
  // Old encoders of that family predicted from a zero line beside a partial macroblock.
  if (w % 16) {
    for (int r = 0; r < h; ++r) f.y[r * f.y_step + w] = 0;
    for (int r = 0; r < h / 2; ++r) {
      f.cb[r * f.cb_step + w / 2] = 0;
      f.cr[r * f.cr_step + w / 2] = 0;
    }
    ++w;
    ++cw;
  }
  if (h % 16) {
    std::memset(f.y + h * f.y_step, 0, w);
    std::memset(f.cb + (h / 2) * f.cb_step, 0, cw);
    std::memset(f.cr + (h / 2) * f.cr_step, 0, cw);
    ++h;
    ++ch;
  }
  // Odd chroma sizes: the last chroma column/line still belongs to the picture.
  cw = std::max(cw, (s->video_object_layer_width + 1) / 2);
  ch = std::max(ch, (s->video_object_layer_height + 1) / 2);
  Mpeg4PadPlane(f.y_buf, w, h, 16, f.y_step);
  Mpeg4PadPlane(f.cb_buf, cw, ch, 8, f.cb_step);
  Mpeg4PadPlane(f.cr_buf, cw, ch, 8, f.cr_step);
}

namespace {

// A new reference makes a new pair for the B pictures that follow; the first-B
// distance measured on the previous pair does not belong to it.
void shiftReferenceTimes(Mpeg4DecState* s, int64_t t) {
  s->ref_time_prev = s->ref_time_last;
  s->ref_time_last = t;
  s->b_first_trb = 0;
}

// The picture just decoded becomes the past reference; with a B run pending the
// future reference does.
void rotateReferences(Mpeg4DecState* s) {
  if (s->b_pending) {
    std::swap(s->frame_ref, s->frame_next);
    s->b_pending = 0;
  } else {
    std::swap(s->frame_cur, s->frame_ref);
  }
}

// has_picture counts the reference pictures decoded since allocation, up to two:
// one lets a later I picture rotate, two let B pictures predict.
void countReference(Mpeg4DecState* s) {
  s->has_picture = std::min(s->has_picture + 1, 2);
}

// Stream times are 64-bit; the B distances are not, and damaged times must not wrap.
int32_t clampTime(int64_t v) {
  return static_cast<int32_t>(std::clamp<int64_t>(v, -(1 << 30), 1 << 30));
}

}  // namespace

int Mpeg4DecodeVop(Mpeg4DecState* s) {
  int64_t t;
  const int64_t resolution = s->vop_time_increment_resolution;
  if (s->short_video_header) {
    t = s->sync_time + static_cast<int64_t>(s->temporal_reference) * 1001;
    if (s->frame_cur.vop_time > t) {
      s->sync_time += 256256;
      t += 256256;
    }
  } else if (s->vop_coding_type == 2) {
    t = s->sync_time_prev + s->modulo_time_base * resolution + s->vop_time_increment;
  } else {
    t = s->sync_time + s->modulo_time_base * resolution + s->vop_time_increment;
    if (s->sync_time > s->sync_time_prev) s->sync_time_prev = s->sync_time;
    if (s->modulo_time_base) s->sync_time += s->modulo_time_base * resolution;
  }

  const bool dropped = !s->vop_coded && (t == s->frame_cur.vop_time || t == s->frame_ref.vop_time ||
                                         t == s->frame_next.vop_time);
  int result = kOk;
  if (!dropped) {
    const bool staticSprite = s->sprite_enable == 1;
    switch (s->vop_coding_type) {
      case 0:
        if (staticSprite) {
          // The first I picture of a static-sprite layer is the sprite itself.
          s->b_pending = 0;
          if (Mpeg4AllocSprite(s)) return kBadHeader;
          std::swap(s->frame_sprite, s->frame_cur);
          if (s->vop_coded) {
            result = Mpeg4DecodeIVop(s);
            Mpeg4PadSprite(s);
            shiftReferenceTimes(s, t);
            s->has_picture = 1;
          }
          std::swap(s->frame_sprite, s->frame_cur);
          break;
        }
        // A later I picture rotates the references like a P picture, so the
        // B pictures after it predict from the reference before it and from it.
        if (s->vop_coded && s->has_picture) rotateReferences(s);
        s->b_pending = 0;
        if (s->vop_coded) {
          result = Mpeg4DecodeIVop(s);
          Mpeg4PadFrame(s);
          shiftReferenceTimes(s, t);
          countReference(s);
          s->picture_decoded = true;
        }
        break;
      case 1:
        if (staticSprite) return kBadHeader;
        if (s->b_pending) {
          std::swap(s->frame_ref, s->frame_next);
          s->b_pending = 0;
        } else if (!(s->p_from_i == 1 && s->frame_cur.coding_type != 0)) {
          std::swap(s->frame_cur, s->frame_ref);
        }
        if (s->vop_coded) {
          result = Mpeg4DecodePVop(s);
          Mpeg4PadFrame(s);
          shiftReferenceTimes(s, t);
          countReference(s);
          s->picture_decoded = true;
        }
        break;
      case 2: {
        // A B picture needs two decoded references; before that (and in layers
        // without references) it is refused and the previous picture stands.
        // With p_from_i, B pictures still predict only from the two pictures
        // the rotation keeps, both decoded references; and since every P
        // picture after a B run swaps the future reference in, such streams
        // decode as without the option.
        if (staticSprite || s->short_video_header || s->has_picture < 2) return kBadHeader;
        if (!s->b_pending) {
          std::swap(s->frame_next, s->frame_cur);
          s->b_pending = 1;
        }
        // The field direct mode divides by the first B distance of the pair. A B
        // picture outside its references (sent twice, or left over from a damaged
        // stretch) does not measure it: one stray picture would otherwise skew
        // every field direct vector of the pair.
        const int64_t sincePast = t - s->ref_time_prev;
        if (s->b_first_trb == 0 && sincePast > 0 && sincePast < s->ref_time_last - s->ref_time_prev)
          s->b_first_trb = clampTime(t - s->frame_ref.vop_time);
        if (s->vop_coded) {
          s->trb = std::max(clampTime(t - s->ref_time_prev), 1);
          s->trd = std::max(clampTime(s->ref_time_last - s->ref_time_prev), 2);
          if (s->trb >= s->trd) {
            s->trb = 1;
            s->trd = 2;
          }
          result = Mpeg4DecodeBVop(s);
          s->picture_decoded = true;
        }
        break;
      }
      default:
        if (!s->sprite_enable) return kBadHeader;
        if (staticSprite) {
          // Warped from the sprite; nothing rotates and nothing is padded.
          if (!s->has_picture) return kBadHeader;
          if (s->vop_coded) {
            result = Mpeg4DecodeSVop(s);
            s->picture_decoded = true;
          }
          break;
        }
        // Global motion compensation always predicts from the picture before it.
        rotateReferences(s);
        s->b_pending = 0;
        if (s->vop_coded) {
          result = Mpeg4DecodeSVop(s);
          Mpeg4PadFrame(s);
          shiftReferenceTimes(s, t);
          countReference(s);
          s->picture_decoded = true;
        }
        break;
    }
    // A not-coded picture repeats the last reference. P, B and GMC pictures have
    // rotated the references so that frame_ref holds it; for a not-coded I picture
    // frame_cur already holds it, and copying frame_ref would show an older
    // picture. A static-sprite layer has no reference to repeat.
    if (!s->vop_coded && s->vop_coding_type != 0 && !staticSprite) {
      copyFrame(&s->frame_cur, s->frame_ref, s->mb_height);
      s->picture_decoded = true;
    }
  }
  s->frame_cur.vop_time = t;
  s->frame_cur.coding_type = s->vop_coding_type;
  s->frame_out = &s->frame_cur;
  return result;
}

int Mpeg4GetFrame(Mpeg4DecState* s, const uint8_t* data, uint32_t len) {
  if (!data) return 0;
  Mpeg4LoadPacket(s, data, len);
  if (!s->frames_allocated) return 1;
  const int found = s->short_video_header ? Mpeg4SeekShortHeader(s) : Mpeg4SeekStartCode(s, 0xB6);
  if (found && Mpeg4ParseVopHeader(s) == kOk) Mpeg4DecodeVop(s);
  return 1;
}

}  // namespace visualdec
