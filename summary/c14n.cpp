/*
 * Writes the canonical XML form of one element and its content, starting at an offset inside a
 * larger document text. Canonizar appends the result to the caller's string, and Canonizador scans
 * the text with one cursor, p_. Elemento reads the start tag with the attributes inherited from
 * its ancestors, then consumes text, comments (dropped), CDATA, processing instructions and nested
 * tags until the element's own end tag closes. In-scope namespace declarations are stacked in ns_
 * and cut back to a saved mark at each end tag. Each start tag writes only the declarations that
 * change the scope, sorted by prefix, then its other attributes sorted by namespace URI and local
 * name.
 */
#include "summary/c14n.hpp"

#include <algorithm>
#include <cstdint>
#include <utility>

#include "summary/xml_text.hpp"

namespace kqz::summary {

namespace {

// The fixed namespace of the xml prefix, used as the URI of xml:* attributes when attributes are
// sorted.
constexpr std::string_view kXmlNs = "http://www.w3.org/XML/1998/namespace";

bool Branco(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// What the canonical form writes for a character of text or of an attribute
// value; nullptr where the character stands for itself.
const char* Substituto(char c, bool atributo) {
    switch (c) {
        case '&':
            return "&amp;";
        case '<':
            return "&lt;";
        case '>':
            // '>' is escaped only in text, '"', TAB and LF only in attribute values, and CR in
            // both.
            return atributo ? nullptr : "&gt;";
        case '"':
            return atributo ? "&quot;" : nullptr;
        case '\t':
            return atributo ? "&#x9;" : nullptr;
        case '\n':
            return atributo ? "&#xA;" : nullptr;
        case '\r':
            return "&#xD;";
        default:
            return nullptr;
    }
}

void Escapar(std::string& out, char c, bool atributo) {
    if (const char* s = Substituto(c, atributo)) {
        out += s;
    } else {
        out += c;
    }
}

void EscaparAtributo(std::string& out, std::string_view valor) {
    for (const char c : valor) {
        Escapar(out, c, true);
    }
}

struct Declaracao {
    std::string prefixo;  // "" for the default namespace
    std::string uri;
};

// The views point into the document text, the caller's ancestor list, ns_ or kXmlNs, so an
// Atributo is only meaningful while its own start tag is being written.
struct Atributo {
    std::string_view nome;
    std::string valor;
    std::string_view uri;
    std::string_view local;
};

class Canonizador {
  public:
    Canonizador(std::string_view texto, std::string& saida, std::string& erro)
        : t_(texto), out_(saida), erro_(erro) {}

    // Expects a '<' at inicio. Succeeds once the apex's matching end tag is consumed, leaving p_
    // just after it; nothing beyond that is read. On failure erro_ holds the reason, and output
    // already written stays in out_.
    bool Elemento(std::size_t inicio, const std::vector<AtributoHerdado>& ancestrais) {
        p_ = inicio;
        if (p_ >= t_.size() || t_[p_] != '<' || !Abertura(&ancestrais)) {
            // Keeps a more specific message already set by Abertura, using the generic one only
            // when none was set.
            return erro_.empty() ? Falha("o elemento não começa onde devia") : false;
        }
        // After an empty-element apex such as "<a/>" nothing is open, so the loop never runs.
        while (!abertos_.empty()) {
            if (p_ >= t_.size()) {
                return Falha("o texto termina antes do fim do elemento");
            }
            if (t_[p_] != '<') {
                if (!Texto()) {
                    return false;
                }
                continue;
            }
            const std::string_view resto = t_.substr(p_);
            bool ok = true;
            // Comments produce no output. "<!--" and "<![CDATA[" are tested before the general
            // "<!" so that only other declarations fail.
            if (resto.starts_with("<!--")) {
                ok = Pular("-->");
            } else if (resto.starts_with("<![CDATA[")) {
                ok = Cdata();
            } else if (resto.starts_with("<?")) {
                ok = Instrucao();
            } else if (resto.starts_with("</")) {
                ok = Fechamento();
            } else if (resto.starts_with("<!")) {
                ok = Falha("declaração dentro de um elemento");
            } else {
                ok = Abertura(nullptr);
            }
            if (!ok) {
                return false;
            }
        }
        return true;
    }

  private:
    // Returns false so that callers can write return Falha(...).
    bool Falha(std::string motivo) {
        erro_ = std::move(motivo);
        return false;
    }

    // The namespace bound to `prefixo` among the first `ate` declarations.
    const std::string* Uri(std::string_view prefixo, std::size_t ate) const {
        // Searches from the innermost binding outward, so the nearest declaration wins. The
        // returned pointer into ns_ is also compared by identity in Abertura.
        for (std::size_t i = ate; i > 0; --i) {
            if (ns_[i - 1].prefixo == prefixo) {
                return &ns_[i - 1].uri;
            }
        }
        return nullptr;
    }

    std::string_view Nome() {
        const std::size_t de = p_;
        // No name characters are validated; the name ends at a blank or one of > / = ? and may be
        // empty.
        while (p_ < t_.size() && !Branco(t_[p_]) && t_[p_] != '>' && t_[p_] != '/' && t_[p_] != '=' &&
               t_[p_] != '?') {
            ++p_;
        }
        return t_.substr(de, p_ - de);
    }

    void PularBrancos() {
        while (p_ < t_.size() && Branco(t_[p_])) {
            ++p_;
        }
    }

    bool Pular(std::string_view fim) {
        const std::size_t f = t_.find(fim, p_);
        if (f == std::string_view::npos) {
            return Falha("o texto termina antes do fim do elemento");
        }
        p_ = f + fim.size();
        return true;
    }

    // A reference at p_ ('&'), replaced into `destino`.
    bool Referencia(std::string& destino) {
        const std::size_t fim = t_.find(';', p_);
        // fim - p_ counts the '&', so at most 11 characters fit between '&' and ';'; "&#x10FFFF;"
        // gives 9.
        if (fim == std::string_view::npos || fim - p_ > 12) {
            return Falha("referência sem ';'");
        }
        const std::string_view nome = t_.substr(p_ + 1, fim - p_ - 1);
        p_ = fim + 1;
        if (nome == "amp") {
            destino += '&';
        } else if (nome == "lt") {
            destino += '<';
        } else if (nome == "gt") {
            destino += '>';
        } else if (nome == "quot") {
            destino += '"';
        } else if (nome == "apos") {
            destino += '\'';
        } else if (nome.size() > 1 && nome[0] == '#') {
            // Only a lowercase x marks hexadecimal, so "&#X41;" fails on the digit X.
            const bool hex = nome[1] == 'x';
            const std::string_view digitos = nome.substr(hex ? 2 : 1);
            std::uint32_t cp = 0;
            if (digitos.empty()) {
                return Falha("referência de caractere vazia");
            }
            for (const char c : digitos) {
                int v = -1;
                if (c >= '0' && c <= '9') {
                    v = c - '0';
                } else if (hex && c >= 'a' && c <= 'f') {
                    v = c - 'a' + 10;
                } else if (hex && c >= 'A' && c <= 'F') {
                    v = c - 'A' + 10;
                }
                if (v < 0) {
                    return Falha("referência de caractere inválida");
                }
                cp = cp * (hex ? 16 : 10) + static_cast<std::uint32_t>(v);
                // Checking after every digit keeps cp within uint32: at most 0x10FFFF × 16 + 15
                // before the next test.
                if (cp > 0x10FFFF) {
                    return Falha("referência de caractere inválida");
                }
            }
            // NUL and surrogate code points are refused; "&#65;" gives 'A'.
            if (cp == 0 || (cp >= 0xD800 && cp <= 0xDFFF)) {
                return Falha("referência de caractere inválida");
            }
            AppendUtf8(destino, cp);
        } else {
            return Falha("referência a uma entidade que não é das cinco predefinidas (&" + std::string(nome) +
                         ";)");
        }
        return true;
    }

    // Character data up to the next '<'.
    bool Texto() {
        std::string ref;
        while (p_ < t_.size() && t_[p_] != '<') {
            // A run of characters that stand for themselves is copied whole.
            std::size_t fim = p_;
            // A run stops at '&', '>' and CR, the characters in text that must be rewritten.
            while (fim < t_.size() && t_[fim] != '<' && t_[fim] != '&' && t_[fim] != '>' && t_[fim] != '\r') {
                ++fim;
            }
            out_.append(t_.data() + p_, fim - p_);
            p_ = fim;
            if (p_ >= t_.size() || t_[p_] == '<') {
                break;
            }
            const char c = t_[p_];
            if (c == '&') {
                ref.clear();
                if (!Referencia(ref)) {
                    return false;
                }
                // The decoded character is escaped again, so "&lt;" in the source comes out as
                // "&lt;", while "&#65;" comes out as "A".
                for (const char r : ref) {
                    Escapar(out_, r, false);
                }
                continue;
            }
            // CR LF and a lone CR each become one LF.
            if (c == '\r') {
                out_ += '\n';
                p_ += (p_ + 1 < t_.size() && t_[p_ + 1] == '\n') ? 2U : 1U;
                continue;
            }
            // Only '>' can reach this point, and it is written as "&gt;".
            Escapar(out_, c, false);
            ++p_;
        }
        return true;
    }

    // Literal text with its line ends as LF (CDATA, processing instructions).
    static void Literal(std::string_view s, std::string& destino, bool escapar) {
        for (std::size_t i = 0; i < s.size(); ++i) {
            char c = s[i];
            if (c == '\r') {
                if (i + 1 < s.size() && s[i + 1] == '\n') {
                    ++i;
                }
                c = '\n';
            }
            if (escapar) {
                Escapar(destino, c, false);
            } else {
                destino += c;
            }
        }
    }

    bool Cdata() {
        // 9 is the length of "<![CDATA[". The section is merged into the surrounding text, so
        // "<![CDATA[a<b]]>" writes "a&lt;b".
        const std::size_t de = p_ + 9;
        const std::size_t fim = t_.find("]]>", de);
        if (fim == std::string_view::npos) {
            return Falha("o texto termina antes do fim do elemento");
        }
        Literal(t_.substr(de, fim - de), out_, true);
        p_ = fim + 3;
        return true;
    }

    bool Instrucao() {
        p_ += 2;
        // Blanks after the target are dropped and replaced by one space, but blanks before "?>"
        // are kept: "<?pi   x ?>" becomes "<?pi x ?>".
        const std::string_view alvo = Nome();
        PularBrancos();
        const std::size_t fim = t_.find("?>", p_);
        if (fim == std::string_view::npos) {
            return Falha("o texto termina antes do fim do elemento");
        }
        const std::string_view dados = t_.substr(p_, fim - p_);
        out_ += "<?";
        out_ += alvo;
        if (!dados.empty()) {
            out_ += ' ';
            Literal(dados, out_, false);
        }
        out_ += "?>";
        p_ = fim + 2;
        return true;
    }

    // Each of the four blanks becomes a space, and CR LF counts as one space. A character from a
    // reference is kept as it is, so "&#xA;" stays LF and is later written back as "&#xA;".
    bool Valor(std::string& valor) {
        if (p_ >= t_.size() || (t_[p_] != '"' && t_[p_] != '\'')) {
            return Falha("valor de atributo sem aspas");
        }
        const char aspas = t_[p_++];
        while (p_ < t_.size() && t_[p_] != aspas) {
            const char c = t_[p_];
            if (c == '&') {
                if (!Referencia(valor)) {
                    return false;
                }
                continue;
            }
            if (c == '\r' && p_ + 1 < t_.size() && t_[p_ + 1] == '\n') {
                ++p_;
            }
            valor += Branco(c) ? ' ' : c;
            ++p_;
        }
        if (p_ >= t_.size()) {
            return Falha("o texto termina dentro de um atributo");
        }
        ++p_;
        return true;
    }

    // A start tag at p_; the apex carries what it inherits from its ancestors.
    bool Abertura(const std::vector<AtributoHerdado>* ancestrais) {
        ++p_;
        const std::string_view nome = Nome();
        if (nome.empty()) {
            return Falha("marca de abertura sem nome");
        }
        atributos_.clear();
        // marca is the size of ns_ before this tag's declarations. It is restored by the matching
        // end tag, or at once for an empty element.
        const std::size_t marca = ns_.size();
        bool vazio = false;
        for (;;) {
            PularBrancos();
            if (p_ >= t_.size()) {
                return Falha("o texto termina dentro de uma marca");
            }
            if (t_[p_] == '/') {
                if (p_ + 1 >= t_.size() || t_[p_ + 1] != '>') {
                    return Falha("marca de abertura inválida");
                }
                vazio = true;
                p_ += 2;
                break;
            }
            if (t_[p_] == '>') {
                ++p_;
                break;
            }
            const std::string_view nomeAtributo = Nome();
            PularBrancos();
            // An attribute needs a name followed by '='; "<a b>" fails here.
            if (nomeAtributo.empty() || p_ >= t_.size() || t_[p_] != '=') {
                return Falha("atributo inválido");
            }
            ++p_;
            PularBrancos();
            Atributo a;
            a.nome = nomeAtributo;
            if (!Valor(a.valor)) {
                return false;
            }
            atributos_.push_back(std::move(a));
        }

        // Namespace declarations: the apex's come after its ancestors', so
        // that the nearest wins.
        if (ancestrais != nullptr) {
            // Ancestors are pushed before the apex's own declarations, and among them later
            // entries override earlier ones for the same prefix, because Uri searches backward.
            for (const AtributoHerdado& h : *ancestrais) {
                if (h.nome == "xmlns") {
                    ns_.push_back({"", h.valor});
                } else if (h.nome.starts_with("xmlns:")) {
                    ns_.push_back({h.nome.substr(6), h.valor});
                }
            }
        }
        for (const Atributo& a : atributos_) {
            if (a.nome == "xmlns") {
                ns_.push_back({"", a.valor});
            } else if (a.nome.starts_with("xmlns:")) {
                ns_.push_back({std::string(a.nome.substr(6)), a.valor});
            }
        }
        std::vector<const Declaracao*>& mostrar = mostrar_;
        mostrar.clear();
        // The apex weighs every binding in scope, since its output must stand alone. A nested tag
        // weighs only the declarations it makes itself.
        const std::size_t desde = ancestrais != nullptr ? 0 : marca;
        for (std::size_t i = desde; i < ns_.size(); ++i) {
            const Declaracao& d = ns_[i];
            // The pointer comparison keeps only the last binding of each prefix in ns_.
            if (d.prefixo == "xml" || Uri(d.prefixo, ns_.size()) != &d.uri) {
                continue;  // the xml prefix is never declared; a later one wins
            }
            const std::string* antes = ancestrais != nullptr ? nullptr : Uri(d.prefixo, marca);
            const std::string_view valorAntes =
                antes != nullptr ? std::string_view(*antes) : std::string_view();
            // A redeclaration equal to the enclosing binding and any xmlns:p="" are left out. For
            // example, a child's xmlns="u" under a parent's xmlns="u" is dropped, while xmlns=""
            // under a parent with xmlns="u" is written.
            if (d.uri == valorAntes || (d.uri.empty() && !d.prefixo.empty())) {
                continue;
            }
            mostrar.push_back(&d);
        }
        // The default namespace has the empty prefix, so it sorts first.
        std::sort(mostrar.begin(), mostrar.end(),
                  [](const Declaracao* a, const Declaracao* b) { return a->prefixo < b->prefixo; });

        // Attributes other than declarations, with the apex's inherited xml:*.
        std::vector<Atributo*>& ordem = ordem_;
        ordem.clear();
        if (ancestrais != nullptr) {
            // Going from the last ancestor entry backward means the first xml:* seen wins, and the
            // tag's own value beats any inherited one.
            for (auto it = ancestrais->rbegin(); it != ancestrais->rend(); ++it) {
                if (!it->nome.starts_with("xml:")) {
                    continue;
                }
                const bool tem = std::any_of(atributos_.begin(), atributos_.end(),
                                             [&](const Atributo& a) { return a.nome == it->nome; });
                if (!tem) {
                    atributos_.push_back({it->nome, it->valor, {}, {}});
                }
            }
        }
        // Declarations are written separately. Unprefixed attributes keep an empty URI and so sort
        // before every namespaced one.
        for (Atributo& a : atributos_) {
            if (a.nome == "xmlns" || a.nome.starts_with("xmlns:")) {
                continue;
            }
            const std::size_t doisPontos = a.nome.find(':');
            if (doisPontos == std::string_view::npos) {
                a.local = a.nome;
            } else {
                const std::string_view prefixo = a.nome.substr(0, doisPontos);
                a.local = a.nome.substr(doisPontos + 1);
                if (prefixo == "xml") {
                    a.uri = kXmlNs;
                } else if (const std::string* uri = Uri(prefixo, ns_.size());
                           uri != nullptr && !uri->empty()) {
                    a.uri = *uri;
                } else {
                    return Falha("prefixo não declarado no atributo " + std::string(a.nome));
                }
            }
            ordem.push_back(&a);
        }
        // For example, b="1" a="2" x:c="3" with x bound to "urn:z" are written as a, b, x:c.
        std::sort(ordem.begin(), ordem.end(), [](const Atributo* a, const Atributo* b) {
            return a->uri != b->uri ? a->uri < b->uri : a->local < b->local;
        });

        // The qualified names are written as they appear in the source, with the declarations
        // before the other attributes.
        out_ += '<';
        out_ += nome;
        for (const Declaracao* d : mostrar) {
            out_ += d->prefixo.empty() ? " xmlns" : " xmlns:";
            out_ += d->prefixo;
            out_ += "=\"";
            EscaparAtributo(out_, d->uri);
            out_ += '"';
        }
        for (const Atributo* a : ordem) {
            out_ += ' ';
            out_ += a->nome;
            out_ += "=\"";
            EscaparAtributo(out_, a->valor);
            out_ += '"';
        }
        out_ += '>';
        // An empty-element tag is written as a start and end pair, so "<a/>" becomes "<a></a>".
        // Its declarations leave scope here because no end tag will remove them.
        if (vazio) {
            out_ += "</";
            out_ += nome;
            out_ += '>';
            ns_.resize(marca);
        } else {
            abertos_.push_back(nome);
            marcas_.push_back(marca);
        }
        return true;
    }

    bool Fechamento() {
        p_ += 2;
        const std::string_view nome = Nome();
        PularBrancos();
        // The name must match the innermost open element exactly; blanks before '>' are allowed
        // and dropped.
        if (p_ >= t_.size() || t_[p_] != '>' || abertos_.empty() || abertos_.back() != nome) {
            return Falha("marca de fechamento não corresponde à de abertura");
        }
        ++p_;
        out_ += "</";
        out_ += nome;
        out_ += '>';
        abertos_.pop_back();
        ns_.resize(marcas_.back());
        marcas_.pop_back();
        return true;
    }

    std::string_view t_;
    std::size_t p_ = 0;
    std::string& out_;
    std::string& erro_;
    std::vector<Declaracao> ns_;  // declarations in scope, innermost last
    // One saved size of ns_ per open element, parallel to abertos_.
    std::vector<std::size_t> marcas_;
    std::vector<std::string_view> abertos_;
    std::vector<Atributo> atributos_;
    // Reused from element to element.
    std::vector<const Declaracao*> mostrar_;
    std::vector<Atributo*> ordem_;
};

}  // namespace

bool Canonizar(std::string_view texto, std::size_t inicio, const std::vector<AtributoHerdado>& ancestrais,
               std::string& saida, std::string& erro) {
    // Only erro is cleared; the result is appended to saida. The reserve guesses the rest of the
    // text, and min keeps an inicio past the end from underflowing.
    erro.clear();
    saida.reserve(saida.size() + texto.size() - std::min(inicio, texto.size()));
    Canonizador c(texto, saida, erro);
    return c.Elemento(inicio, ancestrais);
}

}  // namespace kqz::summary
