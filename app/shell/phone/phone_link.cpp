/*
 * Joins the phone line, the helper link and the device list. Calls seen by the line are looked up
 * in book_ on its message thread; helper reports go through OnHookCopyData, which searches the
 * live list. Both end in a posted WM_PHONE_TRIGGER carrying the device id. TakeTarget and
 * LeaveTarget move this flow between screens.
 */
#include "app/shell/phone/phone_link.h"

#include "app/shell/message_router.h"
#include "app/shell/shell_dialog.h"
#include "app/shell/strings.h"

namespace shell {
namespace {

PhoneLink* gLink = nullptr;

}  // namespace

PhoneLink* CurrentPhoneLink() {
  return gLink;
}

// The no-line backend gives Line() an object to return before Open.
PhoneLink::PhoneLink(const DeviceList& list, QObject* parent)
    : QObject(parent), list_(list), line_(std::make_unique<CPhoneLine>(MakeNoLineBackend())) {
  hook_.onReport = [this](const std::string& report) {
    if (receiver_) OnHookCopyData(receiver_, report);
  };
}

PhoneLink::~PhoneLink() {
  Close();
}

void PhoneLink::Open(std::unique_ptr<LineBackend> backend, const std::filesystem::path& helper,
                     const std::filesystem::path& helperSocket) {
  // The empty socket path skips Attach, as Start records the path itself.
  OpenAttached(std::move(backend), {});
  hook_.Start(helper, helperSocket);
}

void PhoneLink::OpenAttached(std::unique_ptr<LineBackend> backend,
                             const std::filesystem::path& helperSocket) {
  gLink = this;
  // Published before the line's thread starts, so its first lookup finds the numbers.
  PublishNumbers();
  line_ = std::make_unique<CPhoneLine>(std::move(backend));
  line_->SetDeviceFinder([this](std::string_view caller) { return book_.Find(caller); });
  line_->Open(MessageRouter::Poster(), false);
  if (!helperSocket.empty()) hook_.Attach(helperSocket);
}

void PhoneLink::Close() {
  if (line_) line_->Close();
  hook_.Stop();
  if (gLink == this) gLink = nullptr;
}

void PhoneLink::SendHookCommand(QWidget* sender, std::string_view text) {
  if (hook_.Send(text)) return;
  ShowMessage(sender, ToQString(text::kCreateDialGuardFailed), false);
}

void PhoneLink::TakeTarget(ShellDialog* dialog) {
  if (hook_.Started() && registerAllowed_) {
    receiver_ = dialog;
    SendHookCommand(dialog, "register");
  }
  line_->SetMsgWnd(MessageRouter::Poster());
}

void PhoneLink::LeaveTarget(ShellDialog* dialog) {
  if (hook_.Started() && registerAllowed_) {
    // A screen that closes late must not clear the receiver a newer screen has set.
    if (receiver_ == dialog) receiver_ = nullptr;
    SendHookCommand(dialog, "unregister");
  }
  line_->SetMsgWnd(nullptr);
}

void PhoneLink::OnHookCopyData(ShellDialog* receiver, std::string report) {
  if (report.size() > kHookReportChars) report.resize(kHookReportChars);
  if (report.empty() || report[0] != 'i') return;
  const size_t underscore = report.find('_');
  // "i_5550142" gives "5550142". Without an underscore the whole report is compared, and its last
  // seven characters decide.
  const std::string number =
      underscore == std::string::npos ? report : report.substr(underscore + 1);
  DeviceItem* device = FindDeviceByPhone(list_, number);
  if (!device) return;
  // Posted before the command, so the trigger is raised even when the helper cannot be reached.
  platform::postMessage(MessageRouter::Poster(), WM_PHONE_TRIGGER, 0, device->id);
  SendHookCommand(receiver, "answer-then-hang-up");
}

DeviceItem* PhoneLink::DeviceById(int id) const {
  TreeItem* item = list_.Item(id);
  // The kind is checked before the cast, because an id can also belong to an item that is no
  // device.
  return item && item->kind == kKindDevice ? static_cast<DeviceItem*>(item) : nullptr;
}

}  // namespace shell
