// The program's bitmaps, drawn at run time: no image file comes from outside
// the project. Each has the id the screens name it by and is drawn at a scale
// (the high-resolution variants of the handheld are the same pictures drawn
// larger: callers pass the landscape X factor when it is above 1).
#pragma once

#include <QImage>
#include <QPixmap>
#include <vector>

namespace shell::art {

// Design sizes of the strips and images, before scaling.
inline constexpr int kMainButtonWidth = 70;  // bitmaps 300-304, two frames
inline constexpr int kMainButtonHeight = 21;
inline constexpr int kPictureButtonWidth = 36;  // bitmaps 305-310, two frames
inline constexpr int kPictureButtonHeight = 25;
inline constexpr int kTreeImageSize = 14;     // bitmaps 187/189: five images
inline constexpr int kTreeTileSize = 32;      // bitmap 186
inline constexpr int kCommandImageSize = 16;  // bitmaps 191-196

// Draws bitmap `id` at `scale` (at least 1). A null image for an unknown id.
// Strips hold their frames side by side: normal, then the disabled look.
QImage DrawBitmap(int id, float scale);
// How many frames or images bitmap `id` holds (0 for an unknown id).
int FrameCount(int id);
// The images of an image-list bitmap (tree images, command icons), cut apart,
// with white as the transparent colour as the image lists' mask had it.
std::vector<QPixmap> ImageList(int id, float scale);

}  // namespace shell::art
