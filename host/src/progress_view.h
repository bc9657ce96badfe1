// How tarndown shows running downloads: on a terminal, a table redrawn in
// place; otherwise one plain line whenever a download's progress changes.
#ifndef TARNDOWN_PROGRESS_VIEW_H
#define TARNDOWN_PROGRESS_VIEW_H

#include <stdio.h>

#include <map>
#include <string>
#include <vector>

#include "list_table.h"

namespace tarndown {

class ProgressView {
 public:
  // terminal: redraw a table in place on out; else print plain lines.
  ProgressView(FILE* out, bool terminal);

  // Shows the downloading view's rows (name, size, speed, progress, link).
  void Show(const std::vector<Row>& rows);
  // Leaves the table on screen; later output goes below it.
  void Finish();

  // The table as drawn on a terminal, width columns wide at most.
  static std::string Table(const std::vector<Row>& rows, size_t width);

 private:
  FILE* out_;
  bool terminal_;
  int lines_drawn_ = 0;
  std::map<std::string, std::string> last_;  // link -> last plain line
};

}  // namespace tarndown

#endif  // TARNDOWN_PROGRESS_VIEW_H
