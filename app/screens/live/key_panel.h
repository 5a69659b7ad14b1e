// A key panel of the live view (CCmdWnd): the PTZ panel (kind 0, keys
// 2001-2037) or the recorder-key panel (kind 1, keys 2050-2092). Both act on
// the device of the video window's active pane and keep their toggles in that
// pane's slot.
#pragma once

#include <QWidget>
#include <climits>
#include <functional>
#include <map>

#include "app/screens/live/live_logic.h"
#include "app/shell/device_items.h"

namespace shell {
class CButtonEx;
}

namespace live {

class CVideoWnd;
struct PaneSlot;

inline constexpr int kPanelPtz = 0;
inline constexpr int kPanelRecorder = 1;

class CCmdWnd : public QWidget {
  Q_OBJECT

 public:
  CCmdWnd(QWidget* parent, int kind, CVideoWnd* video);

  int Kind() const { return kind_; }
  // Adapts the panel to the active device (UpdateKeyPanels calls them).
  void SetPtzDeviceType(unsigned type);
  void SetRecorderDeviceType(unsigned type);
  // A recorder key's check state, highlighted; 2090 also lights the channel
  // keys by the pane's PTZ mode.
  void SetKeyState(int id, bool state);
  void RelayoutKeys();
  // A key pressed (also the panel command message with a recorder key id).
  void PressKey(int id);
  shell::CButtonEx* Key(int id) const;
  const KeyState* State(int id) const;

  std::function<void(bool rebuild)> updateKeyPanels;
  std::function<void()> remoteSearch;
  // The device's audio channel changed: store it in the device list.
  std::function<void(shell::DeviceItem& device, int channel)> audioChannelChanged;

 protected:
  void paintEvent(QPaintEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  void onPtzKey(int id);
  void onRecorderKey(int id);
  void applyStates();
  void setPtzMode(PaneSlot& slot, bool on, int session, int videoSources);
  PtzPanelInputs ptzInputs() const;

  int kind_;
  CVideoWnd* video_;
  unsigned lastPtzType_ = UINT_MAX;
  PtzKeyStates ptz_{};
  RecorderKeyStates rec_{};
  std::map<int, shell::CButtonEx*> keys_;
};

}  // namespace live
