/*
 * Reads one CF-e file in two ways: the report's way, where the last element of each name anywhere
 * wins, and by fixed paths through ExtrairCupom. It can also gather the file's XML signature.
 * LerCupom converts UTF-16 and ISO-8859-1 to UTF-8, checks the text with ScanXmlText, parses it in
 * place with pugixml, then runs Coletar, ExtrairCupom and LerAssinatura on that one tree. For the
 * signature, a copy of the text from before the in-place parse is kept, because element names in
 * the parsed buffer are mapped back to offsets in that copy for canonicalisation. Divergencias
 * compares the two readings afterwards.
 */
#include "summary/leitura.hpp"

#include <openssl/sha.h>
#include <pugixml.hpp>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <utility>

#include "common/ascii.hpp"
#include "common/platform/os_error.hpp"
#include "common/platform/paths.hpp"
#include "common/platform/read_file.hpp"
#include "summary/c14n.hpp"
#include "summary/xml_text.hpp"

namespace kqz::summary {

namespace {

constexpr std::string_view kDsigNs = "http://www.w3.org/2000/09/xmldsig#";

// Every reading failure is a ResumoError whose message starts with the file name in quotes.
[[noreturn]] void Falha(const std::string& arquivo, const std::string& oque) {
    throw ResumoError("Arquivo \"" + arquivo + "\": " + oque);
}

std::string LerArquivo(const std::string& arquivo) {
    std::string texto;
    // LerBytes reports success as an empty reason, so any non-empty text is the failure.
    if (const std::string motivo = LerBytes(arquivo, texto); !motivo.empty()) {
        Falha(arquivo, motivo);
    }
    return texto;
}

// A UTF-16 text, with its byte-order mark or starting with "<?" as the
// parser recognises it, becomes UTF-8 (without the mark); unpaired surrogates
// become U+FFFD. Returns false for any other text.
bool Utf16ParaUtf8(std::string& text) {
    if (text.size() < 2) {
        return false;
    }
    const auto b0 = static_cast<unsigned char>(text[0]);
    const auto b1 = static_cast<unsigned char>(text[1]);
    const bool semMarcaLe = text.size() >= 4 && text.compare(0, 4, std::string_view("<\0?\0", 4)) == 0;
    const bool semMarcaBe = text.size() >= 4 && text.compare(0, 4, std::string_view("\0<\0?", 4)) == 0;
    // FF FE, or "<" and "?" each followed by a zero byte, means little-endian; FE FF or the
    // mirrored zero-first pattern means big-endian.
    const bool le = (b0 == 0xFF && b1 == 0xFE) || semMarcaLe;
    const bool be = (b0 == 0xFE && b1 == 0xFF) || semMarcaBe;
    if (!le && !be) {
        return false;
    }
    // With a mark the first unit is at byte 2, past the mark; the mark-less forms start at byte 0.
    const std::size_t primeiro = (semMarcaLe || semMarcaBe) ? 0 : 2;
    // One 16-bit unit from the byte pair at `i` in the detected order: bytes 3C 00 in
    // little-endian give 0x003C.
    auto unit = [&](std::size_t i) -> std::uint32_t {
        const auto lo = static_cast<unsigned char>(text[i + (le ? 0 : 1)]);
        const auto hi = static_cast<unsigned char>(text[i + (le ? 1 : 0)]);
        return static_cast<std::uint32_t>(hi) << 8 | lo;
    };
    std::string out;
    out.reserve(text.size() / 2);
    // Each step needs a whole pair, so an odd last byte is dropped.
    for (std::size_t i = primeiro; i + 1 < text.size(); i += 2) {
        const std::uint32_t u = unit(i);
        // A high surrogate followed by a low one is one code point and both units are consumed:
        // D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
        if (u >= 0xD800 && u <= 0xDBFF && i + 3 < text.size()) {
            const std::uint32_t v = unit(i + 2);
            if (v >= 0xDC00 && v <= 0xDFFF) {
                AppendUtf8(out, 0x10000 + ((u - 0xD800) << 10) + (v - 0xDC00));
                i += 2;
                continue;
            }
        }
        // A lone surrogate, including a high one in the last unit, becomes U+FFFD; every other
        // unit is its own code point.
        AppendUtf8(out, (u >= 0xD800 && u <= 0xDFFF) ? 0xFFFD : u);
    }
    text = std::move(out);
    return true;
}

// ISO-8859-1 as UTF-8, as the parser reads such a text.
std::string Latin1ParaUtf8(std::string_view text) {
    std::string out;
    // Bytes below 0x80 stay one byte and the others become two; the reserve adds an eighth as room
    // for those.
    out.reserve(text.size() + text.size() / 8);
    for (const char c : text) {
        AppendUtf8(out, static_cast<unsigned char>(c));
    }
    return out;
}

// UTF-32 texts are left to the parser as they are.
bool Utf32(std::string_view text) {
    // Both byte-order marks are accepted, and also a "<" padded with zeros to four bytes in either
    // order.
    return text.size() >= 4 && (text.compare(0, 4, std::string_view("\0\0\xFE\xFF", 4)) == 0 ||
                                text.compare(0, 4, std::string_view("\xFF\xFE\0\0", 4)) == 0 ||
                                text.compare(0, 4, std::string_view("\0\0\0<", 4)) == 0 ||
                                text.compare(0, 4, std::string_view("<\0\0\0", 4)) == 0);
}

// The byte offset reached after skipping `chars` characters (code points) from `from`.
std::size_t AvancarCaracteres(std::string_view text, std::size_t from, std::size_t chars) {
    std::size_t i = from;
    while (chars > 0 && i < text.size()) {
        ++i;
        // Continuation bytes (10xxxxxx) belong to the character just counted, so a two-byte
        // character advances two bytes but one count; the end of the text stops it early.
        while (i < text.size() && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) {
            ++i;
        }
        --chars;
    }
    return i;
}

// Characters `first` (1-based) .. first+count-1 of a text; those beyond its end are absent.
std::string Caracteres(std::string_view text, std::size_t first, std::size_t count) {
    // `first` is 1-based, hence first-1 characters are skipped; a text shorter than asked gives
    // fewer characters or none.
    const std::size_t begin = AvancarCaracteres(text, 0, first - 1);
    const std::size_t end = AvancarCaracteres(text, begin, count);
    return std::string(text.substr(begin, end - begin));
}

// File name without folder and without extension (the last "." and what follows).
std::string_view NomeSemPastaEExtensao(std::string_view path) {
    // Only "/" separates folders here; a name without a dot stays whole, and "a.b.xml" becomes
    // "a.b".
    const std::size_t slash = path.rfind('/');
    std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    const std::size_t dot = name.rfind('.');
    if (dot != std::string_view::npos) {
        name = name.substr(0, dot);
    }
    return name;
}

// The value of an element's first child node: the text of a text or CDATA
// node, the empty text for any other node; nullopt when there is no child.
std::optional<std::string_view> ValorPrimeiroFilho(pugi::xml_node element) {
    const pugi::xml_node child = element.first_child();
    if (!child) {
        return std::nullopt;
    }
    // `<nCFe/>` gives nullopt, `<nCFe><x/></nCFe>` an empty view, and a text child its text.
    if (child.type() == pugi::node_pcdata || child.type() == pugi::node_cdata) {
        return std::string_view(child.value());
    }
    return std::string_view();
}

std::optional<std::string> Copia(std::optional<std::string_view> v) {
    return v ? std::optional<std::string>(std::string(*v)) : std::nullopt;
}

// The report's rule: one walk over the whole document, the last element of a
// name wins.
void Coletar(const pugi::xml_document& doc, FatosDoResumo& c) {
    // Depth-first in document order, without recursion (no stack limit on deep
    // files). Only elements have children; the name is tested by its first
    // character before the whole comparison.
    std::string_view nCFe;
    std::string_view dEmi;
    std::string_view vCFe;
    std::string_view nserieSAT;
    pugi::xml_node node = doc.first_child();
    while (node) {
        if (node.type() == pugi::node_element) {
            const char* name = node.name();
            switch (name[0]) {
                case 'n':
                    if (std::strcmp(name, "nCFe") == 0) {
                        nCFe = ValorPrimeiroFilho(node).value_or(std::string_view());
                    } else if (std::strcmp(name, "nserieSAT") == 0) {
                        nserieSAT = ValorPrimeiroFilho(node).value_or(std::string_view());
                    }
                    break;
                case 'd':
                    if (std::strcmp(name, "dEmi") == 0) {
                        dEmi = ValorPrimeiroFilho(node).value_or(std::string_view());
                    }
                    break;
                case 'v':
                    if (std::strcmp(name, "vCFe") == 0) {
                        vCFe = ValorPrimeiroFilho(node).value_or(std::string_view());
                    } else if (std::strcmp(name, "vItem") == 0) {
                        // vItem and CFOP are appended for every occurrence, keeping nullopt for an
                        // empty element, so their counts can be matched with the det items; the
                        // single-valued names are overwritten, leaving the last.
                        c.vItem.push_back(Copia(ValorPrimeiroFilho(node)));
                    }
                    break;
                case 'C':
                    if (std::strcmp(name, "CFOP") == 0) {
                        c.cfop.push_back(Copia(ValorPrimeiroFilho(node)));
                    }
                    break;
                case 'c':
                    if (std::strcmp(name, "cMP") == 0) {
                        c.tem_cMP = true;
                    }
                    break;
                default:
                    break;
            }
            // Descends into an element's first child; a node without children (text, or an empty
            // element) moves on to its next sibling.
            const pugi::xml_node child = node.first_child();
            if (child) {
                node = child;
                continue;
            }
        }
        pugi::xml_node next = node.next_sibling();
        // With no sibling, this climbs to the nearest ancestor that has one; climbing past the
        // document node ends the walk.
        while (!next) {
            node = node.parent();
            if (!node) {
                node = pugi::xml_node();
                break;
            }
            next = node.next_sibling();
        }
        node = next;
    }
    c.nCFe = nCFe;
    c.dEmi = dEmi;
    c.vCFe = vCFe;
    c.nserieSAT = nserieSAT;
    // Characters 7-8, 5-6 and 1-4 of dEmi: "12345678" gives "78/56/1234", and an empty dEmi gives
    // "//".
    c.data = Caracteres(dEmi, 7, 2) + "/" + Caracteres(dEmi, 5, 2) + "/" + Caracteres(dEmi, 1, 4);
}

std::string Descricao(pugi::xml_parse_status status) {
    // Only failure statuses reach here; any status not named reads as a generic parse error.
    switch (status) {
        case pugi::status_file_not_found:
            return "arquivo não encontrado";
        case pugi::status_io_error:
            return "erro de leitura";
        case pugi::status_out_of_memory:
            return "memória insuficiente";
        case pugi::status_unrecognized_tag:
            return "marcação não reconhecida";
        case pugi::status_bad_pi:
            return "instrução de processamento inválida";
        case pugi::status_bad_comment:
            return "comentário inválido";
        case pugi::status_bad_cdata:
            return "seção CDATA inválida";
        case pugi::status_bad_doctype:
            return "declaração DOCTYPE inválida";
        case pugi::status_bad_pcdata:
            return "texto inválido";
        case pugi::status_bad_start_element:
            return "marca de abertura inválida";
        case pugi::status_bad_attribute:
            return "atributo inválido";
        case pugi::status_bad_end_element:
            return "marca de fechamento inválida";
        case pugi::status_end_element_mismatch:
            return "marca de fechamento não corresponde à de abertura";
        case pugi::status_append_invalid_root:
            return "raiz inválida";
        case pugi::status_no_document_element:
            return "nenhum elemento no documento";
        default:
            return "erro de análise";
    }
}

// --- The signed part -------------------------------------------------------

std::string_view Local(std::string_view nome) {
    // Everything after the first colon, or the whole name when it has no prefix: "ds:Reference"
    // gives "Reference".
    const std::size_t p = nome.find(':');
    return p == std::string_view::npos ? nome : nome.substr(p + 1);
}

// The namespace an element's name is in: its prefix's (or the default)
// declaration on it or its nearest ancestor.
std::string_view NamespaceDe(pugi::xml_node no) {
    const std::string_view nome = no.name();
    const std::size_t p = nome.find(':');
    // The attribute looked for is "xmlns" for an unprefixed name and "xmlns:ds" for
    // "ds:Signature".
    const std::string atributo =
        p == std::string_view::npos ? "xmlns" : "xmlns:" + std::string(nome.substr(0, p));
    // The search starts on the element itself and stops at the document node, so the nearest
    // declaration wins; with no declaration the namespace is empty.
    for (pugi::xml_node n = no; n.type() == pugi::node_element; n = n.parent()) {
        if (const pugi::xml_attribute a = n.attribute(atributo.c_str())) {
            return a.value();
        }
    }
    return {};
}

bool Dsig(pugi::xml_node no, std::string_view local) {
    // The prefix does not matter: "Signature" under a default declaration and "ds:Signature" with
    // xmlns:ds both match when they resolve to the XML-DSig namespace.
    return no.type() == pugi::node_element && Local(no.name()) == local && NamespaceDe(no) == kDsigNs;
}

std::vector<pugi::xml_node> Elementos(pugi::xml_node pai) {
    std::vector<pugi::xml_node> filhos;
    for (pugi::xml_node c = pai.first_child(); c; c = c.next_sibling()) {
        if (c.type() == pugi::node_element) {
            filhos.push_back(c);
        }
    }
    return filhos;
}

// The xmlns, xmlns:* and xml:* attributes of an element's ancestors, from the root down.
std::vector<AtributoHerdado> Herdados(pugi::xml_node no) {
    std::vector<pugi::xml_node> acima;
    // Ancestors are gathered nearest first, then read back from the root down, the order
    // Canonizar's `ancestrais` takes.
    for (pugi::xml_node n = no.parent(); n.type() == pugi::node_element; n = n.parent()) {
        acima.push_back(n);
    }
    std::vector<AtributoHerdado> herdados;
    for (auto it = acima.rbegin(); it != acima.rend(); ++it) {
        for (const pugi::xml_attribute a : it->attributes()) {
            const std::string_view nome = a.name();
            if (nome == "xmlns" || nome.starts_with("xmlns:") || nome.starts_with("xml:")) {
                herdados.push_back({std::string(nome), a.value()});
            }
        }
    }
    return herdados;
}

// Where an element starts in `original` (the text as it was before the
// in-place parse of `analisado`), or npos.
std::size_t Inicio(pugi::xml_node no, const std::string& analisado, const std::string& original) {
    const char* nome = no.name();
    // After an in-place UTF-8 parse the name points into `analisado` just after its "<"; a name
    // outside that buffer means the parser worked on its own converted copy, so no offset exists.
    if (nome < analisado.data() || nome >= analisado.data() + analisado.size()) {
        return std::string::npos;
    }
    const auto p = static_cast<std::size_t>(nome - analisado.data());
    // The "<" is checked in `original` because the in-place parse may have written into
    // `analisado`; offsets agree in both, since the copy is byte for byte.
    if (p == 0 || original[p - 1] != '<') {
        return std::string::npos;
    }
    return p - 1;
}

// The element's canonical form, or the reason in `erro`.
bool Canonica(pugi::xml_node no, const std::string& analisado, const std::string& original,
              std::string& saida, std::string& erro) {
    const std::size_t inicio = Inicio(no, analisado, original);
    if (inicio == std::string::npos) {
        erro = "codificação do texto não suportada";
        return false;
    }
    return Canonizar(original, inicio, Herdados(no), saida, erro);
}

std::string Algoritmo(pugi::xml_node no) {
    return no.attribute("Algorithm").value();
}

// The reference's children: Transforms (optional), DigestMethod, DigestValue.
bool LerReferencia(pugi::xml_node ref, AssinaturaLida::Referencia& r) {
    // A missing URI leaves r.uri as it was.
    if (const pugi::xml_attribute uri = ref.attribute("URI")) {
        r.uri = uri.value();
    }
    const std::vector<pugi::xml_node> filhos = Elementos(ref);
    std::size_t i = 0;
    // Transforms is optional; each of its element children must be a Transform, whose Algorithm is
    // kept in order.
    if (i < filhos.size() && Dsig(filhos[i], "Transforms")) {
        for (const pugi::xml_node t : Elementos(filhos[i])) {
            if (!Dsig(t, "Transform")) {
                return false;
            }
            r.transformacoes.push_back(Algoritmo(t));
        }
        ++i;
    }
    // After the optional Transforms exactly two elements must remain, DigestMethod then
    // DigestValue; fewer, more or other elements reject the reference.
    if (i + 2 != filhos.size() || !Dsig(filhos[i], "DigestMethod") || !Dsig(filhos[i + 1], "DigestValue")) {
        return false;
    }
    r.metodoResumo = Algoritmo(filhos[i]);
    r.resumo = filhos[i + 1].child_value();
    return true;
}

void LerAssinatura(const pugi::xml_document& doc, pugi::xml_node raiz, pugi::xml_node inf,
                   const std::string& analisado, const std::string& original, AssinaturaLida& a) {
    pugi::xml_node sig;
    // Only the first Signature among the root's element children counts; a second one is listed
    // below as outside the signed part.
    for (const pugi::xml_node c : Elementos(raiz)) {
        if (!sig && Dsig(c, "Signature")) {
            sig = c;
        }
    }
    // Every root child other than infCFe and that Signature is recorded by its qualified name.
    for (const pugi::xml_node c : Elementos(raiz)) {
        if (c != inf && c != sig) {
            a.foraDaParteAssinada.emplace_back(c.name());
        }
    }
    a.temAssinatura = static_cast<bool>(sig);

    // The first element in document order carrying the Id is the one a
    // reference to it reaches: none before infCFe may carry it.
    if (const pugi::xml_attribute id = inf.attribute("Id")) {
        const std::string_view valor = id.value();
        bool antes = false;
        // Walks in document order from the root and stops at infCFe, so the root and every element
        // before infCFe, inside earlier siblings too, are tested; infCFe's own descendants are
        // never visited.
        for (pugi::xml_node n = doc.document_element(); n && n != inf && !antes;) {
            const pugi::xml_attribute outro = n.attribute("Id");
            antes = outro && valor == outro.value();
            if (n.first_child()) {
                n = n.first_child();
                continue;
            }
            // Climbs until a node has a next sibling; at the top the parent is null, and
            // next_sibling of a null node stays null, which ends the loop.
            while (n && !n.next_sibling()) {
                n = n.parent();
            }
            n = n.next_sibling();
        }
        a.idDoInfCFe = !antes;
    }

    std::string erro;
    std::string canonico;
    // The digest of infCFe's canonical bytes is computed whether or not a Signature exists.
    if (Canonica(inf, analisado, original, canonico, erro)) {
        SHA256(reinterpret_cast<const unsigned char*>(canonico.data()), canonico.size(),
               a.resumoInfCFe.data());
        a.temResumoInfCFe = true;
    } else {
        a.problemaCanonico = "infCFe: " + erro;
    }
    if (!sig) {
        return;
    }

    const std::vector<pugi::xml_node> partes = Elementos(sig);
    // A Signature must start with SignedInfo and SignatureValue; otherwise reading stops with
    // estruturaCompleta still false.
    if (partes.size() < 2 || !Dsig(partes[0], "SignedInfo") || !Dsig(partes[1], "SignatureValue")) {
        return;
    }
    const std::vector<pugi::xml_node> info = Elementos(partes[0]);
    // SignedInfo needs CanonicalizationMethod, SignatureMethod and at least one more child. Each
    // further child must be a valid Reference; the first invalid one ends the reading, keeping
    // only the references before it.
    if (info.size() < 3 || !Dsig(info[0], "CanonicalizationMethod") || !Dsig(info[1], "SignatureMethod")) {
        return;
    }
    a.canonicalizacao = Algoritmo(info[0]);
    a.metodo = Algoritmo(info[1]);
    for (std::size_t i = 2; i < info.size(); ++i) {
        AssinaturaLida::Referencia r;
        if (!Dsig(info[i], "Reference") || !LerReferencia(info[i], r)) {
            return;
        }
        a.referencias.push_back(std::move(r));
    }
    a.valor = partes[1].child_value();
    a.estruturaCompleta = true;
    // KeyInfo is optional; the certificate is taken only from exactly one X509Data holding exactly
    // one X509Certificate.
    if (partes.size() >= 3 && Dsig(partes[2], "KeyInfo")) {
        const std::vector<pugi::xml_node> chave = Elementos(partes[2]);
        if (chave.size() == 1 && Dsig(chave[0], "X509Data")) {
            const std::vector<pugi::xml_node> dados = Elementos(chave[0]);
            if (dados.size() == 1 && Dsig(dados[0], "X509Certificate")) {
                a.certificado = dados[0].child_value();
            }
        }
    }
    // SignedInfo is canonicalised only when infCFe was, so problemaCanonico keeps the first
    // failure; a failed attempt leaves no partial output in signedInfo.
    if (a.problemaCanonico.empty() && !Canonica(partes[0], analisado, original, a.signedInfo, erro)) {
        a.signedInfo.clear();
        a.problemaCanonico = "SignedInfo: " + erro;
    }
}

std::string Entre(std::string_view s) {
    // At most the first 60 bytes, in double quotes.
    return "\"" + std::string(s.substr(0, 60)) + "\"";
}

}  // namespace

std::string LerBytes(const std::string& arquivo, std::string& bytes) {
    using Step = platform::ReadFailure::Step;
    // An empty result means the file was read whole into `bytes`.
    const platform::ReadFailure failure = platform::ReadWholeFile(platform::PathFromUtf8(arquivo), bytes);
    switch (failure.step) {
        case Step::kNone:
            break;
        case Step::kOpen:
            return "não foi possível abrir (" + platform::Reason(failure.error) + ")";
        case Step::kFolder:
            return "é uma pasta, não um arquivo";
        case Step::kNotRegular:
            return "não é um arquivo comum";
        case Step::kRead:
            return "erro de leitura (" + platform::Reason(failure.error) + ")";
    }
    return {};
}

CupomLido LerCupomDoArquivo(const std::string& arquivo, bool assinatura) {
    return LerCupom(arquivo, LerArquivo(arquivo), assinatura);
}

CupomLido LerCupom(const std::string& arquivo, std::string texto, bool assinatura) {
    CupomLido lido;
    // Conversion comes first, so every step below, the byte-order-mark test included, sees UTF-8
    // for a UTF-16 file.
    const bool eraUtf16 = Utf16ParaUtf8(texto);
    // The text as lines see it: without a UTF-8 byte-order mark.
    std::size_t inicio = 0;
    // The UTF-8 mark is skipped only in this view; `texto` keeps it for the scan and the parser.
    if (!eraUtf16 && texto.size() >= 3 && texto.compare(0, 3, "\xEF\xBB\xBF") == 0) {
        inicio = 3;
    }
    const std::string_view corpo = std::string_view(texto).substr(inicio);
    // A file holding nothing, or only a mark, is empty rather than an error.
    if (corpo.empty()) {
        lido.vazio = true;
        return lido;
    }

    // One document per file, in the encoding it declares: the parser alone
    // would read the first of several documents and take bad bytes as they are.
    const std::string convertido = eraUtf16 ? " do texto convertido de UTF-16" : "";
    XmlTextScan scan;
    // UTF-32 text is not scanned, so `scan` keeps its defaults: no problem reported, and no root
    // or encoding known.
    const bool utf32 = Utf32(texto);
    if (!utf32) {
        scan = ScanXmlText(texto);
    }
    if (scan.encodingProblem) {
        throw LeituraError(arquivo, scan.encodingProblem->message + convertido);
    }
    // The scanned root, or "CFeC" anywhere in the file name (case-sensitive), marks a
    // cancellation; a sale with such a name is read as one here, which Divergencias reports.
    lido.resumo.cancelamento =
        scan.root == "CFeCanc" || NomeSemPastaEExtensao(arquivo).find("CFeC") != std::string_view::npos;

    // The cancelled number comes from the text itself, before parsing changes it:
    // six characters from 42 after the first "chCanc=" (from the 42nd character
    // when there is none), which with chCanc="CFe<key> are the key's nCFe digits.
    if (lido.resumo.cancelamento) {
        const std::size_t p = corpo.find("chCanc=");
        // The 42 characters from "chCanc=" are 7 for the name and "=", 1 for the quote, 3 for
        // "CFe" and the key's first 31 digits, which reaches nCFe at key positions 32-37.
        const std::size_t de =
            p == std::string_view::npos ? AvancarCaracteres(corpo, 0, 41) : AvancarCaracteres(corpo, p, 42);
        const std::size_t ate = AvancarCaracteres(corpo, de, 6);
        lido.resumo.documentoCancelado.assign(corpo.substr(de, ate - de));
    }

    // An ISO-8859-1 text is parsed as the same text in UTF-8 (what the parser
    // would make of it), so that names and values stay inside `texto` and the
    // signed part can be found in it.
    const bool latin1 = !utf32 && !eraUtf16 &&
                        (ascii::EqualsIgnoringCase(scan.encoding, "ISO-8859-1") ||
                         ascii::EqualsIgnoringCase(scan.encoding, "latin1"));
    // The declared encoding is compared case-insensitively; the converted text is then parsed as
    // UTF-8 below, so pugixml does not convert it again.
    if (latin1) {
        texto = Latin1ParaUtf8(texto);
    }
    std::string original;
    // The copy is taken after any conversion and before the in-place parse, so its offsets match
    // the buffer pugixml parses.
    if (assinatura) {
        original = texto;
    }

    pugi::xml_document doc;
    // UTF-8 is forced for texts converted here; otherwise pugixml detects the encoding from the
    // bytes.
    const pugi::xml_parse_result parsed =
        doc.load_buffer_inplace(texto.data(), texto.size(), pugi::parse_default,
                                (eraUtf16 || latin1) ? pugi::encoding_utf8 : pugi::encoding_auto);
    if (!parsed) {
        // The offset is in bytes of the text as parsed, which for UTF-16 and ISO-8859-1 is the
        // converted text.
        throw LeituraError(arquivo, "XML mal formado (" + Descricao(parsed.status) + ") no byte " +
                                        std::to_string(parsed.offset) + convertido);
    }
    // Content outside the root is reported only after a successful parse, so a malformed file
    // reports its parse error instead.
    if (scan.outsideRoot) {
        throw LeituraError(arquivo, scan.outsideRoot->message + convertido);
    }

    Coletar(doc, lido.resumo);
    lido.cupom = ExtrairCupom(doc, arquivo);
    const pugi::xml_node raiz = doc.document_element();
    lido.raiz = raiz.name();
    const pugi::xml_node inf = raiz.child("infCFe");
    // A root without infCFe gets no signature reading, and lido.assinatura stays empty.
    if (assinatura && inf) {
        lido.assinatura.emplace();
        LerAssinatura(doc, raiz, inf, texto, original, *lido.assinatura);
    }
    return lido;
}

std::vector<std::string> Divergencias(const CupomLido& lido) {
    std::vector<std::string> d;
    const FatosDoResumo& r = lido.resumo;
    const Cupom& c = lido.cupom;
    const auto comparar = [&](const std::string& nome, std::string_view resumo, std::string_view lugar,
                              const char* onde) {
        if (resumo != lugar) {
            d.push_back(nome + " " + Entre(resumo) + " no resumo, " + Entre(lugar) + " em " + onde);
        }
    };
    // A coupon whose root is neither CFe nor CFeCanc has nothing to compare.
    if (c.tipo == TipoCupom::kDesconhecido) {
        return d;
    }
    if (r.cancelamento && c.tipo == TipoCupom::kVenda) {
        d.emplace_back("o resumo lê a venda como cancelamento (pelo nome do arquivo)");
    }
    comparar("nCFe", r.nCFe, c.numero, "infCFe/ide");
    comparar("dEmi", r.dEmi, c.dEmi, "infCFe/ide");
    comparar("nserieSAT", r.nserieSAT, c.serie, "infCFe/ide");
    if (r.cancelamento) {
        // The cancelled number is compared only when chCanc, without its prefix, is 44 digits; a
        // cancellation's comparisons end here.
        if (const auto k = DecomporChave(SemPrefixoCFe(c.chCanc))) {
            comparar("número cancelado", r.documentoCancelado, k->numero, "infCFe/@chCanc");
        }
        return d;
    }
    comparar("vCFe", r.vCFe, c.vCFe, "infCFe/total");
    // When the counts differ, one message replaces the per-item comparison, since the items cannot
    // be paired.
    if (r.cfop.size() != c.itens.size() || r.vItem.size() != c.itens.size()) {
        d.push_back(std::to_string(r.cfop.size()) + " CFOP e " + std::to_string(r.vItem.size()) +
                    " vItem no resumo, " + std::to_string(c.itens.size()) + " itens (det) em infCFe");
    } else {
        for (std::size_t i = 0; i < c.itens.size(); ++i) {
            const std::string item = "item " + std::to_string(i + 1) + ": ";
            // A CFOP or vItem the report reading found empty compares as the empty text.
            comparar(item + "CFOP", r.cfop[i].value_or(std::string()), c.itens[i].cfop, "infCFe/det");
            comparar(item + "vItem", r.vItem[i].value_or(std::string()), c.itens[i].vItem, "infCFe/det");
        }
    }
    // Only a cMP the report saw but the sale's payments lack is reported, not the reverse.
    if (r.tem_cMP && !c.temMeioPagamento) {
        d.emplace_back("meio de pagamento (cMP) no resumo, nenhum em infCFe/pgto");
    }
    return d;
}

}  // namespace kqz::summary
