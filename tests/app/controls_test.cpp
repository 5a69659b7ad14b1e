/*
 * Checks the shell's custom controls (slider, button, menu, command bar and tree) against exact
 * pixels, colours and values. The arithmetic and frame choices are tested as plain calls. The
 * drawing tests paint a widget, or call its paint function on an image, and then probe single
 * pixels, spans or colour sets of the result. Input tests send simulated mouse events and look at
 * what the owner or the click signal received. Tests that build a widget need the QApplication
 * from apptest::qtApp() first; the slider tests mostly get it through SliderRig.
 */
#include <gtest/gtest.h>

#include <QImage>
#include <QLineEdit>
#include <QPainter>
#include <QScrollBar>
#include <QTest>
#include <QToolButton>
#include <algorithm>
#include <cmath>
#include <set>
#include <vector>

#include "app/shell/controls/art.h"
#include "app/shell/controls/button_ex.h"
#include "app/shell/controls/command_bar.h"
#include "app/shell/controls/menu_ex.h"
#include "app/shell/controls/slider_ctrl_ex.h"
#include "app/shell/controls/tree_ctrl_ex.h"
#include "app/shell/shell_dialog.h"
#include "qt_app.h"

namespace {
using namespace shell;

// Draws the widget off screen at its current size, so callers must resize it first. Pixels the
// widget leaves unpainted stay magenta, which none of the probes expect, so a gap in the painting
// fails a colour check instead of passing by chance.
QImage renderOf(QWidget& widget) {
  QImage image(widget.size(), QImage::Format_RGB32);
  image.fill(Qt::magenta);
  widget.render(&image);
  return image;
}

// The thumb's centre travels over track minus thumb pixels, starting half a thumb in: 218 - 14 =
// 204 pixels for the values 0 to 100. Value is the inverse: pixel 109 gives (109 - 7) x 100 / 204
// = 50.
TEST(Slider, PixelAndValueAsATable) {
  struct Case {
    int track, thumb, value, pixel;
  };
  const Case cases[] = {
      {218, 14, 0, 7},      // the first value sits half a thumb in
      {218, 14, 50, 109},   // 50/100 x 204 + 7
      {218, 14, 100, 211},  // the last, half a thumb before the end
      {436, 28, 50, 218},   // the same track drawn twice as large
      {436, 28, 100, 422},
  };
  // These rows convert back exactly in both directions. That does not hold for values in general,
  // as the check of 70 below shows.
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.track << "/" << c.thumb << " v" << c.value);
    SliderMath m{0, 100, c.track, c.thumb};
    EXPECT_EQ(m.Pixel(c.value), c.pixel);
    EXPECT_EQ(m.Value(c.pixel), c.value);
  }
  // Truncation toward zero: pixel(70) is 149.8 -> 149, whose value is 69.6 -> 69.
  SliderMath m{0, 100, 218, 14};
  EXPECT_EQ(m.Pixel(70), 149);
  EXPECT_EQ(m.Value(149), 69);
  // (0 - 7) x 100 / 204 is -3.4, which truncates to -3 where rounding down would give -4. Value
  // itself does not limit its result, so a caller that needs a position in range has to pass it
  // through Clamp.
  EXPECT_EQ(m.Value(0), -3) << "left of the first value: below the minimum until clamped";
  EXPECT_EQ(m.Clamp(m.Value(0)), 0);
  // A track no longer than its thumb has no room to move: nothing divides by it.
  for (int track : {14, 10, 0}) {
    // With no room to move, each pixel maps to the minimum and each value to half a thumb, 14 / 2
    // = 7, even when the track is shorter than the thumb or zero.
    SliderMath tight{0, 100, track, 14};
    EXPECT_EQ(tight.Value(100), 0) << track;
    EXPECT_EQ(tight.Pixel(50), 7) << track;
  }
}

// SetScale multiplies what is already there and does not replace it: 14 x 2 x 2 = 56. Code that
// sets the same scale again therefore enlarges the control again.
TEST(Slider, ScalingTwiceScalesTheThumbTwice) {
  apptest::qtApp();
  CSliderCtrlEx slider;
  slider.SetScale(2.0f, 2.0f);
  slider.SetScale(2.0f, 2.0f);
  EXPECT_EQ(slider.ThumbWidth(), 56);
  EXPECT_EQ(slider.ThumbHeight(), 56);
}

// A horizontal slider over a 218-pixel track whose owner records every seek.
struct SliderRig {
  // Must stay the first member: members are built in the order they are declared, and the slider,
  // being a widget, needs the application to exist.
  QApplication& app = apptest::qtApp();
  CSliderCtrlEx slider;
  std::vector<int> seeks;
  explicit SliderRig(bool vertical = false) {
    slider.SetVertical(vertical);
    // Both axes get the 218-pixel track, so the same pixel numbers serve for either orientation;
    // only the 20-pixel thickness changes sides in the resize.
    slider.SetSize(218, 218);
    slider.resize(vertical ? QSize(20, 218) : QSize(218, 20));
    // The callback holds this, so the rig has to stay where it was built for as long as the slider
    // can call its owner.
    slider.SetOwner([this](int v) { seeks.push_back(v); });
  }
  // Turns a distance along the track into a widget point, placed halfway across the 20-pixel
  // thickness.
  QPoint at(int pixel) const {
    return slider.orientation() == Qt::Vertical ? QPoint(10, pixel) : QPoint(pixel, 10);
  }
};

// Pixel 109 is the centre of value 50, well away from a thumb at the start of the track. One tap
// must give one seek, and the committed position and the shown value must agree afterwards.
TEST(Slider, ATapAwayFromTheThumbSeeksToTheTappedValue) {
  for (bool vertical : {false, true}) {
    SCOPED_TRACE(vertical ? "vertical" : "horizontal");
    SliderRig rig(vertical);
    QTest::mousePress(&rig.slider, Qt::LeftButton, {}, rig.at(109));
    QTest::mouseRelease(&rig.slider, Qt::LeftButton, {}, rig.at(109));
    EXPECT_EQ(rig.seeks, std::vector<int>{50});
    EXPECT_EQ(rig.slider.Position(), 50);
    EXPECT_EQ(rig.slider.value(), 50);
  }
}

TEST(Slider, ATapOnTheThumbOffItsCentreSeeksNowhere) {
  SliderRig rig;
  rig.slider.SetPosition(70);  // its thumb is centred on pixel 149
  // A 14-pixel thumb centred on 149 covers 142 to 155, so the outer taps lie just inside its
  // edges. Converted like taps on the bare track they would seek to 66, 69 and 72; even the centre
  // would shift the value, because 149 converts back to 69 and not 70.
  for (int tap : {143, 149, 155}) {
    QTest::mousePress(&rig.slider, Qt::LeftButton, {}, rig.at(tap));
    QTest::mouseRelease(&rig.slider, Qt::LeftButton, {}, rig.at(tap));
  }
  EXPECT_TRUE(rig.seeks.empty());
  EXPECT_EQ(rig.slider.Position(), 70);
}

TEST(Slider, ADragShowsTheThumbAndSeeksOnlyWhereItWasLifted) {
  SliderRig rig;
  rig.slider.SetPosition(0);                                       // thumb centred on pixel 7
  QTest::mousePress(&rig.slider, Qt::LeftButton, {}, rig.at(10));  // grabbed 3 right of centre
  // The grab offset of 3 is kept through the drag: 112 - 3 = 109, which is value 50. Without it
  // the thumb would jump to centre itself under the stylus.
  QTest::mouseMove(&rig.slider, rig.at(112));
  EXPECT_EQ(rig.slider.value(), 50) << "the thumb follows, centred 3 left of the stylus";
  EXPECT_TRUE(rig.seeks.empty()) << "the owner hears nothing while the stylus is down";
  // During a drag value() is what the thumb shows, while Position() stays at the last committed
  // value until the release.
  EXPECT_EQ(rig.slider.Position(), 0);
  QTest::mouseMove(&rig.slider, rig.at(500));
  // 500 - 3 = 497 would convert to 240, so the result has to be clamped to the maximum.
  EXPECT_EQ(rig.slider.value(), 100) << "the thumb stops at the end of the track";
  QTest::mouseRelease(&rig.slider, Qt::LeftButton, {}, rig.at(500));
  EXPECT_EQ(rig.seeks, std::vector<int>{100});

  // A drag that comes back to the value already shown calls the owner not at all.
  QTest::mousePress(&rig.slider, Qt::LeftButton, {}, rig.at(211));
  // The thumb was grabbed at its centre, 211, so the offset is 0 and this move shows value 45. The
  // return to 211 shows 100 again, which equals the committed position, so the list of seeks keeps
  // its single entry.
  QTest::mouseMove(&rig.slider, rig.at(100));
  QTest::mouseMove(&rig.slider, rig.at(211));
  EXPECT_EQ(rig.slider.value(), 100);
  QTest::mouseRelease(&rig.slider, Qt::LeftButton, {}, rig.at(211));
  EXPECT_EQ(rig.seeks, std::vector<int>{100});
}

TEST(Slider, DrawsTheThumbWhereTheValueIs) {
  SliderRig rig;
  rig.slider.SetPosition(50);
  const QImage image = renderOf(rig.slider);
  const QColor channel = ColorFromRef(0x4A2500);
  EXPECT_EQ(image.pixelColor(200, 2), channel) << "the dark channel around the thumb";
  // The downward thumb: 14 wide, its left edge at pixel(50) - 7 = 102, its
  // top at 3; (107, 12) lies inside it, clear of the grip and highlight.
  EXPECT_EQ(image.pixelColor(107, 12), ColorFromRef(0xC0C0C0)) << "the unfocused thumb face";
  EXPECT_EQ(image.pixelColor(102, 3), QColor(Qt::black)) << "its outline";
  // Left of the thumb's edge at 102, so the thumb must not reach this far.
  EXPECT_EQ(image.pixelColor(90, 6), channel);
}

// The span along the slider's axis of the pixels of one colour (empty: none).
std::pair<int, int> spanOf(const QImage& image, QColor colour, bool vertical) {
  // Compares colours exactly, so blended pixels do not count. With no match both ends stay -1, and
  // the callers' checks then fail: a missing channel edge makes the start -1 instead of 0, and a
  // missing outline measures 1 pixel instead of a thumb.
  int first = -1, last = -1;
  for (int y = 0; y < image.height(); ++y)
    for (int x = 0; x < image.width(); ++x)
      if (image.pixelColor(x, y) == colour) {
        const int at = vertical ? y : x;
        if (first < 0 || at < first) first = at;
        last = std::max(last, at);
      }
  return {first, last};
}

TEST(Slider, TheThumbStaysWholeOnItsTrackAtEitherEnd) {
  struct Case {
    const char* name;
    bool vertical;
    float scale;
    int length;  // of the control along its axis
  };
  const Case cases[] = {
      {"horizontal", false, 1.0f, 218},
      {"vertical", true, 1.0f, 218},
      {"drawn twice as large", false, 2.0f, 436},
      // The screen's scale makes a longer track than the dialog's layout
      // gives the control.
      {"laid out shorter than the scaled track", false, 2.0f, 300},
      {"vertical, laid out shorter", true, 2.0f, 300},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SliderRig rig(c.vertical);
    // Scales the rig's 218-pixel track to 436 at factor 2. In the 300-pixel cases the control is
    // shorter than that, and a thumb placed by the 436-pixel track would run off the end at value
    // 100.
    rig.slider.SetScale(c.scale, c.scale);
    const int across = static_cast<int>(20 * c.scale);
    rig.slider.resize(c.vertical ? QSize(across, c.length) : QSize(c.length, across));
    const int thumb = rig.slider.ThumbWidth();
    // The channel's sunken edges (grey above and left, white below and
    // right), whole while the thumb is in the middle.
    rig.slider.SetPosition(50);
    const QImage middle = renderOf(rig.slider);
    const auto grey = spanOf(middle, QColor(0x80, 0x80, 0x80), c.vertical);
    const auto white = spanOf(middle, Qt::white, c.vertical);
    // Grey and white each draw one side of the sunken edge, so the channel's extent is the union
    // of the two spans.
    const std::pair<int, int> channel{std::min(grey.first, white.first),
                                      std::max(grey.second, white.second)};
    EXPECT_EQ(channel, std::make_pair(0, c.length - 1)) << "the track runs the control's length";
    for (int value : {0, 100}) {
      SCOPED_TRACE(value);
      rig.slider.SetPosition(value);
      // The thumb's outline, both its edges: it is whole inside the control.
      const auto outline = spanOf(renderOf(rig.slider), Qt::black, c.vertical);
      EXPECT_EQ(outline.second - outline.first + 1, thumb);
      EXPECT_GE(outline.first, channel.first);
      EXPECT_LE(outline.second, channel.second);
      // At value 0 the outline must begin where the channel begins, and at 100 end where it ends.
      // For a 300-pixel control with a 28-pixel thumb that means 0 to 27 and 272 to 299.
      EXPECT_EQ(value == 0 ? outline.first : outline.second,
                value == 0 ? channel.first : channel.second)
          << "at the end of the track";
    }
  }
}

// Being disabled wins over the chosen frame and picks the frame count minus one: with 3 frames and
// frame 1 chosen, an enabled button shows 1 and a disabled one 2.
TEST(Button, TheFrameShown) {
  EXPECT_EQ(ButtonFrame({nullptr, 70, 2, 0, false, true, {}}), 1) << "disabled: the last frame";
  EXPECT_EQ(ButtonFrame({nullptr, 70, 2, 0, false, false, {}}), 0);
  EXPECT_EQ(ButtonFrame({nullptr, 70, 3, 1, false, false, {}}), 1) << "the chosen frame";
  EXPECT_EQ(ButtonFrame({nullptr, 70, 3, 1, false, true, {}}), 2);
  EXPECT_EQ(art::DrawBitmap(300, 1.0f).width(), 140) << "two 70-pixel frames";
  EXPECT_EQ(art::DrawBitmap(300, 2.0f).width(), 280) << "wider than 255 when drawn large";
  EXPECT_EQ(art::FrameCount(300), 2);
}

TEST(Button, StripsDrawTheirFrames) {
  apptest::qtApp();
  CButtonEx button;
  // The width equals one 70-pixel frame at scale 2, so a button column matches a strip column
  // directly, and the disabled frame begins 140 columns further on.
  button.resize(140, 42);
  ASSERT_EQ(button.LoadBitmapStrip(300, 2.0f, 2), 0);
  EXPECT_EQ(button.Look().frameWidth, 140);
  const QImage enabled = renderOf(button);
  button.setEnabled(false);
  const QImage disabled = renderOf(button);
  const QImage strip = art::DrawBitmap(300, 2.0f);
  EXPECT_EQ(enabled.pixel(10, 10), strip.pixel(10, 10));
  EXPECT_EQ(disabled.pixel(10, 10), strip.pixel(140 + 10, 10));
  // Shows that the two frames differ at the probed pixel; if they were alike there, the two checks
  // above could not tell which frame was drawn.
  EXPECT_NE(enabled.pixel(10, 10), disabled.pixel(10, 10));
  // LoadBitmapStrip returns 0 on success and 1 for an unknown bitmap, the reverse of the tree's
  // SetBackgroundBitmap. A failed load also drops the strip loaded before, so the face turns
  // plain.
  EXPECT_EQ(button.LoadBitmapStrip(999, 1.0f, 2), 1);
  EXPECT_EQ(renderOf(button).pixelColor(10, 10), ColorFromRef(0xC0C0C0))
      << "no strip: the plain face";
}

TEST(Button, PressedButtonsShowASunkenEdge) {
  apptest::qtApp();
  // The second argument makes this a toggle; SetCheck has no effect on a push button, so the
  // sunken look could not be reached that way.
  CButtonEx button(nullptr, true);
  button.resize(70, 21);
  button.LoadBitmapStrip(300, 1.0f, 2);
  const QImage up = renderOf(button);
  button.SetCheck(true);
  const QImage down = renderOf(button);
  EXPECT_EQ(down.pixelColor(0, 10), ColorFromRef(0x5C5C5C)) << "left edge";
  EXPECT_EQ(down.pixelColor(30, 0), ColorFromRef(0x5C5C5C)) << "top edge";
  EXPECT_EQ(down.pixelColor(30, 19), ColorFromRef(0xA0A0A0)) << "bottom edge, one pixel in";
  EXPECT_EQ(down.pixelColor(68, 10), ColorFromRef(0xA0A0A0)) << "right edge, one pixel in";
  // The raised button lacks this colour at the same pixel, so it comes from the pressed edge and
  // not from the strip's own picture.
  EXPECT_NE(up.pixelColor(30, 19), ColorFromRef(0xA0A0A0));
}

TEST(Button, ALabelStandsRightOfTheFrameAndIsEmbossedWhenDisabled) {
  apptest::qtApp();
  CButtonEx button;
  button.resize(200, 30);
  button.LoadBitmapStrip(305, 1.0f, 2);  // 36-pixel frames
  button.setText(QStringLiteral("MMMM"));
  auto inkColumns = [](const QImage& image, QRgb background) {
    // Finds the leftmost and rightmost columns that differ from the background. An image without
    // ink gives first = width and last = -1, which the check that first is below last catches.
    int first = image.width(), last = -1;
    for (int x = 0; x < image.width(); ++x)
      for (int y = 0; y < image.height(); ++y)
        if (image.pixel(x, y) != background) {
          first = std::min(first, x);
          last = std::max(last, x);
        }
    return std::pair{first, last};
  };
  // The strip is stretched over the whole face; the label is centred in what
  // is left right of one frame width and three pixels.
  ButtonLook look = button.Look();
  look.strip = nullptr;
  // A new QImage of this kind holds undefined pixels, so the ink search relies on PaintButtonEx
  // covering the whole rectangle.
  QImage bare(200, 30, QImage::Format_RGB32);
  {
    // The enclosing block ends the painter before the image is read.
    QPainter p(&bare);
    PaintButtonEx(p, bare.rect(), look);
  }
  const auto [first, last] = inkColumns(bare, ColorFromRef(0xC0C0C0).rgb());
  EXPECT_LT(first, last);
  EXPECT_NEAR((first + last) / 2.0, 100.0, 3.0) << "without a strip: centred on the face";
  look = button.Look();
  QImage withStrip(200, 30, QImage::Format_RGB32);
  {
    QPainter p(&withStrip);
    PaintButtonEx(p, withStrip.rect(), look);
  }
  QImage stripOnly(200, 30, QImage::Format_RGB32);
  {
    // Clearing only the text leaves the strip as it was, so the pixels that differ between the two
    // images belong to the label.
    look.text.clear();
    QPainter p(&stripOnly);
    PaintButtonEx(p, stripOnly.rect(), look);
  }
  int textFirst = 200, textLast = -1;
  for (int x = 0; x < 200; ++x)
    for (int y = 0; y < 30; ++y)
      if (withStrip.pixel(x, y) != stripOnly.pixel(x, y)) {
        textFirst = std::min(textFirst, x);
        textLast = std::max(textLast, x);
      }
  // The label's room starts at 36 + 3 = 39, which puts its centre at 119.5. The tolerance of 3
  // allows for glyph margins yet stays far from 100, the centre of the whole face.
  EXPECT_NEAR((textFirst + textLast) / 2.0, (39 + 200) / 2.0, 3.0) << "centred right of the frame";

  button.setEnabled(false);
  look = button.Look();
  look.strip = nullptr;
  QImage embossed(200, 30, QImage::Format_RGB32);
  {
    QPainter p(&embossed);
    PaintButtonEx(p, embossed.rect(), look);
  }
  // Anti-aliased glyphs: the highlight shows as ink lighter than the face, the
  // shadow as ink darker than it; enabled text is only darker.
  auto inks = [](const QImage& image) {
    // The plain face is grey 0xC0, between the limits 0xA0 and 0xC8, so it counts as neither ink
    // and slight blending at glyph edges is ignored.
    bool lighter = false, darker = false;
    for (int x = 0; x < image.width(); ++x)
      for (int y = 0; y < image.height(); ++y) {
        const int grey = qGray(image.pixel(x, y));
        lighter = lighter || grey > 0xC8;
        darker = darker || grey < 0xA0;
      }
    return std::pair{lighter, darker};
  };
  EXPECT_EQ(inks(bare), std::pair(false, true));
  EXPECT_EQ(inks(embossed), std::pair(true, true))
      << "highlight one pixel down-right, shadow in place";
}

// Qt delivers the second press of a quick double tap as a double click event. The button must
// treat it as a press, or the second tap would be lost, leaving one click and the button checked.
TEST(Button, AToggleTappedTwiceQuicklyCountsTwoClicksAndEndsUnchecked) {
  apptest::qtApp();
  CButtonEx button(nullptr, true);
  button.resize(70, 21);
  int clicks = 0;
  QObject::connect(&button, &QAbstractButton::clicked, [&] { ++clicks; });
  // What a quick double tap delivers: press, release, double click, release.
  QTest::mousePress(&button, Qt::LeftButton, {}, QPoint(20, 10));
  QTest::mouseRelease(&button, Qt::LeftButton, {}, QPoint(20, 10));
  QTest::mouseDClick(&button, Qt::LeftButton, {}, QPoint(20, 10));
  QTest::mouseRelease(&button, Qt::LeftButton, {}, QPoint(20, 10));
  EXPECT_EQ(clicks, 2);
  EXPECT_FALSE(button.isChecked());
  QTest::mouseClick(&button, Qt::LeftButton, {}, QPoint(20, 10));
  EXPECT_TRUE(button.isChecked());
  CButtonEx push;
  push.SetCheck(true);
  EXPECT_FALSE(push.isChecked()) << "a push button has no checked state";
}

TEST(Menu, ItemsAndSeparators) {
  apptest::qtApp();
  // Paints one item of 200 x 44 pixels at scale 2, over white so that areas the item leaves alone
  // can be recognised.
  auto paint = [](const MenuItemLook& item) {
    QImage image(200, 44, QImage::Format_RGB32);
    image.fill(Qt::white);
    QPainter p(&image);
    PaintMenuItem(p, QRect(0, 0, 200, 44), item, {2.0f, 2.0f});
    return image;
  };
  const QImage checked = paint({920, "Monitor", false, true});
  EXPECT_EQ(checked.pixelColor(2, 2), ColorFromRef(0xD1D8DB)) << "the check column, 50 wide";
  EXPECT_EQ(checked.pixelColor(49, 2), ColorFromRef(0xD1D8DB));
  EXPECT_EQ(checked.pixelColor(50, 2), ColorFromRef(0xF7F8F9));
  EXPECT_EQ(checked.pixelColor(10, 8), QColor(Qt::black)) << "the box, 5 x 2 and 4 x 2 in";
  // The tick: (4,5)..(10,3) scaled by 2 from the box corner at (10, 8).
  EXPECT_EQ(checked.pixelColor(10 + 12, 8 + 14), QColor(Qt::black)) << "the tick";
  const QImage unchecked = paint({920, "Monitor", false, false});
  // The same pixel as the tick probe, 6 x 2 and 7 x 2 from the box corner, now shows the column's
  // colour, so the black above came from the tick.
  EXPECT_EQ(unchecked.pixelColor(10 + 12, 8 + 14), ColorFromRef(0xD1D8DB));
  bool text = false;
  for (int x = 58; x < 200; ++x)
    for (int y = 0; y < 44; ++y) text = text || unchecked.pixelColor(x, y) == QColor(Qt::black);
  EXPECT_TRUE(text) << "the text from 25 x 2 + 8 on";

  const QImage selected = paint({920, "Monitor", true, false});
  EXPECT_EQ(selected.pixelColor(0, 0), QColor(Qt::black)) << "the frame of a selected item";
  EXPECT_EQ(selected.pixelColor(100, 3), ColorFromRef(0xCFB9B1));

  // An item without text does not even get its check column: this pixel stays white where the
  // items above show the column colour.
  EXPECT_EQ(paint({921, "", false, false}).pixelColor(2, 2), QColor(Qt::white))
      << "no stored text: blank";
  // The separator has an empty text too, so its id has to be tested before the rule that leaves
  // textless items blank.
  const QImage separator = paint({kMenuSeparatorId, "", false, false});
  EXPECT_NE(separator.pixelColor(100, 22), QColor(Qt::white)) << "the etched line at half height";
  EXPECT_EQ(separator.pixelColor(100, 5), QColor(Qt::white));
}

TEST(Menu, TextsAreKeptByIdAndItemsMeasureTheDesignSize) {
  apptest::qtApp();
  // The menu is not handed a scale; the factor 2 checked below comes from the screen set here.
  SetCurrentScreen(480, 640, 96);
  CMenuEx menu;
  menu.AppendItem(920, QStringLiteral("&Monitor"));
  menu.AppendItem(kMenuSeparatorId, {});
  EXPECT_EQ(menu.TextOf(920), QStringLiteral("&Monitor"));
  EXPECT_TRUE(menu.TextOf(kMenuSeparatorId).isEmpty());
  EXPECT_EQ(menu.actions().size(), 2);
  EXPECT_TRUE(menu.actions()[1]->isSeparator());
  // The menu is not shown in this test, so its style and font have to be applied by hand before
  // its geometry is asked for.
  menu.ensurePolished();
  const QRect item = menu.actionGeometry(menu.actions()[0]);
  EXPECT_EQ(item.height(), 44) << "22 x the portrait Y factor 2";
  // The design width is a lower bound, since a long text may need more room, whereas the height
  // above is exact.
  EXPECT_GE(menu.sizeHint().width(), 200) << "100 x the portrait X factor 2";
}

// How far apart two colours read: the ratio of their relative luminances (1
// the same, 21 black on white); text wants 4.5 or more.
double contrast(const QColor& a, const QColor& b) {
  auto luminance = [](const QColor& c) {
    auto channel = [](int v) {
      const double s = v / 255.0;
      // Undoes the sRGB curve; channel values up to 10 fall in its straight part near black.
      return s <= 0.03928 ? s / 12.92 : std::pow((s + 0.055) / 1.055, 2.4);
    };
    return 0.2126 * channel(c.red()) + 0.7152 * channel(c.green()) + 0.0722 * channel(c.blue());
  };
  const double la = luminance(a), lb = luminance(b);
  // Ordering by lightness makes the result independent of the argument order and at least 1. White
  // on black gives (1 + 0.05) / (0 + 0.05) = 21, and the 0.05 keeps the divisor above zero for
  // black.
  return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

// The main window's command bar over the window's navy: the icons of the
// working commands stand out from the bar, those of the disabled ones are
// still seen but clearly fainter.
TEST(CommandBar, WorkingIconsStandOutAndDisabledOnesAreFaded) {
  apptest::qtApp();
  QWidget screen;
  screen.resize(480, 120);
  screen.setAutoFillBackground(true);
  QPalette navy = screen.palette();
  navy.setColor(QPalette::Window, QColor(0, 37, 74));
  screen.setPalette(navy);
  CommandBar bar(&screen, 194, 2.0f,
                 {{908, QStringLiteral("Settings")},
                  {909, QStringLiteral("Search")},
                  {910, QStringLiteral("Pictures")},
                  {911, QStringLiteral("Recordings")},
                  {912, QStringLiteral("Event Log")},
                  {913, QStringLiteral("Exit")}});
  bar.PlaceAtBottom();
  const std::set<int> disabled = {910, 911, 912};  // empty media lists
  for (int command : disabled) bar.EnableCommand(command, false);
  const QImage shot = renderOf(screen);
  // The face right of the last button.
  const QColor face = shot.pixelColor(bar.geometry().right() - 2, bar.geometry().center().y());
  EXPECT_GT(contrast(face, QColor(0, 37, 74)), 4.5) << "the bar stands apart from the window";
  for (int command = 908; command <= 913; ++command) {
    SCOPED_TRACE(command);
    const QWidget* button = bar.widgetForAction(bar.Action(command));
    ASSERT_NE(button, nullptr);
    // A button's geometry is relative to the bar, but the picture is of the whole screen widget,
    // so the bar's position has to be added.
    const QRect area = button->geometry().translated(bar.pos());
    // Starts at 1.0, the ratio of equal colours, and keeps the best pixel in the button's area. An
    // icon that matches the face entirely would stay at 1.0 and fail both kinds of check.
    double strongest = 1.0;
    for (int y = area.top(); y <= area.bottom(); ++y)
      for (int x = area.left(); x <= area.right(); ++x)
        strongest = std::max(strongest, contrast(shot.pixelColor(x, y), face));
    if (disabled.count(command)) {
      EXPECT_GE(strongest, 1.5) << "a disabled icon is still seen";
      EXPECT_LE(strongest, 3.0) << "a disabled icon is faded";
    } else {
      EXPECT_GE(strongest, 7.0) << "a working icon stands out";
    }
  }
}

TEST(Tree, TheTiledBackgroundScrollsWithTheItems) {
  apptest::qtApp();
  CTreeCtrlEx tree;
  tree.resize(200, 120);
  // In this mode the scroll bar counts pixels; scrolling by item, a value of 13 would mean
  // thirteen rows.
  tree.setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
  for (int i = 0; i < 50; ++i) tree.addTopLevelItem(new QTreeWidgetItem({QString::number(i)}));
  ASSERT_EQ(tree.SetBackgroundBitmap(186, 1.0f), 1);
  // Fifty rows overflow the 120-pixel height, and showing the tree lays them out. The scroll bar
  // clamps to its range, so without that range the value 13 below would not be reached.
  tree.show();
  QWidget* view = tree.viewport();
  const QImage before = renderOf(*view);
  const QPoint originBefore = tree.TileOrigin();
  tree.verticalScrollBar()->setValue(13);
  const QImage after = renderOf(*view);
  const int dy = originBefore.y() - tree.TileOrigin().y();
  ASSERT_EQ(dy, 13) << "the tile origin moved up with the items";
  // Right of the item texts only the tile shows: what was at y + 13 is now at y.
  const int x = view->width() - 4;
  // Guards against a column of one colour, which would match row by row even if the background had
  // stayed still.
  bool moved = false;
  for (int y = 0; y + dy < view->height(); ++y) {
    ASSERT_EQ(after.pixel(x, y), before.pixel(x, y + dy)) << "row " << y;
    moved = moved || after.pixel(x, y) != before.pixel(x, y);
  }
  EXPECT_TRUE(moved) << "the background is not fixed to the window";
  const QImage tile = art::DrawBitmap(186, 1.0f);
  // Before scrolling the tiles start at the viewport's top left corner, so the column wraps by the
  // tile's width alone.
  EXPECT_EQ(before.pixel(x, 0), tile.pixel(x % tile.width(), 0));
}

TEST(Tree, ItemTextsInTheTreeColours) {
  apptest::qtApp();
  CTreeCtrlEx tree;
  tree.resize(200, 100);
  // The face does not exist, yet the weight and the 12-pixel size must still be applied to
  // whatever font stands in.
  tree.CreateBoldFont(QStringLiteral("no such face"), 1.0f);
  EXPECT_TRUE(tree.font().bold());
  EXPECT_EQ(tree.font().pixelSize(), 12);
  tree.SetBackgroundBitmap(186, 1.0f);
  auto* first = new QTreeWidgetItem({QStringLiteral("MMMMMM")});
  auto* second = new QTreeWidgetItem({QStringLiteral("MMMMMM")});
  tree.addTopLevelItems({first, second});
  tree.show();
  // Collects the colours along the first 30 pixels of the item's middle row. The row crosses
  // glyphs as well as background, so the checks ask whether a colour occurs, not whether it is
  // alone.
  auto bandColours = [&](QTreeWidgetItem* item) {
    const QRect r = tree.visualItemRect(item);
    const QImage image = renderOf(*tree.viewport());
    std::set<QRgb> colours;
    for (int x = r.left(); x < r.left() + 30; ++x) colours.insert(image.pixel(x, r.center().y()));
    return colours;
  };
  EXPECT_TRUE(bandColours(first).count(ColorFromRef(CTreeCtrlEx::kNormalBackground).rgb()));
  tree.setCurrentItem(second);
  tree.setFocus();
  // Focus may arrive through the event loop, so the selected colour is checked once the tree
  // really has it.
  ASSERT_TRUE(apptest::processUntil([&] { return tree.hasFocus(); }));
  EXPECT_TRUE(bandColours(second).count(ColorFromRef(CTreeCtrlEx::kSelectedBackground).rgb()));
  EXPECT_FALSE(bandColours(first).count(ColorFromRef(CTreeCtrlEx::kSelectedBackground).rgb()));
  EXPECT_EQ(tree.SetBackgroundBitmap(999, 1.0f), 0) << "an unknown bitmap: the ordinary tree";
}

// A title being renamed in place shows its selected text readably: the
// selection band and the text on it differ.
TEST(Tree, TheRenameEditorShowsItsSelectedText) {
  apptest::qtApp();
  CTreeCtrlEx tree;
  tree.resize(200, 100);
  tree.CreateBoldFont(QStringLiteral("no such face"), 1.0f);
  tree.SetBackgroundBitmap(186, 1.0f);
  auto* item = new QTreeWidgetItem({QStringLiteral("MMMMMMMM")});
  // Tree items are not editable by default, and editItem opens no editor for one that is not.
  item->setFlags(item->flags() | Qt::ItemIsEditable);
  tree.addTopLevelItem(item);
  tree.show();
  tree.editItem(item);
  // Item views create their in-place editors as children of the viewport.
  auto* editor = tree.viewport()->findChild<QLineEdit*>();
  ASSERT_NE(editor, nullptr);
  editor->selectAll();
  ASSERT_TRUE(editor->hasSelectedText());
  const QImage image = renderOf(*editor);
  // Limits the sample to the selected text, inset by 2 pixels. The editor's frame or the
  // unselected part beside the text could otherwise supply the contrast the band lacks.
  const int width = std::min(editor->fontMetrics().horizontalAdvance(editor->text()),
                             editor->contentsRect().width() - 4);
  const QRect text = QRect(editor->contentsRect().left() + 2, editor->contentsRect().top() + 2,
                           width, editor->contentsRect().height() - 4);
  // The extremes start reversed, so an empty sample area would give -255 and fail.
  int darkest = 255, lightest = 0;
  for (int y = text.top(); y <= text.bottom(); ++y)
    for (int x = text.left(); x <= text.right(); ++x) {
      const int grey = qGray(image.pixel(x, y));
      darkest = std::min(darkest, grey);
      lightest = std::max(lightest, grey);
    }
  EXPECT_GE(lightest - darkest, 96) << "the selected text stands out from its band";
}

}  // namespace
