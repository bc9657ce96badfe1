// Internal: what the host's list-view control shows, read without a message.
#ifndef TARNEL_READER_LIST_ROWS_H
#define TARNEL_READER_LIST_ROWS_H

#include <array>
#include <string>
#include <vector>

namespace tarnel_reader {

// The five texts of a row of either view.
using ListRow = std::array<std::string, 5>;

// Whether the host's list shows exactly rows, from the top, each with these
// five texts and no others. False when it cannot tell: no control, or not
// winport's own list-view.
bool ListShows(const std::vector<ListRow>& rows);
// Whether the host gave the engine a list control at all.
bool HasListWindow();

// The row of the host's list that shows the download of name from link:
// rows are in the running table's order, not in the order of the task
// table's slots, so a slot's index names another download's row once slots
// are reused. -1 when no row or more than one shows it; index when the list
// cannot be read without a message (not winport's own list-view).
int ListRowOf(const char* name, const char* link, int index);

}  // namespace tarnel_reader

#endif  // TARNEL_READER_LIST_ROWS_H
