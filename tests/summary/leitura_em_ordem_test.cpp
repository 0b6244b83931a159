#include "summary/leitura_em_ordem.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "summary/leitura.hpp"
#include "tests/summary/helpers.hpp"

namespace kqz::summary {
namespace {

using test::TempDir;

struct SemProgresso final : ProgressSink {
    void SetText(const std::string&) override {}
    void SetMax(double) override {}
    void SetValue(double) override {}
    void Pump() override {}
};

struct Caso {
    std::size_t arquivos;
    unsigned threads;
    std::size_t ruim;  // the one file that is no XML document; arquivos for none
};

// The files reach the caller in their order, each once, however many the
// workers read ahead (fewer files than a batch, one more, more than the
// workers may hold), and a bad file stops the reading at its turn.
TEST(LerEmOrdem, EveryFileInOrderAndABadOneAtItsTurn) {
    const Caso casos[] = {
        {1, 2, 1},   {63, 2, 63},   {64, 3, 64},     {65, 2, 65},     {5000, 2, 5000},
        {200, 2, 0}, {200, 2, 130}, {5000, 3, 4500}, {5000, 1, 4999},
    };
    TempDir dir;
    std::vector<std::string> todos;
    for (std::size_t i = 0; i < 5000; ++i) {
        const std::string nome = std::to_string(100000 + i) + ".xml";
        dir.Write(nome, "<CFe><infCFe><ide><nCFe>" + std::to_string(i) + "</nCFe></ide></infCFe></CFe>");
        todos.push_back(dir.Path(nome));
    }
    dir.Write("ruim.xml", "<CFe><infCFe>");
    for (const Caso& c : casos) {
        SCOPED_TRACE(std::to_string(c.arquivos) + " files, " + std::to_string(c.threads) + " threads, bad " +
                     std::to_string(c.ruim));
        std::vector<std::string> files(todos.begin(),
                                       todos.begin() + static_cast<std::ptrdiff_t>(c.arquivos));
        if (c.ruim < c.arquivos) {
            files[c.ruim] = dir.Path("ruim.xml");
        }
        OpcoesLeitura opcoes;
        opcoes.threads = c.threads;
        SemProgresso progresso;
        std::vector<std::string> vistos;
        const auto usar = [&](std::size_t i, CupomLido& lido, DocumentoVerificado* verificado) {
            EXPECT_EQ(i, vistos.size());
            EXPECT_EQ(verificado, nullptr);
            vistos.push_back(lido.resumo.nCFe);
        };
        if (c.ruim < c.arquivos) {
            EXPECT_THROW(LerEmOrdem(files, opcoes, progresso, usar), LeituraError);
        } else {
            LerEmOrdem(files, opcoes, progresso, usar);
        }
        const std::size_t usados = std::min(c.ruim, c.arquivos);
        ASSERT_EQ(vistos.size(), usados);
        for (std::size_t i = 0; i < usados; ++i) {
            ASSERT_EQ(vistos[i], std::to_string(i));
        }
    }
}

}  // namespace
}  // namespace kqz::summary
