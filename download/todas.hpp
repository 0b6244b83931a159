#pragma once

// Every company of the month in one run: each listed company with documents
// is downloaded into <parent>/<CNPJ>/, its summary saved there as the summary
// window's "Salvar" names it, and a row of the month's table is made of its
// coupons. A company that fails (server error, a file that cannot be written,
// a name that cannot be a folder) is recorded in its row and the next one goes
// on. On request each folder also gets its EFD block C file.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "download/empresas.hpp"
#include "download/remote.hpp"
#include "efd/escrituracao.hpp"
#include "summary/numbers.hpp"
#include "summary/planilha.hpp"

namespace kqz {
class ProgressSink;
}

namespace kqz::download {

// The status of a company whose documents were all downloaded and summarised.
inline constexpr const char* kSituacaoOk = "OK";
// The status of a listed company without documents in the month.
inline constexpr const char* kSemDocumentos = "Sem documentos no mês";
// What starts the status of a company that failed.
inline constexpr const char* kPrefixoFalha = "FALHA: ";

// A company's row of the month's table and why it did not end in
// kSituacaoOk: kNoDocuments ("Sem documentos no mês") is no failure; every
// other reason is one, with the row's status saying it in words.
struct LinhaDoMes {
    summary::LinhaEmpresa linha;
    Reason reason = Reason::kNone;
    bool Falhou() const { return reason != Reason::kNone && reason != Reason::kNoDocuments; }
};

// A company of the list.
struct EmpresaDoMes {
    std::string cnpj;
    std::string nome;             // trade name as the list shows it
    std::int64_t quantidade = 0;  // documents stored for the month
};

// Where the run shows what it does.
class VistaDeTodas {
  public:
    virtual ~VistaDeTodas() = default;
    // The progress text: the company ("Empresa 2/5: CNPJ - NOME") and what
    // its download does ("Baixando 12/345"). `porDocumento` marks the texts
    // that change with every document, which a window may paint less often.
    virtual void MostrarAviso(const std::string& text, bool porDocumento) = 0;
    // A company ended; its row is final.
    virtual void EmpresaConcluida(const LinhaDoMes& empresa) = 0;
};

struct OpcoesDeTodas {
    std::string mes;    // "yyMM", as the server stores it
    std::string mmmaa;  // "mar21", as the saved files name the month
    summary::NumberFormat formato;
    // Asked before each company: true stops the run there. The companies not
    // started get a failed row saying so, without a request to the server;
    // the one running is stopped by its own progress (see the caller's ProgressSink).
    std::function<bool()> interrompido;
    // When set, each company's folder also gets its month as the EFD ICMS/IPI
    // block C of this profile (efd::NomeArquivoEfd), written from the same
    // coupons; the checks' findings do not fail the company.
    std::optional<efd::Perfil> perfilEfd;
};

struct ResultadoDoMes {
    std::vector<LinhaDoMes> empresas;  // one per company, in list order
    std::size_t falhas = 0;
    bool ok() const { return falhas == 0; }
    // The rows of the month's table, in list order.
    std::vector<summary::LinhaEmpresa> Linhas() const;
};

// "Resumo_" + mmmaa + "_" + CNPJ + ".txt": the name the summary window
// proposes when it saves a company's summary.
std::string NomeArquivoResumo(const std::string& mmmaa, const std::string& cnpj);

// Downloads every company of `empresas` in order. Nothing is thrown for a
// company's failure: it is the row's reason, and its status says it
// ("FALHA: " and the message).
ResultadoDoMes BaixarTodas(const std::vector<EmpresaDoMes>& empresas, const std::filesystem::path& parent,
                           const OpcoesDeTodas& opcoes, ConsultaRemota& remoto, VistaDeTodas& vista,
                           ProgressSink& progresso);

// The listing's view of a run without windows: keeps the companies listed.
class ListagemColetada final : public VistaDaListagem {
  public:
    std::vector<EmpresaDoMes> empresas;
    void MostrarAviso(const std::string&) override {}
    void EsconderAviso() override {}
    void IniciarLista() override { empresas.clear(); }
    void AdicionarEmpresa(const EmpresaListada& empresa) override;
    void ConcluirLista() override {}
    void DefinirLog(const std::string&) override {}
    void AdicionarLog(const std::string&) override {}
};

}  // namespace kqz::download
