#pragma once

// The sale the signature and reading tests start from, and the edit they make
// to its text.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "summary/synth/cfe_synth.hpp"
#include "tests/summary/helpers.hpp"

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

// A generated month of two SAT units, one in ten sales cancelled, written to
// `dir`; the files' names in the order made.
inline std::vector<std::string> GravarMes(const TempDir& dir, int quantos) {
    synth::MonthSpec spec;
    spec.count = quantos;
    spec.satUnits = 2;
    spec.cancelPermille = 100;
    std::vector<std::string> nomes;
    synth::GenerateMonth(spec, [&](synth::Document&& d) {
        dir.Write(d.name + ".xml", d.xml);
        nomes.push_back(d.name + ".xml");
    });
    return nomes;
}

// Changes one digit of the first item's value in the file `nome` of `dir`.
inline void MudarUmByte(const TempDir& dir, const std::string& nome) {
    std::string bytes = ReadBytes(dir.Path(nome));
    const std::size_t p = bytes.find("<vItem>") + 8;
    bytes[p] = bytes[p] == '9' ? '8' : '9';
    dir.Write(nome, bytes);
}

}  // namespace kqz::summary::test
