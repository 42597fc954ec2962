// CSV as both programs write it: fields separated by ";", a field quoted only when it holds
// ";", a double quote or a line break (inner quotes doubled), every row ended by CR LF.
// Whole numbers are written without a decimal point, fractions in their shortest round-trip
// form with a point or an exponent (see shortest_repr), texts as they are.
#pragma once

#include <string>
#include <vector>

#include "support/cell.h"

namespace support {

std::string csv_field(const cell& c);
std::string csv_row(const std::vector<cell>& row);
void append_csv_row(std::string& out, const std::vector<cell>& row);
// A header row followed by the rows: one printed block.
std::string csv_block(const std::vector<std::string>& header, const std::vector<std::vector<cell>>& rows);
// The same block appended to out, whose storage a caller can reuse from block to block.
void append_csv_block(std::string& out, const std::vector<std::string>& header,
                      const std::vector<std::vector<cell>>& rows);

}  // namespace support
