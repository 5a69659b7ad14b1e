#include "app/shell/phone/line_backend.h"

namespace shell {
namespace {

// A handheld without telephony: there is no line device to open, and every
// call operation fails as it does on a line that is not open.
class NoLineBackend : public LineBackend {
 public:
  int Open(uint32_t) override { return kLineErrBadDeviceId; }
  void Close() override {}
  int GetMessage(LineMessage&, uint32_t, platform::Event&) override {
    return kLineErrInvalLineHandle;
  }
  std::string CallerId(uint32_t) override { return {}; }
  int MakeCall(const std::string&, uint32_t&) override { return kLineErrInvalLineHandle; }
  int Answer(uint32_t) override { return kLineErrInvalLineHandle; }
  int Drop(uint32_t) override { return kLineErrInvalLineHandle; }
  int GenerateDigits(uint32_t, const std::string&) override { return kLineErrInvalLineHandle; }
};

}  // namespace

std::unique_ptr<LineBackend> MakeNoLineBackend() {
  return std::make_unique<NoLineBackend>();
}

}  // namespace shell
