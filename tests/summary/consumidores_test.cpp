// The consumers of a coupon's facts side by side: the report, the per-SAT
// sequences, the spreadsheet, the server's import and the checks, each fed
// from the one reading of the same text.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "server/documents.hpp"
#include "summary/ler_xml.hpp"
#include "summary/planilha.hpp"
#include "summary/sequencia.hpp"
#include "summary/synth/cfe_synth.hpp"
#include "summary/verificacao.hpp"
#include "tests/summary/cupom_de_exemplo.hpp"

namespace kqz::summary {
namespace {

namespace sy = synth;
using test::Trocar;

// A total of 999.00 written besides the coupon's own 42.50: outside the
// signed part, and repeated inside it (then signed again, as a signer could).
// The report keeps its rule (the last vCFe); the sequences, the spreadsheet
// and the import take the coupon's own total and key; the checks flag both,
// the first as tampering with the signed document.
TEST(UmaLeitura, EveryConsumerReadsTheCouponInItsPlace) {
    const sy::SaleSpec s = test::VendaDeExemplo();
    const std::string xml = sy::MakeSale(s);
    const std::string key = sy::SaleKey(s);
    struct Caso {
        const char* nome;
        std::string texto;
        std::string problema;
    };
    const std::vector<Caso> casos{
        {"an element added outside infCFe", Trocar(xml, "</CFe>", "<total><vCFe>999.00</vCFe></total></CFe>"),
         std::string(kAssinaturaInvalida) + ": há conteúdo fora da parte assinada (elemento \"total\")"},
        {"a repeated element inside infCFe",
         sy::SignAgain(Trocar(xml, "</vCFe>", "</vCFe><vCFe>999.00</vCFe>"), s.emitter.serie),
         std::string(kResumoDiverge) + ": vCFe \"999.00\" no resumo, \"42.50\" em infCFe/total"},
    };
    for (const Caso& c : casos) {
        SCOPED_TRACE(c.nome);
        SummaryTables tabelas;
        const Cupom cupom = LerXml(tabelas, "/pasta/v.xml", c.texto).cupom;
        const DoctoRow* linha = tabelas.memTable_Docto.FindFirst("000120");
        ASSERT_NE(linha, nullptr);
        EXPECT_EQ(linha->CZ_VALORCFE, 999.0) << "the report's own rule";

        const Sequencias seq = CalcularSequencias({cupom});
        ASSERT_EQ(seq.sats.size(), 1U);
        EXPECT_EQ(seq.sats[0].centavos, 4250);
        EXPECT_EQ(seq.sats[0].primeiro, 120);

        const std::vector<Tabela> planilha = TabelasDoMes({cupom}, seq, nullptr);
        ASSERT_EQ(planilha.at(0).linhas.size(), 1U);
        const std::vector<Celula>& documento = planilha[0].linhas[0];
        EXPECT_EQ(documento.at(3).texto, key);
        EXPECT_EQ(documento.at(5).centavos, 4250);

        const server::CfeReading importado = server::ReadCfe(c.texto);
        ASSERT_TRUE(importado) << importado.problem;
        EXPECT_EQ(importado.document->valor, "42.50");
        EXPECT_EQ(importado.document->numero, "CFe" + key + "-VD");

        const std::vector<Problema> ps = VerificarDocumento("v.xml", c.texto);
        ASSERT_EQ(ps.size(), 1U);
        EXPECT_EQ(ps[0].descricao, c.problema);
        EXPECT_EQ(ps[0].numero, "000120");
    }
}

}  // namespace
}  // namespace kqz::summary
