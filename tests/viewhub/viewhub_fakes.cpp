/*
 * Replaces the CQMX_LIVE engine and the recorder functions with fakes for tests. Calls that matter
 * to a test store their arguments in one of two process-wide objects, and the result comes from a
 * preset value or a handler the test installed. A test sets those up through fakeLive() or
 * fakeRecorder(), runs the code, then reads back the recorded lists.
 */
#include "viewhub_fakes.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "capturehub/capturehub.h"

// Built on first use and shared by the whole process, so calls through different CQMX_LIVE objects
// land in the same record.
FakeLive& fakeLive() {
  static FakeLive instance;
  return instance;
}

void FakeLive::reset() {
  // Runs before the lock is taken because clearCalls() locks the same mutex itself.
  clearCalls();
  std::lock_guard lock(mutex);
  callbacks = {};
  // Back at zero, the next QMX_Initial counts as the first again and returns 1.
  initialCalls = 0;
}

// Leaves callbacks and initialCalls alone, so a test can drop earlier calls and handlers while the
// engine stays initialised.
void FakeLive::clearCalls() {
  std::lock_guard lock(mutex);
  logins.clear();
  loginChannels.clear();
  onLogin = nullptr;
  stops.clear();
  avControls.clear();
  extras.clear();
  extraResult = 1;
  searchResult = 1;
  resizeResult = 1;
  resizeArgs.clear();
  requests.clear();
  onRequest = nullptr;
  remoteControls.clear();
}

FakeRecorder& fakeRecorder() {
  static FakeRecorder instance;
  return instance;
}

void FakeRecorder::reset() {
  std::lock_guard lock(mutex);
  inits.clear();
  resets.clear();
  frames.clear();
}

CQMX_LIVE::CQMX_LIVE() = default;
CQMX_LIVE::~CQMX_LIVE() = default;
// Nothing to copy: the state lives in fakeLive(), not in the object.
CQMX_LIVE& CQMX_LIVE::operator=(const CQMX_LIVE&) {
  return *this;
}

int CQMX_LIVE::QMX_Initial(long callbacks) {
  FakeLive& f = fakeLive();
  std::lock_guard lock(f.mutex);
  ++f.initialCalls;
  if (f.initialCalls > 1) return 0;  // set up once per process, as the engine is
  // The long carries an address, and the block there must be at least as large as f.callbacks. A
  // repeat call has already returned, so the first set stays.
  if (callbacks)
    std::memcpy(&f.callbacks, reinterpret_cast<const void*>(callbacks), sizeof(f.callbacks));
  return 1;
}

int CQMX_LIVE::QMX_Login(long channel, long loginBlock, long, long) {
  FakeLive& f = fakeLive();
  auto* block = reinterpret_cast<LoginBlock*>(loginBlock);
  auto* ch = reinterpret_cast<long*>(channel);
  std::function<int(long, LoginBlock&)> answer;
  {
    // The handler is copied under the lock but called after its release, so it can use fake
    // methods that lock the same mutex. The block is recorded before the handler can change it.
    std::lock_guard lock(f.mutex);
    f.logins.push_back(*block);
    f.loginChannels.push_back(*ch);
    answer = f.onLogin;
  }
  return answer ? answer(*ch, *block) : 1;
}

int CQMX_LIVE::QMX_Stop(unsigned char channel) {
  FakeLive& f = fakeLive();
  std::lock_guard lock(f.mutex);
  f.stops.push_back(channel);
  return 1;
}

int CQMX_LIVE::QMX_AVControl(unsigned char channel, unsigned char flags) {
  FakeLive& f = fakeLive();
  std::lock_guard lock(f.mutex);
  f.avControls.emplace_back(channel, flags);
  return 1;
}

int CQMX_LIVE::QMX_ExtraControl(unsigned char channel, long type, long value, long, long) {
  FakeLive& f = fakeLive();
  std::lock_guard lock(f.mutex);
  f.extras.push_back({channel, type, value});
  return f.extraResult;
}

int CQMX_LIVE::QMX_SearchBroadcast(long command, long, long count, long) {
  FakeLive& f = fakeLive();
  // Only command 1 writes through count, reporting 2.
  if (command == 1 && count) *reinterpret_cast<long*>(count) = 2;
  return f.searchResult;
}

int CQMX_LIVE::QMX_ResizeImage(unsigned char pixelFormat, unsigned char interpolation, long,
                               short w, short h, long, short w2, short h2, long, long) {
  FakeLive& f = fakeLive();
  std::lock_guard lock(f.mutex);
  // Keeps just the latest call; no image data is touched.
  f.resizeArgs = {pixelFormat, interpolation, w, h, w2, h2};
  return f.resizeResult;
}

int CQMX_LIVE::QMX_Request(unsigned char channel, char* authorization, tagQMX_Request* request,
                           char* answer, unsigned long* answerLength) {
  FakeLive& f = fakeLive();
  // Null arguments are recorded as empty text and a zero flag.
  FakeLive::Request seen{channel, authorization ? authorization : "",
                         request && request->pRequest ? request->pRequest : "",
                         request ? request->bFlag : uint8_t{0}};
  std::function<int(const FakeLive::Request&, std::string&)> respond;
  {
    std::lock_guard lock(f.mutex);
    f.requests.push_back(seen);
    respond = f.onRequest;
  }
  std::string text = "0\nOK\n";
  const int result = respond ? respond(seen, text) : 1;
  if (answer && answerLength) {
    // answerLength holds the buffer's capacity on entry and the bytes written on return. With a
    // capacity of 3, the five-byte default reply is cut to its first 3 bytes and 3 is stored. No
    // terminator is added.
    const size_t n = std::min<size_t>(text.size(), *answerLength);
    std::memcpy(answer, text.data(), n);
    *answerLength = n;
  }
  return result;
}
// Like the other bare stubs below, reports success and records nothing.
int CQMX_LIVE::QMX_Exit() {
  return 1;
}
int CQMX_LIVE::QMX_Run(unsigned char) {
  return 1;
}
int CQMX_LIVE::QMX_LoginInit(unsigned char, long) {
  return 1;
}
int CQMX_LIVE::QMX_RemoCtrlDev(unsigned char channel, long record) {
  FakeLive& f = fakeLive();
  std::vector<uint32_t> words(4);
  // The record is read as 16 bytes, four 32-bit words.
  std::memcpy(words.data(), reinterpret_cast<const void*>(record), 16);
  std::lock_guard lock(f.mutex);
  f.remoteControls.emplace_back(channel, words);
  return 1;
}
int CQMX_LIVE::QMX_SetSysCap(unsigned char, long, long, long) {
  return 1;
}
int CQMX_LIVE::QMX_GetSysCap(unsigned char, long, long, long) {
  return 1;
}
int CQMX_LIVE::QMX_SetDeviceCommand(unsigned char, long) {
  return 1;
}
int CQMX_LIVE::QMX_Request_(unsigned char, long, long, long, long) {
  return 1;
}
int CQMX_LIVE::QMX_DebugTrace(unsigned char) {
  return 1;
}
int CQMX_LIVE::QMX_UpgradeFwRun(long) {
  return 1;
}
int CQMX_LIVE::QMX_UpgradeFwStop() {
  return 1;
}

int RecInitial(int ch, unsigned short deviceType, const char* name, const char*, int) {
  FakeRecorder& r = fakeRecorder();
  std::lock_guard lock(r.mutex);
  r.inits.push_back({ch, deviceType, name ? name : ""});
  return 1;
}

void RecReset(int ch, unsigned short deviceType, const char* name, int mode) {
  FakeRecorder& r = fakeRecorder();
  std::lock_guard lock(r.mutex);
  // The separate null test is needed because a null name and an empty one are both stored as "".
  r.resets.push_back({ch, deviceType, name ? name : "", name != nullptr, mode});
}

void Get_BitsImage_Handle(int ch, unsigned char* data, BitsInfoBlock* frame,
                          unsigned char flags[2]) {
  FakeRecorder& r = fakeRecorder();
  std::lock_guard lock(r.mutex);
  // frame must not be null, and flags must hold two elements.
  r.frames.push_back({ch, data, frame->dwFrameType, frame->bCodecClass, {flags[0], flags[1]}});
}
