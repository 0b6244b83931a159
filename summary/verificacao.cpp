#include "summary/verificacao.hpp"

#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/sha.h>
#include <openssl/x509.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <unordered_map>
#include <vector>

#include "cloud/codec/base64.hpp"
#include "summary/cupom.hpp"
#include "summary/leitura.hpp"

namespace kqz::summary {

namespace {

constexpr std::string_view kC14n = "http://www.w3.org/TR/2001/REC-xml-c14n-20010315";
constexpr std::string_view kRsaSha256 = "http://www.w3.org/2001/04/xmldsig-more#rsa-sha256";
constexpr std::string_view kSha256 = "http://www.w3.org/2001/04/xmlenc#sha256";
constexpr std::string_view kEnveloped = "http://www.w3.org/2000/09/xmldsig#enveloped-signature";

std::string Entre(std::string_view s) {
    return "\"" + std::string(s.substr(0, 60)) + "\"";
}

// Base64 as XML-DSig writes it (line breaks and blanks allowed between the
// characters); nothing for any other text.
std::optional<std::string> Base64(std::string_view texto) {
    try {
        return codec::Base64Decode(texto);
    } catch (const codec::CodecError&) {
        return std::nullopt;
    }
}

struct LiberarContexto {
    void operator()(EVP_PKEY_CTX* ctx) const { EVP_PKEY_CTX_free(ctx); }
};
using Contexto = std::unique_ptr<EVP_PKEY_CTX, LiberarContexto>;

// An RSA public key, with the verification contexts made for it that no
// thread is using: making one costs OpenSSL a sixth of the verification
// itself (docs/performance.md), so each is lent to the next verification of
// the same key instead of being made again. (Not kept per thread: a
// thread's own objects are destroyed as it ends, and on Windows that may
// come after OpenSSL has let go of the thread.)
class ChaveRsa {
  public:
    explicit ChaveRsa(EVP_PKEY* chave) : chave_(chave) {}
    ~ChaveRsa() {
        livres_.clear();
        EVP_PKEY_free(chave_);
    }
    ChaveRsa(const ChaveRsa&) = delete;
    ChaveRsa& operator=(const ChaveRsa&) = delete;

    // RSA PKCS#1 v1.5 over the SHA-256 of `assinado`.
    bool Verificar(std::string_view assinado, std::string_view valor) {
        unsigned char resumo[SHA256_DIGEST_LENGTH];
        SHA256(reinterpret_cast<const unsigned char*>(assinado.data()), assinado.size(), resumo);
        Contexto ctx;
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            if (!livres_.empty()) {
                ctx = std::move(livres_.back());
                livres_.pop_back();
            }
        }
        if (!ctx) {
            ctx.reset(EVP_PKEY_CTX_new(chave_, nullptr));
            if (!ctx || EVP_PKEY_verify_init(ctx.get()) != 1 ||
                EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) != 1 ||
                EVP_PKEY_CTX_set_signature_md(ctx.get(), EVP_sha256()) != 1) {
                return false;
            }
        }
        const bool valida = EVP_PKEY_verify(ctx.get(), reinterpret_cast<const unsigned char*>(valor.data()),
                                            valor.size(), resumo, sizeof resumo) == 1;
        const std::lock_guard<std::mutex> lock(mutex_);
        if (livres_.size() < kGuardados) {
            livres_.push_back(std::move(ctx));
        }
        return valida;
    }

  private:
    static constexpr std::size_t kGuardados = 16;  // more than the threads that verify at once

    EVP_PKEY* chave_;
    std::mutex mutex_;
    std::vector<Contexto> livres_;
};

using Chave = std::shared_ptr<ChaveRsa>;

// The public keys of the certificates seen, by the certificate's bytes: a SAT
// unit signs all its coupons with one certificate, so each is parsed once,
// not once per coupon. A coupon carrying other bytes is parsed anew; the
// cache is emptied when it holds kMaximo certificates (a month's coupons come
// from a few units; a folder of coupons each with its own certificate only
// costs a parse per coupon).
class Certificados {
  public:
    static constexpr std::size_t kMaximo = 64;

    // The RSA key of the certificate a coupon carries (its base64 text, as
    // written); nullptr for bytes that are no X.509 certificate with an RSA
    // key.
    Chave ChaveDe(const std::string& certificado) {
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            const auto it = chaves_.find(certificado);
            if (it != chaves_.end()) {
                return it->second;
            }
        }
        Chave chave;
        const std::string der = Base64(certificado).value_or(std::string());
        const auto* p = reinterpret_cast<const unsigned char*>(der.data());
        X509* x509 = der.empty() ? nullptr : d2i_X509(nullptr, &p, static_cast<long>(der.size()));
        if (x509 != nullptr && p == reinterpret_cast<const unsigned char*>(der.data()) + der.size()) {
            EVP_PKEY* publica = X509_get_pubkey(x509);
            if (publica != nullptr && EVP_PKEY_get_base_id(publica) == EVP_PKEY_RSA) {
                chave = std::make_shared<ChaveRsa>(publica);
            } else {
                EVP_PKEY_free(publica);
            }
        }
        X509_free(x509);
        const std::lock_guard<std::mutex> lock(mutex_);
        if (chaves_.size() >= kMaximo) {
            chaves_.clear();
        }
        chaves_.emplace(certificado, chave);
        return chave;
    }

    std::size_t Tamanho() {
        const std::lock_guard<std::mutex> lock(mutex_);
        return chaves_.size();
    }

  private:
    std::mutex mutex_;
    std::unordered_map<std::string, Chave> chaves_;
};

Certificados& CertificadosVistos() {
    static Certificados certificados;
    return certificados;
}

// The empty text when the signature over infCFe holds, else what is wrong.
std::string VerificarAssinatura(const CupomLido& lido) {
    if (!lido.assinatura) {
        return "a assinatura não cobre o infCFe (não há infCFe)";
    }
    const AssinaturaLida& a = *lido.assinatura;
    if (!a.temAssinatura) {
        return "sem a assinatura digital (Signature)";
    }
    // Nothing beside infCFe and the signature: what lies outside the signed
    // part could still reach the summary (it reads elements anywhere).
    if (!a.foraDaParteAssinada.empty()) {
        return "há conteúdo fora da parte assinada (elemento " + Entre(a.foraDaParteAssinada.front()) + ")";
    }
    // The Id must name infCFe itself: another element with the same Id
    // earlier in the document would take the reference away from it.
    if (!a.idDoInfCFe) {
        return "a assinatura não cobre o infCFe (o Id do infCFe falta ou se repete no documento)";
    }
    constexpr const char* naoPode =
        "a assinatura não pôde ser verificada: falta o certificado, ou o algoritmo não é RSA-SHA256 com C14N";
    if (!a.estruturaCompleta || !a.certificado || a.canonicalizacao != kC14n || a.metodo != kRsaSha256) {
        return naoPode;
    }
    for (const AssinaturaLida::Referencia& r : a.referencias) {
        // Only references inside the document, digested with SHA-256 after
        // the enveloped-signature and C14N transforms.
        if ((r.uri && !r.uri->empty() && r.uri->front() != '#') || r.metodoResumo != kSha256 ||
            !std::all_of(r.transformacoes.begin(), r.transformacoes.end(),
                         [](const std::string& t) { return t == kEnveloped || t == kC14n; })) {
            return naoPode;
        }
    }
    const std::string esperado = "#" + lido.cupom.id;
    if (a.referencias.size() != 1 || a.referencias.front().uri != esperado) {
        return "a assinatura não cobre o infCFe (Reference URI deve ser " + Entre(esperado) + ")";
    }
    if (!a.problemaCanonico.empty()) {
        return "a assinatura não pôde ser verificada: " + a.problemaCanonico;
    }
    const std::optional<std::string> resumo = Base64(a.referencias.front().resumo);
    if (!a.temResumoInfCFe || !resumo || resumo->size() != a.resumoInfCFe.size() ||
        std::memcmp(resumo->data(), a.resumoInfCFe.data(), a.resumoInfCFe.size()) != 0) {
        return "o resumo (DigestValue) não confere com o conteúdo do infCFe";
    }
    const Chave chave = CertificadosVistos().ChaveDe(*a.certificado);
    if (!chave) {
        return naoPode;
    }
    const std::optional<std::string> valor = Base64(a.valor);
    if (!valor || !chave->Verificar(a.signedInfo, *valor)) {
        return "o valor da assinatura não confere com o certificado do CF-e";
    }
    return {};
}

std::string MaisComum(const std::map<std::string, std::size_t>& contagem) {
    std::string melhor;
    std::size_t n = 0;
    for (const auto& [valor, vezes] : contagem) {
        if (vezes > n) {
            melhor = valor;
            n = vezes;
        }
    }
    return melhor;
}

std::string Pasta(const std::string& arquivo) {
    const std::size_t barra = arquivo.rfind('/');
    return barra == std::string::npos ? std::string() : arquivo.substr(0, barra);
}

}  // namespace

DocumentoVerificado VerificarLido(const std::string& arquivo, const CupomLido& lido, bool assinaturas) {
    DocumentoVerificado r;
    auto problema = [&](std::string descricao) {
        r.problemas.push_back(Problema{arquivo, r.serie, r.numero, std::move(descricao)});
    };
    if (lido.vazio) {
        problema("arquivo vazio");
        return r;
    }
    const Cupom& c = lido.cupom;
    if (c.tipo == TipoCupom::kDesconhecido) {
        problema("não é um CF-e (elemento raiz " + Entre(lido.raiz) + ")");
        return r;
    }
    r.lido = true;
    r.serie = c.serie;
    r.numero = c.numero;
    r.cnpj = c.cnpj;
    const std::string& dEmi = c.dEmi;
    if (dEmi.size() == 8) {
        r.aaaamm = dEmi.substr(0, 6);
    }

    const std::string& id = c.id;
    const std::string_view chave = SemPrefixoCFe(id);
    const auto partes = DecomporChave(chave);
    if (id.size() != 47 || !partes) {
        problema("chave de acesso inválida: Id " + Entre(id) + " não é \"CFe\" e 44 dígitos");
    } else {
        r.chave = std::string(chave);
        const int dv = DigitoVerificadorChave(chave.substr(0, 43));
        if (dv != chave[43] - '0') {
            problema("chave de acesso: dígito verificador " + std::string(partes->cDV) + ", o correto é " +
                     std::to_string(dv));
        }
        if (partes->mod != "59") {
            problema("chave de acesso: modelo " + std::string(partes->mod) + ", não 59");
        }
        if (partes->cnpj != r.cnpj) {
            problema("chave de acesso: CNPJ " + std::string(partes->cnpj) + " difere do emitente " +
                     Entre(r.cnpj));
        }
        if (dEmi.size() != 8 || partes->aamm != std::string_view(dEmi).substr(2, 4)) {
            problema("chave de acesso: ano e mês " + std::string(partes->aamm) +
                     " diferem da data de emissão " + Entre(dEmi));
        }
        if (partes->serie != r.serie) {
            problema("chave de acesso: série do SAT " + std::string(partes->serie) + " difere de nserieSAT " +
                     Entre(r.serie));
        }
        if (partes->numero != r.numero) {
            problema("chave de acesso: número " + std::string(partes->numero) + " difere de nCFe " +
                     Entre(r.numero));
        }
    }
    if (c.tipo == TipoCupom::kCancelamento) {
        const std::string& ch = c.chCanc;
        const std::string_view ch44 = SemPrefixoCFe(ch);
        const auto cancelada = DecomporChave(ch44);
        if (ch.size() != 47 || !cancelada) {
            problema("chCanc inválido: " + Entre(ch) + " não é \"CFe\" e 44 dígitos");
        } else if (DigitoVerificadorChave(ch44.substr(0, 43)) != ch44[43] - '0') {
            problema("chCanc: dígito verificador errado em " + Entre(ch));
        } else if (cancelada->cnpj != r.cnpj) {
            problema("chCanc aponta para um CF-e de outra empresa (CNPJ " + std::string(cancelada->cnpj) +
                     ")");
        }
    }
    std::string erro;
    if (assinaturas) {
        erro = VerificarAssinatura(lido);
        if (!erro.empty()) {
            problema(std::string(kAssinaturaInvalida) + ": " + erro);
        }
    }
    // The report reads elements anywhere; the coupon's facts are those in
    // their place. Where they differ the report does not show the coupon
    // (content outside the signed part has been said above).
    if (erro.empty()) {
        const std::vector<std::string> diferencas = Divergencias(lido);
        if (!diferencas.empty()) {
            std::string texto = std::string(kResumoDiverge) + ": " + diferencas.front();
            for (std::size_t i = 1; i < diferencas.size() && i < 3; ++i) {
                texto += "; " + diferencas[i];
            }
            if (diferencas.size() > 3) {
                texto += "; e mais " + std::to_string(diferencas.size() - 3);
            }
            problema(std::move(texto));
        }
    }
    return r;
}

namespace {

DocumentoVerificado VerificarTexto(const std::string& arquivo, std::string texto, bool assinaturas) {
    try {
        return VerificarLido(arquivo, LerCupom(arquivo, std::move(texto), assinaturas), assinaturas);
    } catch (const LeituraError& e) {
        DocumentoVerificado r;
        const std::string& d = e.detalhe();
        r.problemas.push_back(
            Problema{arquivo, {}, {}, d.starts_with("XML mal formado") ? d : "XML mal formado: " + d});
        return r;
    }
}

}  // namespace

std::vector<Problema> VerificarDocumento(const std::string& arquivo, std::string_view texto,
                                         bool assinaturas) {
    return VerificarTexto(arquivo, std::string(texto), assinaturas).problemas;
}

Verificacao VerificarArquivos(const std::vector<std::string>& files, const OpcoesVerificacao& opcoes,
                              ProgressSink& progress) {
    std::vector<DocumentoVerificado> resultados(files.size());
    std::atomic<std::size_t> proximo{0};
    std::atomic<std::size_t> feitos{0};
    std::mutex mutex;
    std::condition_variable cv;
    std::string erroFatal;
    auto trabalhar = [&] {
        try {
            for (std::size_t i = proximo++; i < files.size(); i = proximo++) {
                std::string texto;
                if (const std::string erro = LerBytes(files[i], texto); !erro.empty()) {
                    resultados[i].problemas.push_back(
                        Problema{files[i], {}, {}, "não foi possível ler o arquivo: " + erro});
                } else {
                    resultados[i] = VerificarTexto(files[i], std::move(texto), opcoes.assinaturas);
                }
                // The waiting thread looks at the count every 100 ms for the
                // progress; woken only by the last file, not by each.
                if (++feitos == files.size()) {
                    { const std::lock_guard<std::mutex> lock(mutex); }  // not between its test and its sleep
                    cv.notify_one();
                }
            }
        } catch (const std::exception& e) {
            const std::lock_guard<std::mutex> lock(mutex);
            erroFatal = e.what();
            proximo = files.size();
        }
        cv.notify_one();
    };
    unsigned n = opcoes.threads != 0 ? opcoes.threads : std::max(1U, std::thread::hardware_concurrency());
    n = static_cast<unsigned>(std::min<std::size_t>(n, std::max<std::size_t>(files.size(), 1)));
    std::vector<std::thread> threads;
    threads.reserve(n);
    for (unsigned t = 0; t < n; ++t) {
        threads.emplace_back(trabalhar);
    }
    const std::string de = "/" + std::to_string(files.size());
    progress.SetMax(static_cast<double>(files.size()));
    for (;;) {
        std::size_t agora = 0;
        {
            std::unique_lock<std::mutex> lock(mutex);
            cv.wait_for(lock, std::chrono::milliseconds(100),
                        [&] { return feitos.load() >= files.size() || !erroFatal.empty(); });
            agora = feitos.load();
            if (!erroFatal.empty()) {
                agora = files.size();
            }
        }
        try {
            progress.SetValue(static_cast<double>(agora));
            progress.SetText("Verificando " + std::to_string(agora) + de);
            progress.Pump();
        } catch (...) {
            // The caller gives up (its progress threw): the workers stop after
            // the document each is checking.
            proximo = files.size();
            for (std::thread& t : threads) {
                t.join();
            }
            throw;
        }
        if (agora >= files.size()) {
            break;
        }
    }
    for (std::thread& t : threads) {
        t.join();
    }
    if (!erroFatal.empty()) {
        throw std::runtime_error(erroFatal);
    }
    return ConcluirVerificacao(files, std::move(resultados), opcoes);
}

Verificacao ConcluirVerificacao(const std::vector<std::string>& files,
                                std::vector<DocumentoVerificado> resultados,
                                const OpcoesVerificacao& opcoes) {
    Verificacao v;
    v.documentos = files.size();
    std::map<std::string, std::size_t> cnpjs;
    std::map<std::string, std::map<std::string, std::size_t>> mesesPorPasta;
    for (DocumentoVerificado& r : resultados) {
        for (Problema& p : r.problemas) {
            v.problemas.push_back(std::move(p));
        }
        if (r.lido) {
            ++cnpjs[r.cnpj];
        }
    }
    for (std::size_t i = 0; i < files.size(); ++i) {
        if (resultados[i].lido) {
            ++mesesPorPasta[Pasta(files[i])][resultados[i].aaaamm];
        }
    }
    const std::string empresa = opcoes.cnpj.value_or(MaisComum(cnpjs));
    std::map<std::string, std::string> mesDaPasta;
    for (const auto& [pasta, meses] : mesesPorPasta) {
        mesDaPasta[pasta] = MaisComum(meses);
    }
    std::unordered_map<std::string, std::size_t> chaves;
    for (std::size_t i = 0; i < files.size(); ++i) {
        const DocumentoVerificado& f = resultados[i];
        if (!f.lido) {
            continue;
        }
        auto problema = [&](std::string descricao) {
            v.problemas.push_back(Problema{files[i], f.serie, f.numero, std::move(descricao)});
        };
        if (!f.chave.empty()) {
            const auto [it, novo] = chaves.emplace(f.chave, i);
            if (!novo) {
                problema("chave duplicada: o mesmo CF-e está em " + files[it->second]);
            }
        }
        if (f.cnpj != empresa) {
            problema("CF-e de outra empresa (CNPJ " + Entre(f.cnpj) + ", a pasta é de " + empresa + ")");
        }
        const std::string& mes = mesDaPasta[Pasta(files[i])];
        if (f.aaaamm != mes) {
            auto mmAaaa = [](const std::string& s) {
                return s.size() == 6 ? s.substr(4, 2) + "/" + s.substr(0, 4) : Entre(s);
            };
            problema("CF-e de outro mês (" + mmAaaa(f.aaaamm) + "; a pasta é de " + mmAaaa(mes) + ")");
        }
    }
    return v;
}

std::size_t CertificadosEmCache() {
    return CertificadosVistos().Tamanho();
}

std::vector<std::string> LinhasVerificacao(const Verificacao& v, const std::string& cnpj,
                                           const std::string& nome) {
    std::vector<std::string> l;
    l.emplace_back("Empresa: " + cnpj + " - " + nome);
    l.emplace_back("");
    for (const Problema& p : v.problemas) {
        std::string quem = p.arquivo;
        if (!p.numero.empty()) {
            quem += " (SAT " + p.serie + ", CF-e " + p.numero + ")";
        }
        l.emplace_back(quem + ": " + p.descricao);
    }
    if (v.problemas.empty()) {
        l.emplace_back("Nenhum problema encontrado. Documentos verificados: " + std::to_string(v.documentos) +
                       ".");
    } else {
        l.emplace_back("Documentos verificados: " + std::to_string(v.documentos) +
                       "; problemas: " + std::to_string(v.problemas.size()) + ".");
    }
    return l;
}

}  // namespace kqz::summary
