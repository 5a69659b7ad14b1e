/*
 * Lets the user edit a group: its name, its sequence time and its member devices, ticked in a tree
 * of the device list. The caller fills name, switchTime and members, SetUpDialog copies them into
 * the controls, and the same fields carry the outcome back, with result at 1 when they are to be
 * kept. The ticks live in ticks_; the check boxes only mirror it, and showing_ marks the times
 * when the code itself changes them.
 */
#include "app/shell/dialogs/group_editor.h"

#include <QIntValidator>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QToolButton>
#include <QTreeWidget>
#include <QVBoxLayout>
#include <algorithm>

#include "app/shell/controls/art.h"
#include "app/shell/strings.h"

namespace shell {
namespace {

// The up-down control beside the seconds edit: it steps its buddy's number
// within its range.
class UpDown : public QWidget {
 public:
  UpDown(QWidget* parent, QLineEdit* buddy, int low, int high) : QWidget(parent) {
    auto* box = new QVBoxLayout(this);
    box->setContentsMargins(0, 0, 0, 0);
    box->setSpacing(0);
    // The order of the steps puts the up arrow above the down arrow.
    for (int step : {1, -1}) {
      auto* b = new QToolButton(this);
      b->setArrowType(step > 0 ? Qt::UpArrow : Qt::DownArrow);
      b->setAutoRepeat(true);
      b->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
      box->addWidget(b);
      connect(b, &QToolButton::clicked, this, [buddy, low, high, step] {
        bool ok = false;
        const int now = buddy->text().toInt(&ok);
        // Text that is no number, such as an empty edit, becomes low with either button. A number
        // is stepped first and clamped after, so at high the up arrow changes nothing, and a typed
        // number far above high drops straight to high.
        buddy->setText(QString::number(std::clamp(ok ? now + step : low, low, high)));
      });
    }
  }
};

QPushButton* button(QWidget* parent, const QString& text) {
  auto* b = new QPushButton(text, parent);
  // A QPushButton in a dialog is auto-default and would be clicked by Enter while it has the
  // focus; without that the key goes on to the dialog, which swallows it.
  b->setAutoDefault(false);
  return b;
}

}  // namespace

CMultiDeviceDlg::CMultiDeviceDlg(const DeviceList& list, QWidget* parent)
    : ShellDialog(&layouts::kMultiDeviceDlg, parent), list_(list), ticks_(list) {
  setWindowTitle(QStringLiteral("Multi-Device"));
  BindControl(1102, new QLabel(QStringLiteral("Name:"), this));
  name_ = new QLineEdit(this);
  name_->setMaxLength(static_cast<int>(kTitleChars));
  BindControl(1105, name_);
  BindControl(1111, new QLabel(QStringLiteral("Sequence Time:"), this));
  seconds_ = new QLineEdit(this);
  // The validator keeps letters out but lets through 0 and an empty edit while typing;
  // typedSeconds checks the real range when the dialog is applied.
  seconds_->setValidator(new QIntValidator(0, 999, seconds_));  // digits only
  BindControl(1112, seconds_);
  BindControl(1113, new UpDown(this, seconds_, kMinSequenceSeconds, kMaxSequenceSeconds));
  BindControl(1114, new QLabel(QStringLiteral("Seconds"), this));
  tree_ = new QTreeWidget(this);
  tree_->setHeaderHidden(true);
  tree_->setObjectName(QStringLiteral("Tree"));
  BindControl(1108, tree_);
  QPushButton* apply = button(this, QStringLiteral("Apply"));
  QPushButton* cancel = button(this, QStringLiteral("Cancel"));
  BindControl(1109, apply);
  BindControl(1110, cancel);
  connect(apply, &QPushButton::clicked, this, &CMultiDeviceDlg::OnApply);
  connect(cancel, &QPushButton::clicked, this, &CMultiDeviceDlg::OnCancel);
  connect(tree_, &QTreeWidget::itemChanged, this, &CMultiDeviceDlg::onItemChanged);
}

CMultiDeviceDlg::~CMultiDeviceDlg() = default;

void CMultiDeviceDlg::SetUpDialog() {
  name_->setText(name);
  seconds_->setText(QString::number(switchTime));
  fillTree();
  // Any way of closing that does not set result afterwards counts as a cancel.
  result = 0;
}

// Builds one node per id in the order ticks_ gives, and remembers it in items_ by id. A parent has
// to come before its children in that order: a child whose parent has no node yet would land at
// the top level.
void CMultiDeviceDlg::fillTree() {
  const ScreenFactors& f = CurrentScreenFactors();
  const bool large = UseHighResolutionBitmaps(f);
  const std::vector<QPixmap> images = art::ImageList(large ? 190 : 189, large ? f.landscapeX : 1);
  auto icon = [&](uint8_t normal, uint8_t selected) {
    // A monitored device looks like any device here.
    auto shown = [](uint8_t i) { return i == kImageMonitored ? kImageDevice : i; };
    QIcon result;
    // An image index past the end of the list leaves that mode of the icon without a picture
    // instead of reading outside the vector.
    if (shown(normal) < images.size()) result.addPixmap(images[shown(normal)], QIcon::Normal);
    if (shown(selected) < images.size()) result.addPixmap(images[shown(selected)], QIcon::Selected);
    return result;
  };
  showing_ = true;
  for (int id : ticks_.Order()) {
    const TreeItem* item = list_.Item(id);
    auto* node = new QTreeWidgetItem({ToQString(item->title)});
    node->setIcon(0, icon(item->image, item->selectedImage));
    node->setFlags(node->flags() | Qt::ItemIsUserCheckable);
    // Qt draws a check box only once the item has a check state, so each node gets one here;
    // showTicks sets the real state at the end.
    node->setCheckState(0, Qt::Unchecked);
    node->setData(0, Qt::UserRole, id);
    QTreeWidgetItem* parent = item->parent ? items_[item->parent->id] : nullptr;
    if (parent)
      parent->addChild(node);
    else
      tree_->addTopLevelItem(node);
    items_[id] = node;
  }
  tree_->expandAll();
  std::vector<uint16_t> given(members.begin(), members.end());
  ticks_.TickMembers(given.data(), static_cast<int>(given.size()));
  // Each ticked member becomes the current item in turn, so the last one stays selected. With 4
  // and 7 ticked, in that order, the selection ends on 7.
  for (uint16_t id : given)
    if (ticks_.IsTicked(id)) tree_->setCurrentItem(items_[id]);
  showing_ = false;
  showTicks();
}

void CMultiDeviceDlg::showTicks() {
  // setCheckState sends itemChanged for a box that changes; the flag makes onItemChanged pass over
  // these, so that only the user's clicks reach ToggleItem.
  showing_ = true;
  for (int id : ticks_.Order())
    items_[id]->setCheckState(0, ticks_.IsTicked(id) ? Qt::Checked : Qt::Unchecked);
  showing_ = false;
}

// Qt has already changed the box when this runs, while ticks_ still holds the old state.
// ToggleItem decides what the click does, and showTicks then sets the boxes from ticks_, before
// the message appears, so the tree behind it already shows the outcome.
void CMultiDeviceDlg::onItemChanged(QTreeWidgetItem* item) {
  if (showing_ || !item) return;
  const int id = item->data(0, Qt::UserRole).toInt();
  const bool nowTicked = item->checkState(0) == Qt::Checked;
  if (nowTicked == ticks_.IsTicked(id)) return;  // not a change of the tick
  const GroupTicks::Toggle t = ticks_.ToggleItem(id);
  showTicks();
  if (t == GroupTicks::Toggle::kRefused)
    ShowMessage(this, ToQString(text::kTooManyGroupDevices), /*topmost=*/false);
}

QTreeWidgetItem* CMultiDeviceDlg::TreeItemOf(int id) const {
  // The range is checked before the index, so 0, a negative id or one above kMaxItemId gives null.
  return id >= 1 && id <= kMaxItemId ? items_[id] : nullptr;
}

// Returns 0 for an empty edit or a number out of range, so 0 can mean "not valid" only as long as
// kMinSequenceSeconds stays above 0.
int CMultiDeviceDlg::typedSeconds() const {
  bool ok = false;
  const int seconds = seconds_->text().toInt(&ok);
  return ok && seconds >= kMinSequenceSeconds && seconds <= kMaxSequenceSeconds ? seconds : 0;
}

// Both checks come before the first assignment: a refused Apply leaves the dialog open and the
// caller's fields as they were.
void CMultiDeviceDlg::OnApply() {
  const int seconds = typedSeconds();
  if (seconds == 0) {
    ShowMessage(this, QStringLiteral("Please enter an integer between %1 and %2.")
                          .arg(kMinSequenceSeconds)
                          .arg(kMaxSequenceSeconds));
    seconds_->setFocus();
    return;
  }
  if (ticks_.TickedDevices() > kMaxGroupMembers) {
    ShowMessage(this, ToQString(text::kTooManyGroupDevices));
    return;
  }
  name = name_->text();
  switchTime = seconds;
  result = 1;
  // Apply closes through reject() just as Cancel does, so the dialog's own return code does not
  // tell them apart; result does.
  reject();
}

void CMultiDeviceDlg::OnCancel() {
  // name and switchTime keep the caller's values here, but done still overwrites members, so the
  // caller has to look at result before using them.
  result = 0;
  reject();
}

bool CMultiDeviceDlg::OnMessage(const platform::Message& message) {
  // A handler returns a negative number for a message that is not its own; the phone trigger is
  // tried only after the device event handler has passed.
  return HandleDeviceEvent(message) >= 0 || HandlePhoneTrigger(message) >= 0;
}

void CMultiDeviceDlg::OnEventAccepted() {
  // The user leaves for the event, not away from the group: what was typed
  // and ticked is kept as after Apply. Seconds Apply would refuse leave the
  // sequence time as it was.
  name = name_->text();
  if (const int seconds = typedSeconds()) switchTime = seconds;
  // The fields are set before the base class runs, so they are ready if it closes the dialog.
  result = 1;
  ShellDialog::OnEventAccepted();
}

void CMultiDeviceDlg::keyPressEvent(QKeyEvent* event) {
  // Enter and Escape never close the editor: a stray key would lose the ticks.
  if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter ||
      event->key() == Qt::Key_Escape) {
    // Returning without the base class keeps QDialog's own handling away, where Escape rejects the
    // dialog.
    event->accept();
    return;
  }
  ShellDialog::keyPressEvent(event);
}

void CMultiDeviceDlg::done(int r) {
  // Only the first call reads the ticks; a repeated one leaves members alone, which the caller may
  // have changed by then.
  if (!closed_) {
    closed_ = true;
    // The members are read back from the ticks however the dialog ends; the
    // result tells the caller whether to keep them.
    members = ticks_.Members();
  }
  ShellDialog::done(r);
}

}  // namespace shell
