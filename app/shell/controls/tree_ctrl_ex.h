// The main window's device tree: items drawn over a tiled background that
// scrolls with them, in the program's own item colours and bold font.
#pragma once

#include <QImage>
#include <QTreeWidget>

namespace shell {

class CTreeCtrlEx : public QTreeWidget {
  Q_OBJECT

 public:
  // Item colours (0x00BBGGRR).
  static constexpr uint32_t kNormalBackground = 0x663300;
  static constexpr uint32_t kNormalText = 0xCDCDCD;
  static constexpr uint32_t kSelectedBackground = 0xFF0000;
  static constexpr uint32_t kSelectedText = 0xFFFFFF;

  explicit CTreeCtrlEx(QWidget* parent = nullptr);

  // The bold item font: 12 pixels times the DPI factor, in `face` when it is
  // installed (any letter case), else in the desktop's sans-serif. True when
  // the face was found.
  bool CreateBoldFont(const QString& face, float dpiFactor);
  // Draws background bitmap `bitmapId` at `scale`; 0 when there is no such
  // bitmap (the tree then paints the ordinary way), else 1.
  int SetBackgroundBitmap(int bitmapId, float scale);
  // Where the tile pattern starts: it moves with the scrolled items.
  QPoint TileOrigin() const;

 protected:
  void paintEvent(QPaintEvent* event) override;
  void scrollContentsBy(int dx, int dy) override;

 private:
  QImage tile_;
};

}  // namespace shell
