/*
 * Builds the settings screen and moves values between its widgets and the public folder and option
 * fields. The constructor makes the controls of both pages and binds them to layout ids;
 * SetUpDialog fills them from the fields, and SelectPage switches pages by showing one list of ids
 * and hiding the other. A folder picked in the tree waits in selectedFolder_ until a Set button
 * copies it into an edit. OnOk checks both edits, writes the fields back and applies the options,
 * while OnCancel leaves the fields as they were.
 */
#include "app/shell/dialogs/settings_dialog.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTabBar>

#include "app/shell/controls/command_bar.h"
#include "app/shell/dialogs/folder_tree.h"

namespace shell {
namespace {

constexpr int kFolderEditChars = 128;  // the folder edits take at most this many

// Controls of the two pages (1424 "Flash light" and 1425 "Vibrate" never show,
// so they are not made at all).
constexpr int kPathPage[] = {1404, 1405, 1406, 1407, 1408, 1409, 1410};
// SelectPage touches just the ids in these two lists, so a new page control must be added to one
// of them or it stays visible on both pages.
constexpr int kOptionPage[] = {1420, 1421, 1422, 1431, 1423, 1426, 1427, 1428, 1429, 1430};

}  // namespace

SettingsEnvironment DefaultSettingsEnvironment() {
  SettingsEnvironment e;
  e.folderRoots = CFolderTreeCtrl::DefaultRoots();
  e.actions = DefaultSettingsActions(DefaultAutoStartEntry());
  return e;
}

CSettingsDlg::CSettingsDlg(SettingsEnvironment environment, QWidget* parent)
    : CTitleDlg(&layouts::kSettingsDlg, parent), environment_(std::move(environment)) {
  setWindowTitle(QStringLiteral("File Open"));
  tabs_ = new QTabBar(this);
  tabs_->addTab(QStringLiteral("Path"));
  tabs_->addTab(QStringLiteral("Option"));
  BindControl(1403, tabs_);
  tree_ = new CFolderTreeCtrl(this);
  BindControl(1404, tree_);
  // Makes one folder's label, edit and Set button and returns the edit. The click handler captures
  // image by value, because the arguments of this call are gone by the time the button is pressed.
  auto folderRow = [this](int label, const QString& text, int edit, int set, bool image) {
    BindControl(label, new QLabel(text, this));
    auto* e = new QLineEdit(this);
    e->setMaxLength(kFolderEditChars);
    BindControl(edit, e);
    auto* b = new QPushButton(QStringLiteral("Set"), this);
    b->setAutoDefault(false);
    BindControl(set, b);
    connect(b, &QPushButton::clicked, this, [this, image] { OnSet(image); });
    return e;
  };
  imageEdit_ = folderRow(1405, QStringLiteral("Image"), 1406, 1407, true);
  videoEdit_ = folderRow(1408, QStringLiteral("Video"), 1409, 1410, false);
  powerOn_ = check(1420, QStringLiteral("Auto run after power on"));
  reset_ = check(1421, QStringLiteral("Auto run after reset"));
  overwrite_ = check(1422, QStringLiteral("Memory Overwrite"));
  // The group box first, so the boxes inside it are drawn over it.
  BindControl(1431, new QGroupBox(QStringLiteral("Smart Monitor"), this));
  sound_ = check(1423, QStringLiteral("Play Sound"));
  logUnanswered_ = check(1426, QStringLiteral("Auto write log after 30s no answer"));
  BindControl(1427, new QLabel(QStringLiteral("Prev. Time"), this));
  preTime_ = timeBox(1428);
  BindControl(1429, new QLabel(QStringLiteral("Post Time"), this));
  postTime_ = timeBox(1430);
  // Running at the device's wake-up has no per-user counterpart on a desktop.
  powerOn_->setEnabled(false);

  const ScreenFactors& f = CurrentScreenFactors();
  const bool large = UseHighResolutionBitmaps(f);
  commands_ = new CommandBar(
      this, large ? 196 : 195, large ? f.landscapeX : 1.0f,
      {{kSettingsOk, QStringLiteral("OK")}, {kSettingsCancel, QStringLiteral("Cancel")}});
  // The bar reports a command id, which is matched here to the same handlers that code can call
  // directly.
  commands_->onCommand = [this](int command) {
    if (command == kSettingsOk) OnOk();
    if (command == kSettingsCancel) OnCancel();
  };
  connect(tabs_, &QTabBar::currentChanged, this, &CSettingsDlg::SelectPage);
  connect(tree_, &QTreeWidget::currentItemChanged, this, [this](QTreeWidgetItem* item) {
    // A cleared current item, or a change while the dialog is closing, leaves the last picked
    // folder as it was.
    if (closing_ || !item) return;
    selectedFolder_ = QString::fromStdString(CFolderTreeCtrl::PathOf(item).string());
  });
}

QCheckBox* CSettingsDlg::check(int id, const QString& text) {
  auto* box = new QCheckBox(text, this);
  BindControl(id, box);
  return box;
}

// The entries are plain numbers from kFirstEventTime to kLastEventTime, both included. SetUpDialog
// selects one by its text and OnOk converts the text back, so the entries must stay bare numbers.
QComboBox* CSettingsDlg::timeBox(int id) {
  auto* box = new QComboBox(this);
  for (int s = kFirstEventTime; s <= kLastEventTime; ++s) box->addItem(QString::number(s));
  BindControl(id, box);
  return box;
}

void CSettingsDlg::SetUpDialog() {
  QApplication::setOverrideCursor(Qt::WaitCursor);
  powerOn_->setChecked(options.optionFlags & kOptionRunAfterPowerOn);
  reset_->setChecked(options.optionFlags & kOptionRunAfterReset);
  overwrite_->setChecked(options.optionFlags & kOptionMemoryOverwrite);
  logUnanswered_->setChecked(options.optionFlags & kOptionLogUnanswered);
  sound_->setChecked(options.optionFlags & kOptionPlaySound);
  // findText returns -1 for a number the box does not hold, which leaves the box without a
  // selection; OnOk passes that on as -1.
  preTime_->setCurrentIndex(
      preTime_->findText(QString::number(EventTimeOrDefault(options.preTime))));
  postTime_->setCurrentIndex(
      postTime_->findText(QString::number(EventTimeOrDefault(options.postTime))));
  imageEdit_->setText(imageFolder);
  videoEdit_->setText(videoFolder);
  // The roots go in before the first one is expanded, since topLevelItem(0) is null for an empty
  // tree.
  tree_->SetRoots(environment_.folderRoots);
  if (QTreeWidgetItem* first = tree_->topLevelItem(0)) first->setExpanded(true);
  optionsChanged_ = false;
  tabs_->setCurrentIndex(0);
  // Called directly because the first tab may already be current, in which case setCurrentIndex
  // emits no signal and both pages would stay visible.
  SelectPage(0);
  QApplication::restoreOverrideCursor();
}

void CSettingsDlg::SelectPage(int page) {
  for (int id : kPathPage)
    if (QWidget* w = Control(id)) w->setVisible(page == 0);
  for (int id : kOptionPage)
    if (QWidget* w = Control(id)) w->setVisible(page == 1);
}

void CSettingsDlg::RelayoutExtras(Orientation) {
  LevelWithLabel(1427, 1428);
  LevelWithLabel(1429, 1430);
  commands_->PlaceAtBottom();
}

// Changes the edit alone; imageFolder and videoFolder keep their values until OnOk.
void CSettingsDlg::OnSet(bool image) {
  (image ? imageEdit_ : videoEdit_)->setText(selectedFolder_);
}

// Both sides of the comparison go through ChosenStorageFolder, so two spellings that it maps to
// one path count as unchanged. An unchanged folder is accepted without being tested again.
bool CSettingsDlg::folderUsable(QLineEdit* edit, const QString& current) {
  const std::filesystem::path chosen = ChosenStorageFolder(edit->text().toStdString());
  // An empty edit keeps the current folder.
  if (chosen.empty() || chosen == ChosenStorageFolder(current.toStdString())) return true;
  // An empty problem text means the folder can be used.
  const std::string problem = StorageFolderProblem(chosen);
  if (problem.empty()) return true;
  ShowMessage(this,
              QStringLiteral("The folder %1 cannot be used: %2.")
                  .arg(QString::fromStdString(chosen.string()), QString::fromStdString(problem)));
  // The Path page is brought forward first, so the edit is on view when it takes the focus. Its
  // text is selected so that typing replaces it.
  tabs_->setCurrentIndex(0);
  edit->setFocus();
  edit->selectAll();
  return false;
}

void CSettingsDlg::OnOk() {
  // A folder that cannot be made would be dropped, and one that takes no file
  // would fail the first snapshot or recording: the user hears which and why
  // here, with the dialog still open to choose another.
  if (!folderUsable(imageEdit_, imageFolder) || !folderUsable(videoEdit_, videoFolder)) return;
  // Reached after both edits have passed, so a refused video folder leaves the image folder
  // unwritten as well. The check stops at the first refusal, and the user gets one message at a
  // time.
  imageFolder = imageEdit_->text();
  videoFolder = videoEdit_->text();
  // From here on the tree's selection changes are ignored.
  closing_ = true;
  OptionChoices c;
  c.runAfterPowerOn = powerOn_->isChecked();
  c.runAfterReset = reset_->isChecked();
  c.memoryOverwrite = overwrite_->isChecked();
  c.logUnanswered = logUnanswered_->isChecked();
  c.playSound = sound_->isChecked();
  // A box without a selection is passed as -1, because converting its empty text would give 0 and
  // look like a chosen time.
  c.preTime = preTime_->currentIndex() >= 0 ? preTime_->currentText().toInt() : -1;
  c.postTime = postTime_->currentIndex() >= 0 ? postTime_->currentText().toInt() : -1;
  // The call must stay on the left of ||: on the right it would be skipped whenever
  // optionsChanged_ was already true, and the choices would not be applied.
  optionsChanged_ = ApplyOptionChoices(options, c, environment_.actions) || optionsChanged_;
  accept();
}

void CSettingsDlg::OnCancel() {
  // The flag is cleared before reject(), so a plain cancel is not reported as an accepted event.
  SetAcceptedEvent(false);
  closing_ = true;
  reject();
}

bool CSettingsDlg::OnMessage(const platform::Message& message) {
  // The phone trigger is tried when HandleDeviceEvent returns a negative value; a message that
  // neither takes gives false.
  return HandleDeviceEvent(message) >= 0 || HandlePhoneTrigger(message) >= 0;
}

void CSettingsDlg::OnEventAccepted() {
  // Set before the base class handles the event, so tree changes during closing do not alter
  // selectedFolder_.
  closing_ = true;
  CTitleDlg::OnEventAccepted();
}

}  // namespace shell
