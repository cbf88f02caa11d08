#pragma once
// Numbers and amounts as the grids show them, free of widgets, so that a model that sorts or reads
// a grid's texts agrees with the grid.
#include <QString>

namespace kw {

// Numbers as the windows show them: an optional sign and dollar sign, digits with or without
// thousands separators, a fraction and an exponent, blanks around.
bool ParseGridNumber(const QString& s, double& value);

// The text a cell editor starts with: an amount such as "$1,234.50" is edited as "1234.50";
// any other text is edited as it is.
QString MoneyEditText(const QString& cellText);

}  // namespace kw
