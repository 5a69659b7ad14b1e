#include "app/shell/shell_dialog.h"

#include <QApplication>
#include <QComboBox>
#include <QFontMetrics>
#include <QGridLayout>
#include <QMessageBox>
#include <QPainter>
#include <QResizeEvent>
#include <QShowEvent>
#include <algorithm>
#include <cstdlib>
#include <memory>

#include "app/shell/phone/phone_link.h"
#include "app/shell/program_services.h"

namespace shell {

QColor ColorFromRef(uint32_t ref) {
  return QColor(static_cast<int>(ref & 0xFF), static_cast<int>((ref >> 8) & 0xFF),
                static_cast<int>((ref >> 16) & 0xFF));
}

void RotateScreen(QWidget& window) {
  window.resize(window.height(), window.width());
}

namespace {

MessageBoxHandler gMessageBoxHandler;

// The event screens of the installed services (null: none).
EventScreens* eventScreens() {
  ProgramServices* services = InstalledServices();
  return services ? services->events : nullptr;
}

}  // namespace

void SetMessageBoxHandler(MessageBoxHandler handler) {
  gMessageBoxHandler = std::move(handler);
}

// A window only as wide as its contents ("Disk is full!", a combo box and
// two buttons) leaves its title a few pixels and the window manager shows
// "O..." or "Back... ption". The width takes the whole title in a bold title
// font with room for the frame's icon and three buttons (each about a line
// and a half wide with its gap) and the title's own padding: eight lines'
// height in all, which window managers' usual themes fit in.
int WindowTitleWidth(const QString& title) {
  QFont font = QApplication::font("QMdiSubWindowTitleBar");
  font.setBold(true);
  const QFontMetrics metrics(font);
  return metrics.horizontalAdvance(title) + 8 * metrics.height();
}

namespace {

void fitTitle(QMessageBox& box) {
  auto* grid = qobject_cast<QGridLayout*>(box.layout());
  if (!grid) return;
  grid->addItem(new QSpacerItem(WindowTitleWidth(box.windowTitle()), 0, QSizePolicy::Fixed,
                                QSizePolicy::Fixed),
                grid->rowCount(), 0, 1, grid->columnCount());
}

}  // namespace

void ShowMessage(QWidget* parent, const QString& text, bool topmost) {
  if (gMessageBoxHandler) {
    gMessageBoxHandler(QString(), text);
    return;
  }
  QMessageBox box(QMessageBox::NoIcon, QStringLiteral("Orbisview"), text, QMessageBox::Ok, parent);
  if (topmost) box.setWindowFlag(Qt::WindowStaysOnTopHint);
  fitTitle(box);
  box.exec();
}

void TellDamagedFile(std::string_view what, std::string_view done,
                     const std::filesystem::path& keptAs) {
  const std::string text = "The " + std::string(what) + " was damaged. " + std::string(done) +
                           "; the damaged file was kept as " + keptAs.filename().string() + ".";
  ShowMessage(nullptr, QString::fromStdString(text));
}

bool AskOkCancel(QWidget* parent, const QString& caption, const QString& text) {
  if (gMessageBoxHandler) return gMessageBoxHandler(caption, text);
  QMessageBox box(QMessageBox::Question, caption, text, QMessageBox::Ok | QMessageBox::Cancel,
                  parent);
  box.setWindowFlag(Qt::WindowStaysOnTopHint);
  fitTitle(box);
  return box.exec() == QMessageBox::Ok;
}

ShellDialog::ShellDialog(const DialogLayout* layout, QWidget* parent, bool takesMessages,
                         bool coversParent)
    : QDialog(parent), layout_(layout), takesMessages_(takesMessages) {
  // A screen covers the main window, as it covered the handheld's screen.
  if (parent && coversParent) resize(parent->size());
}

ShellDialog::~ShellDialog() {
  leaveTarget();
}

void ShellDialog::BindControl(int id, QWidget* control) {
  controls_[id] = control;
}

QWidget* ShellDialog::Control(int id) const {
  auto it = controls_.find(id);
  return it == controls_.end() ? nullptr : it->second;
}

void ShellDialog::Relayout() {
  const QSize client = size();
  orientation_ = OrientationOf(client.width(), client.height());
  if (layout_) {
    const ScreenFactors factors =
        ComputeScreenFactors(client.width(), client.height(), logicalDpiX());
    const AxisFactors axis = FactorsFor(factors, orientation_);
    const auto rows =
        orientation_ == Orientation::Portrait ? layout_->portrait : layout_->landscape;
    for (const DialogLayoutRow& row : rows) {
      QWidget* control = Control(row.id);
      if (!control) continue;  // a control this screen does not have is skipped
      const common::Rect r =
          ScaleDesignRect(common::Rect{row.left, row.top, row.right, row.bottom}, axis);
      int height = r.bottom - r.top;
      // A combo box row reaches down over its open list; the box itself is
      // only as high as its field.
      if (qobject_cast<QComboBox*>(control))
        height = std::min(height, control->sizeHint().height());
      control->setGeometry(r.left, r.top, r.right - r.left, height);
    }
  }
  RelayoutExtras(orientation_);
}

void ShellDialog::LevelWithLabel(int labelId, int boxId) {
  QWidget* label = Control(labelId);
  QWidget* box = Control(boxId);
  if (!label || !box) return;
  box->move(box->x(), label->y() + (label->height() - box->height()) / 2);
}

void ShellDialog::resizeEvent(QResizeEvent* event) {
  QDialog::resizeEvent(event);
  Relayout();
}

void ShellDialog::showEvent(QShowEvent* event) {
  QDialog::showEvent(event);
  if (setUp_) return;
  setUp_ = true;
  raise();
  activateWindow();
  SetUpDialog();
  Relayout();
  if (takesMessages_) TakeMessageTarget();
}

void ShellDialog::TakeMessageTarget() {
  if (MessageRouter* router = MessageRouter::Instance()) {
    router->RegisterTarget(this);
    registered_ = true;
  }
  if (PhoneLink* phone = CurrentPhoneLink()) phone->TakeTarget(this);
}

void ShellDialog::leaveTarget() {
  if (!registered_) return;
  registered_ = false;
  if (MessageRouter* router = MessageRouter::Instance()) router->UnregisterTarget(this);
  if (PhoneLink* phone = CurrentPhoneLink()) phone->LeaveTarget(this);
}

void ShellDialog::done(int result) {
  // The caller is the message target again from here on, so a message that
  // arrives while the dialog winds down reaches it.
  leaveTarget();
  QDialog::done(result);
}

bool ShellDialog::OnRoutedMessage(const platform::Message& message) {
  return OnMessage(message);
}

int ShellDialog::HandleDeviceEvent(const platform::Message& message) {
  EventScreens* events = eventScreens();
  if (message.msg != WM_DEVICE_EVENT || !events) return -1;
  // The record is the message's own copy; it lives until this handling ends.
  std::unique_ptr<DeviceEventRecord, decltype(&std::free)> record(
      reinterpret_cast<DeviceEventRecord*>(message.lParam), &std::free);
  const int slot = static_cast<int>(message.wParam);
  const int answer = events->HandleNotify(slot, record.get(), this, false);
  if (answer == 1) {
    OnEventAccepted();
  } else if (answer == 2) {
    OnEventBackup(slot, record.get());
  }
  return answer;
}

void ShellDialog::OnEventBackup(int slot, const DeviceEventRecord* record) {
  if (EventScreens* events = eventScreens()) events->BackupFromEvent(slot, record, this, false);
}

int ShellDialog::HandlePhoneTrigger(const platform::Message& message) {
  EventScreens* events = eventScreens();
  PhoneLink* phone = CurrentPhoneLink();
  if (message.msg != WM_PHONE_TRIGGER || !events || !phone) return -1;
  DeviceItem* device = phone->DeviceById(static_cast<int>(message.lParam));
  if (!device) return -1;
  const int answer = events->HandlePhoneTrigger(*device, this, false);
  if (answer == 1) OnEventAccepted();
  return answer;
}

void ShellDialog::OnEventAccepted() {
  SetAcceptedEvent(true);
  reject();
}

QSize CBaseDlg::sizeHint() const {
  QSize size = ShellDialog::sizeHint();
  size.setWidth(std::max(size.width(), WindowTitleWidth(windowTitle())));
  return size;
}

void CBaseDlg::changeEvent(QEvent* event) {
  ShellDialog::changeEvent(event);
  if (event->type() != QEvent::WindowTitleChange) return;
  // Before the first show the size hint decides; afterwards the window grows.
  const int needed = WindowTitleWidth(windowTitle());
  if ((isVisible() || testAttribute(Qt::WA_Resized)) && width() < needed) resize(needed, height());
}

CBoldFont::CBoldFont() {
  font_.setFamilies({QStringLiteral("Tahoma"), QStringLiteral("Sans Serif")});
  font_.setStyleHint(QFont::SansSerif);
  font_.setPixelSize(11);
  font_.setBold(true);
}

void CTitleDlg::paintEvent(QPaintEvent* event) {
  QDialog::paintEvent(event);
  QPainter painter(this);
  if (!title_.isEmpty()) {
    painter.save();
    painter.setFont(boldFont_.Font());
    painter.setPen(ColorFromRef(0x9C0000));
    painter.drawText(QRect(8, 0, width() - 8, CBoldFont::kBandHeight),
                     Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine, title_);
    painter.restore();
    painter.setPen(Qt::black);
    painter.drawLine(0, CBoldFont::kBandHeight, width(), CBoldFont::kBandHeight);
  }
  DrawBody(painter);
}

}  // namespace shell
