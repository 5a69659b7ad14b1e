/*
 * Turns a protocol row and a command number into the byte text sent to a PTZ camera, in two
 * stages. First a table of templates is built once from short per-command byte fragments wrapped
 * in the frame of each protocol family. Then ComposePtzCommand splits one template into tokens,
 * copies the fixed bytes, and replaces the "0x%" placeholders with the address and running
 * checksums. The table is read-only after its construction, and the composing functions keep their
 * state in locals. ComposePtzPosition uses no template and formats its one message directly.
 */
#include "viewhub/ptz_compose.h"

#include <array>
#include <cstdio>
#include <vector>

namespace viewhub {
namespace {

// The bytes that vary per command in each template family (hexadecimal, blank
// separated; null where the family lacks the command). The preset commands
// 0-15 are built from their own rule below, and so are the few entries that
// follow no family.
struct CommandBytes {
  // Matches the column number of the template table. buildTemplate takes the first entry that
  // matches, so a second entry for the same command would be ignored, as would one below 16, which
  // returns before the search.
  int command;
  const char* camera;  // rows 8, 11, 26: X Y Z
  // Separate from the camera bytes because some commands differ, as 54 does with BB instead of BF,
  // and because 81-84 exist in this row alone.
  const char* row28;   // X Y Z
  const char* pelcoD;  // rows 18, 25: C1 C2 D1 D2
  const char* pelcoP;  // row 29: D1 D2 D3 D4
  const char* row24;   // B
  const char* row27;   // B
};

constexpr CommandBytes kCommandBytes[] = {
    {18, nullptr, nullptr, nullptr, nullptr, "61", "1A"},
    {19, nullptr, nullptr, nullptr, nullptr, "62", "19"},
    {20, nullptr, nullptr, nullptr, nullptr, "63", "10"},
    {21, nullptr, nullptr, nullptr, nullptr, "70", nullptr},
    {24, "4B FF EF", "4B FF EF", "00 07 00 63", "20 00 00 00", nullptr, nullptr},
    {30, "4B FE FF", "4B FE FF", "00 20 00 00", "00 20 00 00", nullptr, nullptr},
    {31, "4B FD FF", "4B FD FF", "00 40 00 00", "00 40 00 00", nullptr, nullptr},
    {32, "4B F7 FF", "4B F7 FF", "01 00 00 00", "01 00 00 00", nullptr, nullptr},
    {33, "4B FB FF", "4B FB FF", "00 80 00 00", "02 00 00 00", nullptr, nullptr},
    {34, nullptr, nullptr, nullptr, nullptr, nullptr, "16"},
    {35, nullptr, nullptr, nullptr, nullptr, nullptr, "17"},
    {38, nullptr, nullptr, nullptr, nullptr, nullptr, "0F"},
    {42, nullptr, nullptr, nullptr, nullptr, "5A", nullptr},
    {43, nullptr, nullptr, nullptr, nullptr, "73", nullptr},
    {44, nullptr, nullptr, nullptr, nullptr, "4B", "26"},
    {45, nullptr, nullptr, nullptr, nullptr, nullptr, "6E"},
    {46, "4B FF 7F", "4B FF 7F", nullptr, nullptr, "0D", "48"},
    {47, "4B 0F FF", "4B 0F FF", "00 00 00 00", "00 00 00 00", "4E", "14"},
    {48, nullptr, nullptr, nullptr, nullptr, "72", "1B"},
    {49, nullptr, nullptr, nullptr, nullptr, "4C", "5B"},
    {50, nullptr, nullptr, nullptr, nullptr, "52", "5A"},
    {51, nullptr, nullptr, nullptr, nullptr, "55", "1C"},
    {52, nullptr, nullptr, nullptr, nullptr, "53", "1D"},
    {53, nullptr, nullptr, nullptr, nullptr, "50", "13"},
    {54, "4B BF FF", "4B BB FF", "00 04 20 20", "00 04 00 00", "4C", "02"},
    {55, "4B EF FF", "4B EE FF", "00 08 20 20", "00 08 00 00", "55", "00"},
    {56, "4B FF BF", "4B FF BF", nullptr, nullptr, "4D", "18"},
    {57, "4B DF FF", "4B DD FF", "00 10 20 20", "00 10 00 00", "4E", "01"},
    {58, "4B 7F FF", "4B 77 FF", "00 02 20 20", "00 02 00 00", "52", "03"},
    {62, "4B FE FF", "4B FE FF", "00 20 00 00", "00 20 00 00", nullptr, nullptr},
    {63, "4B FD FF", "4B FD FF", "00 40 00 00", "00 40 00 00", nullptr, nullptr},
    {64, nullptr, nullptr, nullptr, nullptr, nullptr, "27"},
    {65, nullptr, nullptr, nullptr, nullptr, nullptr, "15"},
    {66, nullptr, nullptr, nullptr, nullptr, nullptr, "25"},
    {67, "4B AF FF", "4B AA FF", nullptr, nullptr, nullptr, nullptr},
    {68, "4B 6F FF", "4B 66 FF", nullptr, nullptr, nullptr, nullptr},
    {69, "4B 9F FF", "4B 99 FF", nullptr, nullptr, nullptr, nullptr},
    {70, "4B 5F FF", "4B 55 FF", nullptr, nullptr, nullptr, nullptr},
    {71, nullptr, nullptr, nullptr, nullptr, nullptr, "73"},
    {72, nullptr, nullptr, nullptr, nullptr, nullptr, "74"},
    {73, nullptr, nullptr, nullptr, nullptr, nullptr, "75"},
    {74, nullptr, nullptr, nullptr, nullptr, nullptr, "76"},
    {75, nullptr, nullptr, nullptr, nullptr, nullptr, "77"},
    {76, nullptr, nullptr, nullptr, nullptr, nullptr, "78"},
    {77, nullptr, nullptr, nullptr, nullptr, nullptr, "79"},
    {78, nullptr, nullptr, nullptr, nullptr, nullptr, "7A"},
    {79, nullptr, nullptr, nullptr, nullptr, nullptr, "7B"},
    {80, "4B FF FD", "4B FF FD", "40 00 30 30", "40 00 30 30", nullptr, nullptr},
    {81, nullptr, "4B BF FF", nullptr, nullptr, nullptr, nullptr},
    {82, nullptr, "4B EF FF", nullptr, nullptr, nullptr, nullptr},
    {83, nullptr, "4B DF FF", nullptr, nullptr, nullptr, nullptr},
    {84, nullptr, "4B 7F FF", nullptr, nullptr, nullptr, nullptr},
};

// The preset command byte of rows 24 and 27 for commands 0-15.
constexpr std::array<int, 16> kRow24Presets = {0x31, 0x32, 0x33, 0x34, 0x35, 0x36, 0x37, 0x38,
                                               0x39, 0x41, 0x42, 0x43, 0x44, 0x45, 0x46, 0x47};
// Row 27 numbers its presets without a gap, 0x37 for command 0 up to 0x46 for command 15, so a
// base is enough. Row 24 jumps from 0x39 to 0x41 and needs its array.
constexpr int kRow27FirstPreset = 0x37;

// Rows not listed keep empty cells. A row added here also needs a case in both parts of
// buildTemplate, the presets and the byte selection; without them its presets stay empty and its
// other commands read as lacking.
constexpr int kFilledRows[] = {8, 11, 18, 24, 25, 26, 27, 28, 29};
// One more than the highest command in kCommandBytes, 84. An entry above that is not reached until
// this grows with it.
constexpr int kFilledColumns = 85;
// A filled row's command that the protocol lacks.
constexpr const char* kNoCommand = "0x00";

// Each byte must be exactly two characters, because the loop advances by two and a lone digit
// would carry it past the terminator. Every token gets a leading blank, so "4B FE" becomes " 0x4B
// 0xFE" and can be appended straight to a frame.
std::string tokens(const char* bytes) {
  std::string out;
  for (const char* p = bytes; *p;) {
    if (*p == ' ') {
      ++p;
      continue;
    }
    out += " 0x";
    out += p[0];
    out += p[1];
    p += 2;
  }
  return out;
}

std::string hexByte(int value) {
  char text[8];
  std::snprintf(text, sizeof text, " 0x%02X", value & 0xFF);
  return text;
}

// The leading 0x07 counts the bytes after it: D0, address, 0x%1, X, Y, Z and the checksum. For
// command 30 at address 1 the composed part is 07 D0 01 55 4B FE FF 6E, where 6E is the low byte
// of the sum from D0 to FF.
std::string cameraFamily(const std::string& xyz) {
  return "0x07 0xD0 0x%d 0x%1" + xyz + " 0x%2";
}
// The 0x%6 checksum leaves out both 07 and FF. Command 55 in row 18 at address 1 gives
// 01+00+08+20+20 = 49 (hexadecimal).
std::string pelcoD(const std::string& c1d2) {
  return "0x07 0xFF 0x%d" + c1d2 + " 0x%6";
}
// Here the check byte is an exclusive or from A0 through AF. Command 55 at address 1 gives
// A0^01^00^08^00^00^AF = 06.
std::string pelcoP(const std::string& d1d4) {
  return "0x08 0xA0 0x%d" + d1d4 + " 0xAF 0x%5";
}

// Presets of the Pelco rows: go to preset n, separator, set preset n.
std::string pelcoDPreset(int n) {
  // The 0x12 before the first separator never reaches the output, since composing starts afresh at
  // that separator. Variant 0 takes the first message and variant 1 the second.
  return "0x12 0x%7 0x07 0xFF 0x%d 0x00 0x07 0x00" + hexByte(n) +
         " 0x%6 0x%7 0x07 0xFF 0x%d 0x00 0x03 0x00" + hexByte(n) + " 0x%6";
}
std::string pelcoPPreset(int n) {
  const int length = n <= 2 ? 0x08 : 0x07;
  return "0x12 0x%7 0x08 0xA0 0x%d 0x00 0x07 0x00" + hexByte(n) + " 0xAF 0x%5 0x%7" +
         hexByte(length) + " 0xA0 0x%d 0x00 0x03 0x00" + hexByte(n) + " 0xAF 0x%5";
}

std::string buildTemplate(int row, int command) {
  if (command < 16) {
    switch (row) {
      case 8:
      case 11:
      case 26:
        return cameraFamily(" 0x50" + hexByte(command) + " 0x00");
      case 28:
        return cameraFamily(" 0x47 0xFF" + hexByte(command));
      case 18:
      case 25:
        return pelcoDPreset(command + 1);
      case 29:
        return pelcoPPreset(command + 1);
      case 24:
        return "0x05 0xFF 0xC0 0x%d" + hexByte(kRow24Presets[command]) + " 0x7F";
      case 27:
        return "0x02" + hexByte(kRow27FirstPreset + command) + " 0x00";
    }
    return {};
  }
  // Entries that follow no family.
  if (row == 25 && (command == 62 || command == 63))
    return std::string("0x0D 0x%3 0x07 0xFF 0x%d 0x00 ") + (command == 62 ? "0x20" : "0x40") +
           " 0x20 0x20 0x%6 0x%4 0x28 0x%5 0x32";
  if (row == 26 && command == 80) return "0x07 0xD0 0x00 0x3C 0x4B 0xFF 0xFD 0x00 0x01 0x23";
  // These three checks must stand before the search: kCommandBytes has bytes for each of these
  // commands in the column the row shares with others, so the search would return a full template.
  if (row == 8 && command == 80) return kNoCommand;
  if (row == 11 && command == 47) return kNoCommand;
  if (row == 25 && command == 24) return kNoCommand;

  for (const CommandBytes& entry : kCommandBytes) {
    if (entry.command != command) continue;
    const char* bytes = nullptr;
    switch (row) {
      case 8:
      case 11:
      case 26:
        bytes = entry.camera;
        break;
      case 28:
        bytes = entry.row28;
        break;
      case 18:
      case 25:
        bytes = entry.pelcoD;
        break;
      case 29:
        bytes = entry.pelcoP;
        break;
      case 24:
        bytes = entry.row24;
        break;
      case 27:
        bytes = entry.row27;
        break;
    }
    // The command exists in another family only. The marker, unlike an empty cell, says that the
    // row itself is known; ComposePtzCommand returns 0 for both.
    if (!bytes) return kNoCommand;
    const std::string variable = tokens(bytes);
    switch (row) {
      case 18:
      case 25:
        return pelcoD(variable);
      case 29:
        return pelcoP(variable);
      case 24:
        return "0x05 0xFF 0xC0 0x%d" + variable + " 0x7F";
      case 27:
        return "0x02" + variable + " 0x00";
      default:
        return cameraFamily(variable);
    }
  }
  return kNoCommand;
}

// Cells are stored row after row, so a cell's index is row * kPtzCommandColumns + command.
// PtzTemplate must use the same formula.
struct TemplateTable {
  std::vector<std::string> cells;  // rows x columns; most stay empty
  TemplateTable() : cells(static_cast<size_t>(kPtzProtocolRows) * kPtzCommandColumns) {
    for (int row : kFilledRows)
      for (int command = 0; command < kFilledColumns; ++command)
        cells[static_cast<size_t>(row) * kPtzCommandColumns + command] =
            buildTemplate(row, command);
  }
};

// Built on the first call, which the language makes safe between threads, and not changed
// afterwards. The views PtzTemplate hands out therefore stay valid while the program runs.
const TemplateTable& table() {
  static const TemplateTable instance;
  return instance;
}

// The returned views point into the caller's text, which must outlive them. Runs of blanks and
// blanks at either end yield no empty tokens.
std::vector<std::string_view> split(std::string_view text) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
    size_t j = i;
    while (j < text.size() && text[j] != ' ' && text[j] != '\t') ++j;
    if (j > i) out.push_back(text.substr(i, j - i));
    i = j;
  }
  return out;
}

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The format must consume exactly one int. Output beyond 15 characters would be cut, which the
// short hexadecimal formats used here never reach.
void appendf(std::string& out, const char* format, int value) {
  char text[16];
  std::snprintf(text, sizeof text, format, value);
  out += text;
}

}  // namespace

std::string_view PtzTemplate(int protocol, int command) {
  if (protocol < 0 || protocol >= kPtzProtocolRows || command < 0 || command >= kPtzCommandColumns)
    return {};
  return table().cells[static_cast<size_t>(protocol) * kPtzCommandColumns + command];
}

int ComposePtzCommand(const PtzCommandRequest& request, std::string& out) {
  // With templateRow set, column 0 supplies the frame and the command number is written into it
  // further down, so commands without a column of their own can be composed too.
  const std::string_view text =
      PtzTemplate(request.protocol, request.templateRow ? 0 : request.command);
  const std::vector<std::string_view> list = split(text);
  if (list.empty() || list[0] == "0x00") return 0;
  const int address = request.address >= 1 && request.address <= 255 ? request.address : 0;
  const bool rowPreset = request.templateRow && (request.protocol == 18 || request.protocol == 25 ||
                                                 request.protocol == 29);
  const bool rowCamera = request.templateRow && (request.protocol == 8 || request.protocol == 11);
  std::string camPrefix;
  if (rowCamera) {
    char prefix[32];
    std::snprintf(prefix, sizeof prefix, "07 D0 %.2x 55 50 ", address);
    camPrefix = prefix;
  }

  // Collected apart from out, so that a failure halfway leaves the caller's string as it was.
  std::string composed;
  int sum1 = 0, sum2 = 0, xorValue = 0, index = 0, separators = 0;
  for (size_t i = 0; i < list.size(); ++i) {
    const std::string_view token = list[i];
    // A separator discards what was collected and restarts the sums and the index, so that
    // positions count from the start of the chosen message. Templates without a separator ignore
    // the variant.
    if (token == "0x%7") {
      ++separators;
      if (separators > 1) break;  // the end of the variant being composed
      composed.clear();
      sum1 = sum2 = xorValue = index = 0;
      if (request.variant == 1) {
        size_t next = i + 1;
        while (next < list.size() && list[next] != "0x%7") ++next;
        if (next >= list.size()) return 0;  // no second variant
        i = next;
        separators = 1;
        // The second variant's part ends at a further separator, if any.
        continue;
      }
      if (request.variant != 0) return 0;
      continue;
    }
    if (token == "0x%d" || token == "0x%b") {
      appendf(composed, "%.2x ", address);
      sum1 += address;
      sum2 += address;
      xorValue ^= address;
    } else if (token == "0x%1") {
      appendf(composed, "%.2x ", 0x55);
      sum1 += 0x55;
    } else if (token == "0x%2") {
      appendf(composed, "%.2X ", sum1 & 0xFF);
    } else if (token == "0x%6") {
      appendf(composed, "%.2x ", sum2 & 0xFF);
    } else if (token == "0x%5") {
      appendf(composed, "%.2x ", xorValue & 0xFF);
    } else {
      // Drops the "0x" and keeps the two characters after it. A token shorter than four characters
      // contributes only a blank.
      const std::string_view digits = token.size() >= 4 ? token.substr(2, 2) : token.substr(0, 0);
      const int high = digits.size() == 2 ? hexDigit(digits[0]) : -1;
      const int low = digits.size() == 2 ? hexDigit(digits[1]) : -1;
      // Tokens that are not hexadecimal ("0x%3") are copied as text and add nothing.
      int value = high >= 0 && low >= 0 ? high * 16 + low : 0;
      // After the separator both Pelco preset layouts hold the preset number at index 6, as in 07
      // FF address 00 07 00 n. Presets count from 1, so command 4 writes 5; the new value also
      // enters the checksum, which at address 1 becomes 01+07+05 = 0D.
      if (rowPreset && index == 6) {
        value = request.command + 1;
        appendf(composed, "%x ", value);
      } else if (rowCamera && index == 5 && composed.find(camPrefix) != std::string::npos) {
        // Index 5 follows 07 D0 address 55 50. The prefix test makes sure that the template really
        // is the preset form before its number is replaced.
        value = request.command;
        appendf(composed, "%x ", value);
      } else {
        composed.append(digits);
        composed += ' ';
      }
      // The length byte at index 0 belongs to no checksum, and sum2 also skips index 1, the FF of
      // Pelco D. A checksum placeholder covers only the tokens before it, so the order within a
      // template matters.
      if (index >= 1) {
        sum1 += value;
        xorValue ^= value;
      }
      if (index >= 2) sum2 += value;
    }
    ++index;
  }
  if (separators > 0 && request.variant != 0 && request.variant != 1) return 0;
  // Speed and the closing byte come after the checksum and are not covered by it. The closing byte
  // depends on whether the template had separators.
  appendf(composed, "%.2x ", request.speed & 0xFF);
  composed += separators > 0 ? "32 " : "23 ";
  out = composed;
  return 1;
}

int ComposePtzPosition(int x, int y, int width, int height, std::string& out, int address) {
  // A picture narrower than 16 or lower than 12 pixels has no grid.
  if (width < 16 || height < 12) return 0;
  // The size check above keeps both divisors at 1 or more. In a 640 x 480 picture a cell is 40 x
  // 40, so the point (320, 240) falls in column 8, row 6, and position becomes 0x68.
  const int column = x / (width / 16);
  const int row = y / (height / 12);
  const int position = ((row & 0xF) << 4) | (column & 0xF);
  const int addr = address >= 1 && address <= 255 ? address : 0;
  char text[64];
  // 0x5D is the low byte of the fixed part of the sum, D0+3C+52+FF = 25D. Position 68 at address 1
  // gives 68+01+5D = C6, hence "07 D0 01 3C 52 68 FF C6 01 32 ". Changing a fixed byte before the
  // checksum means changing this constant too.
  std::snprintf(text, sizeof text, "07 D0 %.2x 3C 52 %.2X FF %.2X 01 32 ", addr, position,
                (position + addr + 0x5D) & 0xFF);
  out = text;
  return 1;
}

}  // namespace viewhub
