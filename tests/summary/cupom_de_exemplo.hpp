#pragma once

// The sale the signature and reading tests start from, and the edit they make
// to its text.

#include <gtest/gtest.h>

#include <string>

#include "summary/synth/cfe_synth.hpp"

namespace kqz::summary::test {

// Sale 000120 of 19/03/2021: items of CFOP 5102 (12.50) and 5405 (30.00).
inline synth::SaleSpec VendaDeExemplo() {
    synth::SaleSpec s;
    s.number = 120;
    s.date = {2021, 3, 19};
    s.items = {{"5102", 1250, ""}, {"5405", 3000, ""}};
    return s;
}

// Replaces the first `de` after `depois` (or from the start) with `para`.
inline std::string Trocar(std::string xml, const std::string& de, const std::string& para,
                          const std::string& depois = "") {
    const std::size_t inicio = depois.empty() ? 0 : xml.find(depois);
    const std::size_t p = xml.find(de, inicio);
    EXPECT_NE(p, std::string::npos) << de;
    if (p != std::string::npos) {
        xml.replace(p, de.size(), para);
    }
    return xml;
}

}  // namespace kqz::summary::test
