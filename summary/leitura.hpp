#pragma once

// The one reading of a CF-e file: the text is parsed once and every fact any
// consumer needs is taken from that one tree.
//
// Three rules, each serving its own consumers:
//   - the report's rule (FatosDoResumo; LerXml posts them into the summary
//     tables, which the report and the summary window show): the value of a
//     tag is that of the last element of that name anywhere in the document,
//     in document order, and it is the value of its first child node (for
//     <a><b/>x</a> the value of <b/>, not "x"); a cancellation is known by its
//     root element or by "CFeC" in the file's name, and the number it cancels
//     is read from the text after "chCanc=". The report's lines depend on
//     these rules to the byte.
//   - by position (Cupom, ExtrairCupom: CFe|CFeCanc / infCFe / ide, emit, det,
//     total): the per-SAT sequences, the spreadsheets, the month's EFD records,
//     the checks' access-key tests and the server's import (which files a
//     coupon under the key, CNPJ and month the client reads from it).
//   - the signed part (AssinaturaLida, when asked for): infCFe and the
//     SignedInfo in their canonical form (C14N), the signature's algorithms,
//     reference, values and certificate: the checks' signature test.
// A document on which the report's rule and the signed content disagree (an
// element of the report's outside infCFe, a repeated element whose last copy
// is not the one in its place) is one the checks flag: `Divergencias` lists
// what differs.
//
// A file holds exactly one XML document: a second root element, text or NUL
// bytes after the root, or a byte not valid in the encoding the file declares
// (UTF-8 unless it says ISO-8859-1; UTF-16 with its mark) is an error naming
// the byte offset.

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "summary/cupom.hpp"
#include "summary/error.hpp"

namespace kqz::summary {

// A file that is no single well-formed XML document. `detalhe` is the
// message without the file's name.
class LeituraError : public ResumoError {
  public:
    LeituraError(const std::string& arquivo, std::string detalhe)
        : ResumoError("Arquivo \"" + arquivo + "\": " + detalhe), detalhe_(std::move(detalhe)) {}
    const std::string& detalhe() const { return detalhe_; }

  private:
    std::string detalhe_;
};

// The facts the report takes, by its own rule (see above).
struct FatosDoResumo {
    std::string nCFe;
    std::string dEmi;
    std::string data;  // dEmi by characters as dd/mm/yyyy (characters past its end are absent)
    std::string vCFe;
    std::string nserieSAT;
    // Every CFOP and every vItem, in document order; nothing for an element
    // without any child.
    std::vector<std::optional<std::string>> cfop;
    std::vector<std::optional<std::string>> vItem;
    bool tem_cMP = false;
    bool cancelamento = false;       // root CFeCanc, or "CFeC" in the file's name
    std::string documentoCancelado;  // of a cancellation: six characters 42 on after "chCanc="
};

// What the signature test needs of the document, read with it.
struct AssinaturaLida {
    // Element children of the root other than the first infCFe and the
    // signature, by name.
    std::vector<std::string> foraDaParteAssinada;
    bool temAssinatura = false;  // a Signature (XML-DSig namespace) among the root's children
    // infCFe has an Id and is the first element of the document to carry that Id.
    bool idDoInfCFe = false;
    // Signature holds SignedInfo (CanonicalizationMethod, SignatureMethod,
    // one or more Reference of Transforms, DigestMethod and DigestValue),
    // SignatureValue and KeyInfo in that order.
    bool estruturaCompleta = false;
    std::string canonicalizacao;  // algorithms, as written
    std::string metodo;
    struct Referencia {
        std::optional<std::string> uri;
        std::vector<std::string> transformacoes;
        std::string metodoResumo;
        std::string resumo;  // DigestValue, base64 as written
    };
    std::vector<Referencia> referencias;
    std::string valor;  // SignatureValue, base64 as written
    // KeyInfo holds one X509Data with one X509Certificate: its base64 text.
    std::optional<std::string> certificado;
    // The canonical forms; empty with the reason in `problemaCanonico` when
    // they could not be written.
    std::string signedInfo;
    std::array<unsigned char, 32> resumoInfCFe{};  // SHA-256 of infCFe's canonical form
    bool temResumoInfCFe = false;
    std::string problemaCanonico;
};

struct CupomLido {
    bool vazio = false;  // empty file (or only a byte-order mark): nothing was read
    std::string raiz;    // name of the root element
    FatosDoResumo resumo;
    Cupom cupom;
    std::optional<AssinaturaLida> assinatura;  // when asked for and the root holds an infCFe
};

// Reads one document whose exact content is `texto`; `arquivo` names it (and
// decides, for the report, whether it is a cancellation). `assinatura` also
// takes what the signature test needs. A text that is not one well-formed
// document raises LeituraError.
CupomLido LerCupom(const std::string& arquivo, std::string texto, bool assinatura = false);

// The same for the file at `arquivo`; a file that is not a regular file or
// cannot be read raises ResumoError naming it.
CupomLido LerCupomDoArquivo(const std::string& arquivo, bool assinatura = false);

// Reads the file at `arquivo` into `bytes`: the empty text when it was read,
// else why not, in Portuguese ("é uma pasta, não um arquivo"...).
std::string LerBytes(const std::string& arquivo, std::string& bytes);

// Where the report's facts differ from the facts in their place in infCFe,
// one description each (empty when they agree).
std::vector<std::string> Divergencias(const CupomLido& lido);

}  // namespace kqz::summary
