#pragma once
// Shortest round-trip decimal forms of floats, split into sign, digits and
// exponent so the value's readers (`String`, JSON) can lay them out.

#include <string>

namespace tavrel::types {

struct Decimal {
  bool negative = false;
  std::string digits;  // significant digits, no leading zeros ("0" for zero)
  int exp = 0;         // decimal exponent of the first digit: value = d.ddd × 10^exp
};

Decimal shortestDecimal(double v);
Decimal shortestDecimal(float v);

// d.ddde±XX (at least two exponent digits).
std::string formatExp(const Decimal& d);
// Plain decimal without exponent, no trailing fraction zeros.
std::string formatFixed(const Decimal& d);

}  // namespace tavrel::types
