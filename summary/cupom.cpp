/*
 * Reads a parsed CF-e into a Cupom by fixed paths under the root, turning money texts into whole
 * cents with LerCentavos, and takes the 44-digit access key apart or checks its last digit.
 * ExtrairCupom fills the fields every root shares first, then the cancellation-only or sale-only
 * ones, chosen by the root's name. Absent elements read as empty text, and so as empty amounts.
 * The helpers keep no state and may be called in any order.
 */
#include "summary/cupom.hpp"

#include <pugixml.hpp>

#include <cstring>
#include <utility>

#include "common/ascii.hpp"
#include "summary/numbers.hpp"

namespace kqz::summary {

namespace {

// True for the empty text too, so callers that need digits also test the length.
bool SoDigitos(std::string_view s) {
    for (char c : s) {
        if (c < '0' || c > '9') {
            return false;
        }
    }
    return true;
}

}  // namespace

std::string_view SemPrefixoCFe(std::string_view id) {
    if (ascii::StartsWithIgnoringCase(id, "cfe")) {
        return id.substr(3);
    }
    return id;
}

int DigitoVerificadorChave(std::string_view digitos43) {
    if (digitos43.size() != 43 || !SoDigitos(digitos43)) {
        return -1;
    }
    int soma = 0;
    int peso = 2;
    // Weights restart at 2 after 9: the rightmost digit weighs 2, the ninth from the right weighs
    // 2 again, and the leftmost (43rd) weighs 4.
    for (auto it = digitos43.rbegin(); it != digitos43.rend(); ++it) {
        soma += (*it - '0') * peso;
        peso = peso == 9 ? 2 : peso + 1;
    }
    const int resto = soma % 11;
    // A remainder of 0 or 1 gives 0, any other gives 11 minus it (remainder 3 gives 8), so the
    // result is always one digit from 0 to 9.
    return resto < 2 ? 0 : 11 - resto;
}

std::optional<ChaveAcesso> DecomporChave(std::string_view chave) {
    if (chave.size() != 44 || !SoDigitos(chave)) {
        return std::nullopt;
    }
    // The offsets follow the field widths 2+4+14+2+9+6+6+1 = 44; the views borrow `chave`'s
    // storage, so that text must outlive the result.
    return ChaveAcesso{chave.substr(0, 2),  chave.substr(2, 4),  chave.substr(6, 14), chave.substr(20, 2),
                       chave.substr(22, 9), chave.substr(31, 6), chave.substr(37, 6), chave.substr(43, 1)};
}

Cupom ExtrairCupom(const pugi::xml_document& doc, const std::string& arquivo) {
    Cupom c;
    c.arquivo = arquivo;
    const pugi::xml_node raiz = doc.document_element();
    // Root names are compared exactly, case included; any other root leaves tipo at kDesconhecido
    // and skips both type branches below, though the shared fields are still read from its infCFe.
    if (std::strcmp(raiz.name(), "CFe") == 0) {
        c.tipo = TipoCupom::kVenda;
    } else if (std::strcmp(raiz.name(), "CFeCanc") == 0) {
        c.tipo = TipoCupom::kCancelamento;
    }
    // pugixml answers every lookup on a null node with another null node and empty text, so a
    // missing infCFe, ide or emit leaves fields empty instead of failing.
    const pugi::xml_node inf = raiz.child("infCFe");
    c.id = inf.attribute("Id").value();
    c.chCanc = inf.attribute("chCanc").value();
    const pugi::xml_node ide = inf.child("ide");
    c.cUF = ide.child_value("cUF");
    c.mod = ide.child_value("mod");
    c.serie = ide.child_value("nserieSAT");
    c.numero = ide.child_value("nCFe");
    c.dEmi = ide.child_value("dEmi");
    c.hEmi = ide.child_value("hEmi");
    c.cDV = ide.child_value("cDV");
    const pugi::xml_node emit = inf.child("emit");
    c.cnpj = emit.child_value("CNPJ");
    c.nome = emit.child_value("xNome");
    c.fantasia = emit.child_value("xFant");
    c.ie = emit.child_value("IE");
    c.cRegTrib = emit.child_value("cRegTrib");
    const pugi::xml_node total = inf.child("total");
    c.vCFe = total.child_value("vCFe");
    c.centavos = LerCentavos(c.vCFe);
    // A cancellation carries the cancelled sale's date and time directly under infCFe, not under
    // ide.
    if (c.tipo == TipoCupom::kCancelamento) {
        c.dEmiVenda = inf.child_value("dEmi");
        c.hEmiVenda = inf.child_value("hEmi");
    }
    if (c.tipo == TipoCupom::kVenda) {
        const pugi::xml_node icmsTot = total.child("ICMSTot");
        const auto valor = [](const pugi::xml_node& node, const char* name) {
            return LerCentavos(node.child_value(name));
        };
        c.totais.vICMS = valor(icmsTot, "vICMS");
        c.totais.vProd = valor(icmsTot, "vProd");
        c.totais.vDesc = valor(icmsTot, "vDesc");
        c.totais.vPIS = valor(icmsTot, "vPIS");
        c.totais.vCOFINS = valor(icmsTot, "vCOFINS");
        c.totais.vPISST = valor(icmsTot, "vPISST");
        c.totais.vCOFINSST = valor(icmsTot, "vCOFINSST");
        c.totais.vOutro = valor(icmsTot, "vOutro");
        // Set when any MP among the payments has a cMP child; MP elements without one do not clear
        // it.
        for (const pugi::xml_node mp : inf.child("pgto").children("MP")) {
            c.temMeioPagamento = c.temMeioPagamento || static_cast<bool>(mp.child("cMP"));
        }
        const pugi::xml_node descAcr = total.child("DescAcrEntr");
        c.totais.vDescSubtot = valor(descAcr, "vDescSubtot");
        c.totais.vAcresSubtot = valor(descAcr, "vAcresSubtot");
        for (const pugi::xml_node det : inf.children("det")) {
            const pugi::xml_node prod = det.child("prod");
            ItemCupom item;
            item.cfop = prod.child_value("CFOP");
            item.vItem = prod.child_value("vItem");
            item.centavos = LerCentavos(item.vItem);
            item.nItem = det.attribute("nItem").value();
            item.vProd = valor(prod, "vProd");
            item.vDesc = valor(prod, "vDesc");
            item.vOutro = valor(prod, "vOutro");
            item.vRatDesc = valor(prod, "vRatDesc");
            item.vRatAcr = valor(prod, "vRatAcr");
            const pugi::xml_node imposto = det.child("imposto");
            // Only the first child of ICMS is taken as the group; when that child is not an
            // element, the item keeps empty group fields and no vICMS.
            const pugi::xml_node grupo = imposto.child("ICMS").first_child();
            if (grupo.type() == pugi::node_element) {
                item.grupoIcms = grupo.name();
                item.orig = grupo.child_value("Orig");
                item.cst = grupo.child_value("CST");
                item.csosn = grupo.child_value("CSOSN");
                item.pICMS = grupo.child_value("pICMS");
                item.aliquota = LerCentavos(item.pICMS);
                item.vICMS = valor(grupo, "vICMS");
            }
            item.issqn = static_cast<bool>(imposto.child("ISSQN"));
            c.itens.push_back(std::move(item));
        }
    }
    return c;
}

// Worked: " 12.345 " trims to "12.345", the integer part gives 12, the two decimals make it 1234,
// and the third decimal 5 rounds up to 1235. ".5" reads as 50 and "5." as 500; "", ".", "1.2.3"
// and "1,00" give nothing. Digits after the third decimal are ignored, so "0.0049" is 0.
std::optional<std::int64_t> LerCentavos(std::string_view text) {
    const auto blank = [](char ch) { return ch == ' ' || ch == '\t' || ch == '\r' || ch == '\n'; };
    while (!text.empty() && blank(text.front())) {
        text.remove_prefix(1);
    }
    while (!text.empty() && blank(text.back())) {
        text.remove_suffix(1);
    }
    bool negativo = false;
    if (!text.empty() && (text.front() == '-' || text.front() == '+')) {
        negativo = text.front() == '-';
        text.remove_prefix(1);
    }
    const std::size_t ponto = text.find('.');
    const std::string_view inteira = text.substr(0, ponto);
    const std::string_view decimais =
        ponto == std::string_view::npos ? std::string_view() : text.substr(ponto + 1);
    // Fifteen integer digits times 100, plus the rounding step, stay far below the int64 limit, so
    // the loops below cannot overflow.
    constexpr std::size_t kMaxDigitos = 15;
    if ((inteira.empty() && decimais.empty()) || inteira.size() > kMaxDigitos || !SoDigitos(inteira) ||
        !SoDigitos(decimais)) {
        return std::nullopt;
    }
    std::int64_t centavos = 0;
    for (const char ch : inteira) {
        centavos = centavos * 10 + (ch - '0');
    }
    for (std::size_t i = 0; i < 2; ++i) {
        centavos = centavos * 10 + (i < decimais.size() ? decimais[i] - '0' : 0);
    }
    // The sign was stripped earlier, so rounding applies to the magnitude: "-0.005" becomes -1.
    if (decimais.size() > 2 && decimais[2] >= '5') {
        ++centavos;
    }
    return negativo ? -centavos : centavos;
}

std::string FormatarCentavos(std::int64_t centavos, const NumberFormat& format) {
    // Below 10^13 reais every amount of cents is the double nearest to it,
    // and the format rounds that back to the same two decimals.
    return FormatarValor(static_cast<double>(centavos) / 100.0, format);
}

std::string DataBr(std::string_view d) {
    if (d.size() != 8 || !SoDigitos(d)) {
        return std::string(d);
    }
    std::string out;
    out.reserve(10);
    // Digits 7-8, 5-6 and 1-4, in that order: "12345678" becomes "78/56/1234".
    out.append(d.substr(6, 2)).append("/").append(d.substr(4, 2)).append("/").append(d.substr(0, 4));
    return out;
}

}  // namespace kqz::summary
