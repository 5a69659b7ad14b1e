// The screens' layout tables. Portrait screens end above the command bar at
// about y 268, landscape ones at y 188.
#include "app/shell/dialog_layout.h"

namespace shell::layouts {
namespace {

using Row = DialogLayoutRow;

// Main window: tree 902 and the buttons 903-907.
constexpr Row kMainPortrait[] = {
    {902, 0, 0, 238, 214},     {903, 12, 218, 82, 239},  {904, 85, 218, 155, 239},
    {905, 158, 218, 228, 239}, {906, 49, 243, 119, 264}, {907, 122, 243, 192, 264},
};
constexpr Row kMainLandscape[] = {
    {902, 0, 0, 230, 188},    {903, 240, 17, 310, 38},   {904, 240, 50, 310, 71},
    {905, 240, 83, 310, 104}, {906, 240, 116, 310, 137}, {907, 240, 149, 310, 170},
};

// Device properties: a label and a field per setting (rows 22 apart in
// portrait, 21 in landscape), then the four buttons. In landscape the port
// field sits right of the shortened address field and its label is hidden.
// The labels keep the buttons' margin from the left edge, where the window's
// frame is right beside their text.
constexpr Row kLoginPortrait[] = {
    {1016, 4, 10, 99, 25},      {1017, 106, 8, 231, 28},     // Name
    {1004, 4, 32, 99, 47},      {1005, 106, 30, 231, 50},    // IP Address
    {1006, 4, 54, 99, 69},      {1007, 106, 52, 231, 72},    // Port
    {1008, 4, 76, 99, 91},      {1009, 106, 74, 231, 94},    // User Name
    {1010, 4, 98, 99, 113},     {1011, 106, 96, 231, 116},   // Password
    {1002, 4, 120, 99, 135},    {1003, 106, 118, 231, 218},  // Transfer Method
    {1012, 4, 142, 99, 157},    {1013, 106, 140, 231, 240},  // Stream Format
    {1014, 4, 164, 99, 179},    {1015, 106, 162, 231, 262},  // Av Option
    {1023, 4, 186, 99, 201},    {1024, 106, 184, 231, 284},  // Channel
    {1018, 4, 208, 99, 223},    {1019, 106, 206, 231, 226},  // Phone Number
    {1020, 4, 240, 59, 261},    {1021, 63, 240, 118, 261},
    {1025, 122, 240, 177, 261}, {1022, 181, 240, 236, 261},
};
constexpr Row kLoginLandscape[] = {
    {1016, 4, 6, 99, 21},       {1017, 106, 4, 231, 24},    {1004, 4, 27, 99, 42},
    {1005, 106, 25, 200, 45},   {1006, 4, 27, 99, 42},      {1007, 204, 25, 231, 45},
    {1008, 4, 48, 99, 63},      {1009, 106, 46, 231, 66},   {1010, 4, 69, 99, 84},
    {1011, 106, 67, 231, 87},   {1002, 4, 90, 99, 105},     {1003, 106, 88, 231, 168},
    {1012, 4, 111, 99, 126},    {1013, 106, 109, 231, 189}, {1014, 4, 132, 99, 147},
    {1015, 106, 130, 231, 210}, {1023, 4, 153, 99, 168},    {1024, 106, 151, 231, 231},
    {1018, 4, 174, 99, 189},    {1019, 106, 172, 231, 192}, {1020, 240, 8, 309, 29},
    {1021, 240, 38, 309, 59},   {1025, 240, 68, 309, 89},   {1022, 240, 98, 309, 119},
};

// Group editor: name, sequence time (edit, up-down, "Seconds"), tree, buttons.
constexpr Row kMultiPortrait[] = {
    {1102, 10, 10, 70, 25},   {1105, 75, 8, 228, 28},    {1111, 10, 36, 100, 51},
    {1112, 105, 34, 145, 54}, {1113, 145, 34, 160, 54},  {1114, 165, 36, 228, 51},
    {1108, 10, 64, 228, 236}, {1109, 40, 244, 110, 265}, {1110, 130, 244, 200, 265},
};
constexpr Row kMultiLandscape[] = {
    {1102, 20, 10, 80, 25},   {1105, 85, 8, 217, 28},   {1111, 20, 36, 110, 51},
    {1112, 115, 34, 155, 54}, {1113, 155, 34, 170, 54}, {1114, 175, 36, 217, 51},
    {1108, 20, 64, 217, 180}, {1109, 233, 64, 304, 85}, {1110, 233, 95, 304, 116},
};

// LAN search: the list and Refresh, Login, Close.
constexpr Row kSearchPortrait[] = {
    {1202, 0, 0, 240, 240},
    {1203, 8, 246, 78, 267},
    {1204, 85, 246, 155, 267},
    {1205, 162, 246, 232, 267},
};
constexpr Row kSearchLandscape[] = {
    {1202, 0, 0, 258, 188},
    {1203, 264, 8, 317, 29},
    {1204, 264, 38, 317, 59},
    {1205, 264, 68, 317, 89},
};

// Settings: the tab strip, the Path page (folder tree, image and video folder
// rows) and the Option page (three check boxes, the "Smart Monitor" group with
// its check boxes and the two time boxes). "Flash light" (1424) and "Vibrate"
// (1425) are never shown; they share the rows of 1423 and 1426.
constexpr Row kSettingsPortrait[] = {
    {1403, 0, 244, 238, 264},  {1404, 0, 0, 238, 180},     {1405, 4, 188, 44, 203},
    {1406, 48, 186, 190, 206}, {1407, 194, 186, 236, 206}, {1408, 4, 214, 44, 229},
    {1409, 48, 212, 190, 232}, {1410, 194, 212, 236, 232}, {1420, 8, 8, 230, 28},
    {1421, 8, 32, 230, 52},    {1422, 8, 56, 230, 76},     {1431, 4, 84, 234, 236},
    {1423, 12, 102, 226, 122}, {1424, 12, 102, 226, 122},  {1425, 12, 126, 226, 146},
    {1426, 12, 126, 226, 146}, {1427, 12, 156, 90, 171},   {1428, 94, 154, 144, 234},
    {1429, 12, 184, 90, 199},  {1430, 94, 182, 144, 262},
};
constexpr Row kSettingsLandscape[] = {
    {1403, 0, 168, 318, 188},  {1404, 0, 0, 318, 120},     {1405, 4, 126, 44, 141},
    {1406, 48, 124, 250, 144}, {1407, 256, 124, 316, 144}, {1408, 4, 148, 44, 163},
    {1409, 48, 146, 250, 166}, {1410, 256, 146, 316, 166}, {1420, 4, 4, 156, 24},
    {1421, 4, 28, 156, 48},    {1422, 4, 52, 156, 72},     {1431, 160, 0, 318, 164},
    {1423, 166, 16, 314, 36},  {1424, 166, 16, 314, 36},   {1425, 166, 40, 314, 60},
    {1426, 166, 40, 314, 60},  {1427, 166, 70, 230, 85},   {1428, 234, 68, 290, 148},
    {1429, 166, 96, 230, 111}, {1430, 234, 94, 290, 174},
};

// Picture browser: the picture and first, previous, next, last, delete, delete all.
constexpr Row kPicturePortrait[] = {
    {1302, 0, 0, 240, 228},     {1303, 2, 234, 38, 259},    {1304, 42, 234, 78, 259},
    {1305, 82, 234, 118, 259},  {1306, 122, 234, 158, 259}, {1307, 162, 234, 198, 259},
    {1308, 202, 234, 238, 259},
};
constexpr Row kPictureLandscape[] = {
    {1302, 0, 0, 258, 188},     {1303, 264, 4, 317, 29},   {1304, 264, 35, 317, 60},
    {1305, 264, 66, 317, 91},   {1306, 264, 97, 317, 122}, {1307, 264, 128, 317, 153},
    {1308, 264, 159, 317, 184},
};

// Event log: the list, "Channel" with its box, Backup, Delete, Delete All, Close.
constexpr Row kNotifyPortrait[] = {
    {2402, 0, 0, 240, 200},     {2403, 4, 208, 50, 223},    {2404, 54, 206, 110, 286},
    {2405, 118, 206, 176, 227}, {2406, 182, 206, 236, 227}, {2407, 118, 234, 176, 255},
    {2408, 182, 234, 236, 255},
};
constexpr Row kNotifyLandscape[] = {
    {2402, 0, 0, 240, 188},     {2403, 248, 4, 312, 19},  {2404, 248, 22, 312, 102},
    {2405, 248, 50, 312, 71},   {2406, 248, 78, 312, 99}, {2407, 248, 106, 312, 127},
    {2408, 248, 134, 312, 155},
};

// Phone keypad: the password line, keys 0-9 (2803-2812), * and #, Exit, Del,
// the action and section lines with their (never shown) boxes, the Record and
// Play buttons of the action step and the status line. The keys sit as on a
// telephone: 1 2 3 / 4 5 6 / 7 8 9 / * 0 #.
constexpr Row kSpeechPortrait[] = {
    {2802, 20, 4, 220, 19},     {2803, 88, 144, 152, 178},  // 0
    {2804, 20, 24, 84, 58},     {2805, 88, 24, 152, 58},    {2806, 156, 24, 220, 58},
    {2807, 20, 64, 84, 98},     {2808, 88, 64, 152, 98},    {2809, 156, 64, 220, 98},
    {2810, 20, 104, 84, 138},   {2811, 88, 104, 152, 138},  {2812, 156, 104, 220, 138},
    {2813, 20, 144, 84, 178},   {2814, 156, 144, 220, 178}, {2815, 20, 188, 115, 220},
    {2816, 125, 188, 220, 220}, {2817, 20, 4, 220, 19},     {2818, 20, 24, 220, 104},
    {2819, 20, 4, 220, 19},     {2820, 20, 24, 220, 104},   {2821, 20, 64, 115, 98},
    {2822, 125, 64, 220, 98},   {2823, 0, 232, 240, 252},
};
constexpr Row kSpeechLandscape[] = {
    {2802, 25, 2, 225, 17},   {2803, 93, 130, 157, 162},  // 0
    {2804, 25, 22, 89, 54},   {2805, 93, 22, 157, 54},    {2806, 161, 22, 225, 54},
    {2807, 25, 58, 89, 90},   {2808, 93, 58, 157, 90},    {2809, 161, 58, 225, 90},
    {2810, 25, 94, 89, 126},  {2811, 93, 94, 157, 126},   {2812, 161, 94, 225, 126},
    {2813, 25, 130, 89, 162}, {2814, 161, 130, 225, 162}, {2815, 235, 22, 295, 54},
    {2816, 235, 58, 295, 90}, {2817, 25, 2, 225, 17},     {2818, 25, 22, 225, 102},
    {2819, 25, 2, 225, 17},   {2820, 25, 22, 225, 102},   {2821, 25, 58, 120, 94},
    {2822, 130, 58, 225, 94}, {2823, 0, 168, 320, 188},
};

}  // namespace

const DialogLayout kMainDlg{"CMainDlg", 900, 901, kMainPortrait, kMainLandscape};
const DialogLayout kLoginDlg{"CLoginDlg", 1000, 1001, kLoginPortrait, kLoginLandscape};
const DialogLayout kMultiDeviceDlg{"CMultiDeviceDlg", 1100, 1101, kMultiPortrait, kMultiLandscape};
const DialogLayout kSearchDlg{"CSearchDlg", 1200, 1201, kSearchPortrait, kSearchLandscape};
const DialogLayout kSettingsDlg{"CSettingsDlg", 1400, 1402, kSettingsPortrait, kSettingsLandscape};
const DialogLayout kPictureDlg{"CPictureDlg", 1300, 1301, kPicturePortrait, kPictureLandscape};
const DialogLayout kNotifyLogDlg{"CNotifyLogDlg", 2400, 2401, kNotifyPortrait, kNotifyLandscape};
const DialogLayout kSpeechDlg{"CSpeechDlg", 2800, 2801, kSpeechPortrait, kSpeechLandscape};

std::span<const DialogLayout* const> All() {
  static const DialogLayout* const all[] = {&kMainDlg,      &kLoginDlg,    &kMultiDeviceDlg,
                                            &kSearchDlg,    &kSettingsDlg, &kPictureDlg,
                                            &kNotifyLogDlg, &kSpeechDlg};
  return all;
}

}  // namespace shell::layouts
