// The live view's decisions that need no window: picture geometry, the pane
// that becomes active, what a touch sends, snapshot names, which key panel
// shows and what its keys do, the storage check and the video option texts.
// The screens (live_view, video_wnd, key_panel, option_dialog) only draw and
// route; everything here is tested directly.
#pragma once

#include <QPoint>
#include <QRect>
#include <QStringList>
#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/time/time.h"
#include "viewhub/viewhub.h"

namespace live {

enum Layout : int { kLayoutSingle = 0, kLayoutQuad = 1, kLayoutSequence = 2 };
inline constexpr int kPaneCount = 4;

// ---- Pictures ----
// Field frames (one field of an interlaced picture) are shown at twice their
// height.
bool IsFieldFrame(int width, int height);
// The picture of w x h fitted into `target`, centred, its aspect kept. The
// sides are compared by cross-multiplying so no rounding of a ratio decides.
QRect FitPicture(const QRect& target, int w, int h);
// Quadrant `pane` (1-4) of a client area: a one-pixel gap for the grid.
QRect QuadRect(int pane, int clientWidth, int clientHeight);
// Where the picture's text lines go (its time, frame rate and channel): from 6
// pixels inside the picture's top-left corner, each line `step` below the one
// before, `lineHeight` high and as wide as the picture less 6 on each side.
// A line is drawn whole or not at all: those that would reach below the
// picture, 6 pixels in, are left out (a quad pane is too short for the step's
// full height on small screens).
std::vector<QRect> PaneTextLines(const QRect& picture, int lines, int step, int lineHeight);

// The channel a picture shows within its device's stream (1-16; 0 when the
// stream shows several or does not say): a one-channel device's only channel,
// a multi-channel stream's sub-channel while it shows one, or the camera a
// recorder's display state names. The frame's own channel byte is the Viewhub
// slot, which means nothing on screen.
int StreamChannel(unsigned modelCode, const FrameInfoBlock& frame);

// ---- Panes ----
using PaneFlags = std::array<bool, kPaneCount>;  // pane i+1 logged in (state 2 or 3)
// After pane `closed` left: the nearest logged-in pane below it, else the
// nearest above; 0 when none is left.
int NextActivePane(const PaneFlags& live, int closed);
// The sequence layout's next pane after `active` (4 wraps to 1); `active`
// when no other is logged in.
int NextSequencePane(const PaneFlags& live, int active);
// Pane state texts by device state; an empty pane shows entry 0.
const char* PaneStateText(int state);

// ---- Touch PTZ ----
struct Touch {
  bool tap = false;
  bool zoomBox = false;
  QPoint down;
  QPoint current;
};
// The point-and-zoom request a released touch sends over `picture` (window
// coordinates); nullopt when nothing is sent (a box dragged across the
// diagonals). `camera` is the recorder's camera shown, or 0 for a camera.
std::optional<PtzPointRecord> PointRecordFor(const Touch& touch, const QRect& picture, int camera);
// Drawing of the zoom box while dragging: 1 right and down (zoom in), -1 left
// and up (zoom out), 0 nothing to draw.
int ZoomBoxDirection(const Touch& touch, float fx, float fy);

// ---- Snapshots ----
// "YYYYMMDDhhmmss_<session>.jpg" in `folder`; when that file exists (a second
// snapshot in the same second) "_<session>-2", "-3"... so names never collide.
std::filesystem::path SnapshotPath(const std::filesystem::path& folder,
                                   const platform::SystemTime& time, int session,
                                   const std::function<bool(const std::filesystem::path&)>& taken);

// ---- Storage ----
// Recording and snapshots need room in the video folder (shell::HasRoomForVideo).
// *onMainStore := 1 (no storage cards on this system).
int CheckStorageSpace(const std::filesystem::path& videoFolder, int* onMainStore);

// ---- Key panels ----
struct PanelChoice {
  bool showPtz = false;
  bool showRecorder = false;
  bool enableSwitch = false;  // command 1526
};
struct PanelInputs {
  int layout = kLayoutSingle;
  bool hasBlock = false;  // a login answer exists for the active pane
  unsigned type = 0;
  int userLevel = 0;
  int firstInputProtocol = 0;
  bool recorderPtzUsable = false;  // the recorder shows a PTZ camera now
};
PanelChoice ChooseKeyPanels(const PanelInputs& in);

struct KeyState {
  bool shown = true;
  bool enabled = true;
  bool checked = false;
  bool highlighted = false;
};

inline constexpr int kPtzFirstKey = 2001;
inline constexpr int kPtzLastKey = 2037;
inline constexpr int kRecorderFirstKey = 2050;
inline constexpr int kRecorderLastKey = 2092;
using PtzKeyStates = std::array<KeyState, kPtzLastKey - kPtzFirstKey + 1>;
using RecorderKeyStates = std::array<KeyState, kRecorderLastKey - kRecorderFirstKey + 1>;
inline KeyState& Ptz(PtzKeyStates& k, int id) {
  return k[static_cast<size_t>(id - kPtzFirstKey)];
}
inline KeyState& Rec(RecorderKeyStates& k, int id) {
  return k[static_cast<size_t>(id - kRecorderFirstKey)];
}

// The per-pane toggles of the panels.
struct PaneToggles {
  bool speed = false;
  bool alternative = false;
  bool option = false;
  bool recorderPtzMode = false;
};

struct PtzPanelInputs {
  unsigned type = 0;
  bool ptzActive = false;  // recorders: a PTZ camera is shown
  int protocol = 0;        // the current camera's row, or the first video input's
  PaneToggles toggles;
};
// The PTZ panel adapted to a device type (with the speed and alternative-code
// highlights), starting from `keys`.
void AdaptPtzKeys(PtzKeyStates& keys, const PtzPanelInputs& in);
// The highlights of the speed toggle; `updateKey` also sets key 2034.
void ApplySpeedToggle(PtzKeyStates& keys, const PtzPanelInputs& in, bool updateKey);
void ApplyAltToggle(PtzKeyStates& keys, const PtzPanelInputs& in, bool updateKey);

struct RecorderPanelInputs {
  unsigned type = 0;
  int videoSources = 0;
  int audioSources = 0;
  int media = 0;
  int independentView = 0;
  int audioChannel = 0;
  bool ptzMode = false;
};
// The recorder-key panel adapted to a device (states of keys not decided by
// the rules, such as the audio keys for odd counts, stay as in `keys`).
void AdaptRecorderKeys(RecorderKeyStates& keys, const RecorderPanelInputs& in);

// What a PTZ key (other than the three toggles) sends.
struct PtzKeyContext {
  unsigned type = 0;
  PaneToggles toggles;
  bool ptzActive = false;      // recorders
  int currentCamera = 0;       // recorders: the camera shown, 1-16
  int cameraProtocol = 0;      // recorders: that camera's row
  int firstInputProtocol = 0;  // cameras and servers
  // Legacy recorders: the selected PTZ camera, 0 for none.
  int legacySelectedCamera = 0;
};
struct PtzKeyAction {
  enum Route { kNone, kSerial, kLegacy } route = kNone;
  PtzSerialRecord record{};  // kSerial: for CFG_SET_PTZ_SERIAL
  int camera = 0;            // kLegacy: SendPtzCommand's arguments
  int code = 0;
  int speed = 0;
};
PtzKeyAction PtzKeyActionFor(int id, const PtzKeyContext& context);
// The command code of a recorder key (legacy recorders send 65 and 66 for the
// picture-in-picture and magnifier keys).
int RecorderKeyCode(int id, unsigned type);
int PtzKeyCode(int id);

// ---- Video options ----
struct OptionChoices {
  QStringList resolutions{QStringLiteral("4CIF"), QStringLiteral("CIF")};
  QStringList qualities{QStringLiteral("BEST"), QStringLiteral("HIGH"), QStringLiteral("NORMAL"),
                        QStringLiteral("BASIC")};
};
OptionChoices OptionChoicesFor(unsigned modelCode);
// Codec of the stream format byte: 1 JPEG, 0 MPEG-4, others H.264.
inline int CodecOf(int streamFormat) {
  return streamFormat == 1 ? 1 : streamFormat == 0 ? 0 : 2;
}
// The current resolution and quality codes of a codec in a video setting.
int CurrentResolution(const VideoConfig& config, int codec);
int CurrentQuality(const VideoConfig& config, int codec);
// The resolution box's selection for a resolution code.
inline int ResolutionSelection(int code) {
  return (code == 1 || code == 3) ? 0 : 1;
}
// A selection index for a device code, clamped into the box's `count` items.
int ClampSelection(int code, int count);
// The setting text Apply sends (empty: nothing changed).
std::string OptionSettingText(int codec, int resolutionSelection, int qualitySelection,
                              int currentResolution, int currentQuality,
                              const std::string& resolutionText);
// The option bytes an older recorder takes; both 255 when nothing changed.
std::array<uint8_t, 2> LegacyOptionBytes(int resolutionSelection, int qualitySelection,
                                         int currentResolution, int currentQuality);

}  // namespace live
