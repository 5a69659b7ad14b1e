// Key=value answers of current devices read into the three records.
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "streamcore/protocol/base/http_text.h"
#include "streamcore/protocol/cgi/cgi_live_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const char* answer = reinterpret_cast<const char*>(data);
  uint32_t length = static_cast<uint32_t>(size);
  streamcore::DeviceAnswerStatus(std::string_view(answer, size));

  streamcore::CapabilityRecord cap{};
  streamcore::ParseCapabilityAnswer(answer, length, cap);
  if (!std::memchr(cap.chVideoFormats, 0, sizeof cap.chVideoFormats)) __builtin_trap();

  auto config = std::make_unique<streamcore::DvrConfigRecord>();
  streamcore::ParseDvrConfigAnswer(answer, length, *config);
  for (const auto& title : config->chCameraTitle) {
    if (!std::memchr(title, 0, sizeof title)) __builtin_trap();
  }
  if (!std::memchr(config->chCameraSystemTitle, 0, sizeof config->chCameraSystemTitle)) {
    __builtin_trap();
  }

  // The completion of a "Login.cgi" answer, current or legacy.
  static streamcore::CgiLiveReader* reader = [] {
    auto* r = new streamcore::CgiLiveReader();
    r->Init();
    return r;
  }();
  *reader->pMediaDataHolder->pMediaDataRec = streamcore::MediaDataRec{};
  std::string completed;
  if (streamcore::CompleteLoginAnswer(std::string_view(answer, size), *reader,
                                      *reader->pMediaDataHolder, completed) == 1 &&
      completed.rfind("0\nOK\n", 0) != 0 && completed.find("0\nOK\n") == std::string::npos) {
    __builtin_trap();  // callers always see a current-format answer
  }

  streamcore::NetworkTimeRecord sntp{};
  streamcore::ParseNetworkTimeAnswer(answer, length, sntp);
  if (!std::memchr(sntp.chServerName, 0, sizeof sntp.chServerName)) __builtin_trap();
  return 0;
}
