/*
 * Turns device types, frame data, touches, toggles and setting codes into plain values:
 * rectangles, pane numbers, request records, key states and option texts. Nothing here keeps state
 * between calls; the key functions change just the state arrays passed in. Key ids connect the
 * panel half: the Adapt functions set how each key looks, and PtzKeyActionFor turns a pressed key
 * into a command using the same device type, protocol and toggles, so a change to one side usually
 * needs the matching change on the other. Selection indexes connect the option half: the lists of
 * OptionChoicesFor are positional, and the two encoding functions read just the position.
 */
#include "app/screens/live/live_logic.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "app/screens/live/key_tables.h"
#include "app/shell/program_state.h"
#include "common/device_types.h"

namespace live {

namespace {
constexpr int kFieldWidths[] = {640, 704, 720};
constexpr int kFieldHeights[] = {228, 240, 276, 288};
}  // namespace

// The device type decides which frame field is read, and the first matching branch wins. For the
// remaining types a display state of 0x05 gives channel 5, while 0x85 has the several-cameras bit
// set and gives 0.
int StreamChannel(unsigned modelCode, const FrameInfoBlock& frame) {
  constexpr uint8_t kSeveralCameras = 0x80;
  constexpr uint8_t kCameraBits = 0x1F;
  int channel = 0;
  if (common::IsSingleChannelType(modelCode))
    channel = 1;
  else if (common::IsMultiChannelStreamType(modelCode))
    channel = frame.bCutMode == 0 ? frame.bSubChannel : 0;
  else if (!(frame.bDisplayState & kSeveralCameras))
    channel = frame.bDisplayState & kCameraBits;
  // Five camera bits can hold up to 31, so numbers outside 1-16 are turned into 0 here.
  return channel >= 1 && channel <= 16 ? channel : 0;
}

// Both sides must be listed: 720 x 240 is a field frame, 720 x 480 is not.
bool IsFieldFrame(int width, int height) {
  return std::find(std::begin(kFieldWidths), std::end(kFieldWidths), width) !=
             std::end(kFieldWidths) &&
         std::find(std::begin(kFieldHeights), std::end(kFieldHeights), height) !=
             std::end(kFieldHeights);
}

// An empty target or a size without area returns the target unchanged, which also keeps the
// divisions below from dividing by zero.
QRect FitPicture(const QRect& target, int w, int h) {
  if (w <= 0 || h <= 0 || target.isEmpty()) return target;
  // 64-bit products keep the cross-multiplication from overflowing int.
  const int64_t tw = target.width(), th = target.height();
  // w / h > tw / th, compared as w * th > tw * h.
  if (int64_t{w} * th > tw * h) {
    // The picture is relatively wider than the target, so it takes the full width. 1920 x 1080 in
    // 800 x 600 becomes 800 x 450, placed 75 pixels down.
    const int height = static_cast<int>(tw * h / w);
    return QRect(target.left(), target.top() + static_cast<int>((th - height) / 2),
                 static_cast<int>(tw), height);
  }
  // Otherwise the height is the limit: 704 x 480 in 800 x 400 becomes 586 x 400, placed 107 pixels
  // in.
  const int width = static_cast<int>(th * w / h);
  return QRect(target.left() + static_cast<int>((tw - width) / 2), target.top(), width,
               static_cast<int>(th));
}

// The two-point QRect constructor includes both corners. For a client width of 800 the left panes
// cover columns 0 to 399 and the right ones start at 401, which leaves column 400 to the grid.
QRect QuadRect(int pane, int clientWidth, int clientHeight) {
  const int a = clientWidth / 2, b = clientHeight / 2;
  switch (pane) {
    case 1:
      return QRect(QPoint(0, 0), QPoint(a - 1, b - 1));
    case 2:
      return QRect(QPoint(a + 1, 0), QPoint(2 * a, b - 1));
    case 3:
      return QRect(QPoint(0, b + 1), QPoint(a - 1, 2 * b));
    case 4:
      return QRect(QPoint(a + 1, b + 1), QPoint(2 * a, 2 * b));
    default:
      return QRect();
  }
}

std::vector<QRect> PaneTextLines(const QRect& picture, int lines, int step, int lineHeight) {
  constexpr int kInset = 6;
  const QRect inside = picture.adjusted(kInset, kInset, -kInset, -kInset);
  std::vector<QRect> placed;
  for (int i = 0; i < lines; ++i) {
    const QRect line(inside.left(), inside.top() + i * step, inside.width(), lineHeight);
    // QRect::bottom() is top + height - 1. In a picture 100 high from row 0, the inside ends at
    // row 93; with step 20 and line height 16 the fourth line ends at 81 and fits, the fifth would
    // end at 101 and stops the loop.
    if (line.bottom() > inside.bottom()) break;
    placed.push_back(line);
  }
  return placed;
}

// The lower panes are searched downwards first, so with panes 1, 2 and 4 live, closing 3 selects
// 2. The flag of the closed pane itself is not looked at.
int NextActivePane(const PaneFlags& live, int closed) {
  for (int p = closed - 1; p >= 1; --p)
    if (live[static_cast<size_t>(p - 1)]) return p;
  for (int p = closed + 1; p <= kPaneCount; ++p)
    if (live[static_cast<size_t>(p - 1)]) return p;
  return 0;
}

int NextSequencePane(const PaneFlags& live, int active) {
  int p = active;
  for (int tries = 0; tries < kPaneCount; ++tries) {
    // Pane numbers start at 1, so the remainder is taken before adding: 4 becomes 1, and an active
    // pane of 0 starts the search at 1. The fourth try comes back to a valid active pane itself.
    p = p % kPaneCount + 1;
    if (live[static_cast<size_t>(p - 1)]) return p;
  }
  return active;
}

const char* PaneStateText(int state) {
  static const char* const kTexts[] = {"No Signal",    "Login...",     "", "Relogin...", "Logout",
                                       "Login Failed", "Memory Failed"};
  // The bounds check precedes the lookup, so an unknown state reads as "No Signal". State 2 gives
  // an empty string.
  if (state < 0 || state >= static_cast<int>(std::size(kTexts))) return kTexts[0];
  return kTexts[state];
}

// Positions are sent relative to the picture together with its size, so the picture passed must be
// the rectangle drawn on screen.
std::optional<PtzPointRecord> PointRecordFor(const Touch& touch, const QRect& picture, int camera) {
  if (!touch.tap && !touch.zoomBox) return std::nullopt;
  PtzPointRecord r{};
  r.nViewWidth = picture.width();
  r.nViewHeight = picture.height();
  r.nCamera = camera;
  const int dx = touch.current.x() - touch.down.x();
  const int dy = touch.current.y() - touch.down.y();
  if (!touch.zoomBox || (std::abs(dx) < 3 && std::abs(dy) < 3)) {
    // A tap, or a box hardly moved: a point relative to the picture.
    r.nPointX = touch.current.x() - picture.left();
    r.nPointY = touch.current.y() - picture.top();
    r.nDirection = 0;
    return r;
  }
  // A zoom box must run right and down or left and up. Zero needs its own test, because dx = 0
  // with dy = -5 passes the sign comparison.
  if ((dx > 0) != (dy > 0) || dx == 0 || dy == 0) return std::nullopt;
  r.nDirection = dx > 0 ? 1 : -1;
  // Just the box's width and centre are sent. A drag from (100,100) to (180,160) over a picture at
  // (20,10) gives width 80 and point (120,120).
  r.nZoomWidth = std::abs(dx);
  r.nPointX = (touch.down.x() + touch.current.x()) / 2 - picture.left();
  r.nPointY = (touch.down.y() + touch.current.y()) / 2 - picture.top();
  return r;
}

int ZoomBoxDirection(const Touch& touch, float fx, float fy) {
  if (!touch.zoomBox) return 0;
  const int dx = touch.current.x() - touch.down.x();
  const int dy = touch.current.y() - touch.down.y();
  // The limit scales with the window: at fx = 2 the box must be more than 10 pixels wide. It is
  // separate from the fixed 3 pixels by which PointRecordFor tells a tap from a box.
  if (std::abs(dx) <= 5 * fx || std::abs(dy) <= 5 * fy) return 0;
  if (dx > 0 && dy > 0) return 1;
  if (dx < 0 && dy < 0) return -1;
  return 0;
}

// An empty `taken` skips the collision test and returns the first name. Otherwise session 3 tries
// names ending in "_3.jpg", "_3-2.jpg", "_3-3.jpg" until `taken` says no. No file is created here,
// so the name is not reserved.
std::filesystem::path SnapshotPath(const std::filesystem::path& folder,
                                   const platform::SystemTime& t, int session,
                                   const std::function<bool(const std::filesystem::path&)>& taken) {
  char base[64];
  std::snprintf(base, sizeof base, "%02d%02d%02d%02d%02d%02d_%d", t.wYear, t.wMonth, t.wDay,
                t.wHour, t.wMinute, t.wSecond, session);
  std::filesystem::path path = folder / (std::string(base) + ".jpg");
  for (int n = 2; taken && taken(path); ++n)
    path = folder / (std::string(base) + "-" + std::to_string(n) + ".jpg");
  return path;
}

// `onMainStore` may be null, and it is left untouched when there is no room.
int CheckStorageSpace(const std::filesystem::path& videoFolder, int* onMainStore) {
  if (!shell::HasRoomForVideo(videoFolder)) return 0;
  if (onMainStore) *onMainStore = 1;
  return 1;
}

// At most one of the two panels is chosen. The sequence layout, a pane without a login answer and
// user level 3 get neither.
PanelChoice ChooseKeyPanels(const PanelInputs& in) {
  PanelChoice c;
  if (in.layout == kLayoutSequence || !in.hasBlock) return c;
  const unsigned t = in.type;
  if (common::IsSingleChannelType(t) && !common::IsPanelLessCameraType(t)) {
    // A camera outside the PTZ types can still qualify through the protocol of its first video
    // input.
    c.showPtz = in.userLevel != 3 &&
                (common::IsPtzCameraType(t) || common::HasLegacyPtz(t, in.firstInputProtocol));
    return c;
  }
  if (common::IsRecorderType(t)) {
    if (in.userLevel == 3) return c;
    c.showRecorder = true;
    c.enableSwitch = in.recorderPtzUsable;
    return c;
  }
  return c;
}

namespace {
bool isRecorderOrServer(unsigned t) {
  return common::IsRecorderType(t) || common::IsLegacyServerType(t);
}
}  // namespace

// Keys 2019-2022 follow the speed toggle on every device; the direction keys depend on the device
// type and the alternative toggle.
void ApplySpeedToggle(PtzKeyStates& keys, const PtzPanelInputs& in, bool updateKey) {
  const bool on = in.toggles.speed;
  for (int id = 2019; id <= 2022; ++id) Ptz(keys, id).highlighted = on;
  const bool altOn = in.protocol == 28 && in.toggles.alternative;
  if (isRecorderOrServer(in.type)) {
    // Recorders need an active PTZ camera, and with protocol 28 and both toggles on their
    // direction keys are left alone. The second test keeps the highlights when speed goes off
    // while alternative is on.
    const bool directions = !common::IsRecorderType(in.type) || (in.ptzActive && !(on && altOn));
    if (directions && (on || !in.toggles.alternative))
      for (int id = 2025; id <= 2028; ++id) Ptz(keys, id).highlighted = on;
  } else {
    for (int id = 2025; id <= 2032; ++id) Ptz(keys, id).highlighted = on;
  }
  if (updateKey) Ptz(keys, 2034).checked = Ptz(keys, 2034).highlighted = on;
}

// Turning the alternative toggle off hands keys 2025-2028 back to the speed toggle; turning it on
// leaves them as they are.
void ApplyAltToggle(PtzKeyStates& keys, const PtzPanelInputs& in, bool updateKey) {
  if (!in.toggles.alternative)
    for (int id = 2025; id <= 2028; ++id) Ptz(keys, id).highlighted = in.toggles.speed;
  if (updateKey) Ptz(keys, 2036).checked = Ptz(keys, 2036).highlighted = in.toggles.alternative;
}

// Works on the states passed in: 2001-2034 are enabled first and the device rules then take keys
// away. Keys 2035-2037 have just their visibility decided, apart from the toggle marks.
void AdaptPtzKeys(PtzKeyStates& keys, const PtzPanelInputs& in) {
  const unsigned t = in.type;
  for (int id = 2001; id <= 2034; ++id) Ptz(keys, id).enabled = true;
  Ptz(keys, 2018).shown = common::IsExtendedPtzType(t) || common::IsRecorderType(t);
  if (isRecorderOrServer(t)) {
    for (int id = 2029; id <= 2032; ++id) Ptz(keys, id).enabled = false;
    if (common::IsLegacyServerType(t)) {
      Ptz(keys, 2036).shown = false;
    } else {
      // Without an active PTZ camera the protocol is not consulted: keys 2035-2037 and all
      // highlights stay as they were.
      if (!in.ptzActive) return;
      Ptz(keys, 2036).shown = in.protocol == 28;
    }
    // Protocol 18 shows the option key 2037 in place of 2035. Its toggle is what PtzKeyActionFor
    // sends as bVariant.
    if (in.protocol == 18) {
      KeyState& option = Ptz(keys, 2037);
      option.shown = true;
      option.checked = option.highlighted = in.toggles.option;
      Ptz(keys, 2035).shown = false;
      Ptz(keys, 2033).enabled = false;
      Ptz(keys, 2017).enabled = false;
    } else {
      Ptz(keys, 2037).shown = false;
      Ptz(keys, 2035).shown = true;
    }
  } else {
    for (int id = 2029; id <= 2032; ++id) Ptz(keys, id).enabled = true;
    Ptz(keys, 2035).shown = false;
    Ptz(keys, 2033).enabled = false;
    Ptz(keys, 2037).shown = false;
    Ptz(keys, 2036).shown = false;
  }
  // The speed toggle goes first, since the alternative toggle may then overwrite the direction
  // keys.
  ApplySpeedToggle(keys, in, true);
  ApplyAltToggle(keys, in, true);
}

void AdaptRecorderKeys(RecorderKeyStates& keys, const RecorderPanelInputs& in) {
  const unsigned t = in.type;
  const int n = in.videoSources;
  const bool multi = common::IsMultiChannelStreamType(t);
  // Either the reported number of inputs or the device type is enough, so a type known to have
  // sixteen counts even when another number is reported.
  const bool sixteen = n == 16 || common::HasSixteenVideoInputs(t);
  const bool four = n == 4 || common::HasFourVideoInputs(t);

  KeyState& mode = Rec(keys, 2090);
  mode.shown = in.independentView != 0 && !multi;
  // Old marks are cleared before the lit range is set, so a device with fewer inputs keeps none
  // from the one before.
  for (int id = 2050; id <= 2065; ++id) Rec(keys, id).highlighted = false;
  if (mode.shown) {
    mode.checked = mode.highlighted = in.ptzMode;
    // The cap of 16 keeps the loop within keys 2050-2065.
    for (int i = 0; i < std::min(n, 16); ++i) Rec(keys, 2050 + i).highlighted = in.ptzMode;
  }

  for (int id = 2050; id <= 2053; ++id) Rec(keys, id).enabled = true;
  for (int id = 2054; id <= 2057; ++id) Rec(keys, id).enabled = !four;
  // The ninth camera key goes by the reported count alone, unlike its neighbours.
  Rec(keys, 2058).enabled = n > 8;
  for (int id = 2059; id <= 2065; ++id) Rec(keys, id).enabled = sixteen;
  Rec(keys, 2066).enabled = !multi;
  const bool pages =
      sixteen && !common::IsLegacyRecorderType(t) && !multi && !common::IsKeyCodeRecorderType(t);
  for (int id = 2067; id <= 2074; ++id) Rec(keys, id).enabled = pages;
  // Keys 2075 and 2077 replace each other: exactly one is shown, depending on whether the type is
  // 8.
  Rec(keys, 2075).shown = t == 8;
  Rec(keys, 2076).enabled = Rec(keys, 2079).enabled = !four && !multi;
  Rec(keys, 2077).shown = t != 8;
  Rec(keys, 2077).enabled = sixteen && !multi;
  Rec(keys, 2078).enabled = t != 31;
  for (int id = 2080; id <= 2085; ++id) Rec(keys, id).enabled = t != 31 && !multi;

  const int a = in.audioSources;
  if (a > 0 && in.media != 0) {
    auto showAudio = [&](int count) {
      for (int i = 0; i < 4; ++i) Rec(keys, 2086 + i).shown = i < count;
    };
    // The order matters, as the first match wins: a reported count of 1 hides all four keys
    // whatever the type says. A count above 4 on a type none of the tests know leaves the
    // visibility as it was.
    if (a == 1 || common::HasOneAudioInput(t))
      showAudio(0);
    else if (a == 2 || common::HasTwoAudioInputs(t))
      showAudio(2);
    else if (a == 3)
      showAudio(3);
    else if (a == 4 || common::HasFourAudioInputs(t))
      showAudio(4);
    // Marks one audio key and clears the others: channel 3 marks key 2088. A channel outside 1-4
    // leaves the marks unchanged.
    if (a > 1 && in.audioChannel >= 1 && in.audioChannel <= 4)
      for (int i = 1; i <= 4; ++i) {
        KeyState& k = Rec(keys, 2085 + i);
        k.checked = k.highlighted = i == in.audioChannel;
      }
  } else {
    for (int id = 2086; id <= 2089; ++id) Rec(keys, id).shown = false;
  }
  Rec(keys, 2091).enabled = !multi;
  Rec(keys, 2092).shown = common::HasPirTracking(t) != 0;
}

int PtzKeyCode(int id) {
  const KeyEntry* e = FindKey(id);
  return e ? e->code : 0;
}

// The legacy codes must be tested before the table, which holds one code per key for all types. An
// id that is not in the table gives 0.
int RecorderKeyCode(int id, unsigned type) {
  if (common::IsLegacyRecorderType(type)) {
    if (id == 2078) return 65;
    if (id == 2079) return 66;
  }
  const KeyEntry* e = FindKey(id);
  return e ? e->code : 0;
}

// The route tells the caller which members count. The record is filled before the device is known,
// so with kNone it holds values that must not be sent.
PtzKeyAction PtzKeyActionFor(int id, const PtzKeyContext& c) {
  PtzKeyAction action;
  const unsigned t = c.type;
  const int code = PtzKeyCode(id);
  PtzSerialRecord& r = action.record;
  r.nCommand = code;
  r.bForm = 1;
  r.nSpeed = c.toggles.speed ? 1 : 0;
  const bool recorder = common::IsRecorderType(t) && !common::IsLegacyRecorderType(t);
  if (common::IsPtzCameraType(t) || recorder) {
    int protocol = c.firstInputProtocol;
    if (recorder) {
      // A recorder sends nothing until a PTZ camera in the range 1-16 is shown.
      if (!c.ptzActive || c.currentCamera < 1 || c.currentCamera > 16) return action;
      r.nCamera = c.currentCamera;
      protocol = c.cameraProtocol;
      r.nSpeed = c.toggles.speed ? 5 : 0;
    }
    action.route = PtzKeyAction::kSerial;
    // The alternative codes follow the key order from 81, so key 2027 sends 83. Just protocol 28
    // has them, the same condition under which AdaptPtzKeys shows key 2036 on recorders.
    if (protocol == 28 && c.toggles.alternative && id >= 2025 && id <= 2028) {
      r.nCommand = 81 + (id - 2025);
      return action;
    }
    if (protocol == 18) r.bVariant = c.toggles.option ? 1 : 0;
    if (id == 2023 || id == 2024) r.bForm = 3;
    return action;
  }
  if (common::IsLegacyRecorderType(t)) {
    // Legacy recorders address the camera selected on the panel, not the one shown, and do nothing
    // while none is selected.
    if (c.legacySelectedCamera <= 0) return action;
    action.route = PtzKeyAction::kLegacy;
    action.camera = c.legacySelectedCamera;
    action.code = code;
    action.speed = c.toggles.speed ? 5 : 0;
    return action;
  }
  if (common::HasLegacyPtz(t, static_cast<unsigned>(c.firstInputProtocol))) {
    action.route = PtzKeyAction::kLegacy;
    action.camera = 0;
    action.code = code;
    action.speed = c.toggles.speed ? 1 : 0;
  }
  return action;
}

// The lists start with the defaults from the header and a branch replaces what differs; type 31
// keeps the default qualities. The order of the entries is part of the meaning, because selections
// are passed on as indexes.
OptionChoices OptionChoicesFor(unsigned modelCode) {
  OptionChoices c;
  if (common::IsPanelLessCameraType(modelCode) && modelCode != 35) {
    c.resolutions = {QStringLiteral("VGA"), QStringLiteral("QVGA")};
    c.qualities = {QStringLiteral("BEST"), QStringLiteral("HIGH"), QStringLiteral("NORMAL"),
                   QStringLiteral("LOW")};
  } else if (modelCode == 31) {
    c.resolutions = {QStringLiteral("4CIF")};
  } else if (common::IsLegacyRecorderType(modelCode)) {
    c.resolutions = {QStringLiteral("QVGA"), QStringLiteral("VGA")};
    c.qualities = {QStringLiteral("HIGH"), QStringLiteral("MIDDLE"), QStringLiteral("LOW")};
  }
  return c;
}

int CurrentResolution(const VideoConfig& v, int codec) {
  return codec == 1 ? v.nJpegResolution : codec == 0 ? v.nMpeg4Resolution : v.nH264Resolution;
}

int CurrentQuality(const VideoConfig& v, int codec) {
  return codec == 1 ? v.nJpegQuality : codec == 0 ? v.nMpeg4Quality : v.nH264Quality;
}

// An empty box gives -1, no selection; std::clamp would need an upper bound not below 0. Code 7 in
// a box of four gives 3.
int ClampSelection(int code, int count) {
  if (count <= 0) return -1;
  return std::clamp(code, 0, count - 1);
}

// Adds one "&key=value" part per changed setting. Codec 1 with "4CIF" selected at index 0 over
// code 2, and quality unchanged, gives "&Video.I0.Jpeg.Resolution=4CIF".
std::string OptionSettingText(int codec, int resolutionSelection, int qualitySelection,
                              int currentResolution, int currentQuality,
                              const std::string& resolutionText) {
  static const char* const kCodecKey[] = {"Mpeg4", "Jpeg", "H264"};
  static const char* const kQualities[] = {"BEST", "HIGH", "NORMAL", "BASIC"};
  const char* key = kCodecKey[std::clamp(codec, 0, 2)];
  std::string text;
  // Index 0 stands for codes 1 and 3, index 1 for 0 and 2, matching ResolutionSelection. Moving
  // between two codes of the same index is no change, and a selection of -1 adds nothing.
  const bool resolutionChanged =
      (resolutionSelection == 0 && currentResolution != 1 && currentResolution != 3) ||
      (resolutionSelection == 1 && currentResolution != 2 && currentResolution != 0);
  if (resolutionChanged)
    text += std::string("&Video.I0.") + key + ".Resolution=" + resolutionText.substr(0, 31);
  if (qualitySelection >= 0 && qualitySelection != currentQuality)
    text +=
        std::string("&Video.I0.") + key + ".Quality=" + kQualities[std::min(qualitySelection, 3)];
  if (text.size() > 127) text.resize(127);
  return text;
}

// 255 marks a setting as unchanged: a new resolution at index 1 with the old quality gives {1,
// 255}. The quality is limited to 0-2, the three entries legacy recorders offer.
std::array<uint8_t, 2> LegacyOptionBytes(int resolutionSelection, int qualitySelection,
                                         int currentResolution, int currentQuality) {
  std::array<uint8_t, 2> bytes{255, 255};
  if (resolutionSelection != currentResolution) bytes[0] = resolutionSelection == 0 ? 0 : 1;
  if (qualitySelection != currentQuality)
    bytes[1] = static_cast<uint8_t>(std::min(std::max(qualitySelection, 0), 2));
  return bytes;
}

}  // namespace live
