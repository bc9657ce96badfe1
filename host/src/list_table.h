// Reading the host's list-view control and printing it as a text table.
#ifndef TARNDOWN_LIST_TABLE_H
#define TARNDOWN_LIST_TABLE_H

#include <stdint.h>

#include <string>
#include <vector>

#include "winport.h"

namespace tarndown {

using Row = std::vector<std::string>;

// Every row of the list-view control hwnd, each with its first columns
// texts, trailing line feeds removed: one consistent snapshot, read on the
// calling thread (any thread) without a message to the control.
std::vector<Row> ReadRows(HWND hwnd, int columns);

// text with every control character (C0, DEL, C1), every bidirectional
// control (U+061C, U+200E, U+200F, U+202A to U+202E, U+2066 to U+2069) and
// every byte that is not part of a whole UTF-8 sequence replaced by one "?"
// each, so that a text from a server cannot move the cursor, clear the
// screen, set the title or show its letters in another order.
std::string Printable(const std::string& text);

// A progress bar of width cells for percent (0 to 100), e.g. "[#####.....]".
std::string ProgressBar(int percent, int width);

// rows laid out under headers in columns as wide as their widest cell, each
// cell cut to max_width display columns; one line per row.
std::string FormatTable(const std::vector<std::string>& headers, const std::vector<Row>& rows,
                        size_t max_width);

// Display columns of a UTF-8 text (East Asian wide characters count two).
size_t DisplayWidth(const std::string& text);

// text cut to at most width display columns, a cut marked with "…".
std::string FitText(const std::string& text, size_t width);

}  // namespace tarndown

#endif  // TARNDOWN_LIST_TABLE_H
