#include "algo/pairhmm/sw/swcigar.h"

#include <string>

namespace {
const uint32 kindToOp[4] = {SW_CIGAR_M, SW_CIGAR_I, SW_CIGAR_D, SW_CIGAR_S};
}

void appendCigarElement(Cigar& cigar, int kind, int length) {
  if (length <= 0) return;
  uint32 op = kindToOp[kind & 3];
  if (!cigar.empty() && cigarOp(cigar.back()) == op) {
    cigar.back() += (uint32)length << 4;
    return;
  }
  cigar.push_back(makeCigarElement(op, (uint32)length));
}

std::string cigarToString(const Cigar& cigar) {
  static const char letters[] = "MIDNSHP=XB";
  std::string text;
  for (uint32 e : cigar) {
    text += std::to_string(cigarLength(e));
    text += cigarOp(e) < 10 ? letters[cigarOp(e)] : '?';
  }
  return text;
}
