// The live view's decisions without a window: picture fitting, the pane that
// becomes active, touch PTZ records, snapshot names, the key panels' states,
// what a PTZ key sends and the video option texts.
#include "app/screens/live/live_logic.h"

#include <gtest/gtest.h>

#include <set>

#include "app/screens/live/key_tables.h"
#include "app/shell/program_state.h"

namespace {

using namespace live;

// Width and height both count: 288 lines make a field at 720 wide but not at 352, where the same
// height is taken as a whole frame.
TEST(LiveLogic, FieldFramesAndFitting) {
  EXPECT_TRUE(IsFieldFrame(720, 288));
  EXPECT_TRUE(IsFieldFrame(704, 240));
  EXPECT_FALSE(IsFieldFrame(720, 480));
  EXPECT_FALSE(IsFieldFrame(352, 288));

  // The side that limits the picture takes the target's full length; the other is scaled, cut to a
  // whole number and centred. In the first case 480 * 240 / 352 = 327.27 gives 327, and the spare
  // 153 rows put the top at 76. In the last, the target is slightly wider than 4:3 (1.33368
  // against 1.33333), so the height of 959 rules and 959 * 640 / 480 = 1278.67 gives 1278.
  struct Case {
    QRect target;
    int w, h;
    QRect want;
  } cases[] = {
      // Wider picture: full width, centred vertically.
      {QRect(0, 0, 480, 480), 352, 240, QRect(0, 76, 480, 327)},
      // Taller picture: full height, centred horizontally.
      {QRect(0, 0, 480, 200), 352, 240, QRect(93, 0, 293, 200)},
      // The same aspect fills the target exactly, offsets kept.
      {QRect(10, 20, 704, 480), 352, 240, QRect(10, 20, 704, 480)},
      // 4:3 into 16:9 whose ratios differ only past the first decimals.
      {QRect(0, 0, 1279, 959), 640, 480, QRect(0, 0, 1278, 959)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << c.w << "x" << c.h << " into " << c.target.width() << "x" << c.target.height());
    EXPECT_EQ(FitPicture(c.target, c.w, c.h), c.want);
  }
}

// The channel a pane names is the one within the device's stream, never the
// Viewhub slot the frame carries.
TEST(LiveLogic, StreamChannelOfAPicture) {
  struct Case {
    const char* name;
    unsigned model;
    uint8_t slot, cutMode, subChannel, displayState;
    int channel;
  };
  // Which field names the channel depends on the model. Model 24 gives 1 whatever the display
  // state holds, model 39 uses the sub-channel unless the cut mode is set, and model 27 reads the
  // display state. There 0x03 is camera 3, but 0x83 gives 0 although its low bits still say 3. The
  // slots are chosen to differ from the expected channels, so returning the slot would fail.
  const Case cases[] = {
      {"a camera on slot 2", 24, 2, 0, 0, 0x00, 1},
      {"a camera whose stream names a camera", 24, 3, 0, 0, 0x05, 1},
      {"one channel of a multi-channel stream", 39, 1, 0, 5, 0x00, 5},
      {"a multi-channel stream in quad", 39, 1, 1, 0, 0x00, 0},
      {"a recorder showing camera 3", 27, 2, 0, 0, 0x03, 3},
      {"a recorder showing several", 27, 2, 0, 0, 0x83, 0},
      {"a recorder that names no camera", 27, 4, 0, 0, 0x40, 0},
      {"an unknown device", 0, 2, 0, 0, 0x00, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Value-initialised so that the fields not set below are zero and cannot sway the result.
    FrameInfoBlock frame{};
    frame.bChannel = c.slot;
    frame.bCutMode = c.cutMode;
    frame.bSubChannel = c.subChannel;
    frame.bDisplayState = c.displayState;
    EXPECT_EQ(live::StreamChannel(c.model, frame), c.channel);
  }
}

// The corners are inclusive, as QRect takes them from two points. At 400 x 300 each pane is 200 x
// 150: columns 0-199 and 201-400, rows 0-149 and 151-300. Column 200 and row 150 belong to no
// pane, which leaves them for the grid.
TEST(LiveLogic, QuadrantsLeaveTheGridBetweenThem) {
  EXPECT_EQ(QuadRect(1, 400, 300), QRect(QPoint(0, 0), QPoint(199, 149)));
  EXPECT_EQ(QuadRect(2, 400, 300), QRect(QPoint(201, 0), QPoint(400, 149)));
  EXPECT_EQ(QuadRect(3, 400, 300), QRect(QPoint(0, 151), QPoint(199, 300)));
  EXPECT_EQ(QuadRect(4, 400, 300), QRect(QPoint(201, 151), QPoint(400, 300)));
}

// The picture's text lines are whole and inside the picture: in a quad pane
// of a 480 x 640 window (a 4:3 picture 239 x 179, lines 40 apart) the third
// line, the channel, fits whole; where even that does not fit, lines are left
// out rather than cut.
TEST(LiveLogic, PaneTextLinesAreWholeAndInsideThePicture) {
  struct Case {
    const char* name;
    QRect picture;
    int lines, step, lineHeight;
    size_t placed;
  };
  // A line fits if its offset plus its height stays within the picture less 6 at each edge. The
  // 60-high picture leaves 48: the first line ends at 15, the second would end at 40 + 15 = 55, so
  // one is placed. The 20-high one leaves 8, too little for a single line of 15.
  const Case cases[] = {
      {"quad pane, 4:3", QRect(0, 30, 239, 179), 3, 40, 15, 3},
      {"quad pane, wide picture", QRect(241, 37, 239, 163), 3, 40, 15, 3},
      {"single view", QRect(0, 77, 480, 326), 3, 40, 15, 3},
      {"a short picture", QRect(0, 0, 200, 60), 3, 40, 15, 1},
      {"too short for any line", QRect(0, 0, 200, 20), 3, 40, 15, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<QRect> lines = PaneTextLines(c.picture, c.lines, c.step, c.lineHeight);
    // The count must match before the loop runs, since the loop walks the returned lines and an
    // empty answer would otherwise pass without a check.
    ASSERT_EQ(lines.size(), c.placed);
    const QRect inside = c.picture.adjusted(6, 6, -6, -6);
    for (size_t i = 0; i < lines.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(lines[i].height(), c.lineHeight) << "a whole line";
      EXPECT_TRUE(inside.contains(lines[i])) << "inside the picture, 6 in";
      EXPECT_EQ(lines[i].top(), inside.top() + static_cast<int>(i) * c.step);
    }
  }
}

// The flags describe the panes after the disconnect, with index 0 for pane 1. A live pane below
// the closed one wins over any above, even a closer one: with 3 closed and 1 and 4 live, the
// answer is 1 though 4 is adjacent. 0 means no pane is left.
TEST(LiveLogic, ActivePaneAfterADisconnect) {
  struct Case {
    PaneFlags live;
    int closed;
    int want;
  } cases[] = {
      {{true, false, false, true}, 3, 1},  // 1, 3, 4 were in, 3 left: nearest below
      {{false, false, true, true}, 1, 3},  // 1, 3, 4 were in, 1 left: nearest above
      {{false, true, false, false}, 4, 2},
      {{false, false, false, false}, 2, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.closed);
    EXPECT_EQ(NextActivePane(c.live, c.closed), c.want);
  }
  // The sequence goes upwards, skips dead panes and wraps: with 1 and 3 live, 3 leads to 1 and 1
  // leads to 3. A sole live pane follows itself.
  EXPECT_EQ(NextSequencePane({true, false, true, false}, 3), 1);
  EXPECT_EQ(NextSequencePane({true, false, true, false}, 1), 3);
  EXPECT_EQ(NextSequencePane({false, false, true, false}, 3), 3);
  EXPECT_STREQ(PaneStateText(3), "Relogin...");
  EXPECT_STREQ(PaneStateText(6), "Memory Failed");
  EXPECT_STREQ(PaneStateText(42), "No Signal");
}

TEST(LiveLogic, TouchRecordsArePictureRelative) {
  const QRect picture(0, 76, 480, 327);  // letterboxed in the window
  // Points lose the picture's offset: the tap at y 200 becomes 200 - 76 = 124. A box sends its
  // width and centre, so (100, 100) to (200, 180) gives width 100, x 150 and y 140 - 76 = 64.
  // Dragging down and right zooms in, up and left zooms out, and right and up sends nothing. A box
  // of two pixels counts as a tap at its end point, even when it runs right and up.
  struct Case {
    const char* name;
    Touch touch;
    int camera;
    bool sent;
    PtzPointRecord want;
  } cases[] = {
      {"tap", {true, false, {100, 200}, {100, 200}}, 0, true, {{}, 480, 327, 0, 100, 124, 0, 0}},
      {"box hardly moved",
       {true, true, {100, 200}, {102, 198}},
       0,
       true,
       {{}, 480, 327, 0, 102, 122, 0, 0}},
      {"zoom in",
       {true, true, {100, 100}, {200, 180}},
       0,
       true,
       {{}, 480, 327, 100, 150, 64, 1, 0}},
      {"zoom out",
       {true, true, {200, 180}, {100, 100}},
       3,
       true,
       {{}, 480, 327, 100, 150, 64, -1, 3}},
      {"right and up", {true, true, {100, 180}, {200, 100}}, 0, false, {}},
      {"nothing started", {false, false, {1, 1}, {1, 1}}, 0, false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::optional<PtzPointRecord> got = PointRecordFor(c.touch, picture, c.camera);
    ASSERT_EQ(got.has_value(), c.sent);
    // A touch that sends nothing has no record to compare; reading through the empty optional
    // would be undefined.
    if (!got) continue;
    EXPECT_EQ(got->nViewWidth, c.want.nViewWidth);
    EXPECT_EQ(got->nViewHeight, c.want.nViewHeight);
    EXPECT_EQ(got->nZoomWidth, c.want.nZoomWidth);
    EXPECT_EQ(got->nPointX, c.want.nPointX);
    EXPECT_EQ(got->nPointY, c.want.nPointY);
    EXPECT_EQ(got->nDirection, c.want.nDirection);
    EXPECT_EQ(got->nCamera, c.want.nCamera);
  }
}

TEST(LiveLogic, SnapshotNamesNeverCollide) {
  // The third value, 0, is the weekday and stays out of the name; the rest gives 2026 03 07 09 05
  // 04.
  const platform::SystemTime t{2026, 3, 0, 7, 9, 5, 4, 0};
  std::set<std::filesystem::path> taken;
  // Captures the set by reference, so each name inserted below counts as taken in the next call.
  // The suffix starts at -2, and another channel in the same second has its own plain name.
  auto isTaken = [&](const std::filesystem::path& p) { return taken.count(p) > 0; };
  const auto first = SnapshotPath("/img", t, 2, isTaken);
  EXPECT_EQ(first, std::filesystem::path("/img/20260307090504_2.jpg"));
  taken.insert(first);
  const auto second = SnapshotPath("/img", t, 2, isTaken);
  EXPECT_EQ(second, std::filesystem::path("/img/20260307090504_2-2.jpg"));
  taken.insert(second);
  EXPECT_EQ(SnapshotPath("/img", t, 2, isTaken),
            std::filesystem::path("/img/20260307090504_2-3.jpg"));
  EXPECT_EQ(SnapshotPath("/img", t, 3, isTaken),
            std::filesystem::path("/img/20260307090504_3.jpg"));
}

TEST(LiveLogic, StorageCheckNeedsMoreThanTenMebibytes) {
  uint64_t free = shell::kLeastFreeBytes;
  // The probe reads the local variable by reference, so assigning to it changes the reported space
  // without setting a new probe. The limit itself is still too little; one byte more passes.
  shell::SetFreeSpaceProbe([&](const std::filesystem::path&) { return free; });
  int onMain = 0;
  EXPECT_EQ(CheckStorageSpace("/anywhere", &onMain), 0);
  free = shell::kLeastFreeBytes + 1;
  EXPECT_EQ(CheckStorageSpace("/anywhere", &onMain), 1);
  EXPECT_EQ(onMain, 1);
  // The probe must be removed before the test returns, because it refers to a local variable that
  // ends with it.
  shell::SetFreeSpaceProbe(nullptr);
  EXPECT_EQ(CheckStorageSpace("/no/such/folder/at/all", &onMain), 0);
}

TEST(LiveLogic, WhichKeyPanelShows) {
  // The inputs are, in order: layout, whether the login was answered, device type, user level (3
  // is the guest), PTZ code, and whether the recorder shows a PTZ camera. A guest, the sequence
  // layout or a missing login answer each hides both panels, whatever the type.
  struct Case {
    const char* name;
    PanelInputs in;
    PanelChoice want;
  } cases[] = {
      {"PTZ camera", {kLayoutSingle, true, 24, 0, 0, false}, {true, false, false}},
      {"PTZ camera, guest", {kLayoutSingle, true, 24, 3, 0, false}, {false, false, false}},
      {"camera without PTZ", {kLayoutSingle, true, 59, 0, 0, false}, {false, false, false}},
      {"legacy server with a PTZ code",
       {kLayoutSingle, true, 1, 0, 18, false},
       {true, false, false}},
      {"panel-less camera", {kLayoutSingle, true, 22, 0, 0, false}, {false, false, false}},
      {"recorder", {kLayoutQuad, true, 27, 0, 0, false}, {false, true, false}},
      {"recorder showing a PTZ camera", {kLayoutQuad, true, 27, 0, 0, true}, {false, true, true}},
      {"recorder, guest", {kLayoutSingle, true, 27, 3, 0, true}, {false, false, false}},
      {"sequence layout", {kLayoutSequence, true, 27, 0, 0, true}, {false, false, false}},
      {"no login answer", {kLayoutSingle, false, 27, 0, 0, true}, {false, false, false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const PanelChoice got = ChooseKeyPanels(c.in);
    EXPECT_EQ(got.showPtz, c.want.showPtz);
    EXPECT_EQ(got.showRecorder, c.want.showRecorder);
    EXPECT_EQ(got.enableSwitch, c.want.enableSwitch);
  }
}

TEST(LiveLogic, RecorderKeysByTypeAndSourceCount) {
  struct Case {
    const char* name;
    RecorderPanelInputs in;
    std::set<int> disabled;  // among 2050-2085
    std::set<int> hidden;    // among 2075-2092
  } cases[] = {
      {"four channels",
       {27, 4, 4, 1, 1, 2, false},
       {2054, 2055, 2056, 2057, 2058, 2059, 2060, 2061, 2062, 2063, 2064, 2065,
        2067, 2068, 2069, 2070, 2071, 2072, 2073, 2074, 2076, 2077, 2079},
       {2075}},
      {"sixteen channels, no audio",
       {17, 16, 4, 0, 1, 0, false},
       {},
       {2075, 2086, 2087, 2088, 2089, 2092}},
      {"type 8 shows its layout key in place of the 16 grid",
       {8, 8, 0, 0, 0, 0, false},
       {2058, 2059, 2060, 2061, 2062, 2063, 2064, 2065, 2067, 2068, 2069, 2070, 2071, 2072, 2073,
        2074, 2077},
       {2077, 2086, 2087, 2088, 2089, 2090, 2092}},
      {"two audio inputs",
       {29, 4, 2, 1, 0, 1, false},
       {2054, 2055, 2056, 2057, 2058, 2059, 2060, 2061, 2062, 2063, 2064, 2065,
        2067, 2068, 2069, 2070, 2071, 2072, 2073, 2074, 2076, 2077, 2079},
       {2075, 2088, 2089, 2090, 2092}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RecorderKeyStates keys{};
    // The four audio keys start hidden, so the adaptation has to show them itself. Four inputs
    // bring up all of them, two bring up 2086 and 2087, and none leaves all hidden.
    for (int id = 2086; id <= 2089; ++id) Rec(keys, id).shown = false;
    AdaptRecorderKeys(keys, c.in);
    // Both loops compare every id in their range, so a key wrongly disabled or hidden fails as
    // well as one wrongly left alone. Channel keys run from 2050 for channel 1: four channels
    // disable 2054-2065, eight disable 2058-2065.
    for (int id = 2050; id <= 2085; ++id) {
      SCOPED_TRACE(id);
      EXPECT_EQ(Rec(keys, id).enabled, c.disabled.count(id) == 0);
    }
    for (int id = 2075; id <= 2092; ++id) {
      SCOPED_TRACE(id);
      EXPECT_EQ(Rec(keys, id).shown, c.hidden.count(id) == 0);
    }
  }
  // The audio channel in use is checked; the PTZ mode lights the channel keys.
  RecorderKeyStates keys{};
  // Channel 3 in use checks 2086 + 3 - 1 = 2088. With four channels the lit keys end at 2053.
  AdaptRecorderKeys(keys, {27, 4, 4, 1, 1, 3, true});
  EXPECT_TRUE(Rec(keys, 2088).checked);
  EXPECT_FALSE(Rec(keys, 2086).checked);
  EXPECT_TRUE(Rec(keys, 2090).checked);
  EXPECT_TRUE(Rec(keys, 2053).highlighted);
  EXPECT_FALSE(Rec(keys, 2054).highlighted);
}

TEST(LiveLogic, PtzPanelAdaptsToTheDevice) {
  PtzKeyStates keys{};
  AdaptPtzKeys(keys, {24, false, 0, {}});  // a PTZ camera
  EXPECT_TRUE(Ptz(keys, 2029).enabled);
  EXPECT_FALSE(Ptz(keys, 2033).enabled);
  EXPECT_FALSE(Ptz(keys, 2035).shown);
  EXPECT_FALSE(Ptz(keys, 2018).shown);

  // Fresh states keep results of the camera case from satisfying the recorder's checks.
  keys = PtzKeyStates{};
  PtzPanelInputs recorder{27, true, 18, {true, false, true, false}};
  AdaptPtzKeys(keys, recorder);  // a recorder showing a protocol-18 camera
  EXPECT_FALSE(Ptz(keys, 2029).enabled);
  EXPECT_TRUE(Ptz(keys, 2037).shown);
  EXPECT_TRUE(Ptz(keys, 2037).checked);
  EXPECT_FALSE(Ptz(keys, 2035).shown);
  EXPECT_FALSE(Ptz(keys, 2017).enabled);
  EXPECT_TRUE(Ptz(keys, 2018).shown);
  EXPECT_TRUE(Ptz(keys, 2019).highlighted);  // the speed toggle
  EXPECT_TRUE(Ptz(keys, 2025).highlighted);
  EXPECT_TRUE(Ptz(keys, 2034).checked);
}

TEST(LiveLogic, WhatAPtzKeySends) {
  PtzKeyContext recorder;
  recorder.type = 27;
  recorder.ptzActive = true;
  recorder.currentCamera = 2;
  recorder.cameraProtocol = 28;
  recorder.toggles.alternative = true;
  recorder.toggles.speed = true;
  // Protocol 28 with the alternative codes: the arrows send 81-84.
  for (int id = 2025; id <= 2028; ++id) {
    const PtzKeyAction a = PtzKeyActionFor(id, recorder);
    ASSERT_EQ(a.route, PtzKeyAction::kSerial);
    EXPECT_EQ(a.record.nCommand, 81 + id - 2025);
    EXPECT_EQ(a.record.nCamera, 2);
    EXPECT_EQ(a.record.nSpeed, 5);
  }
  EXPECT_EQ(PtzKeyActionFor(2029, recorder).record.nCommand, 67);
  recorder.toggles.alternative = false;
  EXPECT_EQ(PtzKeyActionFor(2023, recorder).record.bForm, 3);
  EXPECT_EQ(PtzKeyActionFor(2021, recorder).record.bForm, 1);
  recorder.cameraProtocol = 18;
  recorder.toggles.option = true;
  EXPECT_EQ(PtzKeyActionFor(2026, recorder).record.bVariant, 1);
  // Both values are cleared together, so this pins the outcome of the pair and not of either one
  // alone.
  recorder.ptzActive = false;
  recorder.currentCamera = 0;
  EXPECT_EQ(PtzKeyActionFor(2026, recorder).route, PtzKeyAction::kNone);

  PtzKeyContext camera;
  camera.type = 24;
  // A camera needs no camera number: the key still goes out by the serial route, with camera 0,
  // and speed 0 as the speed toggle was not set.
  const PtzKeyAction c = PtzKeyActionFor(2026, camera);
  EXPECT_EQ(c.route, PtzKeyAction::kSerial);
  EXPECT_EQ(c.record.nCamera, 0);
  EXPECT_EQ(c.record.nSpeed, 0);

  PtzKeyContext legacy;
  legacy.type = 8;
  EXPECT_EQ(PtzKeyActionFor(2026, legacy).route, PtzKeyAction::kNone);  // no camera chosen
  // Type 8 takes its target from this field, and the key then travels by the legacy route with
  // camera, code and speed held in the action itself.
  legacy.legacySelectedCamera = 5;
  legacy.toggles.speed = true;
  const PtzKeyAction l = PtzKeyActionFor(2026, legacy);
  EXPECT_EQ(l.route, PtzKeyAction::kLegacy);
  EXPECT_EQ(l.camera, 5);
  EXPECT_EQ(l.code, 55);
  EXPECT_EQ(l.speed, 5);

  EXPECT_EQ(RecorderKeyCode(2078, 8), 65);
  EXPECT_EQ(RecorderKeyCode(2079, 8), 66);
  // The same key can carry another code on another type: 2079 is 66 on type 8 and 79 on type 27.
  EXPECT_EQ(RecorderKeyCode(2079, 27), 79);
  EXPECT_EQ(RecorderKeyCode(2075, 8), RecorderKeyCode(2077, 8));  // one code, as the table says
}

TEST(LiveLogic, KeyTablesAreCompleteAndOrdered) {
  std::set<int> ids;
  for (const KeyEntry& e : kPtzKeyTable) ids.insert(e.id);
  for (const KeyEntry& e : kRecorderKeyTable) ids.insert(e.id);
  // The ranges below hold 37 and 43 ids, 80 together, so this count also rules out any id outside
  // them.
  EXPECT_EQ(ids.size(), 80u);
  for (int id = 2001; id <= 2037; ++id) EXPECT_TRUE(ids.count(id)) << id;
  for (int id = 2050; id <= 2092; ++id) EXPECT_TRUE(ids.count(id)) << id;
  EXPECT_EQ(FindKey(2016)->code, 15);
  EXPECT_EQ(FindKey(2071)->code, 75);
}

TEST(LiveLogic, VideoOptionTexts) {
  EXPECT_EQ(OptionChoicesFor(22).qualities.last(), QStringLiteral("LOW"));
  EXPECT_EQ(OptionChoicesFor(22).resolutions, QStringList({"VGA", "QVGA"}));
  EXPECT_EQ(OptionChoicesFor(35).resolutions, QStringList({"4CIF", "CIF"}));
  EXPECT_EQ(OptionChoicesFor(31).resolutions, QStringList({"4CIF"}));
  EXPECT_EQ(OptionChoicesFor(8).qualities, QStringList({"HIGH", "MIDDLE", "LOW"}));

  // A part is sent only if the selection differs from the device's current value. Resolution
  // selections are list positions while current values are device codes: codes 3 and 1 match the
  // first choice here, and code 0 the second. In the MPEG-4 case choice 1 against code 3 and
  // quality 2 against 0 both differ, so both parts appear.
  struct Case {
    const char* name;
    int codec, resSel, qualSel, curRes, curQual;
    const char* text;
    const char* want;
  } cases[] = {
      {"no change", 2, 0, 1, 3, 1, "4CIF", ""},
      {"quality only, H.264", 2, 0, 0, 3, 1, "4CIF", "&Video.I0.H264.Quality=BEST"},
      {"LOW of a panel-less camera sends BASIC", 1, 0, 3, 1, 0, "VGA",
       "&Video.I0.Jpeg.Quality=BASIC"},
      {"both, MPEG-4", 0, 1, 2, 3, 0, "CIF",
       "&Video.I0.Mpeg4.Resolution=CIF&Video.I0.Mpeg4.Quality=NORMAL"},
      {"QVGA counts as the second choice", 1, 1, 0, 0, 0, "QVGA", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(OptionSettingText(c.codec, c.resSel, c.qualSel, c.curRes, c.curQual, c.text), c.want);
  }
  // 255 marks a value that stays as it is: quality 2 against the current 1 is sent, while
  // resolution 0 against 0 becomes 255.
  EXPECT_EQ(LegacyOptionBytes(0, 2, 0, 1), (std::array<uint8_t, 2>{255, 2}));
  EXPECT_EQ(LegacyOptionBytes(1, 1, 0, 1), (std::array<uint8_t, 2>{1, 255}));
  EXPECT_EQ(LegacyOptionBytes(0, 1, 0, 1), (std::array<uint8_t, 2>{255, 255}));
  // Codes the device gives beyond the lists select within them.
  EXPECT_EQ(ClampSelection(7, 4), 3);
  EXPECT_EQ(ClampSelection(-2, 4), 0);
  // An empty list has no valid position, so the answer is -1 and not 0.
  EXPECT_EQ(ClampSelection(2, 0), -1);
}

}  // namespace
