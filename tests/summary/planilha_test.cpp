/*
 * Tests the spreadsheet and CSV output. Documents built by the synth generator are read through
 * LerXml into Cupom values, summarized by CalcularSequencias, and turned into tables by
 * TabelasDoMes, or by LinhaDaEmpresa and TabelaEmpresas, before SalvarXlsx writes them. Each xlsx
 * is then unpacked member by member with the unzip program and parsed with pugixml to check sheet
 * names, cell values, types, number formats, frozen panes and filters. Other tests pin down
 * LerCentavos, the exact bytes of a CSV, money that stays exact to the cent, and a save that fails
 * without leaving files behind.
 */
#include <gtest/gtest.h>

#include <pugixml.hpp>

#include <cstdio>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "summary/error.hpp"
#include "summary/ler_xml.hpp"
#include "summary/planilha.hpp"
#include "summary/sequencia.hpp"
#include "summary/synth/cfe_synth.hpp"
#include "tests/summary/helpers.hpp"

namespace kqz::summary {
namespace {

namespace sy = synth;
using test::ReadBytes;
using test::TempDir;

// One member of a zip file, through the unzip program.
std::string Membro(const std::string& zip, const std::string& nome) {
    // Both names are wrapped in single quotes for the shell, so neither may contain one; stderr is
    // discarded, so a missing member just yields empty output.
    const std::string cmd = "unzip -p '" + zip + "' '" + nome + "' 2>/dev/null";
    FILE* p = ::popen(cmd.c_str(), "r");
    std::string out;
    // An empty result makes the caller's load_string fail its assertion.
    if (p == nullptr) {
        return out;
    }
    char buf[4096];
    std::size_t n = 0;
    // fread returns 0 at end of output, ending the copy.
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) {
        out.append(buf, n);
    }
    ::pclose(p);
    return out;
}

// A sheet read back: cell reference -> (type attribute, style, value or inline text).
struct CelulaLida {
    std::string tipo;
    std::string estilo;
    std::string valor;
};
// The parsed document is kept so tests can also query sheetViews, autoFilter and cols after LerAba
// returns.
struct Aba {
    std::map<std::string, CelulaLida> celulas;
    pugi::xml_document xml;
};

void LerAba(const std::string& texto, Aba& aba) {
    // ASSERT_TRUE in a void helper only returns from LerAba, so the calling test continues with an
    // empty sheet.
    ASSERT_TRUE(aba.xml.load_string(texto.c_str())) << texto.substr(0, 200);
    for (const auto& row : aba.xml.child("worksheet").child("sheetData").children("row")) {
        for (const auto& c : row.children("c")) {
            CelulaLida cel;
            cel.tipo = c.attribute("t").value();
            cel.estilo = c.attribute("s").value();
            // Inline strings keep their text under is/t; every other cell keeps it in v.
            cel.valor = cel.tipo == "inlineStr" ? c.child("is").child_value("t") : c.child_value("v");
            // Keyed by the r reference such as "A2"; operator[] on a missing reference later
            // yields an empty cell, so absence is checked with count.
            aba.celulas[c.attribute("r").value()] = cel;
        }
    }
}

// The number format code of a cell style index, from styles.xml.
std::string Formato(const pugi::xml_document& estilos, const std::string& s) {
    // The style index s is a position in cellXfs, counted from zero.
    const auto xfs = estilos.child("styleSheet").child("cellXfs");
    int i = 0;
    for (const auto& xf : xfs.children("xf")) {
        // An empty s never equals a number, so a cell without a style falls through to "?".
        if (std::to_string(i++) == s) {
            const std::string id = xf.attribute("numFmtId").value();
            for (const auto& f : estilos.child("styleSheet").child("numFmts").children("numFmt")) {
                if (id == f.attribute("numFmtId").value()) {
                    return f.attribute("formatCode").value();
                }
            }
            // An id with no numFmt entry is one of the built-in formats, reported as "builtin"
            // plus its id.
            return "builtin " + id;
        }
    }
    return "?";
}

// The path is never opened: the text is passed in, and the name is given because the reader also
// looks at file names.
Cupom Ler(const std::string& nome, std::string xml) {
    SummaryTables t;
    return LerXml(t, "/pasta/" + nome + ".xml", std::move(xml)).cupom;
}

// A small month: a sale of two CFOPs, a sale cancelled, its cancellation, and
// a sale of a second unit.
std::vector<Cupom> Mes() {
    sy::SaleSpec v1;
    v1.number = 1;
    v1.date = {2021, 3, 19};
    v1.items = {{"5102", 1000, ""}, {"5405", 123456, ""}, {"5102", 590, ""}};
    sy::SaleSpec v2 = v1;
    v2.number = 2;
    v2.items = {{"5102", 1250, ""}};
    // Builds a cancellation numbered 3 for v2, with its name derived from its key so the reader
    // treats it as a cancellation.
    const sy::CancSpec c3 = sy::CancellationOf(v2, 3);
    sy::SaleSpec w1 = v1;
    // A second serie makes w1 come from another SAT unit.
    w1.emitter.serie = "900004020";
    w1.date = {2021, 3, 20};
    w1.items = {{"5101", 500, ""}};
    return {Ler("v1", sy::MakeSale(v1)), Ler("v2", sy::MakeSale(v2)),
            Ler(sy::CancName(sy::CancKey(c3)), sy::MakeCancellation(c3)), Ler("w1", sy::MakeSale(w1))};
}

TEST(Planilha, XlsxReadBack) {
#ifdef _WIN32
    GTEST_SKIP() << "the sheet is read back through the unzip program, which Windows lacks";
#endif
    const std::vector<Cupom> cupons = Mes();
    // The sequences feed TabelasDoMes and, in the Empresas test, LinhaDaEmpresa.
    const Sequencias seq = CalcularSequencias(cupons);
    Verificacao v;
    v.documentos = 4;
    // One problem row: file, serie, number and message, which must reach the Verificação sheet.
    v.problemas.push_back({"/pasta/x.xml", "900004019", "000009", "assinatura inválida: teste"});
    TempDir dir;
    const std::string path = dir.Path("mes.xlsx");
    SalvarXlsx(path, TabelasDoMes(cupons, seq, &v));

    pugi::xml_document wb;
    // The workbook lists sheets in tab order, which must match the order TabelasDoMes returns
    // them.
    ASSERT_TRUE(wb.load_string(Membro(path, "xl/workbook.xml").c_str()));
    std::vector<std::string> abas;
    for (const auto& s : wb.child("workbook").child("sheets").children("sheet")) {
        abas.push_back(s.attribute("name").value());
    }
    EXPECT_EQ(abas, (std::vector<std::string>{"Documentos", "CFOP", "Sequência por SAT", "Verificação"}));
    pugi::xml_document estilos;
    ASSERT_TRUE(estilos.load_string(Membro(path, "xl/styles.xml").c_str()));

    Aba docs;
    LerAba(Membro(path, "xl/worksheets/sheet1.xml"), docs);
    // Header: the fixed columns, then one per CFOP in order.
    const std::vector<std::pair<std::string, std::string>> cabecalho{
        {"A1", "Data"},  {"B1", "Número"}, {"C1", "SAT"},  {"D1", "Chave"}, {"E1", "Situação"},
        {"F1", "Valor"}, {"G1", "5101"},   {"H1", "5102"}, {"I1", "5405"}};
    // One column per CFOP follows the six fixed ones, in CFOP order: 5101, 5102, 5405.
    for (const auto& [ref, texto] : cabecalho) {
        EXPECT_EQ(docs.celulas[ref].valor, texto) << ref;
    }
    // Row 2: the first sale. Its date is a date serial (19/03/2021 = 44274)
    // with a day/month/year format; values are numbers with two decimals.
    EXPECT_EQ(docs.celulas["A2"].tipo, "");
    EXPECT_EQ(docs.celulas["A2"].valor, "44274");
    EXPECT_EQ(Formato(estilos, docs.celulas["A2"].estilo), "dd/mm/yyyy");
    EXPECT_EQ(docs.celulas["B2"].valor, "1");
    // The "000000" format shows the stored 1 as six digits.
    EXPECT_EQ(Formato(estilos, docs.celulas["B2"].estilo), "000000");
    EXPECT_EQ(docs.celulas["C2"].valor, "900004019");
    // The key column holds the 44-digit access key.
    EXPECT_EQ(docs.celulas["D2"].valor.size(), 44U);
    EXPECT_EQ(docs.celulas["E2"].valor, "Venda");
    // 1000+123456+590 cents is written as the number 1250.46.
    EXPECT_EQ(docs.celulas["F2"].valor, "1250.46");
    EXPECT_EQ(Formato(estilos, docs.celulas["F2"].estilo), "#,##0.00");
    // v1 has no CFOP 5101 item, so that cell is not written at all rather than written as zero.
    EXPECT_EQ(docs.celulas.count("G2"), 0U);
    // Both 5102 items, 1000+590 cents, land in one cell as 15.9.
    EXPECT_EQ(docs.celulas["H2"].valor, "15.9");
    EXPECT_EQ(docs.celulas["I2"].valor, "1234.56");
    EXPECT_EQ(docs.celulas["E3"].valor, "Cancelada");
    EXPECT_EQ(docs.celulas["E4"].valor, "Cancelamento");
    // The cancellation's row has no value cell.
    EXPECT_EQ(docs.celulas.count("F4"), 0U);
    EXPECT_EQ(docs.celulas["C5"].valor, "900004020");
    // Frozen header row, autofilter over the table, a width for every column.
    const auto ws = docs.xml.child("worksheet");
    const auto pane = ws.child("sheetViews").child("sheetView").child("pane");
    EXPECT_EQ(std::string(pane.attribute("state").value()), "frozen");
    EXPECT_EQ(std::string(pane.attribute("ySplit").value()), "1");
    // The filter spans the header and four document rows across columns A to I.
    EXPECT_EQ(std::string(ws.child("autoFilter").attribute("ref").value()), "A1:I5");
    // Column D, the key, must be wide enough for its 44 characters.
    const auto colChave = ws.child("cols").find_child_by_attribute("col", "min", "4");
    EXPECT_GE(colChave.attribute("width").as_double(), 44.0);

    Aba cfop;
    LerAba(Membro(path, "xl/worksheets/sheet2.xml"), cfop);
    // The cancelled sale's items are out of the totals.
    EXPECT_EQ(cfop.celulas["A2"].valor, "5101");
    // CFOP rows run 5101, 5102, 5405, so Total falls on row 5; v2's 12.50 is excluded, giving 5 +
    // 15.9 + 1234.56 = 1255.46.
    EXPECT_EQ(cfop.celulas["C2"].valor, "5");
    EXPECT_EQ(cfop.celulas["A3"].valor, "5102");
    EXPECT_EQ(cfop.celulas["C3"].valor, "15.9");
    EXPECT_EQ(cfop.celulas["A5"].valor, "Total");
    EXPECT_EQ(cfop.celulas["C5"].valor, "1255.46");

    Aba sat;
    LerAba(Membro(path, "xl/worksheets/sheet3.xml"), sat);
    EXPECT_EQ(sat.celulas["A2"].valor, "900004019");
    EXPECT_EQ(sat.celulas["D2"].valor, "2");  // coupons
    EXPECT_EQ(sat.celulas["F2"].valor, "1");  // cancelled
    EXPECT_EQ(sat.celulas["A3"].valor, "900004020");
    // The per-day table starts below the per-SAT table, which is why the filter covers only A1:I3.
    EXPECT_EQ(sat.celulas["B5"].valor, "Data");  // the per-day table's header
    EXPECT_EQ(std::string(sat.xml.child("worksheet").child("autoFilter").attribute("ref").value()), "A1:I3");

    Aba ver;
    LerAba(Membro(path, "xl/worksheets/sheet4.xml"), ver);
    // The problem's message lands in column D.
    EXPECT_EQ(ver.celulas["D2"].valor, "assinatura inválida: teste");
}

TEST(Planilha, EmpresasSheet) {
#ifdef _WIN32
    GTEST_SKIP() << "the sheet is read back through the unzip program, which Windows lacks";
#endif
    const std::vector<Cupom> cupons = Mes();
    const Sequencias seq = CalcularSequencias(cupons);
    // LinhaDaEmpresa counts from the month's documents; cupons 3 and centavosVendidos 125546 leave
    // v2's 1250 cents out of the total.
    std::vector<LinhaEmpresa> linhas{LinhaDaEmpresa("08723218000186", "MERCADO EXEMPLO", cupons, seq, "OK")};
    // A company row with only identity and situation, as for a company whose documents could not
    // be fetched.
    LinhaEmpresa falha;
    falha.cnpj = "11222333000181";
    falha.nome = "OUTRA";
    falha.situacao = "Não consegui acessar o servidor na nuvem !";
    linhas.push_back(falha);
    EXPECT_EQ(linhas[0].cupons, 3);
    EXPECT_EQ(linhas[0].cancelados, 1);
    EXPECT_EQ(linhas[0].centavosVendidos, 125546);
    EXPECT_EQ(linhas[0].sats, 2);
    EXPECT_EQ(linhas[0].faltantes, 0);

    TempDir dir;
    SalvarXlsx(dir.Path("empresas.xlsx"), {TabelaEmpresas(linhas)});
    Aba aba;
    LerAba(Membro(dir.Path("empresas.xlsx"), "xl/worksheets/sheet1.xml"), aba);
    const std::vector<std::pair<std::string, std::string>> esperado{
        {"A1", "CNPJ"},
        {"E1", "Valor vendido"},
        {"F1", "5101"},
        {"G1", "5102"},
        {"H1", "5405"},
        {"I1", "SATs"},
        {"J1", "Cupons faltantes"},
        {"K1", "Situação"},
        {"A2", "08723218000186"},
        {"C2", "3"},
        {"D2", "1"},
        {"E2", "1255.46"},
        {"I2", "2"},
        {"K2", "OK"},
        {"A3", "11222333000181"},
        {"K3", "Não consegui acessar o servidor na nuvem !"}};
    for (const auto& [ref, valor] : esperado) {
        EXPECT_EQ(aba.celulas[ref].valor, valor) << ref;
    }
    // The failed company has no per-CFOP value, so its 5101 cell is absent.
    EXPECT_EQ(aba.celulas.count("F3"), 0U);
}

TEST(Planilha, MoneyIsExactToTheCentInEveryCellAndTotal) {
#ifdef _WIN32
    GTEST_SKIP() << "the sheet is read back through the unzip program, which Windows lacks";
#endif
    // Twenty items whose sum in binary floating point is 2719.059999999999.
    const std::int64_t ciclo[] = {10, 20, 30, 110, 220, 330, 1001, 9999, 123456, 777};
    // ciclo[i % 10] for i = 1..20 uses each value twice; ciclo sums to 135953 cents, so the sale
    // totals 271906, shown as 2719.06.
    sy::SaleSpec venda;
    venda.number = 1;
    venda.date = {2021, 3, 19};
    for (int i = 1; i <= 20; ++i) {
        venda.items.push_back({"5102", ciclo[i % 10], ""});
    }
    const std::vector<Cupom> cupons{Ler("v1", sy::MakeSale(venda))};
    const Sequencias seq = CalcularSequencias(cupons);
    TempDir dir;
    SalvarXlsx(dir.Path("mes.xlsx"), TabelasDoMes(cupons, seq, nullptr));
    Aba docs;
    LerAba(Membro(dir.Path("mes.xlsx"), "xl/worksheets/sheet1.xml"), docs);
    // Every money cell must read 2719.06, computed from whole cents rather than summed as doubles.
    EXPECT_EQ(docs.celulas["F2"].valor, "2719.06");  // vCFe
    EXPECT_EQ(docs.celulas["G2"].valor, "2719.06");  // the items of CFOP 5102
    Aba cfop;
    LerAba(Membro(dir.Path("mes.xlsx"), "xl/worksheets/sheet2.xml"), cfop);
    EXPECT_EQ(cfop.celulas["C2"].valor, "2719.06");
    EXPECT_EQ(cfop.celulas["C3"].valor, "2719.06");  // the total
    Aba sat;
    LerAba(Membro(dir.Path("mes.xlsx"), "xl/worksheets/sheet3.xml"), sat);
    EXPECT_EQ(sat.celulas["G2"].valor, "2719.06");

    const LinhaEmpresa linha = LinhaDaEmpresa("08723218000186", "LOJA", cupons, seq, "OK");
    EXPECT_EQ(linha.centavosVendidos, 271906);
    EXPECT_EQ(linha.porCfop.at("5102"), 271906);
    SalvarXlsx(dir.Path("empresas.xlsx"), {TabelaEmpresas({linha})});
    Aba empresas;
    LerAba(Membro(dir.Path("empresas.xlsx"), "xl/worksheets/sheet1.xml"), empresas);
    EXPECT_EQ(empresas.celulas["E2"].valor, "2719.06");
    EXPECT_EQ(empresas.celulas["F2"].valor, "2719.06");
    // Table 1 is the CFOP table; its CSV row has CFOP, 20 items and the value with a decimal
    // comma, ended by CRLF.
    EXPECT_NE(TextoCsv(TabelasDoMes(cupons, seq, nullptr)[1]).find("5102;20;2719,06\r\n"), std::string::npos);
}

// The table shows the rounding to cents: "0.005" gives 1, "0.0049" gives 0 and "2.999" gives 300.
// Surrounding spaces are ignored, while commas, exponents, lone signs or points, and a value too
// large all give nullopt.
TEST(LerCentavos, TheDocumentsTextInWholeCents) {
    const std::pair<const char*, std::optional<std::int64_t>> casos[] = {
        {"1234.56", 123456},   {"10", 1000},           {"0.5", 50},
        {" 7.10 ", 710},       {"-0.5", -50},          {"0.005", 1},
        {"0.0049", 0},         {"2.999", 300},         {".25", 25},
        {"5.", 500},           {"", std::nullopt},     {"-", std::nullopt},
        {".", std::nullopt},   {"1,50", std::nullopt}, {"1.2.3", std::nullopt},
        {"1e3", std::nullopt}, {"abc", std::nullopt},  {"9999999999999999", std::nullopt},
    };
    for (const auto& [texto, esperado] : casos) {
        EXPECT_EQ(LerCentavos(texto), esperado) << "[" << texto << "]";
    }
}

TEST(Planilha, CsvBytes) {
    // Each cell kind is written in its CSV form: Data as dd/mm/yyyy, NumeroCfe padded to six
    // digits, Valor from cents with a decimal comma.
    Tabela t;
    t.nome = "x";
    t.cabecalho = {"Data", "Número", "Nome", "Valor"};
    t.linhas.push_back({Data("20210319"), NumeroCfe(120), Texto("PÃO; \"FRANCÊS\""), Valor(123450)});
    t.linhas.push_back({Texto("?"), Inteiro(7), Celula{}, Valor(-5)});
    // The CSV starts with a UTF-8 byte-order mark and separates fields with semicolons. A field
    // containing a semicolon or quote is quoted with its quotes doubled, and an empty Celula is an
    // empty field.
    const std::string esperado =
        "\xEF\xBB\xBF"
        "Data;Número;Nome;Valor\r\n"
        "19/03/2021;000120;\"PÃO; \"\"FRANCÊS\"\"\";1234,50\r\n"
        "?;7;;-0,05\r\n";
    EXPECT_EQ(TextoCsv(t), esperado);
    TempDir dir;
    SalvarCsv(dir.Path("d.csv"), t);
    // SalvarCsv writes exactly the bytes TextoCsv returns.
    EXPECT_EQ(ReadBytes(dir.Path("d.csv")), esperado);
}

TEST(Planilha, FailureNamesThePathAndLeavesNothing) {
    TempDir dir;
    // One path has a missing parent directory; the other is an existing directory, the temporary
    // one itself.
    for (const std::string& path : {dir.Path("nao/existe/m.xlsx"), dir.Path()}) {
        SCOPED_TRACE(path);
        try {
            SalvarXlsx(path, {TabelaEmpresas({})});
            ADD_FAILURE() << "no error";
        } catch (const ResumoError& e) {
            EXPECT_NE(std::string(e.what()).find(path), std::string::npos) << e.what();
        }
    }
    // No partial or temporary file may remain in the directory after either failure.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.Path()), {}), 0);
}

}  // namespace
}  // namespace kqz::summary
