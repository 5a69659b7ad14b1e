// The base of every screen: a QDialog run with exec() and closed with reject()
// or accept(), that
//  - relays out its controls from its layout tables on every size change (the
//    orientation and the factors come from its own client area, which the
//    program sizes like the main window);
//  - while open, is the target of the libraries' window messages (through the
//    MessageRouter); when it closes, its caller is the target again;
//  - tells its caller, besides the exec() result, whether the user accepted an
//    event in a popup while it was open (AcceptedEvent).
// A screen binds each control to its id (BindControl), does its own set-up in
// SetUpDialog, its orientation-dependent extras in RelayoutExtras, and handles
// messages in OnMessage.
#pragma once

#include <QDialog>
#include <QFont>
#include <QString>
#include <algorithm>
#include <cstddef>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "app/shell/dialog_layout.h"
#include "app/shell/message_router.h"
#include "app/shell/screen_factors.h"
#include "viewhub/viewhub.h"

namespace shell {

class ShellDialog;
struct DeviceItem;

class ShellDialog : public QDialog, public MessageReceiver {
  Q_OBJECT

 public:
  // `layout` may be null (a dialog that keeps its own layout). Dialogs that
  // take no messages (the popup, the keypad) pass takesMessages false. A
  // screen covers its parent; a small dialog (coversParent false) keeps the
  // size its contents ask for.
  explicit ShellDialog(const DialogLayout* layout, QWidget* parent = nullptr,
                       bool takesMessages = true, bool coversParent = true);
  ~ShellDialog() override;

  void BindControl(int id, QWidget* control);
  QWidget* Control(int id) const;
  // Places every bound control of the table for the current client area.
  void Relayout();
  Orientation CurrentLayoutOrientation() const { return orientation_; }

  // Set when the user accepted an event while this dialog was open; the
  // dialog then ends with reject().
  bool AcceptedEvent() const { return acceptedEvent_; }
  void SetAcceptedEvent(bool accepted) { acceptedEvent_ = accepted; }

  void done(int result) override;
  bool OnRoutedMessage(const platform::Message& message) override;

 protected:
  // The dialog's own set-up, once, when it is first shown; before it takes the
  // message target.
  virtual void SetUpDialog() {}
  // After the table placed the controls: texts or visibility that change with
  // the orientation.
  virtual void RelayoutExtras(Orientation) {}
  // A combo box's row reaches down over its open list, so the table puts the
  // box at the top of that row, while a label's text stands in the middle of
  // the label's row: from RelayoutExtras, this moves the box level with its
  // label.
  void LevelWithLabel(int labelId, int boxId);
  // A library message while this dialog is the target; true when taken.
  virtual bool OnMessage(const platform::Message&) { return false; }

  // The common handling of a device event (WM_DEVICE_EVENT) for the dialogs
  // that take them: the event routine runs with the message's slot and record;
  // answer 1 sets the accepted-event flag and ends the dialog with reject(),
  // answer 2 runs the event backup with the dialog staying open. Returns the
  // answer, or -1 when the program has no event screens (the message is then
  // not taken). The record is freed here when taken.
  int HandleDeviceEvent(const platform::Message& message);
  // The same for a phone trigger (WM_PHONE_TRIGGER: lParam the device id);
  // -1 when not taken (no routine, or the device is gone).
  int HandlePhoneTrigger(const platform::Message& message);
  // What answer 1 does; dialogs with more to do on it (the settings' closing
  // flag) extend it.
  virtual void OnEventAccepted();
  // What answer 2 does: the event backup over this dialog. Dialogs that show
  // what a backup adds, or that must close before one runs, replace it.
  virtual void OnEventBackup(int slot, const DeviceEventRecord* record);

  void resizeEvent(QResizeEvent* event) override;
  void showEvent(QShowEvent* event) override;
  // Makes this dialog the message target now (again): the libraries learn the
  // poster anew. Dialogs do it when first shown; the main window also at
  // start-up (it may start hidden) and after each child.
  void TakeMessageTarget();

 private:
  void leaveTarget();
  const DialogLayout* layout_;
  bool takesMessages_;
  bool setUp_ = false;
  bool registered_ = false;
  bool acceptedEvent_ = false;
  Orientation orientation_ = Orientation::Portrait;
  std::map<int, QWidget*> controls_;
};

// The small dialogs that keep their template layout (video option, event
// popup, disk choice, event list, backup option and progress). They are as
// large as their contents, not as the screen that opened them (stretched over
// it, their rows drifted apart), and at least as wide as their title needs in
// the window frame. A dialog whose contents are laid out across the screen's
// width covers its parent as the screens do.
class CBaseDlg : public ShellDialog {
  Q_OBJECT

 public:
  enum class Size { kContents, kCoversParent };
  explicit CBaseDlg(QWidget* parent = nullptr, bool takesMessages = true,
                    Size size = Size::kContents)
      : ShellDialog(nullptr, parent, takesMessages, size == Size::kCoversParent) {}
  QSize sizeHint() const override;

 protected:
  // A title set while the dialog is on the screen widens it when needed.
  void changeEvent(QEvent* event) override;
};

// The width a window needs for the whole of `title` in its frame: the window
// manager draws it in a bold font between the frame's icon and its buttons.
int WindowTitleWidth(const QString& title);

// The bold title font: 11 pixels high, bold, Tahoma (or the sans-serif
// family), drawn in a band 22 pixels high.
class CBoldFont {
 public:
  static constexpr int kBandHeight = 22;
  CBoldFont();
  const QFont& Font() const { return font_; }

 private:
  QFont font_;
};

// A dialog with an optional title band: the title in blue, bold, between x 8
// and the right edge of the 22-pixel band, a black line under the band, then
// the dialog's own drawing (DrawBody).
class CTitleDlg : public ShellDialog {
  Q_OBJECT

 public:
  explicit CTitleDlg(const DialogLayout* layout, QWidget* parent = nullptr)
      : ShellDialog(layout, parent) {}
  void SetTitleText(const QString& title) { title_ = title; }
  const QString& TitleText() const { return title_; }

 protected:
  virtual void DrawBody(QPainter&) {}
  void paintEvent(QPaintEvent* event) override;

 private:
  QString title_;
  CBoldFont boldFont_;
};

// A text of the program's (UTF-8) for a widget.
inline QString ToQString(std::string_view text) {
  return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

// Program text (UTF-8) into a record's fixed text field, cut to leave its
// terminator.
template <size_t N>
void CopyField(char (&field)[N], std::string_view text) {
  const size_t n = std::min(text.size(), N - 1);
  std::memcpy(field, text.data(), n);
  field[n] = '\0';
}

// 0x00BBGGRR, as the screens' colour constants are written.
QColor ColorFromRef(uint32_t colorRef);

// The command bar button of the picture and playback screens that turns the
// screen.
inline constexpr int kCmdRotateScreen = 1309;
// Turns the screen a quarter: the window that covers it takes the other
// orientation (its width and height swapped), and its layout follows.
void RotateScreen(QWidget& window);

// A topmost message box with the system's fixed text (plain: not topmost).
// GUI thread.
void ShowMessage(QWidget* parent, const QString& text, bool topmost = true);
// A damaged file of the user's, told once: "The <what> was damaged. <done>;
// the damaged file was kept as <name>." `done` says what the program did in
// its place; the kept file (DamagedCopyName) is named without its folder.
void TellDamagedFile(std::string_view what, std::string_view done,
                     const std::filesystem::path& keptAs);
// A topmost OK / Cancel question; true for OK.
bool AskOkCancel(QWidget* parent, const QString& caption, const QString& text);
// Where message boxes go instead of the screen (tests): gets the caption (empty
// for a plain message) and text, returns true for OK. Null: the screen again.
using MessageBoxHandler = std::function<bool(const QString& caption, const QString& text)>;
void SetMessageBoxHandler(MessageBoxHandler handler);

}  // namespace shell
