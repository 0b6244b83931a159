/*
 * Tests the reading layer under the summary. Canonizar writes canonical XML and is checked against
 * reference cases. LerCupom reads a coupon both by the report's rule and by place, and reads its
 * signed part when asked to. VerificarDocumento turns disagreements between those readings, and
 * signature failures, into Problema entries. Coupons come from the synth generator, are edited
 * with Trocar, and are re-signed with SignAgain where a case needs a valid signature over changed
 * content. The last test also watches how many parsed certificates are kept between calls.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "summary/c14n.hpp"
#include "summary/leitura.hpp"
#include "summary/synth/cfe_synth.hpp"
#include "summary/verificacao.hpp"
#include "tests/summary/cupom_de_exemplo.hpp"

namespace kqz::summary {
namespace {

namespace sy = synth;
using test::Trocar;
using test::VendaDeExemplo;

constexpr const char* kData = KQZ_TEST_DATA "/summary";

// This wraps Canonizar in a single string: the canonical text on success, or "erro: " followed by
// the message on failure, so the table can mark an expected failure with the bare prefix. inicio
// is the offset of the element to start from.
std::string Canonico(const std::string& texto, std::size_t inicio = 0,
                     const std::vector<AtributoHerdado>& ancestrais = {}) {
    std::string saida;
    std::string erro;
    if (!Canonizar(texto, inicio, ancestrais, saida, erro)) {
        return "erro: " + erro;
    }
    return saida;
}

// The canonical forms of the C14N recommendation's own examples (3.3 start
// and end tags, 3.4 character modifications; without their DTD, so every
// attribute is CDATA and none is defaulted), and what a signed part may
// inherit from the elements around it.
TEST(Canonizar, RecommendationExamples) {
    // By default inicio is 0 and there are no ancestors, so most cases canonize the whole text.
    struct Caso {
        const char* nome;
        std::string texto;
        std::string esperado;
        std::size_t inicio = 0;
        std::vector<AtributoHerdado> ancestrais = {};
    };
    // In the inheritance case, inicio is the length of the opening <r> tag, so output starts at
    // <p:x>. The given ancestors supply the default namespace and xml:lang, which appear on p:x,
    // xmlns:p is written once, and <z/> after the element is left out.
    const std::vector<Caso> casos{
        {.nome = "start and end tags, attribute and namespace order, superfluous declarations",
         .texto =
             "<doc>\n   <e1   />\n   <e2   ></e2>\n   <e3   name = \"elem3\"   id=\"elem3\"   />\n"
             "   <e4   name=\"elem4\"   id=\"elem4\"   ></e4>\n"
             "   <e5 a:attr=\"out\" b:attr=\"sorted\" attr2=\"all\" attr=\"I'm\"\n"
             "      xmlns:b=\"http://www.ietf.org\"\n      xmlns:a=\"http://www.w3.org\"\n"
             "      xmlns=\"http://example.org\"/>\n"
             "   <e6 xmlns=\"\" xmlns:a=\"http://www.w3.org\">\n      <e7 xmlns=\"http://www.ietf.org\">\n"
             "         <e8 xmlns=\"\" xmlns:a=\"http://www.w3.org\">\n"
             "            <e9 xmlns=\"\" xmlns:a=\"http://www.ietf.org\"/>\n"
             "         </e8>\n      </e7>\n   </e6>\n</doc>",
         .esperado = "<doc>\n   <e1></e1>\n   <e2></e2>\n   <e3 id=\"elem3\" name=\"elem3\"></e3>\n"
                     "   <e4 id=\"elem4\" name=\"elem4\"></e4>\n"
                     "   <e5 xmlns=\"http://example.org\" xmlns:a=\"http://www.w3.org\" "
                     "xmlns:b=\"http://www.ietf.org\" attr=\"I'm\" attr2=\"all\" b:attr=\"sorted\" "
                     "a:attr=\"out\"></e5>\n"
                     "   <e6 xmlns:a=\"http://www.w3.org\">\n      <e7 xmlns=\"http://www.ietf.org\">\n"
                     "         <e8 xmlns=\"\">\n            <e9 xmlns:a=\"http://www.ietf.org\"></e9>\n"
                     "         </e8>\n      </e7>\n   </e6>\n</doc>"},
        {.nome = "character and attribute value modifications",
         .texto = "<doc>\n   <text>First line&#x0d;&#10;Second line</text>\n   <value>&#x32;</value>\n"
                  "   <compute><![CDATA[value>\"0\" && value<\"10\" ?\"valid\":\"error\"]]></compute>\n"
                  "   <compute expr='value>\"0\" &amp;&amp; value&lt;\"10\" "
                  "?\"valid\":\"error\"'>valid</compute>\n"
                  "   <norm attr=' &apos;   &#x20;&#13;&#xa;&#9;   &apos; '/>\n"
                  "   <normNames attr='   A   &#x20;&#13;&#xa;&#9;   B   '/>\n</doc>",
         .esperado = "<doc>\n   <text>First line&#xD;\nSecond line</text>\n   <value>2</value>\n"
                     "   <compute>value&gt;\"0\" &amp;&amp; value&lt;\"10\" ?\"valid\":\"error\"</compute>\n"
                     "   <compute expr=\"value>&quot;0&quot; &amp;&amp; value&lt;&quot;10&quot; "
                     "?&quot;valid&quot;:&quot;error&quot;\">valid</compute>\n"
                     "   <norm attr=\" '    &#xD;&#xA;&#x9;   ' \"></norm>\n"
                     "   <normNames attr=\"   A    &#xD;&#xA;&#x9;   B   \"></normNames>\n</doc>"},
        {.nome = "line ends, comments dropped, processing instructions kept, blanks in attributes",
         .texto = "<a>\r\n<!-- c --><?pi  data?>t\r\nu<b\tc=\"1\t2\r\n3\"/></a>",
         .esperado = "<a>\n<?pi data?>t\nu<b c=\"1 2 3\"></b></a>"},
        {.nome = "an inner element inherits its ancestors' namespaces and xml:* attributes",
         .texto =
             "<r xmlns=\"urn:a\" xmlns:p=\"urn:p\" xml:lang=\"pt\"><p:x xmlns:p=\"urn:p\" a=\"1\"><y/></p:x>"
             "<z/></r>",
         .esperado = "<p:x xmlns=\"urn:a\" xmlns:p=\"urn:p\" a=\"1\" xml:lang=\"pt\"><y></y></p:x>",
         .inicio = std::string("<r xmlns=\"urn:a\" xmlns:p=\"urn:p\" xml:lang=\"pt\">").size(),
         .ancestrais = {{"xmlns", "urn:a"}, {"xmlns:p", "urn:p"}, {"xml:lang", "pt"}}},
        {.nome = "an entity only a DTD could define", .texto = "<a>&nbsp;</a>", .esperado = "erro: "},
        {.nome = "a text cut inside the element", .texto = "<a><b>x</b>", .esperado = "erro: "},
    };
    for (const Caso& c : casos) {
        SCOPED_TRACE(c.nome);
        const std::string saida = Canonico(c.texto, c.inicio, c.ancestrais);
        // Error cases compare only the "erro: " prefix, so any message is accepted.
        if (c.esperado == "erro: ") {
            EXPECT_EQ(saida.rfind("erro: ", 0), 0U) << saida;
        } else {
            EXPECT_EQ(saida, c.esperado);
        }
    }
}

// The report's rule and the rule of place agree on a coupon as a SAT writes
// it, in both layouts and on the public samples; the signed part is read
// only when asked for.
TEST(LerCupom, TheRulesAgreeOnProperCoupons) {
    // Both layouts must give no divergences. The signed part is read only when the third argument
    // is true: the sale read without it has no assinatura, and the cancellation read with it has
    // one.
    for (const sy::Layout layout : {sy::Layout::kOneLine, sy::Layout::kIndented}) {
        sy::SaleSpec s = VendaDeExemplo();
        s.layout = layout;
        const CupomLido venda = LerCupom("venda.xml", sy::MakeSale(s));
        EXPECT_EQ(Divergencias(venda), std::vector<std::string>{});
        EXPECT_FALSE(venda.assinatura);
        EXPECT_EQ(venda.resumo.nCFe, "000120");
        EXPECT_EQ(venda.resumo.data, "19/03/2021");
        EXPECT_EQ(venda.cupom.numero, "000120");
        // CancellationOf(s, 121) cancels sale 120 with document 121, so documentoCancelado reads
        // as "000120".
        const CupomLido canc = LerCupom("canc.xml", sy::MakeCancellation(sy::CancellationOf(s, 121)), true);
        EXPECT_EQ(Divergencias(canc), std::vector<std::string>{});
        EXPECT_EQ(canc.resumo.documentoCancelado, "000120");
        ASSERT_TRUE(canc.assinatura);
        EXPECT_TRUE(canc.assinatura->temResumoInfCFe);
    }
    for (const char* nome : {"venda-linha-unica-sem-declaracao.xml",
                             "venda-31itens-referencia-de-caractere.xml", "CFeCanc-da-venda-31itens.xml"}) {
        SCOPED_TRACE(nome);
        EXPECT_EQ(Divergencias(LerCupomDoArquivo(std::string(kData) + "/publicos/" + nome)),
                  std::vector<std::string>{});
    }
}

// Where the report would show another value than the coupon's own, the
// checks say so; a signer may write such a coupon (it is re-signed here), so
// the signature alone does not.
TEST(LerCupom, ChecksFlagWhatTheReportReadsElsewhere) {
    // Each altered case is re-signed, so only the reading rules can catch it, and it must give
    // exactly one problem: kResumoDiverge followed by the detail. For example, an extra CFOP makes
    // 3 CFOP against 2 vItem in the report's reading, while infCFe holds 2 det.
    const sy::SaleSpec s = VendaDeExemplo();
    const std::string xml = sy::MakeSale(s);
    struct Caso {
        const char* nome;
        std::string texto;
        const char* problema;  // empty: none
    };
    const std::vector<Caso> casos{
        {"the total repeated inside infCFe",
         sy::SignAgain(Trocar(xml, "</vCFe>", "</vCFe><vCFe>999.00</vCFe>"), s.emitter.serie),
         "vCFe \"999.00\" no resumo, \"42.50\" em infCFe/total"},
        {"an item's CFOP repeated inside its product",
         sy::SignAgain(Trocar(xml, "<CFOP>5405</CFOP>", "<CFOP>5405</CFOP><CFOP>5933</CFOP>"),
                       s.emitter.serie),
         "3 CFOP e 2 vItem no resumo, 2 itens (det) em infCFe"},
        {"the number repeated in the signature's own object",
         sy::SignAgain(Trocar(xml, "</KeyInfo>", "</KeyInfo><Object><nCFe>000999</nCFe></Object>"),
                       s.emitter.serie),
         "nCFe \"000999\" no resumo, \"000120\" em infCFe/ide"},
        {"a sale named as a cancellation", xml, "lê a venda como cancelamento"},
        {"the coupon as signed", xml, ""},
    };
    for (const Caso& c : casos) {
        SCOPED_TRACE(c.nome);
        // The unaltered sale differs only by the file name CFeCanc1.xml, which makes the report
        // read it as a cancellation.
        const std::string arquivo =
            std::string(c.nome) == "a sale named as a cancellation" ? "CFeCanc1.xml" : "v.xml";
        const std::vector<Problema> ps = VerificarDocumento(arquivo, c.texto);
        // The message is streamed only when the expectation fails, which means the list is not
        // empty, so front() has an element to return.
        if (*c.problema == '\0') {
            EXPECT_TRUE(ps.empty()) << ps.front().descricao;
            continue;
        }
        ASSERT_EQ(ps.size(), 1U);
        EXPECT_EQ(ps[0].descricao.rfind(std::string(kResumoDiverge) + ": ", 0), 0U) << ps[0].descricao;
        EXPECT_NE(ps[0].descricao.find(c.problema), std::string::npos) << ps[0].descricao;
    }
}

// A coupon's certificate is parsed once and kept by its bytes: coupons of
// another unit are checked against their own certificate, and however many
// certificates pass, only a bounded number stay parsed.
TEST(LerCupom, CertificatesAreKeptByTheirBytesAndBounded) {
    // Units 900004019 to 900004022 each sign with their own certificate, and each unit's sale must
    // verify with no problems.
    for (int unidade = 0; unidade < 4; ++unidade) {
        sy::SaleSpec s = VendaDeExemplo();
        s.emitter.serie = std::to_string(900004019 + unidade);
        EXPECT_TRUE(VerificarDocumento("v.xml", sy::MakeSale(s)).empty()) << unidade;
    }
    // The same coupon carrying 150 other certificates (one base64 character
    // changed each time; the certificate's own signature is not checked, so
    // some still verify): each is parsed, few stay.
    const std::string xml = sy::MakeSale(VendaDeExemplo());
    // The offset 40 goes past the 17-character opening tag into the base64 text; with a step of 8,
    // variant i changes the character at 40 + 8i, so each of the 150 variants carries a different
    // certificate.
    const std::size_t inicio = xml.find("<X509Certificate>") + 40;
    for (std::size_t i = 0; i < 150; ++i) {
        std::string outro = xml;
        char& c = outro[inicio + i * 8];
        c = c == 'A' ? 'B' : 'A';
        VerificarDocumento("v.xml", outro);
        // The cache must stay bounded after every call, whether that document verified or not.
        EXPECT_LE(CertificadosEmCache(), 64U);
    }
    // At least one certificate must remain parsed after the loop.
    EXPECT_GT(CertificadosEmCache(), 0U);
}

}  // namespace
}  // namespace kqz::summary
