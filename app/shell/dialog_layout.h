// Layout tables: each relaid screen has two tables of DialogLayoutRow, one for
// portrait (240 x 320 design coordinates) and one for landscape (320 x 240),
// with the same controls in the same order. A combo box row's bottom includes
// its drop-down list. Rows are scaled with the factors of the orientation in use
// (ScaleDesignRect).
#pragma once

#include <span>

namespace shell {

struct DialogLayoutRow {
  int id;
  int left;
  int top;
  int right;
  int bottom;
};

struct DialogLayout {
  const char* dialog;
  int portraitTemplate;
  int landscapeTemplate;
  std::span<const DialogLayoutRow> portrait;
  std::span<const DialogLayoutRow> landscape;
};

namespace layouts {
extern const DialogLayout kMainDlg;         // the main window's tree and buttons
extern const DialogLayout kLoginDlg;        // device properties
extern const DialogLayout kMultiDeviceDlg;  // group editor
extern const DialogLayout kSearchDlg;       // LAN device search
extern const DialogLayout kSettingsDlg;     // settings
extern const DialogLayout kPictureDlg;      // picture browser
extern const DialogLayout kNotifyLogDlg;    // event log
extern const DialogLayout kSpeechDlg;       // phone keypad
// Every table above, for tests and tools.
std::span<const DialogLayout* const> All();
}  // namespace layouts

}  // namespace shell
