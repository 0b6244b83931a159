// kqz efd [--perfil A|B] [-o ARQUIVO] PASTA [PASTA_DO_MES_SEGUINTE]
//
// Writes the month's coupons of PASTA (its *.xml / *.XML files, each a coupon
// or a SEFAZ lot of coupons) as the EFD
// ICMS/IPI's block C records: profile A gives one C800 per coupon with its
// C850 lines, profile B (or C) one C860 per SAT unit and day with its C890
// lines. The next month's folder, when given, only tells which sales of this
// month were cancelled there.
//
// The records go to ARQUIVO (-o), else to the standard output; the checks, the
// notes, the month's totals per CST x CFOP x rate and the SAT units' days go to
// the standard output with -o, else to the error stream. Exit code 1 when a
// check fails (the records are still written).

#include <CLI/CLI.hpp>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "cli/registry.hpp"
#include "common/platform/console.hpp"
#include "download/text.hpp"
#include "efd/escrituracao.hpp"
#include "efd/lotes.hpp"
#include "summary/arquivos.hpp"
#include "summary/cupons_do_mes.hpp"
#include "summary/numbers.hpp"

namespace {

struct EfdOptions {
    std::string perfil = "A";
    std::string output;
    std::string pasta;
    std::string pastaSeguinte;
};

void Escrever(std::FILE* stream, const std::string& bytes) {
    std::fwrite(bytes.data(), 1, bytes.size(), stream);
    std::fflush(stream);
}

void Run(const EfdOptions& opts) {
    using namespace kqz;
    const std::vector<std::string> arquivos = summary::ListarArquivosXml({opts.pasta});
    if (arquivos.empty()) {
        throw std::runtime_error("nenhum arquivo XML encontrado em " + opts.pasta);
    }
    std::vector<summary::Cupom> doMes = summary::LerCupons(arquivos);
    efd::DesdobrarLotes(doMes);
    std::vector<summary::Cupom> doMesSeguinte;
    if (!opts.pastaSeguinte.empty()) {
        doMesSeguinte = summary::LerCupons(summary::ListarArquivosXml({opts.pastaSeguinte}));
        efd::DesdobrarLotes(doMesSeguinte);
    }
    efd::Opcoes opcoes;
    opcoes.perfil = opts.perfil == "A" || opts.perfil == "a" ? efd::Perfil::kA : efd::Perfil::kB;
    const efd::Escrituracao escrituracao = efd::Escriturar(doMes, doMesSeguinte, opcoes);
    std::FILE* relatorio = stderr;
    if (!opts.output.empty()) {
        efd::SalvarEfd(opts.output, escrituracao);
        relatorio = stdout;
    } else {
        platform::BinaryStandardOutput();
        Escrever(stdout, efd::TextoDoArquivo(escrituracao));
    }
    std::string texto;
    for (const std::string& linha : efd::LinhasDoRelatorio(escrituracao, summary::UserNumberFormat())) {
        // Keys and file names come from the documents: never raw to the terminal.
        texto += download::EscaparControles(linha);
        texto += '\n';
    }
    Escrever(relatorio, texto);
    if (!escrituracao.problemas.empty()) {
        throw CLI::RuntimeError(1);
    }
}

// Registers the command before main(); only running out of memory could throw here.
// NOLINTNEXTLINE(cert-err58-cpp)
const kqz::cli::Registration kEfd{
    "efd", [](CLI::App& app) {
        auto opts = std::make_shared<EfdOptions>();
        CLI::App* cmd =
            app.add_subcommand("efd", "Registros C800/C850 ou C860/C890 da EFD ICMS/IPI dos CF-e de um mês");
        cmd->add_option("--perfil", opts->perfil,
                        "A: um C800 por cupom (C850); B ou C: um C860 por SAT e dia (C890). Padrão: A")
            ->check(CLI::IsMember({"A", "B", "C", "a", "b", "c"}));
        cmd->add_option("-o,--output", opts->output,
                        "Grava os registros neste arquivo (senão, na saída padrão)");
        cmd->add_option("PASTA", opts->pasta, "Pasta com os XML do mês")->required();
        cmd->add_option("PASTA_DO_MES_SEGUINTE", opts->pastaSeguinte,
                        "Pasta do mês seguinte: só os seus cancelamentos são usados");
        cmd->callback([opts] { Run(*opts); });
    }};

}  // namespace
