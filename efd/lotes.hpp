#pragma once

// Files that hold several coupons: the SEFAZ lots (envCFe/LoteCFe/CFe...,
// cancCFe/LoteCFeCanc/CFeCanc...) the tax authority's download hands out.

#include <vector>

#include "summary/cupom.hpp"

namespace kqz::efd {

// Replaces every coupon read as neither a sale nor a cancellation by the sales
// (CFe) and cancellations (CFeCanc, each with an infCFe) found inside its file,
// in document order, each read as summary::ExtrairCupom reads a file of its
// own. A file with none inside stays as it was, for the checks to name it. An
// unreadable or malformed file raises summary::ResumoError naming it.
void DesdobrarLotes(std::vector<summary::Cupom>& cupons);

}  // namespace kqz::efd
