// Static-sprite pictures and the dispatcher's refusals, on a decoder state set up
// by hand (no encoder here writes static sprites).
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>

#include "decoders/mpeg4/mpeg4_bitstream.h"
#include "decoders/mpeg4/mpeg4_bvop.h"
#include "decoders/mpeg4/mpeg4_decode.h"
#include "decoders/mpeg4/mpeg4_state.h"
#include "decoders/mpeg4/visualdec.h"
#include "visualdec/visualdec_stream_util.h"

namespace {

using visualdec::Mpeg4DecState;

class SpriteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    s_ = std::make_unique<Mpeg4DecState>();
    s_->video_object_layer_width = 32;
    s_->video_object_layer_height = 32;
    s_->quant_precision = 5;
    s_->vop_time_increment_resolution = 25;
    s_->sprite_enable = 1;
    s_->sprite_width = 48;
    s_->sprite_height = 40;
    s_->sprite_left_coordinate = -8;
    s_->sprite_top_coordinate = -4;
    s_->no_of_sprite_warping_points = 1;
    s_->sprite_warping_accuracy = 1;
    ASSERT_EQ(visualdec::Mpeg4AllocFrames(s_.get()), 0);
  }
  void TearDown() override { visualdec::Mpeg4FreeFrames(s_.get()); }

  // The sprite as its I picture would leave it: texture, then padded.
  void paintSprite() {
    ASSERT_EQ(visualdec::Mpeg4AllocSprite(s_.get()), 0);
    auto& f = s_->frame_sprite;
    for (int r = 0; r < 48; ++r)
      for (int c = 0; c < 48; ++c)
        f.y[r * f.y_step + c] = static_cast<uint8_t>(40 + ((r * 5 + c * 3) & 127));
    for (int r = 0; r < 24; ++r)
      for (int c = 0; c < 24; ++c) {
        f.cb[r * f.cb_step + c] = static_cast<uint8_t>(60 + r + c);
        f.cr[r * f.cr_step + c] = static_cast<uint8_t>(200 - r - 2 * c);
      }
    visualdec::Mpeg4PadSprite(s_.get());
    s_->has_picture = 1;
  }

  uint8_t spriteY(int x, int y) const {
    const auto& f = s_->frame_sprite;
    x = std::clamp(x - s_->sprite_left_coordinate, 0, s_->sprite_width - 1);
    y = std::clamp(y - s_->sprite_top_coordinate, 0, s_->sprite_height - 1);
    return f.y[y * f.y_step + x];
  }

  std::unique_ptr<Mpeg4DecState> s_;
};

// One warping point moving the view by whole samples, the brightness change on
// luminance only, and reads beyond the sprite taking its edge samples.
TEST_F(SpriteTest, TranslatedSpriteWithBrightnessChange) {
  paintSprite();
  struct Case {
    int du, dv;  // half samples
    int brightness;
  } cases[] = {{0, 0, 0}, {8, -8, 0}, {6, -4, 0}, {-20, 10, 16}, {40, 30, -30}, {4, 2, 1648}};
  for (const Case& c : cases) {
    s_->sprite_du[0] = c.du;
    s_->sprite_dv[0] = c.dv;
    s_->sprite_brightness_change = c.brightness != 0;
    s_->brightness_change_factor = c.brightness;
    ASSERT_EQ(visualdec::Mpeg4DecodeSVop(s_.get()), 0);
    const auto& cur = s_->frame_cur;
    for (int y = 0; y < 32; ++y)
      for (int x = 0; x < 32; ++x) {
        int want = spriteY(x + c.du / 2, y + c.dv / 2);
        want = std::clamp(want * (100 + c.brightness) / 100, 0, 255);
        ASSERT_EQ(cur.y[y * cur.y_step + x], want)
            << c.du << "," << c.dv << " at " << x << "," << y;
      }
    // Chroma moves by half as much and keeps its brightness.
    const auto& f = s_->frame_sprite;
    const int cx = 4 + c.du / 4, cy = 2 + c.dv / 4;
    if (c.du % 4 != 0 || c.dv % 4 != 0 || cx < 0 || cy < 0 || cx + 16 > 24 || cy + 16 > 20)
      continue;
    for (int y = 0; y < 16; ++y) {
      for (int x = 0; x < 16; ++x) {
        ASSERT_EQ(cur.cb[y * cur.cb_step + x], f.cb[(y + cy) * f.cb_step + x + cx])
            << c.du << "," << c.dv;
      }
    }
  }
}

// A factor of 0 with the brightness change switched on is the plain warp.
TEST_F(SpriteTest, BrightnessFactorZeroChangesNothing) {
  paintSprite();
  s_->sprite_du[0] = 2;
  s_->sprite_dv[0] = 2;
  ASSERT_EQ(visualdec::Mpeg4DecodeSVop(s_.get()), 0);
  std::vector<uint8_t> plain(s_->frame_cur.y, s_->frame_cur.y + 32 * s_->frame_cur.y_step);
  s_->sprite_brightness_change = 1;
  s_->brightness_change_factor = 0;
  ASSERT_EQ(visualdec::Mpeg4DecodeSVop(s_.get()), 0);
  EXPECT_EQ(std::vector<uint8_t>(s_->frame_cur.y, s_->frame_cur.y + 32 * s_->frame_cur.y_step),
            plain);
}

// Pictures a layer cannot hold are refused before anything is read or written.
TEST_F(SpriteTest, DispatcherRefusesPicturesTheLayerCannotHold) {
  struct Case {
    int spriteEnable;
    int type;
    int hasPicture;
  } cases[] = {
      {1, 1, 1},  // P picture in a static-sprite layer
      {1, 2, 2},  // B picture in a static-sprite layer
      {1, 3, 0},  // static-sprite picture before the sprite exists
      {0, 3, 2},  // S picture in a layer without sprites
      {0, 2, 0},  // B picture with no reference
      {0, 2, 1},  // B picture with one reference
  };
  for (const Case& c : cases) {
    s_->sprite_enable = c.spriteEnable;
    s_->vop_coding_type = c.type;
    s_->vop_coded = 1;
    s_->has_picture = c.hasPicture;
    s_->picture_decoded = false;
    s_->b_pending = 0;
    auto* before = s_->frame_cur.y;
    EXPECT_EQ(visualdec::Mpeg4DecodeVop(s_.get()), visualdec::kBadHeader)
        << c.spriteEnable << " " << c.type;
    EXPECT_FALSE(s_->picture_decoded) << c.spriteEnable << " " << c.type;
    EXPECT_EQ(s_->frame_cur.y, before) << "references rotated for a refused picture";
  }
}

// The first I picture of a static-sprite layer is decoded into the sprite, not
// shown, and an S picture without motion then shows the sprite: the picture the
// same I picture gives in an ordinary layer.
TEST(SpriteLayerTest, FirstIPictureBecomesTheSprite) {
  const auto packets = visualdec_test::splitPictures(
      visualdec_test::readFile(visualdec_test::fixturePath("simple_qcif.m4v")), false);
  ASSERT_FALSE(packets.empty());
  CMPEG4Ipp5Dec plain;
  plain.m_bPFromLastI = 0;
  std::vector<uint8_t> out(176 * 144 * 4);
  uint16_t w, h;
  ASSERT_EQ(plain.QMX_Decoder(CS_I420, packets[0].data(), static_cast<uint32_t>(packets[0].size()),
                              out.data(), out.size(), &w, &h, DECODE_NONE),
            1);
  const visualdec::Mpeg4FrameBuf& shown = *plain.m_pState->frame_out;

  auto s = std::make_unique<Mpeg4DecState>();
  visualdec::Mpeg4LoadPacket(s.get(), packets[0].data(), static_cast<uint32_t>(packets[0].size()));
  ASSERT_EQ(visualdec::Mpeg4ScanStreamHeaders(s.get(), false), 0);
  // The same layer, declared a static-sprite layer with a sprite of its size.
  s->sprite_enable = 1;
  s->sprite_width = s->video_object_layer_width;
  s->sprite_height = s->video_object_layer_height;
  s->no_of_sprite_warping_points = 0;
  ASSERT_EQ(visualdec::Mpeg4AllocFrames(s.get()), 0);
  ASSERT_TRUE(visualdec::Mpeg4SeekStartCode(s.get(), 0xB6));
  ASSERT_EQ(visualdec::Mpeg4ParseVopHeader(s.get()), 0);
  ASSERT_EQ(visualdec::Mpeg4DecodeVop(s.get()), 0);
  EXPECT_FALSE(s->picture_decoded) << "the sprite's I picture is not shown";
  ASSERT_NE(s->frame_sprite.y, nullptr);
  ASSERT_EQ(visualdec::Mpeg4DecodeSVop(s.get()), 0);
  const auto& cur = s->frame_cur;
  for (int y = 0; y < 144; ++y)
    for (int x = 0; x < 176; ++x)
      ASSERT_EQ(cur.y[y * cur.y_step + x], shown.y[y * shown.y_step + x]) << x << "," << y;
  for (int y = 0; y < 72; ++y)
    for (int x = 0; x < 88; ++x)
      ASSERT_EQ(cur.cr[y * cur.cr_step + x], shown.cr[y * shown.cr_step + x]) << x << "," << y;
  visualdec::Mpeg4FreeFrames(s.get());
  EXPECT_EQ(s->frame_sprite.y_buf, nullptr);
}

}  // namespace
