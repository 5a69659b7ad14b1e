// The picture browser (CPictureDlg): the snapshots of the Image database,
// newest first, one at a time, with first, previous, next, last, delete and
// delete all.
#pragma once

#include <QImage>

#include "app/screens/image_wnd.h"
#include "app/shell/controls/button_ex.h"
#include "app/shell/media_records.h"
#include "app/shell/shell_dialog.h"

namespace shell {
class CommandBar;
}

namespace screens {

class CPictureDlg : public shell::ShellDialog {
  Q_OBJECT

 public:
  explicit CPictureDlg(QWidget* parent = nullptr);

  // Loads a picture file; false when it cannot be read (no picture then).
  bool LoadPicture(const std::string& path);
  int Position() const { return position_; }
  const QImage& Picture() const { return picture_; }
  CImageWnd* PictureWindow() const { return image_; }
  shell::CButtonEx* Key(int id) const;

  void OnFirst();
  void OnPrevious();
  void OnNext();
  void OnLast();
  void OnDelete();
  void OnDeleteAll();

 protected:
  void SetUpDialog() override;
  void RelayoutExtras(shell::Orientation orientation) override;
  bool OnMessage(const platform::Message& message) override;
  void paintEvent(QPaintEvent* event) override;

 private:
  bool read(int navigation, int index = 0);
  void showCurrent();
  void enable(std::initializer_list<int> ids, bool on);

  CImageWnd* image_;
  shell::CButtonEx* keys_[6];
  shell::CommandBar* commands_ = nullptr;
  QImage picture_;
  shell::ImageRecord current_;
  int position_ = 0;  // 1-based
  bool started_ = false;
};

}  // namespace screens
