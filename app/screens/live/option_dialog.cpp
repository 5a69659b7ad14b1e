/*
 * Lets the user change the resolution and quality of one session's video stream. The constructor
 * builds the controls and calls load, which reads the present settings, preselects them and sets
 * loaded_. SetUpDialog closes a dialog whose load did not finish. OnApply hands the chosen indexes
 * and the values load kept to the helpers that build the setting, sends what they return and
 * closes. An event backup also closes the dialog and leaves its data for the caller.
 */
#include "app/screens/live/option_dialog.h"

#include <QComboBox>
#include <QGridLayout>
#include <QLabel>
#include <QPushButton>
#include <QTimer>
#include <cstdlib>
#include <memory>

#include "app/screens/live/live_logic.h"
#include "app/screens/live/session_info.h"
#include "app/shell/busy_wait.h"
#include "common/device_types.h"

namespace live {

COptionDlg::COptionDlg(QWidget* parent, int session, unsigned modelCode)
    : CBaseDlg(parent), session_(session), modelCode_(modelCode) {
  setWindowTitle(QStringLiteral("Video Option"));
  auto* grid = new QGridLayout(this);
  resolution_ = new QComboBox(this);
  quality_ = new QComboBox(this);
  apply_ = new QPushButton(QStringLiteral("Apply"), this);
  auto* cancel = new QPushButton(QStringLiteral("Cancel"), this);
  grid->addWidget(new QLabel(QStringLiteral("Resolution:"), this), 0, 0);
  grid->addWidget(resolution_, 0, 1);
  grid->addWidget(new QLabel(QStringLiteral("Quality:"), this), 1, 0);
  grid->addWidget(quality_, 1, 1);
  grid->addWidget(apply_, 2, 0);
  grid->addWidget(cancel, 2, 1);
  BindControl(2102, resolution_);
  BindControl(2104, quality_);
  BindControl(2105, apply_);
  BindControl(2106, cancel);
  connect(apply_, &QPushButton::clicked, this, [this] { OnApply(); });
  connect(cancel, &QPushButton::clicked, this, [this] { reject(); });
  load();
  // Connected after load, so filling and preselecting the boxes does not count as a change; the
  // first change by the user enables Apply.
  const auto changed = [this] { apply_->setEnabled(true); };
  connect(resolution_, &QComboBox::currentIndexChanged, this, changed);
  connect(quality_, &QComboBox::currentIndexChanged, this, changed);
}

void COptionDlg::load() {
  const OptionChoices choices = OptionChoicesFor(modelCode_);
  resolution_->addItems(choices.resolutions);
  quality_->addItems(choices.qualities);
  const std::optional<LoginBlock> block = LoginAnswer(session_);
  legacy_ = common::IsLegacyRecorderType(modelCode_) != 0;
  QString caption = QStringLiteral("Video Option(JPEG)");
  if (legacy_) {
    // Leaving here, or at the check in the other branch, keeps loaded_ false, which makes
    // SetUpDialog close the dialog.
    if (!block) return;
    currentResolution_ = block->bResolution;
    currentQuality_ = block->bQuality;
  } else {
    VideoConfig config{};
    const auto ch = static_cast<unsigned char>(session_);
    const int got =
        shell::WaitOffWindow([&] { return GetDeviceConfig(ch, CFG_GET_VIDEO, nullptr, &config); });
    if (got != 1 || !block) return;
    codec_ = CodecOf(block->bStreamFormat);
    // Codec 1 gives JPEG, 0 gives MPEG4 and any other value H264; a legacy recorder keeps the JPEG
    // caption set above.
    caption = codec_ == 1   ? QStringLiteral("Video Option(JPEG)")
              : codec_ == 0 ? QStringLiteral("Video Option(MPEG4)")
                            : QStringLiteral("Video Option(H264)");
    currentResolution_ = CurrentResolution(config, codec_);
    currentQuality_ = CurrentQuality(config, codec_);
  }
  // Device codes outside the boxes' lists select the nearest item rather
  // than index past them.
  const int resolution = legacy_ ? currentResolution_ : ResolutionSelection(currentResolution_);
  resolution_->setCurrentIndex(ClampSelection(resolution, resolution_->count()));
  quality_->setCurrentIndex(ClampSelection(currentQuality_, quality_->count()));
  setWindowTitle(caption);
  apply_->setEnabled(false);
  loaded_ = true;
}

void COptionDlg::SetUpDialog() {
  // The reject is queued for the event loop, so it runs after this setup call has returned.
  if (!loaded_) QTimer::singleShot(0, this, [this] { reject(); });
}

void COptionDlg::OnApply() {
  // The session may have ended while the dialog was open, so the login answer is read again before
  // anything is sent.
  const std::optional<LoginBlock> block = LoginAnswer(session_);
  if (!block) {
    reject();
    return;
  }
  const auto ch = static_cast<unsigned char>(session_);
  bool failed = false;
  if (common::IsLegacyRecorderType(block->wWebServer)) {
    std::array<uint8_t, 2> bytes = LegacyOptionBytes(
        resolution_->currentIndex(), quality_->currentIndex(), currentResolution_, currentQuality_);
    // Two bytes of 255 mean there is nothing to send. A pair such as 1 and 255 still goes out, and
    // sent_ then holds 1,255.
    if (bytes[0] != 255 || bytes[1] != 255) {
      sent_ = std::to_string(bytes[0]) + "," + std::to_string(bytes[1]);
      failed = shell::WaitOffWindow(
                   [&] { return SetDeviceConfig(ch, CFG_SET_SYSCAP, bytes.data()); }) != 1;
    }
  } else {
    const QByteArray resolutionText = resolution_->currentText().toLatin1();
    std::string text =
        OptionSettingText(codec_, resolution_->currentIndex(), quality_->currentIndex(),
                          currentResolution_, currentQuality_, resolutionText.toStdString());
    if (!text.empty()) {
      // Set before the call, so sent_ holds the text even when the device refuses it.
      sent_ = text;
      failed = shell::WaitOffWindow(
                   [&] { return SetDeviceConfig(ch, CFG_SET_CONFIG, text.data()); }) != 1;
    }
  }
  if (failed) shell::ShowMessage(this, QStringLiteral("Video option setting failed!"));
  // The dialog ends with reject after a successful Apply too, so SentText, not the dialog's result
  // code, tells whether something was sent.
  reject();
}

bool COptionDlg::OnMessage(const platform::Message& message) {
  if (message.msg != WM_DEVICE_EVENT) return HandlePhoneTrigger(message) >= 0;
  return HandleDeviceEvent(message) >= 0;
}

void COptionDlg::OnEventBackup(int slot, const DeviceEventRecord* record) {
  // The backup dialogs would open over this small dialog and the paused
  // view: the dialog closes and the live view runs the backup.
  backupAsked_ = true;
  eventSlot_ = slot;
  if (record) eventRecord_ = *record;
  reject();
}

}  // namespace live
