/*
 * Runs the two key panels of the live view. A click goes through PressKey to onPtzKey or
 * onRecorderKey by its id; these look up the active pane, change its toggles and send the command
 * to its device. What a key looks like is kept in ptz_ and rec_, and applyStates copies it to the
 * buttons, so a change there shows only after that call. A new device type rebuilds these states
 * from their defaults.
 */
#include "app/screens/live/key_panel.h"

#include <QFontMetrics>
#include <QPainter>
#include <cstring>

#include "app/screens/live/key_tables.h"
#include "app/screens/live/session_info.h"
#include "app/screens/live/video_wnd.h"
#include "app/shell/busy_wait.h"
#include "app/shell/controls/button_ex.h"
#include "app/shell/screen_factors.h"
#include "common/device_types.h"

namespace live {

namespace {

// Toggle keys keep their checked state between taps.
bool isToggleKey(int id) {
  // 2034, 2036 and 2037 flip the pane's speed, alternative and option toggles; 2086 to 2089 choose
  // an audio channel and 2090 switches the recorder's PTZ mode.
  return id == 2034 || id == 2036 || id == 2037 || (id >= 2086 && id <= 2090);
}

// A key's strip: normal, highlighted and (three frames) disabled, the
// label drawn on each.
QImage drawKeyStrip(const KeyEntry& e, QSize size) {
  // At least one pixel each way, since a QImage of size zero is null and cannot be painted on.
  const int w = std::max(1, size.width()), h = std::max(1, size.height());
  QImage strip(w * e.frames, h, QImage::Format_ARGB32_Premultiplied);
  QPainter p(&strip);
  // One face and one ink for each frame, so a key's frames may not exceed three.
  static const QColor kFaces[] = {QColor(200, 210, 225), QColor(255, 170, 60),
                                  QColor(150, 150, 150)};
  static const QColor kInks[] = {QColor(0, 37, 74), QColor(60, 20, 0), QColor(110, 110, 110)};
  QFont font;
  font.setBold(true);
  // The label's size follows the key; a long label shrinks to fit it.
  const QString label = QString::fromUtf8(e.label);
  // A key 30 high starts at 18 pixels and goes down until the label fits with 2 pixels to spare.
  // At 5 the search ends, even if the label is still too wide.
  for (int size = std::max(6, h * 3 / 5); size >= 5; --size) {
    font.setPixelSize(size);
    if (QFontMetrics(font).horizontalAdvance(label) <= w - 2) break;
  }
  p.setFont(font);
  for (int f = 0; f < e.frames; ++f) {
    const QRect r(f * w, 0, w, h);
    p.fillRect(r, QColor(92, 92, 92));
    p.fillRect(r.adjusted(1, 1, -1, -1), kFaces[f]);
    p.setPen(kInks[f]);
    p.drawText(r, Qt::AlignCenter, label);
  }
  return strip;
}

DirectLoginRecord directLogin(const shell::DeviceItem& d, int command) {
  // The record starts zeroed and each copy leaves out the last byte, so the texts stay terminated;
  // longer ones are cut.
  DirectLoginRecord r{};
  std::strncpy(r.chUser, d.user.c_str(), sizeof r.chUser - 1);
  std::strncpy(r.chPassword, d.password.c_str(), sizeof r.chPassword - 1);
  std::strncpy(r.chHost, d.address.c_str(), sizeof r.chHost - 1);
  std::snprintf(r.chPort, sizeof r.chPort, "%d", d.port);
  r.nCommand = command;
  return r;
}

}  // namespace

CCmdWnd::CCmdWnd(QWidget* parent, int kind, CVideoWnd* video)
    : QWidget(parent), kind_(kind), video_(video) {
  setObjectName(kind == kPanelPtz ? QStringLiteral("ptzPanel") : QStringLiteral("recorderPanel"));
  const auto create = [this](const KeyEntry& e) {
    auto* key = new shell::CButtonEx(this, isToggleKey(e.id));
    key->setObjectName(QStringLiteral("key%1").arg(e.id));
    key->setToolTip(QString::fromUtf8(e.label));
    // The click handler outlives this call, so it keeps a copy of the id and not a reference to
    // the table entry.
    const int id = e.id;
    connect(key, &QAbstractButton::clicked, this, [this, id] { PressKey(id); });
    keys_[e.id] = key;
  };
  if (kind == kPanelPtz) {
    for (const KeyEntry& e : kPtzKeyTable) create(e);
  } else {
    for (const KeyEntry& e : kRecorderKeyTable) create(e);
  }
  hide();
}

shell::CButtonEx* CCmdWnd::Key(int id) const {
  auto it = keys_.find(id);
  return it == keys_.end() ? nullptr : it->second;
}

const KeyState* CCmdWnd::State(int id) const {
  // The index is the distance from the first id: 2050 is rec_[0]. The ids in the key tables have
  // to lie in one of the two ranges, because applyStates uses the result without a null check.
  if (id >= kPtzFirstKey && id <= kPtzLastKey) return &ptz_[static_cast<size_t>(id - kPtzFirstKey)];
  if (id >= kRecorderFirstKey && id <= kRecorderLastKey)
    return &rec_[static_cast<size_t>(id - kRecorderFirstKey)];
  return nullptr;
}

void CCmdWnd::RelayoutKeys() {
  // Wider than tall: the panel of a portrait screen.
  const bool wide = width() > height();
  const shell::ScreenFactors& sf = shell::CurrentScreenFactors();
  const shell::AxisFactors f = wide ? shell::AxisFactors{sf.portraitX, sf.portraitY}
                                    : shell::AxisFactors{sf.landscapeX, sf.landscapeY};
  for (auto& [id, key] : keys_) {
    // The ids in keys_ came from the key tables, so the entry is expected to be found.
    const KeyEntry* e = FindKey(id);
    const DesignPlace& d = wide ? e->portrait : e->landscape;
    const common::Rect r =
        shell::ScaleDesignRect(common::Rect{d.left, d.top, d.left + d.width, d.top + d.height}, f);
    const QRect place(r.left, r.top, r.right - r.left, r.bottom - r.top);
    // The strip is drawn at the key's exact size, so it is made again when the place changes, and
    // the first time when there is none.
    if (key->geometry() != place || key->Look().strip == nullptr) {
      key->setGeometry(place);
      key->LoadStrip(drawKeyStrip(*e, place.size()), e->frames);
    }
  }
  applyStates();
}

void CCmdWnd::resizeEvent(QResizeEvent*) {
  RelayoutKeys();
}

void CCmdWnd::paintEvent(QPaintEvent*) {
  QPainter p(this);
  const QRect r = rect();
  p.fillRect(r, QColor(128, 128, 128));
  p.setPen(QColor(192, 192, 192));
  p.drawLine(r.topLeft(), r.topRight());
  p.drawLine(r.topLeft(), r.bottomLeft());
  p.setPen(QColor(92, 92, 92));
  p.drawLine(r.topRight(), r.bottomRight());
  p.drawLine(r.bottomLeft(), r.bottomRight());
  // The panel's background: the PTZ pad and the recorder's key field in
  // their own shades, so the two panels are told apart at a glance.
  p.fillRect(r.adjusted(1, 1, -1, -1),
             kind_ == kPanelPtz ? QColor(30, 60, 96) : QColor(40, 48, 64));
}

void CCmdWnd::applyStates() {
  for (auto& [id, key] : keys_) {
    const KeyState* s = State(id);
    key->setVisible(s->shown);
    key->setEnabled(s->enabled);
    // Only toggle keys were made checkable; for the others checked has no effect.
    if (key->isCheckable()) key->SetCheck(s->checked);
    // Picks the strip's frame: 1 is the highlighted face, 0 the normal one.
    key->SetImageIndex(s->highlighted ? 1 : 0);
  }
}

PtzPanelInputs CCmdWnd::ptzInputs() const {
  PtzPanelInputs in;
  PaneSlot* slot = video_ ? video_->GetActivePane() : nullptr;
  // What is not known stays at its default: without a device everything, without a login answer
  // all but the toggles.
  if (!slot || !slot->device) return in;
  const int session = slot->device->session;
  const std::optional<LoginBlock> block = LoginAnswer(session);
  in.toggles = slot->toggles;
  if (!block) return in;
  in.type = block->wWebServer;
  if (common::IsRecorderType(in.type)) {
    const int camera = PtzCameraShown(session);
    // Camera 0 means that no camera is under PTZ control. A recorder's protocol is that of the
    // camera shown, another device's that of its first input.
    in.ptzActive = camera != 0;
    in.protocol = CameraProtocol(*block, camera);
  } else {
    in.protocol = FirstInputProtocol(*block);
  }
  return in;
}

void CCmdWnd::SetPtzDeviceType(unsigned type) {
  // The same type again leaves the keys as they are. lastPtzType_ starts at UINT_MAX, so a first
  // call with type 0 still builds them.
  if (type == lastPtzType_) return;
  lastPtzType_ = type;
  // Keys an earlier device showed go before this device's keys show.
  ptz_ = PtzKeyStates{};
  for (int id : {2035, 2036, 2037}) Ptz(ptz_, id).shown = false;
  PtzPanelInputs in = ptzInputs();
  // The caller's type replaces the one from the login answer, which may not be there yet.
  in.type = type;
  AdaptPtzKeys(ptz_, in);
  applyStates();
}

void CCmdWnd::SetRecorderDeviceType(unsigned type) {
  PaneSlot* slot = video_ ? video_->GetActivePane() : nullptr;
  RecorderPanelInputs in;
  in.type = type;
  if (slot && slot->device) {
    if (const std::optional<LoginBlock> block = LoginAnswer(slot->device->session)) {
      in.videoSources = block->nVideoSources;
      in.audioSources = block->nAudioSources;
      in.media = block->bMedia;
      in.independentView = block->nIndependentView;
    }
    // These two come from the program's own records, so they are filled in even without a login
    // answer.
    in.audioChannel = slot->device->audioChannel;
    in.ptzMode = slot->toggles.recorderPtzMode;
  }
  rec_ = RecorderKeyStates{};
  for (int id = 2086; id <= 2089; ++id) Rec(rec_, id).shown = false;
  AdaptRecorderKeys(rec_, in);
  applyStates();
}

void CCmdWnd::SetKeyState(int id, bool state) {
  // PTZ ids are ignored; only recorder keys can be set from outside.
  if (id < kRecorderFirstKey || id > kRecorderLastKey) return;
  KeyState& k = Rec(rec_, id);
  k.checked = state;
  k.highlighted = true;
  if (id == 2090) {
    PaneSlot* slot = video_ ? video_->GetActivePane() : nullptr;
    const bool mode = slot && slot->toggles.recorderPtzMode;
    int n = 0;
    if (slot && slot->device)
      if (const std::optional<LoginBlock> block = LoginAnswer(slot->device->session))
        n = std::min(block->nVideoSources, 16);
    // With 4 video sources this lights or dims 2050 to 2053; 16 is the number of channel keys.
    for (int i = 0; i < n; ++i) Rec(rec_, 2050 + i).highlighted = mode;
  }
  applyStates();
}

void CCmdWnd::PressKey(int id) {
  // Both handlers use video_ unchecked and rely on this test. An id outside both ranges does
  // nothing.
  if (!video_) return;
  if (id >= kPtzFirstKey && id <= kPtzLastKey)
    onPtzKey(id);
  else if (id >= kRecorderFirstKey && id <= kRecorderLastKey)
    onRecorderKey(id);
}

void CCmdWnd::onPtzKey(int id) {
  PaneSlot* slot = video_->GetActivePane();
  if (!slot || !slot->device) return;
  PtzPanelInputs in = ptzInputs();
  // Toggle keys change just the pane and the panel; nothing is sent to the device.
  if (id == 2034 || id == 2036 || id == 2037) {
    if (id == 2034) {
      slot->toggles.speed = !slot->toggles.speed;
      // The inputs were copied before the flip, so they need the new toggles before the other keys
      // are adapted.
      in.toggles = slot->toggles;
      Ptz(ptz_, 2034).checked = Ptz(ptz_, 2034).highlighted = slot->toggles.speed;
      ApplySpeedToggle(ptz_, in, false);
    } else if (id == 2036) {
      slot->toggles.alternative = !slot->toggles.alternative;
      in.toggles = slot->toggles;
      Ptz(ptz_, 2036).checked = Ptz(ptz_, 2036).highlighted = slot->toggles.alternative;
      ApplyAltToggle(ptz_, in, false);
    } else {
      slot->toggles.option = !slot->toggles.option;
      Ptz(ptz_, 2037).checked = Ptz(ptz_, 2037).highlighted = slot->toggles.option;
    }
    applyStates();
    return;
  }
  const int session = slot->device->session;
  const std::optional<LoginBlock> block = LoginAnswer(session);
  if (!block) return;
  PtzKeyContext c;
  c.type = block->wWebServer;
  c.toggles = slot->toggles;
  c.currentCamera = PtzCameraShown(session);
  c.ptzActive = c.currentCamera != 0;
  c.cameraProtocol = CameraProtocol(*block, c.currentCamera);
  c.firstInputProtocol = FirstInputProtocol(*block);
  // A selection of 255 means none and fails the comparison with count, so the context then keeps
  // its default camera.
  if (const PaneCameraList* list = slot->cameras.get())
    if (list->ptzOn && list->count && list->selected < list->count)
      c.legacySelectedCamera = list->cameras[list->selected];
  PtzKeyAction action = PtzKeyActionFor(id, c);
  const auto ch = static_cast<unsigned char>(session);
  // The action names its own way to the device; with any other route the key sends nothing.
  if (action.route == PtzKeyAction::kSerial) {
    shell::WaitOffWindow([&] { return SetDeviceConfig(ch, CFG_SET_PTZ_SERIAL, &action.record); });
  } else if (action.route == PtzKeyAction::kLegacy) {
    shell::WaitOffWindow([&] {
      return SendPtzCommand(ch, action.camera, static_cast<unsigned char>(action.code),
                            static_cast<unsigned char>(action.speed), &action.record);
    });
  }
}

void CCmdWnd::setPtzMode(PaneSlot& slot, bool on, int session, int videoSources) {
  slot.toggles.recorderPtzMode = on;
  KeyState& mode = Rec(rec_, 2090);
  mode.checked = mode.highlighted = on;
  for (int i = 0; i < std::min(videoSources, 16); ++i) Rec(rec_, 2050 + i).highlighted = on;
  // Only leaving the mode tells the recorder something, by setting channel view 0. Entering it is
  // local until a key is sent.
  if (!on) {
    int32_t channel = 0;
    const auto ch = static_cast<unsigned char>(session);
    shell::WaitOffWindow([&] { return SetDeviceConfig(ch, CFG_SET_CHANNEL_VIEW, &channel); });
  }
}

void CCmdWnd::onRecorderKey(int id) {
  PaneSlot* slot = video_->GetActivePane();
  if (!slot || !slot->device) return;
  shell::DeviceItem& device = *slot->device;
  const int session = device.session;
  const auto ch = static_cast<unsigned char>(session);
  const std::optional<LoginBlock> block = LoginAnswer(session);
  // Without a login answer the stored model code decides the type, and both channel counts are 0.
  const unsigned type = block ? block->wWebServer : device.modelCode;
  const int n = block ? block->nVideoSources : 0;
  const int a = block ? block->nAudioSources : 0;

  if (id == 2090) {
    setPtzMode(*slot, !slot->toggles.recorderPtzMode, session, n);
    applyStates();
    return;
  }
  // Without a running phone playback this key falls through and is sent like an ordinary one. The
  // flag is cleared before the call, whatever its result.
  if (id == 2080 && device.phonePlayback) {
    DirectLoginRecord r = directLogin(device, 4);  // stop_playback
    device.phonePlayback = 0;
    shell::WaitOffWindow([&] { return SetDeviceConfig(0, CFG_SET_DVR_PS01, &r); });
    return;
  }
  if (id == 2092) {
    DirectLoginRecord r = directLogin(device, 5);  // pir_tracking
    shell::WaitOffWindow([&] { return SetDeviceConfig(0, CFG_SET_DVR_PS01, &r); });
    return;
  }
  if (id >= 2086 && id <= 2089) {
    // 2086 is channel 1 and 2089 channel 4.
    int32_t channel = id - 2085;
    if (shell::WaitOffWindow(
            [&] { return SetDeviceConfig(ch, CFG_SET_AUDIO_CHANNEL, &channel); }) != 1) {
      // On failure the click's check mark is taken back and the stored channel stays as it was.
      Rec(rec_, id).checked = false;
    } else {
      device.audioChannel = static_cast<uint8_t>(channel);
      // The audio keys work as a group: the pressed one is lit and the others go out, up to the
      // number of audio sources.
      for (int i = 0; i < std::min(a, 4); ++i) {
        KeyState& k = Rec(rec_, 2086 + i);
        k.checked = k.highlighted = 2086 + i == id;
      }
      if (audioChannelChanged) audioChannelChanged(device, channel);
    }
    applyStates();
    return;
  }
  if (id == 2091) {
    if (remoteSearch) remoteSearch();
    return;
  }
  const int code = RecorderKeyCode(id, type);
  // The recorder takes the key with the PTZ mode it was in when the key came,
  // though a key past the channel keys ends that mode first.
  int32_t modeBefore = slot->toggles.recorderPtzMode ? 1 : 0;
  // In PTZ mode key 2070 ends the mode first but is still sent with modeBefore 1, while channel
  // key 2055 leaves the mode on. Reading the toggle after this line would give 0 for 2070.
  if (slot->toggles.recorderPtzMode && id >= 2066) setPtzMode(*slot, false, session, n);
  const bool sent =
      shell::WaitOffWindow([&] { return SendDvrCommand(ch, code, &modeBefore); }) == 1;
  // The camera list follows the recorder only when it took the key.
  if (sent && common::IsLegacyRecorderType(type) && slot->cameras) {
    PaneCameraList& list = *slot->cameras;
    const uint8_t ptzBefore = list.ptzOn;
    list.selected = 255;
    list.ptzOn = 0;
    // A channel key selects the camera with its number, counted from 1: 2053 looks for camera 4.
    // If the list does not hold it, or another key was pressed, the selection stays at 255 with
    // PTZ off.
    if (id < 2066) {
      for (uint8_t i = 0; i < list.count; ++i)
        if (list.cameras[i] == id - 2049) {
          list.selected = i;
          list.ptzOn = 1;
        }
    }
    // The panels are rebuilt only when PTZ went on or off, not when just the camera changed.
    if (list.ptzOn != ptzBefore && updateKeyPanels) updateKeyPanels(true);
  }
  applyStates();
}

}  // namespace live
