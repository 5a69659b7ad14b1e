#include "platform/audio/audio.h"

#include <cstdlib>
#include <cstring>

#include "platform/audio/fake/fake_audio.h"
#include "platform/audio/null/null_audio.h"
#include "platform/audio/portaudio/pa_audio.h"

namespace platform {
namespace {

AudioBackend resolve(AudioBackend backend) {
  if (backend != AudioBackend::Default) return backend;
  const char* choice = std::getenv("ORBISVIEW_AUDIO");
  if (choice && std::strcmp(choice, "null") == 0) return AudioBackend::Null;
  if (choice && std::strcmp(choice, "fake") == 0) return AudioBackend::Fake;
  return AudioBackend::PortAudio;
}

}  // namespace

std::unique_ptr<AudioOut> createAudioOut(AudioBackend backend) {
  switch (resolve(backend)) {
    case AudioBackend::Null:
      return std::make_unique<NullAudioOut>();
    case AudioBackend::Fake:
      return std::make_unique<FakeAudioOut>();
    default:
      return std::make_unique<PaAudioOut>();
  }
}

std::unique_ptr<AudioIn> createAudioIn(AudioBackend backend) {
  switch (resolve(backend)) {
    case AudioBackend::Null:
      return std::make_unique<NullAudioIn>();
    case AudioBackend::Fake:
      return std::make_unique<FakeAudioIn>();
    default:
      return std::make_unique<PaAudioIn>();
  }
}

}  // namespace platform
