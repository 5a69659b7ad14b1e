#include "app/shell/wav_player.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <fstream>
#include <memory>
#include <mutex>
#include <thread>

#include "common/byte_order.h"
#include "platform/text/text.h"

namespace shell {
namespace {

std::atomic<platform::AudioBackend> gBackend{platform::AudioBackend::Default};

}  // namespace

void SetSoundBackend(platform::AudioBackend backend) {
  gBackend = backend;
}

bool ReadWavFile(const std::string& path, WavFile& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  const std::vector<uint8_t> file((std::istreambuf_iterator<char>(in)),
                                  std::istreambuf_iterator<char>());
  size_t at = 12;  // "RIFF", size, "WAVE": not checked
  if (file.size() < at + 8) return false;
  const uint32_t formatSize = common::getLe32(&file[at + 4]);
  if (formatSize < 16 || file.size() - (at + 8) < 16) return false;
  const uint8_t* f = &file[at + 8];
  out.format = platform::WaveFormat{common::getLe16(f),
                                    common::getLe16(f + 2),
                                    common::getLe32(f + 4),
                                    common::getLe32(f + 8),
                                    common::getLe16(f + 12),
                                    common::getLe16(f + 14),
                                    0};
  at += 8;
  if (file.size() - at < formatSize) return false;
  at += formatSize;
  while (file.size() - at >= 8) {
    const uint8_t* header = &file[at];
    const uint32_t size = common::getLe32(header + 4);
    at += 8;
    const bool isData = std::tolower(header[0]) == 'd' && std::tolower(header[1]) == 'a' &&
                        std::tolower(header[2]) == 't' && std::tolower(header[3]) == 'a';
    if (isData) {
      // A size beyond the end of the file plays what is there.
      const size_t take = std::min<size_t>(size, file.size() - at);
      out.samples.assign(file.begin() + static_cast<long>(at),
                         file.begin() + static_cast<long>(at + take));
      // Nothing to play would refill empty blocks for ever.
      return !out.samples.empty();
    }
    if (file.size() - at < size) return false;
    at += size;
  }
  return false;
}

}  // namespace shell

namespace common {

struct WavPlayer {
  std::unique_ptr<platform::AudioOut> out;
  shell::WavFile sound;
  size_t playOffset = 0;  // refill thread only
  std::array<std::array<uint8_t, shell::kWavBlockBytes>, shell::kWavBlockCount> buffers{};
  std::array<size_t, shell::kWavBlockCount> lengths{};

  std::mutex mutex;
  std::condition_variable refill;                  // the refill event
  std::array<bool, shell::kWavBlockCount> done{};  // guarded by mutex
  std::deque<int> queued;                          // guarded by mutex: blocks at the output
  bool signalled = false;                          // guarded by mutex
  bool stop = false;                               // guarded by mutex
  bool paused = false;
  std::thread thread;

  // The output's done callback: the oldest queued block has played.
  void onBlockDone() {
    {
      std::lock_guard lock(mutex);
      if (!queued.empty()) {
        done[static_cast<size_t>(queued.front())] = true;
        queued.pop_front();
      }
      signalled = true;
    }
    refill.notify_one();
  }

  void fillAndWrite(int i) {
    const size_t index = static_cast<size_t>(i);
    const size_t remaining = sound.samples.size() - playOffset;
    const size_t take = std::min(remaining, shell::kWavBlockBytes);
    std::memcpy(buffers[index].data(), sound.samples.data() + playOffset, take);
    lengths[index] = take;
    // The sound's last block is short; the next one starts it again.
    playOffset = take == remaining ? 0 : playOffset + take;
    {
      std::lock_guard lock(mutex);
      done[index] = false;
      queued.push_back(i);
    }
    if (!out->write(buffers[index].data(), take)) {
      std::lock_guard lock(mutex);
      queued.pop_back();
    }
  }

  void run() {
    if (!paused)
      for (int i = 0; i < shell::kWavBlockCount; ++i) fillAndWrite(i);
    for (;;) {
      std::array<bool, shell::kWavBlockCount> ready{};
      {
        std::unique_lock lock(mutex);
        refill.wait(lock, [&] { return signalled || stop; });
        signalled = false;
        if (stop) break;
        ready = done;
      }
      for (int i = 0; i < shell::kWavBlockCount; ++i)
        if (ready[static_cast<size_t>(i)]) fillAndWrite(i);
    }
    out->reset();
  }
};

WavPlayer* WavPlayer_Open(const char16_t* path, int startPaused) {
  if (!path) return nullptr;
  auto player = std::make_unique<WavPlayer>();
  if (!shell::ReadWavFile(platform::utf16ToUtf8(path), player->sound)) return nullptr;
  player->out = platform::createAudioOut(shell::gBackend.load());
  WavPlayer* self = player.get();
  player->out->setDoneCallback([self] { self->onBlockDone(); });
  if (!player->out->open(player->sound.format)) return nullptr;
  // Paused at start: nothing is written until the player is closed.
  player->paused = startPaused != 0;
  player->thread = std::thread([self] { self->run(); });
  return player.release();
}

void WavPlayer_Close(WavPlayer* player) {
  if (!player) return;
  {
    std::lock_guard lock(player->mutex);
    player->stop = true;
  }
  player->refill.notify_one();
  player->thread.join();
  player->out->close();
  delete player;
}

}  // namespace common
