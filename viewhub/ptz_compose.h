// Serial byte texts for PTZ cameras and recorder keys ("07 d0 01 ..."), composed
// from the template table of the camera protocols the devices speak.
#pragma once

#include <string>
#include <string_view>

namespace viewhub {

inline constexpr int kPtzProtocolRows = 30;
inline constexpr int kPtzCommandColumns = 1024;

// The template of (protocol row, command column): "0x.." tokens separated by
// blanks; empty where the table has none.
std::string_view PtzTemplate(int protocol, int command);

struct PtzCommandRequest {
  int protocol;  // row: the camera's protocol code
  int command;   // column
  int variant;   // 0 or 1, for templates with two alternatives
  int address;   // the camera's address; outside 1-255 it counts as 0
  int speed;
  int templateRow;  // compose from the row's generic (command 0) template
};

// 1 and the text in out; 0 (out untouched) when the template is empty, marks a
// command the protocol lacks, or the variant asked for is missing.
int ComposePtzCommand(const PtzCommandRequest& request, std::string& out);

// The point (x, y) of a picture of width x height as the grid cell of a 16 x 12
// grid. 0 when the picture is smaller than the grid.
int ComposePtzPosition(int x, int y, int width, int height, std::string& out, int address);

}  // namespace viewhub
