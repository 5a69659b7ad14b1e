// A live engine and a recorder of the tests' own, linked in place of Streamcore
// and Capturehub: the engine object is handed to LiveDllInitial like a real one.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "streamcore/login_block.h"
#include "streamcore/streamcore.h"

struct FakeLive {
  std::mutex mutex;
  QMX_CALLBACKS callbacks{};
  int initialCalls = 0;
  std::vector<LoginBlock> logins;  // blocks as the engine received them
  std::vector<long> loginChannels;
  // Fills the answer fields; the result is QMX_Login's. Default: success.
  std::function<int(long channel, LoginBlock& block)> onLogin;
  std::vector<int> stops;
  std::vector<std::pair<int, int>> avControls;
  struct Extra {
    int channel;
    long type;
    long value;
  };
  std::vector<Extra> extras;
  int extraResult = 1;
  int searchResult = 1;
  int resizeResult = 1;
  std::vector<long> resizeArgs;

  // QMX_Request: each request as sent; the answer comes from onRequest
  // (default: "0\nOK\n" and result 1).
  struct Request {
    int channel;
    std::string credentials;
    std::string url;
    uint8_t flag;
  };
  std::vector<Request> requests;
  std::function<int(const Request& request, std::string& answer)> onRequest;
  // QMX_RemoCtrlDev records (four words).
  std::vector<std::pair<int, std::vector<uint32_t>>> remoteControls;

  void reset();
  // Forgets the calls seen, keeping the callbacks the engine was given.
  void clearCalls();
};
FakeLive& fakeLive();

struct FakeRecorder {
  std::mutex mutex;
  struct Init {
    int ch;
    unsigned short type;
    std::string name;
  };
  struct Reset {
    int ch;
    unsigned short type;
    std::string title;
    bool titleGiven;
    int mode;
  };
  struct Frame {
    int ch;
    const uint8_t* data;
    uint32_t typeWord;
    uint8_t kind;
    uint8_t flags[2];
  };
  std::vector<Init> inits;
  std::vector<Reset> resets;
  std::vector<Frame> frames;
  void reset();
};
FakeRecorder& fakeRecorder();
