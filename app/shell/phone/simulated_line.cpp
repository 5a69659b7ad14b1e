// The simulated line: a text protocol, one line per message, with the line
// simulator (tools/linesim) on a Unix socket.
//   to the line:   DIAL <call> <number> | ANSWER <call> | DROP <call> |
//                  TONES <call> <digits>
//   from the line: OFFERING <call> <caller id> | CONNECTED <call> |
//                  DISCONNECTED <call> | TONES-DONE <call>
// Outgoing calls take their ids from this side (1, 2, ...); the line numbers
// incoming calls itself.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <string_view>

#include "app/shell/phone/line_backend.h"
#include "platform/net/net.h"

namespace shell {
namespace {

constexpr size_t kCallerIdChars = 127;
constexpr size_t kMaxLine = 512;  // a longer line is a broken peer

// Numbers and tones travel inside a protocol line: nothing that could end or
// split it passes.
bool Dialable(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text)
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7F) return false;
  return true;
}

class SimulatedLine : public LineBackend {
 public:
  explicit SimulatedLine(std::filesystem::path path) : path_(std::move(path)) {}
  ~SimulatedLine() override { Close(); }

  int Open(uint32_t mediaMode) override {
    Close();
    // The simulated line is a voice line: it carries both voice modes.
    if (mediaMode != kMediaInteractiveVoice && mediaMode != kMediaAutomatedVoice)
      return kLineErrBadDeviceId;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string path = path_.string();
    if (path.empty() || path.size() >= sizeof address.sun_path) return kLineErrBadDeviceId;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return kLineErrOperationFailed;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      ::close(fd);
      return kLineErrBadDeviceId;  // no line simulator there: no line device
    }
    std::lock_guard lock(mutex_);
    fd_ = fd;
    nextCall_ = 1;
    return 0;
  }

  void Close() override {
    std::lock_guard lock(mutex_);
    platform::net::closeSocket(fd_);
    queue_.clear();
    callers_.clear();
    input_.clear();
  }

  int GetMessage(LineMessage& out, uint32_t timeoutMs, platform::Event& stop) override {
    int fd;
    {
      std::lock_guard lock(mutex_);
      if (fd_ < 0) return kLineErrInvalLineHandle;
      if (takeQueued(out)) return 1;
      fd = fd_;
    }
    const platform::net::Wait w = platform::net::waitReadable(fd, timeoutMs, &stop);
    if (w == platform::net::Wait::TimedOut || w == platform::net::Wait::Stopped) return 0;
    if (w == platform::net::Wait::Error) return kLineErrOperationFailed;
    char chunk[256];
    const long n = platform::net::recvSome(fd, chunk, sizeof chunk);
    if (n <= 0) return kLineErrOperationFailed;  // the line went away
    std::lock_guard lock(mutex_);
    input_.append(chunk, static_cast<size_t>(n));
    for (size_t end; (end = input_.find('\n')) != std::string::npos;) {
      parse(std::string_view(input_).substr(0, end));
      input_.erase(0, end + 1);
    }
    if (input_.size() > kMaxLine) return kLineErrOperationFailed;
    return takeQueued(out) ? 1 : 0;
  }

  std::string CallerId(uint32_t call) override {
    std::lock_guard lock(mutex_);
    auto it = callers_.find(call);
    return it == callers_.end() ? std::string() : it->second;
  }

  int MakeCall(const std::string& number, uint32_t& call) override {
    if (!Dialable(number)) return kLineErrOperationFailed;
    std::lock_guard lock(mutex_);
    if (fd_ < 0) return kLineErrInvalLineHandle;
    const uint32_t id = nextCall_++;
    if (!sendLocked("DIAL " + std::to_string(id) + " " + number)) return kLineErrOperationFailed;
    call = id;
    queue_.push_back({kLineCallState, id, kCallStateDialing, 0, 1});
    return 0;
  }

  int Answer(uint32_t call) override { return callCommand("ANSWER", call, {}); }
  int Drop(uint32_t call) override { return callCommand("DROP", call, {}); }
  int GenerateDigits(uint32_t call, const std::string& digits) override {
    if (!Dialable(digits)) return kLineErrOperationFailed;
    return callCommand("TONES", call, digits);
  }

 private:
  int callCommand(const char* verb, uint32_t call, const std::string& argument) {
    if (call == 0) return kLineErrInvalCallHandle;
    std::lock_guard lock(mutex_);
    if (fd_ < 0) return kLineErrInvalLineHandle;
    std::string line = std::string(verb) + " " + std::to_string(call);
    if (!argument.empty()) line += " " + argument;
    return sendLocked(line) ? 0 : kLineErrOperationFailed;
  }

  bool sendLocked(std::string line) {
    line.push_back('\n');
    size_t sent = 0;
    while (sent < line.size()) {
      const long n = platform::net::sendSome(fd_, line.data() + sent, line.size() - sent);
      if (n <= 0) return false;
      sent += static_cast<size_t>(n);
    }
    return true;
  }

  bool takeQueued(LineMessage& out) {
    if (queue_.empty()) return false;
    out = queue_.front();
    queue_.pop_front();
    return true;
  }

  void parse(std::string_view line) {
    const size_t space = line.find(' ');
    const std::string_view verb = line.substr(0, space);
    std::string_view rest = space == std::string_view::npos ? "" : line.substr(space + 1);
    const size_t space2 = rest.find(' ');
    const uint32_t call = static_cast<uint32_t>(
        std::strtoul(std::string(rest.substr(0, space2)).c_str(), nullptr, 10));
    if (call == 0) return;
    if (verb == "OFFERING") {
      std::string caller(space2 == std::string_view::npos ? "" : rest.substr(space2 + 1));
      if (caller.size() > kCallerIdChars) caller.resize(kCallerIdChars);
      callers_[call] = caller;
      // A new call reaches the owner of the line first, then its offering state.
      queue_.push_back({kLineAppNewCall, call, 0, 0, 1});
      queue_.push_back({kLineCallState, call, kCallStateOffering, 0, 1});
    } else if (verb == "CONNECTED") {
      queue_.push_back({kLineCallState, call, kCallStateConnected, 0, 1});
    } else if (verb == "DISCONNECTED") {
      queue_.push_back({kLineCallState, call, kCallStateDisconnected, 0, 1});
    } else if (verb == "TONES-DONE") {
      queue_.push_back({kLineGenerate, call, kGenerateTermDone, 0, 1});
    }
  }

  const std::filesystem::path path_;
  std::mutex mutex_;  // guards everything below
  int fd_ = -1;
  uint32_t nextCall_ = 1;
  std::string input_;
  std::deque<LineMessage> queue_;
  std::map<uint32_t, std::string> callers_;
};

}  // namespace

std::unique_ptr<LineBackend> MakeSimulatedLineBackend(std::filesystem::path socketPath) {
  return std::make_unique<SimulatedLine>(std::move(socketPath));
}

std::unique_ptr<LineBackend> MakeProgramLineBackend() {
  const char* path = std::getenv("ORBISVIEW_SIMULATED_LINE");
  if (path && *path) return MakeSimulatedLineBackend(path);
  return MakeNoLineBackend();
}

}  // namespace shell
