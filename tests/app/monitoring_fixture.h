// The program's monitoring against the device simulator on loopback: a main
// window whose event screens are the monitoring, Viewhub over a live engine of the
// test's own, the sound player on the fake audio output.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QDialog>
#include <QPointer>
#include <QTimer>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/screens/monitoring.h"
#include "app/shell/main_window/main_window.h"
#include "app/shell/program_state.h"
#include "app/shell/wav_player.h"
#include "fake_event_screens.h"
#include "platform/audio/audio.h"
#include "platform/time/time.h"
#include "shell_fixture.h"
#include "streamcore/protocol_devsim.h"
#include "streamcore/streamcore.h"
#include "viewhub/viewhub.h"

namespace apptest {

// A wall-clock time of the recorder's kind, for log rows and backup ranges.
inline platform::SystemTime at(int y, int mo, int d, int h, int mi, int s) {
  platform::SystemTime t{};
  t.wYear = static_cast<uint16_t>(y);
  t.wMonth = static_cast<uint16_t>(mo);
  t.wDay = static_cast<uint16_t>(d);
  t.wHour = static_cast<uint16_t>(h);
  t.wMinute = static_cast<uint16_t>(mi);
  t.wSecond = static_cast<uint16_t>(s);
  return t;
}

// A monitoring device of the simulator: event streams held open until the
// test pushes an event.
inline std::vector<std::string> monitoredDeviceSettings() {
  return {R"(viridariduve={"alive":1,"on_demand":true,"alive_every":0.2})"};
}

// One request to the simulator on loopback and its whole answer, read until
// `done` says it is complete or the simulator closes.
inline std::string exchange(uint16_t port, const std::string& request,
                            const std::function<bool(const std::string&)>& done) {
  const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(s);
    return {};
  }
  ::send(s, request.data(), request.size(), MSG_NOSIGNAL);
  std::string answer;
  char buf[512];
  for (;;) {
    const ssize_t n = ::recv(s, buf, sizeof buf, 0);
    if (n <= 0) break;
    answer.append(buf, static_cast<size_t>(n));
    if (done(answer)) break;
  }
  ::close(s);
  return answer;
}

// Pushes one event to the simulator's held event streams; the number of
// streams that were waiting, or -1.
inline int pushEvent(uint16_t port, const std::string& query) {
  const std::string answer =
      exchange(port, "GET /devsim/event?" + query + " HTTP/1.1\r\nHost: x\r\n\r\n",
               [](const std::string& a) {
                 return a.find("Waiting=") != std::string::npos && a.back() == '\n';
               });
  const size_t at = answer.find("Waiting=");
  return at == std::string::npos ? -1 : std::atoi(answer.c_str() + at + 8);
}

// Sets the simulated device's clock ("year=2025&month=3&..."), as the viewer's
// clock dialogue does; true when the device took it.
inline bool setDeviceClock(uint16_t port, const std::string& fields) {
  const std::string body = "action=set&" + fields;
  const std::string answer =
      exchange(port,
               "POST /cgi-bin/supervisor/Time.cgi HTTP/1.1\r\nHost: x\r\nAuthorization: Basic "
               "YWRtaW46MTIzNA==\r\nContent-Length: " +
                   std::to_string(body.size()) + "\r\n\r\n" + body,
               [](const std::string&) { return false; });
  return answer.find("\r\n\r\n0\nOK\n") != std::string::npos;
}

// A device element of the test's device list.
inline std::string deviceElement(int id, const std::string& title, uint16_t port, int monitor) {
  return "<Device id=\"" + std::to_string(id) + "\" title=\"" + title +
         "\" type=\"Device\" user=\"admin\" password=\"1234\" ip=\"127.0.0.1\" phone=\"\" port=\"" +
         std::to_string(port) +
         "\" transtype=\"0\" streamtype=\"2\" avoption=\"0\" audiochannel=\"1\" monitor=\"" +
         std::to_string(monitor) + "\" channel=\"1\"/>";
}

inline std::string deviceList(const std::vector<std::string>& devices) {
  std::string xml =
      "<?xml version=\"1.0\"?>\n<DeviceList activeid=\"1\" version=\"1.0\">\n<Folder id=\"1\" "
      "title=\"Devices\" type=\"Folder\">\n";
  for (const std::string& d : devices) xml += d + "\n";
  return xml + "</Folder>\n</DeviceList>\n";
}

// The poll timers of onModal still waiting. A test that ends early (a failed
// ASSERT before its dialog opened) must not leave one behind to act, its
// captures gone, on the next test's dialog: they all go when the test ends.
struct PendingModalHooks : ::testing::EmptyTestEventListener {
  std::vector<QPointer<QTimer>> timers;
  void OnTestEnd(const ::testing::TestInfo&) override {
    for (QPointer<QTimer>& t : timers) delete t.data();
    timers.clear();
  }
  static PendingModalHooks& get() {
    static PendingModalHooks* hooks = [] {
      auto* made = new PendingModalHooks;
      ::testing::UnitTest::GetInstance()->listeners().Append(made);  // owned by gtest
      return made;
    }();
    return *hooks;
  }
};

// Whether an onModal act has run to its end (or stopped at a failed ASSERT).
struct ModalRun {
  std::shared_ptr<bool> ran = std::make_shared<bool>(false);
  bool done() const { return *ran; }
};

// Runs `act` once inside the modal loop of the first dialog of type T that
// opens (a modal dialog's exec() holds the test's own frame until it ends).
// An act stopped by a failed ASSERT closes its dialog, so the routine that
// opened it returns and the test ends rather than waiting on in the loop.
template <typename T>
ModalRun onModal(std::function<void(T&)> act) {
  ModalRun run;
  auto* poll = new QTimer;
  PendingModalHooks::get().timers.emplace_back(poll);
  poll->setInterval(5);
  QObject::connect(poll, &QTimer::timeout, [poll, act, ran = run.ran] {
    auto* dialog = qobject_cast<T*>(QApplication::activeModalWidget());
    if (!dialog || !dialog->isVisible()) return;
    poll->stop();
    poll->deleteLater();
    QPointer<QWidget> alive(dialog);
    act(*dialog);
    if (::testing::Test::HasFatalFailure() && alive && alive->isVisible()) {
      if (auto* asDialog = qobject_cast<QDialog*>(alive.data()))
        asDialog->reject();
      else
        alive->close();
    }
    *ran = true;
  });
  poll->start();
  return run;
}

struct FakeNotification : shell::Notification {
  bool shown = false;
  bool Add() override { return shown = true; }
  void Remove() override { shown = false; }
  bool Shown() const override { return shown; }
};

// The live engine Viewhub runs on; ended by the rig so no engine thread
// outlives the test.
inline CQMX_LIVE& liveEngine() {
  static CQMX_LIVE object;
  return object;
}

struct MonitorRig {
  QApplication& app = qtApp();
  UserFolders user;
  shell::MessageRouter router;
  shell::ProgramServices services;
  std::unique_ptr<screens::Monitoring> monitoring;
  std::unique_ptr<shell::CMainDlg> window;
  std::vector<shell::TreeItem*> opened;  // what the live view hook was asked
  // The live view the main window runs; empty: none, only `opened` records.
  std::function<shell::LiveViewOutcome(shell::CMainDlg&, shell::TreeItem&)> liveView;

  explicit MonitorRig(const std::string& xml) : user(xml) {
    // The main window's timers and the popup's 30 seconds run 20 times faster.
    platform::setTimeScale(20);
    shell::SetSoundBackend(platform::AudioBackend::Fake);
    platform::FakeAudio::clearPlayed();
    LiveDllInitial(nullptr, nullptr, &liveEngine());
    router.AddLibraryRegistrar([](platform::MsgTarget poster) { LiveRegisterMsgHwnd(poster); });
    writeFile(user.folders.eventSound(), sineWav());
  }
  ~MonitorRig() {
    window.reset();
    monitoring.reset();
    common::PlayWaveFile(shell::Program().eventSound, nullptr);
    LiveDllClose();
    liveEngine().QMX_Exit();
    LiveRegisterMsgHwnd(nullptr);
    shell::SetSoundBackend(platform::AudioBackend::Default);
    platform::setTimeScale(1);
  }

  // A short 8 kHz mono WAV file.
  static std::string sineWav() {
    std::string data(16000, '\0');
    for (size_t i = 0; i < data.size(); i += 2)
      data[i + 1] = static_cast<char>((i / 16) % 2 ? 40 : -40);
    auto u32 = [](uint32_t v) { return std::string(reinterpret_cast<const char*>(&v), 4); };
    auto u16 = [](uint16_t v) { return std::string(reinterpret_cast<const char*>(&v), 2); };
    return "RIFF" + u32(36 + static_cast<uint32_t>(data.size())) + "WAVEfmt " + u32(16) + u16(1) +
           u16(1) + u32(8000) + u32(16000) + u16(2) + u16(16) + "data" +
           u32(static_cast<uint32_t>(data.size())) + data;
  }

  shell::CMainDlg& make(uint32_t options = 0) {
    shell::MainWindowSetup setup;
    setup.folders = user.folders;
    setup.notification = std::make_unique<FakeNotification>();
    monitoring = std::make_unique<screens::Monitoring>(services);
    services.openLiveView = [this](shell::CMainDlg& main, shell::TreeItem& item) {
      opened.push_back(&item);
      return liveView ? liveView(main, item) : shell::LiveViewOutcome{};
    };
    window = std::make_unique<shell::CMainDlg>(std::move(setup), services);
    EXPECT_TRUE(window->Start());
    shell::Program().options.optionFlags = options;
    return *window;
  }

  // Waits until the monitor logins queued so far have their results applied.
  bool loginsSettled() {
    return waitFor([&] { return monitoring->LoginsPending() == 0; });
  }

  shell::DeviceItem& device(int id) {
    return static_cast<shell::DeviceItem&>(*window->List().Item(id));
  }
};

}  // namespace apptest
