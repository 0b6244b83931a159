// kqz decode FILE: prints the tables of a saved REST response body (or of a
// bare dataset list in JSON) or of a raw FireDAC binary stream.

#include <CLI/CLI.hpp>

#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>

#include "cli/print_tables.hpp"
#include "cli/registry.hpp"
#include "cloud/codec/codec.hpp"
#include "common/platform/paths.hpp"

namespace {

std::string ReadWholeFile(const std::string& path) {
    std::ifstream in(kqz::platform::PathFromUtf8(path), std::ios::binary);
    if (!in) {
        throw std::runtime_error("não consegui abrir o arquivo " + path);
    }
    std::ostringstream buf;
    buf << in.rdbuf();
    if (in.bad()) {
        throw std::runtime_error("não consegui ler o arquivo " + path);
    }
    return std::move(buf).str();
}

void Decode(const std::string& path) {
    const std::string data = ReadWholeFile(path);
    std::ostringstream text;
    try {
        if (data.compare(0, 4, "ADBS") == 0) {
            const kqz::codec::Dataset ds = kqz::codec::ReadAdbs(data);
            kqz::codec::PrintDataset(text, ds.name, ds);
        } else {
            const auto list = kqz::codec::ScanDataSetJson(data);
            if (!list) {
                // What a server answers when the query failed: no table to show.
                throw std::runtime_error(path + ": a resposta não traz lista de datasets (null)");
            }
            bool first = true;
            for (const auto& encoded : *list) {
                const kqz::codec::Dataset ds = kqz::codec::DecodeDataSet(encoded);
                if (!first) {
                    text << '\n';
                }
                first = false;
                kqz::codec::PrintDataset(text, encoded.name, ds);
            }
        }
    } catch (const kqz::codec::CodecError& e) {
        throw std::runtime_error(path + ": " + e.what());
    }
    // The values come from a server's answer: nothing in them acts on the terminal.
    std::cout << kqz::cli::EscapedTables(text.view());
    std::cout.flush();
    if (!std::cout) {
        throw std::runtime_error("não consegui escrever a saída");
    }
}

// Registers the command before main(); only running out of memory could throw here.
// NOLINTNEXTLINE(cert-err58-cpp)
const kqz::cli::Registration kDecode{
    "decode", [](CLI::App& app) {
        auto* cmd = app.add_subcommand(
            "decode", "Mostra as tabelas de uma resposta REST salva (JSON) ou de um fluxo binário FireDAC");
        auto path = std::make_shared<std::string>();
        cmd->add_option("FILE", *path, "Arquivo com a resposta JSON ou o fluxo binário (ADBS)")->required();
        cmd->callback([path] { Decode(*path); });
    }};

}  // namespace
