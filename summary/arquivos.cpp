/*
 * Expands paths into a list of XML files and reads those files into the summary report, optionally
 * checking each document from the same reading. ListarArquivosXml replaces each folder with its
 * sorted XML files and keeps other paths as given. Both LerArquivos overloads and ResumirArquivos
 * go through Ler, which differ only in whether verification options are passed. Ler hands a
 * callback to LerEmOrdem that posts each coupon into shared SummaryTables and keeps the non-empty
 * ones. It then builds the heading from the Empresa options or the first non-empty coupon,
 * composes the report from the tables and, when asked, finishes the checks.
 */
#include "summary/arquivos.hpp"

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "common/platform/os_error.hpp"
#include "common/platform/paths.hpp"
#include "summary/error.hpp"
#include "summary/leitura_em_ordem.hpp"
#include "summary/ler_xml.hpp"
#include "summary/resumo.hpp"
#include "summary/tables.hpp"

namespace kqz::summary {

namespace fs = std::filesystem;

namespace {

// The length test needs at least one character before the extension, so a file named just ".xml"
// is skipped. Mixed case such as ".Xml" is not matched.
bool ExtensaoXml(const std::string& name) {
    return name.size() > 4 && (name.ends_with(".xml") || name.ends_with(".XML"));
}

std::string Aparado(const std::string& s) {
    const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    auto b = std::find_if_not(s.begin(), s.end(), blank);
    // The reverse search stops at b, so an all-blank string gives an empty result instead of
    // crossing iterators. For example, "  AB \n" becomes "AB".
    auto e = std::find_if_not(s.rbegin(), std::string::const_reverse_iterator(b), blank).base();
    return std::string(b, e);
}

// Only ASCII a–z are raised; other bytes, including each byte of a UTF-8 accented letter, are left
// as they are, so "café" becomes "CAFé".
std::string Maiusculas(std::string s) {
    for (char& c : s) {
        if (c >= 'a' && c <= 'z') {
            c = static_cast<char>(c - 'a' + 'A');
        }
    }
    return s;
}

}  // namespace

std::vector<std::string> ListarArquivosXml(const std::vector<std::string>& paths) {
    std::vector<std::string> files;
    for (const std::string& path : paths) {
        std::error_code ec;
        const fs::path folder = platform::PathFromUtf8(path);
        // Using the error_code overload turns a failed status, as well as a missing path, into the
        // ResumoError below rather than a filesystem exception.
        const fs::file_status st = fs::status(folder, ec);
        if (ec || !fs::exists(st)) {
            throw ResumoError("Arquivo \"" + path + "\": não encontrado");
        }
        // A path that is not a folder is kept as given, with no check of its extension or that it
        // is a regular file.
        if (!fs::is_directory(st)) {
            files.push_back(path);
            continue;
        }
        std::vector<std::string> names;
        fs::directory_iterator it(folder, ec);
        // Advancing with an error_code ends the loop at the first listing error, which is reported
        // just below. An entry whose file type cannot be read (fec set) is skipped without an
        // error.
        for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
            const std::string name = platform::Utf8Of(it->path().filename());
            std::error_code fec;
            if (ExtensaoXml(name) && it->is_regular_file(fec)) {
                names.push_back(name);
            }
        }
        if (ec) {
            throw ResumoError("Pasta \"" + path + "\": não foi possível listar (" + platform::Reason(ec) +
                              ")");
        }
        // Directory iteration order is unspecified, so names are sorted bytewise; uppercase
        // therefore comes first, and "B.xml" sorts before "a.xml".
        std::sort(names.begin(), names.end());
        // Avoids a doubled slash: both "dados" and "dados/" with "x.xml" give "dados/x.xml".
        const std::string prefix = path.ends_with('/') ? path : path + "/";
        for (const std::string& name : names) {
            files.push_back(prefix + name);
        }
    }
    return files;
}

std::vector<std::string> ResumirArquivos(const std::vector<std::string>& files, const Empresa& empresa,
                                         const NumberFormat& format, ProgressSink& progress) {
    // Only the lines are kept; the coupons, warnings and heading company of the reading are
    // dropped.
    return LerArquivos(files, empresa, format, progress).linhas;
}

namespace {

Leitura Ler(const std::vector<std::string>& files, const Empresa& empresa, const NumberFormat& format,
            ProgressSink& progress, const OpcoesVerificacao* verificar) {
    Leitura leitura;
    leitura.cupons.reserve(files.size());
    SummaryTables tables;
    std::optional<XmlLido> primeiro;
    std::vector<DocumentoVerificado> verificados;
    if (verificar != nullptr) {
        verificados.reserve(files.size());
    }
    // The callback captures tables, leitura, primeiro and verificados by reference and names each
    // file by its index i.
    LerEmOrdem(files, OpcoesPara(verificar), progress,
               [&](std::size_t i, CupomLido& lido, DocumentoVerificado* verificado) {
                   // Every file is posted to the tables, but only non-empty ones are kept in
                   // cupons and can become the first document for the heading.
                   XmlLido xml = PostarCupom(tables, files[i], std::move(lido));
                   if (verificado != nullptr) {
                       verificados.push_back(std::move(*verificado));
                   }
                   if (!xml.vazio) {
                       leitura.cupons.push_back(std::move(xml.cupom));
                       if (!primeiro) {
                           primeiro = std::move(xml);
                       }
                   }
               });
    // An explicit CNPJ wins. Otherwise the first non-empty coupon's emitter CNPJ is used, and with
    // no such coupon the CNPJ is empty.
    std::string cnpj = empresa.cnpj.value_or(primeiro ? primeiro->emitCnpj : std::string());
    std::string nome;
    if (empresa.nome) {
        nome = Aparado(*empresa.nome);
    } else if (primeiro) {
        // A given name is only trimmed. A name taken from the document prefers a non-empty xFant
        // over xNome and is trimmed, then uppercased.
        nome = Maiusculas(Aparado(primeiro->emitXFant.empty() ? primeiro->emitXNome : primeiro->emitXFant));
    }
    // The heading lines go in first, and the same vector is then handed to ComporResumo together
    // with the filled tables.
    leitura.linhas = LinhasDeCabecalho(cnpj, nome);
    ComporResumo(tables, leitura.linhas, format, progress);
    if (auto aviso = AvisoDeNumerosForaDaFaixa(tables.memTable_Docto)) {
        leitura.avisos.push_back(std::move(*aviso));
    }
    leitura.cnpj = std::move(cnpj);
    leitura.nome = std::move(nome);
    if (verificar != nullptr) {
        // A copy, so the caller's options stay untouched while the CNPJ defaults to the heading's.
        OpcoesVerificacao opcoesDaEmpresa = *verificar;
        if (!opcoesDaEmpresa.cnpj) {
            opcoesDaEmpresa.cnpj = leitura.cnpj;
        }
        leitura.verificacao = ConcluirVerificacao(files, std::move(verificados), opcoesDaEmpresa);
    }
    return leitura;
}

}  // namespace

Leitura LerArquivos(const std::vector<std::string>& files, const Empresa& empresa, const NumberFormat& format,
                    ProgressSink& progress) {
    return Ler(files, empresa, format, progress, nullptr);
}

Leitura LerArquivos(const std::vector<std::string>& files, const Empresa& empresa, const NumberFormat& format,
                    ProgressSink& progress, const OpcoesVerificacao& verificar) {
    return Ler(files, empresa, format, progress, &verificar);
}

}  // namespace kqz::summary
