/*
 * Expands lot files into the coupons they carry. DesdobrarLotes keeps each coupon whose type is
 * known and, for each one of unknown type, parses its file again with pugixml, walks the tree for
 * CFe or CFeCanc elements holding an infCFe, copies each into a document of its own and reads it
 * with summary::ExtrairCupom under the lot's file name. A lot's documents take its place in the
 * list, so the input order is kept.
 */
#include "efd/lotes.hpp"

#include <pugixml.hpp>

#include <cstring>
#include <string>
#include <utility>

#include "common/platform/paths.hpp"
#include "summary/error.hpp"

namespace kqz::efd {

namespace {

// A CFe or CFeCanc element without an infCFe child is not taken as a document; the walk goes into
// it like any other element.
bool EhDocumento(const pugi::xml_node& node) {
    return node.type() == pugi::node_element &&
           (std::strcmp(node.name(), "CFe") == 0 || std::strcmp(node.name(), "CFeCanc") == 0) &&
           node.child("infCFe");
}

std::vector<summary::Cupom> DocumentosDoArquivo(const std::string& arquivo) {
    pugi::xml_document doc;
    const pugi::xml_parse_result lido = doc.load_file(platform::PathFromUtf8(arquivo).c_str());
    if (!lido) {
        throw summary::ResumoError("Não foi possível ler o lote \"" + arquivo + "\": " + lido.description());
    }
    std::vector<summary::Cupom> cupons;
    // Depth first, not looking inside a document found (a CFe holds no other).
    pugi::xml_node node = doc.document_element();
    while (node) {
        if (EhDocumento(node)) {
            pugi::xml_document um;
            um.append_copy(node);
            cupons.push_back(summary::ExtrairCupom(um, arquivo));
        } else if (node.first_child()) {
            node = node.first_child();
            continue;
        }
        // Climbs to the nearest ancestor that has a next sibling, stopping at the root; reaching
        // the root ends the walk, which also ends it when the root is itself a document.
        while (node && !node.next_sibling() && node != doc.document_element()) {
            node = node.parent();
        }
        if (!node || node == doc.document_element()) {
            break;
        }
        node = node.next_sibling();
    }
    return cupons;
}

}  // namespace

void DesdobrarLotes(std::vector<summary::Cupom>& cupons) {
    std::vector<summary::Cupom> saida;
    for (summary::Cupom& c : cupons) {
        if (c.tipo != summary::TipoCupom::kDesconhecido) {
            saida.push_back(std::move(c));
            continue;
        }
        std::vector<summary::Cupom> dentro = DocumentosDoArquivo(c.arquivo);
        if (dentro.empty()) {
            saida.push_back(std::move(c));
            continue;
        }
        for (summary::Cupom& d : dentro) {
            saida.push_back(std::move(d));
        }
    }
    cupons = std::move(saida);
}

}  // namespace kqz::efd
