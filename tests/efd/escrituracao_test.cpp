#include "efd/escrituracao.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <iterator>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "efd/lotes.hpp"
#include "efd/planilha_efd.hpp"
#include "summary/arquivos.hpp"
#include "summary/cupons_do_mes.hpp"
#include "summary/synth/cfe_synth.hpp"
#include "tests/summary/helpers.hpp"

#ifdef KQZ_CLI  // the built program is run where there are POSIX processes
#include <sys/wait.h>
#endif

namespace kqz::efd::test {
namespace {

using summary::Cupom;
using summary::ItemCupom;
using summary::test::ReadBytes;
using summary::test::TempDir;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

constexpr const char* kCnpj = "08723218000186";

std::string Dados(const std::string& nome) {
    return std::string(KQZ_TEST_DATA) + "/efd/" + nome;
}

std::vector<Cupom> Ler(const std::vector<std::string>& nomes) {
    std::vector<std::string> arquivos;
    for (const std::string& n : nomes) {
        arquivos.push_back(Dados(n));
    }
    return summary::LerCupons(arquivos);
}

Escrituracao Escrever(const std::vector<Cupom>& doMes, Perfil perfil = Perfil::kA,
                      const std::vector<Cupom>& doMesSeguinte = {}) {
    Opcoes opcoes;
    opcoes.perfil = perfil;
    return Escriturar(doMes, doMesSeguinte, opcoes);
}

std::vector<std::string> Campos(const Escrituracao& e) {
    std::vector<std::string> out;
    for (const Problema& p : e.problemas) {
        out.push_back(p.campo);
    }
    return out;
}

std::string Problemas(const Escrituracao& e) {
    std::string out;
    for (const Problema& p : e.problemas) {
        out += p.chave + " " + p.campo + ": " + p.mensagem + "\n";
    }
    return out;
}

// --- Coupons made here, field by field --------------------------------------

struct ItemSpec {
    std::string cfop = "5102";
    std::int64_t vItem = 1000;
    std::string grupo = "ICMS00";  // empty: a service under ISSQN
    std::string cst = "00";
    std::string csosn{};
    std::optional<std::int64_t> aliquota = 1800;
    std::optional<std::int64_t> vIcms = 180;
};

struct VendaSpec {
    std::string serie = "900004019";
    int numero = 1;
    summary::synth::Date data{2021, 3, 15};
    std::string hora = "120000";
    std::vector<ItemSpec> itens = {ItemSpec{}};
    std::optional<std::int64_t> vCFe{};  // default: the sum of the items
    std::string cnpj = kCnpj;
    int cnf = 111111;
};

std::string Aaaammdd(const summary::synth::Date& d) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%04d%02d%02d", d.year, d.month, d.day);
    return buf;
}

std::string Seis(int n) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%06d", n);
    return buf;
}

Cupom Venda(const VendaSpec& s) {
    Cupom c;
    c.arquivo = "venda-" + s.serie + "-" + std::to_string(s.numero) + ".xml";
    c.tipo = summary::TipoCupom::kVenda;
    c.id = "CFe" + summary::synth::AccessKey(35, s.data, s.cnpj, s.serie, s.numero, s.cnf);
    c.serie = s.serie;
    c.numero = Seis(s.numero);
    c.dEmi = Aaaammdd(s.data);
    c.hEmi = s.hora;
    c.cnpj = s.cnpj;
    c.cRegTrib = "3";
    std::int64_t soma = 0;
    std::int64_t icms = 0;
    int n = 0;
    for (const ItemSpec& i : s.itens) {
        ItemCupom item;
        item.nItem = std::to_string(++n);
        item.cfop = i.cfop;
        item.centavos = i.vItem;
        item.vProd = i.vItem;
        item.grupoIcms = i.grupo;
        item.issqn = i.grupo.empty();
        if (!i.grupo.empty()) {
            item.orig = "0";
            item.cst = i.csosn.empty() ? i.cst : "";
            item.csosn = i.csosn;
            item.aliquota = i.aliquota;
            item.pICMS = i.aliquota ? std::to_string(*i.aliquota / 100) + ".00" : "";
            item.vICMS = i.vIcms;
            icms += i.vIcms.value_or(0);
        }
        soma += i.vItem;
        c.itens.push_back(item);
    }
    c.centavos = s.vCFe.value_or(soma);
    c.vCFe = std::to_string(*c.centavos);
    c.totais.vICMS = icms;
    c.totais.vProd = soma;
    return c;
}

Cupom Cancelamento(const Cupom& venda, int numero, const summary::synth::Date& data,
                   const std::string& hora) {
    Cupom c;
    c.arquivo = "canc-" + std::to_string(numero) + ".xml";
    c.tipo = summary::TipoCupom::kCancelamento;
    c.id = "CFe" + summary::synth::AccessKey(35, data, venda.cnpj, venda.serie, numero, 222222);
    c.chCanc = venda.id;
    c.serie = venda.serie;
    c.numero = Seis(numero);
    c.dEmi = Aaaammdd(data);
    c.hEmi = hora;
    c.cnpj = venda.cnpj;
    c.dEmiVenda = venda.dEmi;
    c.hEmiVenda = venda.hEmi;
    c.vCFe = venda.vCFe;
    c.centavos = venda.centavos;
    return c;
}

std::string Chave(const Cupom& c) {
    return c.id.substr(3);
}

// --- The public coupons -------------------------------------------------------

// A normal regime sale, one ICMS00 item at 12 %: the C800 with every field the
// coupon gives and its one C850, byte for byte.
TEST(EfdRegistros, VendaDoRegimeNormal) {
    const Escrituracao e = Escrever(Ler({"venda-icms00-12.xml"}));
    EXPECT_THAT(e.registros,
                ElementsAre("|C800|59|00|000000|12092015|654,32|39,26|26,17||900004019|"
                            "35150908723218000186599000040190000007972068|0,00|654,32|0,00|78,52|0,00|0,00|",
                            "|C850|000|5001|12,00|654,32|654,32|78,52||"));
    EXPECT_TRUE(e.problemas.empty()) << Problemas(e);
    EXPECT_EQ(e.cnpj, kCnpj);
    EXPECT_EQ(e.mes, "201509");
}

// 31 items under every ICMS group and ISSQN: one C850 per CST + CFOP + rate, the
// services as CST 041 with their own CFOP, the lines adding up to the coupon.
TEST(EfdRegistros, VendaDeTrintaEUmItens) {
    const Escrituracao e = Escrever(Ler({"venda-31-itens-icms-e-issqn.xml"}));
    ASSERT_EQ(e.registros.size(), 31U);
    EXPECT_EQ(e.registros[0].rfind("|C800|59|00|000024|06082015|1528,00|", 0), 0U) << e.registros[0];
    std::int64_t opr = 0;
    std::set<std::string> chaves;
    std::string anterior;
    for (std::size_t i = 1; i < e.registros.size(); ++i) {
        const std::string& r = e.registros[i];
        ASSERT_EQ(r.rfind("|C850|", 0), 0U) << r;
        const std::string chave = r.substr(6, 8) + r.substr(14, r.find('|', 15) - 14);
        EXPECT_TRUE(chaves.insert(chave).second) << r;
        EXPECT_LT(anterior, r) << "C850 fora de ordem";
        anterior = r;
    }
    for (const LinhaAnalitica& t : e.totais) {
        opr += t.vlOpr;
    }
    EXPECT_EQ(opr, 152800);
    // The two services (ISSQN) of CFOP 5025.
    EXPECT_THAT(e.registros, ::testing::Contains("|C850|041|5025|0,00|200,00|0,00|0,00||"));
    // CST 90 at 5 %: a base, and ICMS from the items.
    EXPECT_THAT(e.registros, ::testing::Contains("|C850|790|5687|5,00|10,00|10,00|0,50||"));
    EXPECT_TRUE(e.problemas.empty()) << Problemas(e);
}

// The sale and its cancellation: a C800 with COD_SIT 02 and only the fields
// that identify it, no C850, and no C800 for the cancellation document.
// Profile B: the day's range holds both numbers, and no C890 as nothing stands.
TEST(EfdRegistros, VendaCanceladaNaPasta) {
    const std::vector<Cupom> cupons =
        Ler({"venda-31-itens-icms-e-issqn.xml", "cancelamento-da-venda-31-itens.xml"});
    const Escrituracao a = Escrever(cupons);
    EXPECT_THAT(a.registros, ElementsAre("|C800|59|02|000024||||||900004019|"
                                         "35150808723218000186599000040190000241114257|||||||"));
    EXPECT_EQ(a.canceladas, 1);
    EXPECT_TRUE(a.totais.empty());
    EXPECT_TRUE(a.problemas.empty()) << Problemas(a);

    const Escrituracao b = Escrever(cupons, Perfil::kB);
    EXPECT_THAT(b.registros, ElementsAre("|C860|59|900004019|06082015|000024|000025|"));
    ASSERT_EQ(b.dias.size(), 1U);
    EXPECT_EQ(b.dias[0].cancelados, 1);
    EXPECT_EQ(b.dias[0].valor, 0);
    EXPECT_THAT(b.avisos, ElementsAre(HasSubstr("sem C890")));
    EXPECT_TRUE(b.problemas.empty()) << Problemas(b);
}

// A Simples Nacional item (CSOSN 500): CST_ICMS is the CSOSN, and no check of
// the normal regime's codes reads it ("500" ends in "00", a CST that needs a
// rate).
TEST(EfdRegistros, CsosnNaoEhLidoComoCst) {
    const Escrituracao e = Escrever(Ler({"venda-csosn500.xml"}));
    EXPECT_THAT(e.registros, ::testing::Contains("|C850|500|5102|0,00|2,00|0,00|0,00||"));
    EXPECT_TRUE(e.problemas.empty()) << Problemas(e);

    VendaSpec s;
    s.itens = {{.grupo = "ICMSSN900", .csosn = "900", .aliquota = 0, .vIcms = 0},
               {.grupo = "ICMSSN102", .csosn = "500", .aliquota = std::nullopt, .vIcms = std::nullopt}};
    const Escrituracao sn = Escrever({Venda(s)});
    EXPECT_TRUE(sn.problemas.empty()) << Problemas(sn);
}

// A discount on an item and one on the subtotal spread over the items: the
// lines carry vItem (the net value), VL_DESC the items' discounts, and the
// coupon adds up.
TEST(EfdRegistros, DescontoRateadoNosItens) {
    const Escrituracao e = Escrever(Ler({"venda-desconto-rateado.xml"}));
    EXPECT_THAT(
        e.registros,
        ElementsAre("|C800|59|00|000123|15032021|134,00|0,00|0,00||900004019|"
                    "35210308723218000186599000040190001231234560|10,00|150,00|1,00|15,39|0,00|0,00|",
                    "|C850|000|5102|18,00|85,50|85,50|15,39||", "|C850|060|5405|0,00|48,50|0,00|0,00||"));
    EXPECT_TRUE(e.problemas.empty()) << Problemas(e);
}

// A coupon whose vCFe is not the sum of its items is written as it is
// (VL_CFE = vCFe, the lines from the items) and reported, naming its key.
TEST(EfdRegistros, CupomQueNaoFecha) {
    const Escrituracao e = Escrever(Ler({"venda-que-nao-fecha.xml"}));
    ASSERT_EQ(e.registros.size(), 2U);
    EXPECT_THAT(e.registros[0], HasSubstr("|12092015|650,00|"));
    EXPECT_EQ(e.registros[1], "|C850|000|5001|12,00|654,32|654,32|78,52||");
    ASSERT_EQ(e.problemas.size(), 1U) << Problemas(e);
    EXPECT_EQ(e.problemas[0].campo, "VL_CFE");
    EXPECT_EQ(e.problemas[0].chave, "35150908723218000186599000040190000007972068");
    EXPECT_THAT(e.problemas[0].mensagem, HasSubstr("650,00"));
    EXPECT_THAT(e.problemas[0].mensagem, HasSubstr("654,32"));
}

// A SEFAZ lot holds several coupons in one file: each is written once the lot
// is taken apart; left whole, the file is named as no coupon, never dropped
// in silence.
TEST(EfdRegistros, LoteDaSefaz) {
    std::vector<Cupom> cupons = Ler({"lote-com-duas-vendas.xml"});
    ASSERT_EQ(cupons.size(), 1U);
    const Escrituracao inteiro = Escrever(cupons);
    EXPECT_EQ(Campos(inteiro), std::vector<std::string>{"REG"}) << Problemas(inteiro);
    EXPECT_EQ(inteiro.vendas, 0);

    DesdobrarLotes(cupons);
    ASSERT_EQ(cupons.size(), 2U);
    const Escrituracao e = Escrever(cupons);
    std::vector<std::string> c800;
    std::copy_if(e.registros.begin(), e.registros.end(), std::back_inserter(c800),
                 [](const std::string& r) { return r.rfind("|C800|", 0) == 0; });
    ASSERT_EQ(c800.size(), 2U);
    EXPECT_THAT(c800[0], HasSubstr("|35150908723218000186599000040190000007972068|"));
    EXPECT_THAT(c800[1], HasSubstr("|35150708723218000186599000040190000215133408|"));
    EXPECT_EQ(cupons[0].arquivo, Dados("lote-com-duas-vendas.xml"));

    // Files of one coupon each stay as they were.
    std::vector<Cupom> simples = Ler({"venda-icms00-12.xml", "cancelamento-da-venda-31-itens.xml"});
    DesdobrarLotes(simples);
    ASSERT_EQ(simples.size(), 2U);
    EXPECT_EQ(simples[1].tipo, summary::TipoCupom::kCancelamento);
}

// --- The checks, one fault each ----------------------------------------------

struct CasoVerificacao {
    const char* what = "";
    std::function<void(Cupom&)> estragar{};
    VendaSpec venda{};
    std::vector<std::string> campos{};
};

TEST(EfdVerificacao, CadaFalhaNomeiaCupomECampo) {
    const std::vector<CasoVerificacao> casos = {
        {.what = "sem defeito", .estragar = [](Cupom&) {}, .campos = {}},
        {.what = "dígito verificador",
         .estragar = [](Cupom& c) { c.id.back() = c.id.back() == '0' ? '1' : '0'; },
         .campos = {"CHV_CFE"}},
        {.what = "chave curta", .estragar = [](Cupom& c) { c.id.pop_back(); }, .campos = {"CHV_CFE"}},
        {.what = "modelo 65 na chave",
         .estragar =
             [](Cupom& c) {
                 std::string k = Chave(c).substr(0, 43);
                 k.replace(20, 2, "65");
                 c.id = "CFe" + k + std::to_string(summary::DigitoVerificadorChave(k));
             },
         .campos = {"CHV_CFE"}},
        {.what = "outro CNPJ", .venda = {.cnpj = "11222333000181"}, .campos = {"CHV_CFE"}},
        {.what = "chave de outro mês",
         .estragar = [](Cupom& c) { c.dEmi = "20210401"; },
         .campos = {"DT_DOC"}},
        {.what = "data inválida", .estragar = [](Cupom& c) { c.dEmi = "2021031"; }, .campos = {"DT_DOC"}},
        {.what = "nCFe diferente da chave",
         .estragar = [](Cupom& c) { c.numero = "000002"; },
         .campos = {"NUM_CFE"}},
        {.what = "vCFe diferente da soma", .venda = {.vCFe = 999}, .campos = {"VL_CFE"}},
        {.what = "vCFe ausente", .estragar = [](Cupom& c) { c.centavos.reset(); }, .campos = {"VL_CFE"}},
        {.what = "ICMS do total diferente dos itens",
         .estragar = [](Cupom& c) { c.totais.vICMS = 181; },
         .campos = {"VL_ICMS"}},
        {.what = "CFOP de entrada", .venda = {.itens = {{.cfop = "1102"}}}, .campos = {"CFOP"}},
        {.what = "CFOP interestadual", .venda = {.itens = {{.cfop = "6102"}}}, .campos = {"CFOP"}},
        {.what = "CST 60 com alíquota",
         .venda = {.itens = {{.grupo = "ICMS40", .cst = "60", .aliquota = 1800, .vIcms = 180}}},
         .campos = {"CST_ICMS"}},
        {.what = "CST 41 com ICMS",
         .venda = {.itens = {{.grupo = "ICMS40", .cst = "41", .aliquota = std::nullopt, .vIcms = 5}}},
         .campos = {"CST_ICMS"}},
        {.what = "CST 00 sem alíquota",
         .venda = {.itens = {{.cst = "00", .aliquota = 0, .vIcms = 0}}},
         .campos = {"ALIQ_ICMS"}},
        {.what = "CST 20 sem alíquota vale", .venda = {.itens = {{.cst = "20", .aliquota = 0, .vIcms = 0}}}},
        {.what = "item sem ICMS nem ISSQN",
         .estragar = [](Cupom& c) { c.itens[0].issqn = false; },
         .venda = {.itens = {{.grupo = "", .vIcms = std::nullopt}}},
         .campos = {"CST_ICMS"}},
        {.what = "serviço sob ISSQN vale",
         .venda = {.itens = {{.cfop = "5933", .grupo = "", .vIcms = std::nullopt}}}},
    };
    for (const CasoVerificacao& caso : casos) {
        SCOPED_TRACE(caso.what);
        Cupom c = Venda(caso.venda);
        if (caso.estragar) {
            caso.estragar(c);
        }
        Opcoes opcoes;
        opcoes.cnpj = kCnpj;
        const Escrituracao e = Escriturar({c}, {}, opcoes);
        EXPECT_EQ(Campos(e), caso.campos) << Problemas(e);
        for (const Problema& p : e.problemas) {
            EXPECT_EQ(p.chave, Chave(c).substr(0, 44));
            EXPECT_FALSE(p.mensagem.empty());
        }
        // The records are written whatever the checks say.
        EXPECT_EQ(e.registros.size(), 2U);
    }
}

// Two coupons with different keys but the same number, unit and day cannot
// both be filed: the second is named. The same key read twice is one coupon.
TEST(EfdVerificacao, NumeroRepetidoEChaveRepetida) {
    const Cupom a = Venda({.numero = 7, .cnf = 111111});
    const Cupom b = Venda({.numero = 7, .cnf = 222222});
    const Escrituracao e = Escrever({a, b});
    EXPECT_EQ(Campos(e), std::vector<std::string>{"NUM_CFE"}) << Problemas(e);

    const Escrituracao mesmo = Escrever({a, a});
    EXPECT_TRUE(mesmo.problemas.empty()) << Problemas(mesmo);
    EXPECT_EQ(mesmo.registros.size(), 2U);
    EXPECT_EQ(mesmo.vendas, 1);
}

// A coupon of another month in the folder is written and named.
TEST(EfdVerificacao, CupomDeOutroMes) {
    const Escrituracao e =
        Escrever({Venda({.numero = 1}), Venda({.numero = 2}), Venda({.numero = 3, .data = {2021, 2, 28}})});
    EXPECT_EQ(e.mes, "202103");
    ASSERT_EQ(Campos(e), std::vector<std::string>{"DT_DOC"}) << Problemas(e);
    EXPECT_THAT(e.problemas[0].mensagem, HasSubstr("28/02/2021"));
    EXPECT_EQ(e.vendas, 3);
}

// Fields taken from a document are written only when they are what the field
// holds: a "|" or a line break in a CFOP or a number never splits a record.
TEST(EfdVerificacao, TextoHostilNaoQuebraORegistro) {
    Cupom c = Venda({.itens = {{.cfop = "51|2"}}});
    c.numero = "1\r\n|C800";
    c.serie = "9\x80";
    const Escrituracao e = Escrever({c});
    const std::string texto = TextoDoArquivo(e);
    EXPECT_EQ(std::count(texto.begin(), texto.end(), '\n'), 2);
    for (const std::string& r : e.registros) {
        const auto barras = std::count(r.begin(), r.end(), '|');
        EXPECT_EQ(barras, r.rfind("|C800", 0) == 0 ? 18 : 9) << r;
    }
    EXPECT_TRUE(std::all_of(texto.begin(), texto.end(),
                            [](char ch) { return static_cast<unsigned char>(ch) < 0x80; }));
    EXPECT_THAT(Campos(e), ::testing::IsSupersetOf({"CFOP", "NUM_CFE", "NR_SAT"}));
}

// --- Order, grouping, days ----------------------------------------------------

// C800 by unit and then number as a number; C850 lines by CST, CFOP and rate
// as a number (7 % before 18 %), equal keys summed.
TEST(EfdRegistros, OrdemEAgrupamento) {
    const std::vector<ItemSpec> itens = {
        {.cfop = "5102", .vItem = 1000, .aliquota = 1800, .vIcms = 180},
        {.cfop = "5102", .vItem = 500, .aliquota = 700, .vIcms = 35},
        {.cfop = "5102", .vItem = 2000, .aliquota = 1800, .vIcms = 360},
        {.cfop = "5405",
         .vItem = 300,
         .grupo = "ICMS40",
         .cst = "60",
         .aliquota = std::nullopt,
         .vIcms = std::nullopt},
        {.cfop = "5101", .vItem = 100, .aliquota = 1800, .vIcms = 18},
    };
    const std::vector<Cupom> cupons = {
        Venda({.serie = "900000002", .numero = 5, .itens = {ItemSpec{}}}),
        Venda({.serie = "900000001", .numero = 10, .itens = itens}),
        Venda({.serie = "900000001", .numero = 9, .itens = {ItemSpec{}}}),
    };
    const Escrituracao e = Escrever(cupons);
    std::vector<std::string> resumo;
    for (const std::string& r : e.registros) {
        resumo.push_back(r.substr(0, r.find('|', 13) + 1));
    }
    EXPECT_THAT(resumo, ElementsAre("|C800|59|00|000009|", "|C850|000|5102|", "|C800|59|00|000010|",
                                    "|C850|000|5101|", "|C850|000|5102|", "|C850|000|5102|",
                                    "|C850|060|5405|", "|C800|59|00|000005|", "|C850|000|5102|"));
    EXPECT_EQ(e.registros[4], "|C850|000|5102|7,00|5,00|5,00|0,35||");
    EXPECT_EQ(e.registros[5], "|C850|000|5102|18,00|30,00|30,00|5,40||");
    EXPECT_EQ(e.registros[6], "|C850|060|5405|0,00|3,00|0,00|0,00||");
    EXPECT_THAT(e.registros[7], HasSubstr("|900000002|"));
    EXPECT_TRUE(e.problemas.empty()) << Problemas(e);
}

// Profile B over two units and three days: a C860 per unit and day with the
// range of every number used (cancellations too), C890 summed over the sales
// that stand. The cancellation of 23:55's sale is issued after midnight: the
// sale's day keeps its number (and loses its value), the next day gets the
// cancellation's number.
TEST(EfdRegistros, PerfilBComCancelamentoAposMeiaNoite) {
    const Cupom v1 = Venda({.serie = "900000001", .numero = 1, .data = {2021, 3, 1}, .hora = "090000"});
    const Cupom v2 = Venda({.serie = "900000001",
                            .numero = 2,
                            .data = {2021, 3, 1},
                            .hora = "235500",
                            .itens = {{.vItem = 2000, .vIcms = 360}}});
    const Cupom c3 = Cancelamento(v2, 3, {2021, 3, 2}, "000500");
    const Cupom v4 = Venda({.serie = "900000001",
                            .numero = 4,
                            .data = {2021, 3, 2},
                            .hora = "080000",
                            .itens = {{.vItem = 500, .vIcms = 90},
                                      {.cfop = "5405",
                                       .vItem = 100,
                                       .grupo = "ICMS40",
                                       .cst = "60",
                                       .aliquota = std::nullopt,
                                       .vIcms = std::nullopt}}});
    const Cupom u1 = Venda({.serie = "900000002", .numero = 40, .data = {2021, 3, 1}, .hora = "100000"});
    const Escrituracao e = Escrever({v4, c3, u1, v2, v1}, Perfil::kB);
    EXPECT_THAT(
        e.registros,
        ElementsAre("|C860|59|900000001|01032021|000001|000002|", "|C890|000|5102|18,00|10,00|10,00|1,80||",
                    "|C860|59|900000001|02032021|000003|000004|", "|C890|000|5102|18,00|5,00|5,00|0,90||",
                    "|C890|060|5405|0,00|1,00|0,00|0,00||", "|C860|59|900000002|01032021|000040|000040|",
                    "|C890|000|5102|18,00|10,00|10,00|1,80||"));
    EXPECT_TRUE(e.problemas.empty()) << Problemas(e);
    ASSERT_EQ(e.dias.size(), 3U);
    EXPECT_EQ(e.dias[0].valor, 1000);
    EXPECT_EQ(e.dias[1].cancelados, 1);
    EXPECT_EQ(e.dias[1].valor, 600);

    const Escrituracao a = Escrever({v4, c3, u1, v2, v1}, Perfil::kA);
    EXPECT_THAT(a.registros,
                ::testing::Contains("|C800|59|02|000002||||||900000001|" + Chave(v2) + "|||||||"));
}

// The last sale of the month cancelled in the next month: with the next
// month's folder it is cancelled (02) and neither the next month's sale nor
// its cancellation number enters this month's file; without it the sale stands
// and the notes say a cancellation may come.
TEST(EfdRegistros, CancelamentoNoMesSeguinte) {
    const Cupom v = Venda({.numero = 20, .data = {2021, 3, 31}, .hora = "235000"});
    const Cupom outra = Venda({.numero = 19, .data = {2021, 3, 31}, .hora = "100000"});
    const Cupom c = Cancelamento(v, 21, {2021, 4, 1}, "000500");
    const Cupom abril = Venda({.numero = 22, .data = {2021, 4, 1}, .hora = "080000"});

    const Escrituracao com = Escrever({v, outra}, Perfil::kA, {c, abril});
    EXPECT_THAT(com.registros,
                ::testing::Contains("|C800|59|02|000020||||||900004019|" + Chave(v) + "|||||||"));
    EXPECT_EQ(com.vendas, 2);
    EXPECT_TRUE(com.avisos.empty());
    EXPECT_TRUE(com.problemas.empty()) << Problemas(com);
    const Escrituracao comB = Escrever({v, outra}, Perfil::kB, {c, abril});
    EXPECT_THAT(comB.registros, ElementsAre("|C860|59|900004019|31032021|000019|000020|",
                                            "|C890|000|5102|18,00|10,00|10,00|1,80||"));

    // The same cancellation found in the month's own folder: the sale is
    // cancelled, the cancellation's number still belongs to April.
    const Escrituracao naPasta = Escrever({v, outra, c}, Perfil::kB);
    EXPECT_THAT(naPasta.registros, ElementsAre("|C860|59|900004019|31032021|000019|000020|",
                                               "|C890|000|5102|18,00|10,00|10,00|1,80||"));
    EXPECT_THAT(naPasta.avisos, ElementsAre(HasSubstr("mês seguinte")));
    EXPECT_TRUE(naPasta.problemas.empty()) << Problemas(naPasta);
    EXPECT_EQ(naPasta.canceladas, 1);

    const Escrituracao sem = Escrever({v, outra});
    EXPECT_THAT(sem.registros[2], HasSubstr("|C800|59|00|000020|31032021|"));
    EXPECT_THAT(sem.avisos, ElementsAre(HasSubstr("mês seguinte")));
    EXPECT_TRUE(sem.problemas.empty()) << Problemas(sem);
}

// A cancellation that does not say which sale it cancels cancels none, and is
// named.
TEST(EfdVerificacao, CancelamentoSemChCanc) {
    const Cupom venda = Venda({.numero = 1});
    Cupom c = Cancelamento(venda, 2, {2021, 3, 15}, "121000");
    c.chCanc.clear();
    const Escrituracao e = Escrever({venda, c});
    EXPECT_EQ(Campos(e), std::vector<std::string>{"CHV_CFE"}) << Problemas(e);
    EXPECT_EQ(e.problemas[0].chave, Chave(c));
    EXPECT_EQ(e.canceladas, 0);
}

// A cancellation in the folder whose sale's file is missing: the cancelled
// C800 comes from the key alone. A cancellation of last month's sale only
// uses a number of this month.
TEST(EfdRegistros, CancelamentoSemAVenda) {
    const Cupom venda = Venda({.numero = 30, .data = {2021, 3, 10}});
    const Cupom doMesAnterior = Venda({.numero = 5, .data = {2021, 2, 28}, .hora = "235900"});
    const Escrituracao e = Escrever({Venda({.numero = 29, .data = {2021, 3, 10}}),
                                     Cancelamento(venda, 31, {2021, 3, 10}, "121500"),
                                     Cancelamento(doMesAnterior, 6, {2021, 3, 1}, "000100")});
    EXPECT_THAT(e.registros, ElementsAre("|C800|59|00|000029|10032021|10,00||||900004019|" +
                                             Chave(Venda({.numero = 29, .data = {2021, 3, 10}})) +
                                             "|0,00|10,00|0,00|1,80|||",
                                         "|C850|000|5102|18,00|10,00|10,00|1,80||",
                                         "|C800|59|02|000030||||||900004019|" + Chave(venda) + "|||||||"));
    EXPECT_THAT(e.avisos, ElementsAre(HasSubstr(Chave(venda))));
    EXPECT_TRUE(e.problemas.empty()) << Problemas(e);

    // Its number was used on its day all the same.
    const Cupom antes = Venda({.numero = 28, .data = {2021, 3, 10}, .hora = "110000"});
    const Escrituracao b = Escrever(
        {Venda({.numero = 29, .data = {2021, 3, 10}}), Cancelamento(antes, 31, {2021, 3, 10}, "121500")},
        Perfil::kB);
    EXPECT_EQ(b.registros.front(), "|C860|59|900004019|10032021|000028|000031|");
}

// The numbering wraps within a day (999998, 999999, 1, 2): no C860 can hold
// it; the check names the first coupon after the wrap.
TEST(EfdVerificacao, NumeracaoQueReiniciaNoDia) {
    const Cupom a = Venda({.numero = 999998, .hora = "100000"});
    const Cupom b = Venda({.numero = 999999, .hora = "100100"});
    const Cupom c = Venda({.numero = 1, .hora = "100200"});
    const Cupom d = Venda({.numero = 2, .hora = "100300"});
    const Escrituracao e = Escrever({a, b, c, d}, Perfil::kB);
    ASSERT_EQ(Campos(e), std::vector<std::string>{"DOC_INI"}) << Problemas(e);
    EXPECT_EQ(e.problemas[0].chave, Chave(c));
    EXPECT_THAT(e.problemas[0].mensagem, HasSubstr("999999"));
    ASSERT_EQ(e.dias.size(), 1U);
    EXPECT_TRUE(e.dias[0].reiniciou);

    // A unit reactivated the same day starts again at 1.
    const Escrituracao reativado = Escrever(
        {Venda({.numero = 500, .hora = "090000"}), Venda({.numero = 1, .hora = "150000"})}, Perfil::kB);
    EXPECT_EQ(Campos(reativado), std::vector<std::string>{"DOC_INI"}) << Problemas(reativado);

    // A cancellation issued a few minutes after its sale, when the next sale
    // (a higher number) was already made, is no restart.
    const Cupom venda = Venda({.numero = 11, .hora = "100000"});
    const Escrituracao desordem =
        Escrever({venda, Venda({.numero = 12, .hora = "100100"}),
                  Cancelamento(venda, 13, {2021, 3, 15}, "100500"), Venda({.numero = 14, .hora = "100200"})},
                 Perfil::kB);
    EXPECT_TRUE(desordem.problemas.empty()) << Problemas(desordem);
    EXPECT_THAT(desordem.registros.front(), HasSubstr("|000011|000014|"));

    // The same numbers on two days are no wrap.
    const Escrituracao doisDias = Escrever({a, b, Venda({.numero = 1, .data = {2021, 3, 16}})}, Perfil::kB);
    EXPECT_TRUE(doisDias.problemas.empty()) << Problemas(doisDias);
}

// --- A generated month ---------------------------------------------------------

// A month of three units with cancellations, read from files: every standing
// C800's lines add up to it, C860 once per unit and day, and the month's
// totals, the C890 lines and the units' days tell the same sums.
TEST(EfdRegistros, MesGerado) {
    TempDir dir;
    summary::synth::MonthSpec spec;
    spec.count = 600;
    spec.satUnits = 3;
    spec.cancelPermille = 80;
    spec.signing = summary::synth::Signing::kRandomFiller;
    int cancelamentos = 0;
    summary::synth::GenerateMonth(spec, [&](summary::synth::Document&& d) {
        cancelamentos += d.cancellation ? 1 : 0;
        dir.Write(d.name + ".xml", d.xml);
    });
    ASSERT_GT(cancelamentos, 10);
    const std::vector<Cupom> cupons = summary::LerCupons(summary::ListarArquivosXml({dir.Path()}));

    const Escrituracao a = Escrever(cupons, Perfil::kA);
    EXPECT_TRUE(a.problemas.empty()) << Problemas(a);
    EXPECT_EQ(a.vendas + cancelamentos, static_cast<int>(cupons.size()));
    EXPECT_EQ(a.canceladas, cancelamentos);
    std::int64_t vlCfe = -1;
    std::int64_t soma = 0;
    std::int64_t somaDoMes = 0;
    int c800 = 0;
    const auto fechar = [&] {
        if (vlCfe >= 0) {
            EXPECT_EQ(vlCfe, soma);
        }
    };
    // Field `campo` (REG is 1) as a number: money in cents, numbers as they are.
    const auto valor = [](const std::string& r, int campo) {
        std::size_t p = 0;
        for (int i = 0; i < campo; ++i) {
            p = r.find('|', p) + 1;
        }
        std::string texto = r.substr(p, r.find('|', p) - p);
        std::erase(texto, ',');
        return std::stoll(texto);
    };
    for (const std::string& r : a.registros) {
        if (r.rfind("|C800|", 0) == 0) {
            fechar();
            ++c800;
            vlCfe = r.rfind("|C800|59|00|", 0) == 0 ? valor(r, 6) : -1;
            soma = 0;
        } else {
            soma += valor(r, 5);
            somaDoMes += valor(r, 5);
        }
    }
    fechar();
    EXPECT_EQ(c800, a.vendas);

    const Escrituracao b = Escrever(cupons, Perfil::kB);
    EXPECT_TRUE(b.problemas.empty()) << Problemas(b);
    std::set<std::string> unidadesEDias;
    std::int64_t somaC890 = 0;
    std::int64_t somaDias = 0;
    for (const std::string& r : b.registros) {
        if (r.rfind("|C860|", 0) == 0) {
            EXPECT_TRUE(unidadesEDias.insert(r.substr(9, 18)).second) << r;
            EXPECT_LE(valor(r, 5), valor(r, 6)) << r;
        } else {
            somaC890 += valor(r, 5);
        }
    }
    for (const DiaSat& d : b.dias) {
        somaDias += d.valor;
    }
    EXPECT_EQ(somaC890, somaDoMes);
    EXPECT_EQ(somaDias, somaDoMes);
    EXPECT_EQ(std::set<std::string>({"900004019", "900004020", "900004021"}), [&] {
        std::set<std::string> s;
        for (const DiaSat& d : b.dias) {
            s.insert(d.serie);
        }
        return s;
    }());
}

// --- The file, the report and the command line ---------------------------------

TEST(EfdArquivo, CrLfEmTodaLinhaEAsciiSomente) {
    const Escrituracao e = Escrever(Ler({"venda-icms00-12.xml", "venda-desconto-rateado.xml"}));
    const std::string texto = TextoDoArquivo(e);
    ASSERT_GE(texto.size(), 2U);
    EXPECT_EQ(texto.substr(texto.size() - 2), "\r\n");
    EXPECT_EQ(std::count(texto.begin(), texto.end(), '\n'), static_cast<long>(e.registros.size()));
    EXPECT_EQ(std::count(texto.begin(), texto.end(), '\r'), static_cast<long>(e.registros.size()));
    EXPECT_EQ(NomeArquivoEfd("mar21", kCnpj), "EFD_C800_mar21_08723218000186.txt");
    EXPECT_EQ(Decimal2(0), "0,00");
    EXPECT_EQ(Decimal2(-5), "-0,05");
    EXPECT_EQ(Decimal2(111000), "1110,00");
}

TEST(EfdRelatorio, TotaisEProblemasComoOContadorLe) {
    const Escrituracao e = Escrever(Ler({"venda-que-nao-fecha.xml"}));
    const std::vector<std::string> l = LinhasDoRelatorio(e, {",", "."});
    const auto tem = [&](const std::string& s) {
        return std::any_of(l.begin(), l.end(),
                           [&](const std::string& x) { return x.find(s) != std::string::npos; });
    };
    EXPECT_TRUE(tem("Verificação: 1 problema"));
    EXPECT_TRUE(tem("CFe35150908723218000186599000040190000007972068  VL_CFE: "));
    EXPECT_TRUE(tem("000  5001      12,00              654,32              654,32             78,52"));
    EXPECT_TRUE(tem("Total do mês"));
}

// The sheet of "Planilha": the totals per CST x CFOP x rate with their total,
// then the units' days, a total per unit and one for the month.
TEST(EfdPlanilha, TotaisEDiasNaFolha) {
    const Cupom v1 = Venda({.serie = "900000001", .numero = 1, .data = {2021, 3, 1}});
    const Cupom v2 = Venda({.serie = "900000001",
                            .numero = 2,
                            .data = {2021, 3, 2},
                            .itens = {{.vItem = 500, .vIcms = 90},
                                      {.cfop = "5405",
                                       .vItem = 100,
                                       .grupo = "ICMS40",
                                       .cst = "60",
                                       .aliquota = std::nullopt,
                                       .vIcms = std::nullopt}}});
    const Cupom u = Venda({.serie = "900000002", .numero = 7, .data = {2021, 3, 1}});
    const Cupom c = Cancelamento(u, 8, {2021, 3, 1}, "121000");
    const summary::Tabela t = TabelaEfd(Escrever({v1, v2, u, c}));
    EXPECT_EQ(t.nome, "EFD (bloco C)");
    ASSERT_EQ(t.titulos, std::vector<std::size_t>{4});
    ASSERT_EQ(t.linhas.size(), 11U);
    EXPECT_EQ(t.linhas[0][0].texto, "000");
    EXPECT_EQ(t.linhas[0][3].centavos, 1500);
    EXPECT_EQ(t.linhas[0][5].centavos, 270);
    EXPECT_EQ(t.linhas[1][0].texto, "060");
    EXPECT_EQ(t.linhas[2][0].texto, "Total");
    EXPECT_EQ(t.linhas[2][3].centavos, 1600);
    EXPECT_EQ(t.linhas[5][1].texto, "20210301");
    EXPECT_EQ(t.linhas[7][1].texto, "Total do equipamento");
    EXPECT_EQ(t.linhas[7][5].centavos, 1600);
    EXPECT_EQ(t.linhas[8][0].texto, "900000002");
    EXPECT_EQ(t.linhas[8][4].numero, 1);
    EXPECT_EQ(t.linhas[8][5].centavos, 0);
    EXPECT_EQ(t.linhas[10][0].texto, "Total do mês");
    EXPECT_EQ(t.linhas[10][4].numero, 1);
    EXPECT_EQ(t.linhas[10][5].centavos, 1600);
}

#ifdef KQZ_CLI
int Rodar(const std::string& command) {
    const int status = std::system(command.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// kqz efd: exit 0 on a clean Simples Nacional month, 1 when a check fails
// (naming the key on its report), and the records written in both cases.
TEST(KqzEfd, CodigoDeSaidaEArquivo) {
    if (!std::filesystem::exists(KQZ_CLI)) {
        GTEST_SKIP() << "kqz not built: " << KQZ_CLI;
    }
    TempDir limpa;
    std::filesystem::copy_file(Dados("venda-csosn500.xml"), limpa.Path("a.xml"));
    TempDir out;
    EXPECT_EQ(Rodar(std::string(KQZ_CLI) + " efd -o '" + out.Path("efd.txt") + "' '" + limpa.Path() +
                    "' > '" + out.Path("stdout") + "' 2>&1"),
              0)
        << ReadBytes(out.Path("stdout"));
    EXPECT_EQ(ReadBytes(out.Path("efd.txt")).rfind("|C800|59|00|000021|18072015|2,00|", 0), 0U);
    EXPECT_THAT(ReadBytes(out.Path("stdout")), HasSubstr("nenhum problema"));

    TempDir ruim;
    std::filesystem::copy_file(Dados("venda-que-nao-fecha.xml"), ruim.Path("a.xml"));
    EXPECT_EQ(Rodar(std::string(KQZ_CLI) + " efd --perfil B '" + ruim.Path() + "' > '" + out.Path("b.txt") +
                    "' 2> '" + out.Path("stderr") + "'"),
              1);
    EXPECT_EQ(ReadBytes(out.Path("b.txt")),
              "|C860|59|900004019|12092015|000000|000000|\r\n|C890|000|5001|12,00|654,32|654,32|78,52||\r\n");
    EXPECT_THAT(ReadBytes(out.Path("stderr")),
                HasSubstr("CFe35150908723218000186599000040190000007972068  VL_CFE"));

    // The next month's folder turns the sale into a cancelled one.
    TempDir mes;
    TempDir seguinte;
    std::filesystem::copy_file(Dados("venda-31-itens-icms-e-issqn.xml"), mes.Path("v.xml"));
    std::filesystem::copy_file(Dados("cancelamento-da-venda-31-itens.xml"), seguinte.Path("c.xml"));
    EXPECT_EQ(Rodar(std::string(KQZ_CLI) + " efd '" + mes.Path() + "' '" + seguinte.Path() + "' > '" +
                    out.Path("a.txt") + "' 2> /dev/null"),
              0);
    EXPECT_EQ(ReadBytes(out.Path("a.txt")).rfind("|C800|59|02|000024|", 0), 0U);
}
#endif

}  // namespace
}  // namespace kqz::efd::test
