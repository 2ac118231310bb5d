// src/base/number_text.h
#pragma once
#include <string>

namespace orvid::base {

// The shortest text of x with at most 15 significant digits, "." as the
// decimal separator, no thousands separator and no trailing zeros; fixed
// notation from 0.00001 up to 15 integer digits, else "1.5E20" / "1E-6".
std::string float_to_text(double x);

}  // namespace orvid::base
