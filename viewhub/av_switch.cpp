// Which channels send video and which one sends audio (Switchdisplay,
// SwitchAudio), the output volume, and the decoded audio from the engine.
#include <cstring>

#include "viewhub/hub_state.h"

namespace viewhub {
namespace {

constexpr uint8_t kAvOff = 0;
constexpr uint8_t kAvVideo = 2;
constexpr uint8_t kAvVideoAudio = 3;
// Byte of the audio record that receives the player's output state.
// (byte 28 of the 32-bit record: a reserved byte after the wave format).
constexpr size_t kAudioStateByte = offsetof(RawAudioInfoBlock, abReserved) + 2;

// Sessions of viewing logins: monitoring logins carry no pictures or audio.
std::shared_ptr<SessionHolder> viewingSession(int slot) {
  std::shared_ptr<SessionHolder> holder = sessionOf(slot);
  if (!holder || !holder->loginBlock || flag(holder->session.bClosing)) return nullptr;
  return holder;
}

void sendAvMode(SessionHolder& holder, int slot, uint8_t mode) {
  ChannelSession& s = holder.session;
  s.bAvMode = mode;
  if (flag(s.bLost)) return;  // the re-login sends it
  if (CQMX_LIVE* live = hub().live.load())
    live->QMX_AVControl(static_cast<unsigned char>(slot), mode);
}

// The mode of a channel being shown: video and audio only for a channel with
// audio that is, or becomes (when there is none), the audio channel.
void show(SessionHolder& holder, int slot, bool withAudio) {
  Hub& h = hub();
  ChannelSession& s = holder.session;
  flag(s.bShown) = 1;
  bool audio = false;
  if (flag(s.bHasAudio) && withAudio) {
    int none = 0;
    audio = h.audioChannel.compare_exchange_strong(none, slot) || none == slot;
  }
  sendAvMode(holder, slot, audio ? kAvVideoAudio : kAvVideo);
}

void hide(SessionHolder& holder, int slot) {
  flag(holder.session.bShown) = 0;
  int self = slot;
  hub().audioChannel.compare_exchange_strong(self, 0);
  sendAvMode(holder, slot, kAvOff);
}

void hideAllBut(int keep) {
  for (int slot = 1; slot <= kViewhubSlots; ++slot) {
    if (slot == keep) continue;
    std::shared_ptr<SessionHolder> holder = viewingSession(slot);
    if (holder && flag(holder->session.bShown)) hide(*holder, slot);
  }
}

void showIfHidden(int slot, bool withAudio) {
  std::shared_ptr<SessionHolder> holder = viewingSession(slot);
  if (holder && !flag(holder->session.bShown)) show(*holder, slot, withAudio);
}

}  // namespace
}  // namespace viewhub

using namespace viewhub;

void Switchdisplay(unsigned char showFlag, unsigned char mode, unsigned char ch, int withAudio) {
  if (ch > kViewhubSlots) return;
  Hub& h = hub();
  if (showFlag) {
    if (ch == 0) {
      for (int slot = 1; slot <= kViewhubSlots; ++slot) showIfHidden(slot, withAudio != 0);
    } else {
      showIfHidden(ch, withAudio != 0);
    }
    return;
  }
  if (mode) {
    if (ch == 0) {
      hideAllBut(0);
    } else if (std::shared_ptr<SessionHolder> holder = viewingSession(ch);
               holder && flag(holder->session.bShown)) {
      hide(*holder, ch);
    }
    return;
  }
  // Show one only.
  hideAllBut(ch);
  if (ch != 0) showIfHidden(ch, h.audioWanted.load() != 0);
}

void SwitchAudio(unsigned char ch, int on, int setGlobal) {
  Hub& h = hub();
  if (ch == 0) {
    h.audioWanted = on;
    return;
  }
  if (ch > kViewhubSlots) return;
  if (setGlobal) h.audioWanted = on;
  std::shared_ptr<SessionHolder> holder = viewingSession(ch);
  if (!holder || !flag(holder->session.bHasAudio)) return;
  if (on) {
    // The previous audio channel keeps its mode: the program switches it off first.
    sendAvMode(*holder, ch, kAvVideoAudio);
    h.audioChannel = ch;
  } else {
    int self = ch;
    h.audioChannel.compare_exchange_strong(self, 0);
    sendAvMode(*holder, ch, kAvVideo);
  }
}

void viewhub::setPlayerVolume(int volume) {
  Hub& h = hub();
  std::lock_guard lock(h.audioMutex);
  if (h.audioPlayer) h.audioPlayer->setVolume(static_cast<uint32_t>(volume & 0xFFFF) * 0x10001u);
}

void SetAudioVolume(int volume) {
  setPlayerVolume(volume);
}

void SetVolumeCtrl(int on) {
  Hub& h = hub();
  std::lock_guard lock(h.audioMutex);
  if (h.audioPlayer) h.audioPlayer->setVolumeControl(on != 0);
}

int QMX_GetRawAudio(unsigned char channel, long rawAudioInfo, long) {
  Hub& h = hub();
  std::shared_ptr<SessionHolder> holder = sessionOf(channel);
  if (!holder || !flag(holder->session.bStarted)) return 1;
  auto* audio = reinterpret_cast<RawAudioInfoBlock*>(rawAudioInfo);
  std::lock_guard lock(h.audioMutex);
  LiveAudioPlayer* player = h.audioPlayer.get();
  if (!player || !audio) return 0;
  if (!player->open(audio->wfx)) return 0;  // no output: the channel stays silent
  const int result = player->play(audio->pData, audio->dwLength, audio->wfx);
  reinterpret_cast<uint8_t*>(audio)[kAudioStateByte] = player->isOpen() ? 1 : 0;
  return result;
}
