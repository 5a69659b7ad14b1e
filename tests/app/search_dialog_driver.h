// Drives the LAN search dialog in the tests: opens it over a search, counts
// the searches it finished and reads its rows.
#pragma once

#include <QObject>
#include <QTreeWidget>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "app/shell/dialogs/lan_search.h"
#include "shell_fixture.h"

namespace apptest {

struct SearchDialogDriver {
  std::unique_ptr<shell::CSearchDlg> dialog;
  int searches = 0;

  shell::CSearchDlg& openWith(shell::SearchFunction search) {
    dialog = std::make_unique<shell::CSearchDlg>(nullptr, std::move(search));
    QObject::connect(dialog.get(), &shell::CSearchDlg::SearchDone, [this] { ++searches; });
    dialog->show();
    return *dialog;
  }
  bool searched(int n) {
    return waitFor([&] { return searches >= n; });
  }
  // "address port kind" of each row, in the list's order.
  std::vector<std::string> rows() const {
    std::vector<std::string> r;
    for (int i = 0; i < dialog->List()->topLevelItemCount(); ++i) {
      QTreeWidgetItem* row = dialog->List()->topLevelItem(i);
      r.push_back((row->text(0) + " " + row->text(1) + " " + row->text(2)).toStdString());
    }
    return r;
  }
};

}  // namespace apptest
