/*
 * Downloads every listed company of the month in list order and turns each one into a row of the
 * month's table. BaixarTodas skips companies without documents or after an interruption and runs
 * BaixarUma for the others inside a try, so a thrown exception becomes a failed row. BaixarUma
 * downloads into the company's CNPJ folder through BaixarDocumentos. It then saves the summary,
 * the sequence report and, when a profile is set, the EFD file, all from the same coupons. The
 * company's download texts reach the run's view through VistaDaEmpresa, which puts the heading
 * first and drops the log.
 */
#include "download/todas.hpp"

#include <exception>
#include <system_error>
#include <utility>

#include "cloud/mem_table.hpp"
#include "common/platform/paths.hpp"
#include "common/progress.hpp"
#include "download/document_file.hpp"
#include "download/documentos.hpp"
#include "download/text.hpp"
#include "efd/lotes.hpp"
#include "summary/cupom.hpp"
#include "summary/resumo.hpp"
#include "summary/salvar.hpp"
#include "summary/sequencia.hpp"
#include "summary/tables.hpp"

namespace kqz::download {
namespace {

constexpr const char* kNaoBaixadaInterrompido = "não baixada: download interrompido pelo usuário";

// The per-document text of the download ("Baixando 12/345").
bool TextoPorDocumento(const std::string& text) {
    // Only "Baixando " followed at once by a digit counts as per document: "Baixando 12/345" does,
    // but "Baixando " alone or followed by a letter does not.
    constexpr std::string_view prefixo = "Baixando ";
    return text.size() > prefixo.size() && text.compare(0, prefixo.size(), prefixo) == 0 &&
           text[prefixo.size()] >= '0' && text[prefixo.size()] <= '9';
}

// One company's download as the run shows it: its texts behind the company's
// heading; its log is not shown (the month's table says what matters).
class VistaDaEmpresa final : public VistaDoDownload {
  public:
    VistaDaEmpresa(VistaDeTodas& vista, std::string cabecalho)
        : vista_(vista), cabecalho_(std::move(cabecalho)) {}
    void MostrarAviso(const std::string& text) override {
        // The heading goes on the first line and the download's text on the second, flagged so
        // that the view may paint per-document texts less often.
        vista_.MostrarAviso(cabecalho_ + "\n" + text, TextoPorDocumento(text));
    }
    void EsconderAviso() override {}
    void LimparLog() override {}
    void AdicionarLog(const std::string&) override {}

  private:
    VistaDeTodas& vista_;
    std::string cabecalho_;
};

LinhaDoMes Linha(const EmpresaDoMes& empresa, Reason reason, std::string situacao) {
    LinhaDoMes r;
    r.linha.cnpj = empresa.cnpj;
    r.linha.nome = empresa.nome;
    r.linha.situacao = std::move(situacao);
    r.reason = reason;
    return r;
}

LinhaDoMes Falha(const EmpresaDoMes& empresa, Reason reason, const std::string& motivo) {
    // The message is escaped because it may carry server or exception text. The prefix makes every
    // failed status start with "FALHA: ".
    return Linha(empresa, reason, kPrefixoFalha + EscaparControles(motivo));
}

LinhaDoMes BaixarUma(const EmpresaDoMes& empresa, const std::string& cabecalho,
                     const std::filesystem::path& parent, const OpcoesDeTodas& opcoes, ConsultaRemota& remoto,
                     VistaDeTodas& vista, ProgressSink& progresso) {
    // The CNPJ names a folder: it must stay a single name inside the parent.
    if (const auto problema = ProblemaNoNome(empresa.cnpj)) {
        return Falha(empresa, Reason::kUnsafeName, "CNPJ inválido para nome de pasta (" + *problema + ")");
    }
    // The folder is joined only after the CNPJ has passed ProblemaNoNome.
    const std::filesystem::path pasta = parent / platform::PathFromUtf8(empresa.cnpj);

    // Tables, list, coupons and view are made fresh for each company, so nothing from the previous
    // company reaches this one's report or row.
    cloud::MemTable arquivos{"mem_ArquivosXML"};
    ListaDeDocumentos lista;
    summary::SummaryTables tabelas;
    VistaDaEmpresa vistaDaEmpresa(vista, cabecalho);
    // The coupons' facts come from the same reading as the summary tables.
    std::vector<summary::Cupom> cupons;
    const Download download = BaixarDocumentos(empresa.cnpj, opcoes.mes, pasta, remoto, arquivos, lista,
                                               tabelas, vistaDaEmpresa, progresso, &cupons);
    if (!download.ok()) {
        // A download that finds no documents is no failure. It gets the same row as a company
        // listed with zero documents.
        if (download.reason == Reason::kNoDocuments) {
            return Linha(empresa, Reason::kNoDocuments, kSemDocumentos);
        }
        return Falha(empresa, download.reason, download.MensagemDetalhada());
    }

    // The report exactly as the summary window composes and saves it.
    vista.MostrarAviso(cabecalho + "\nResumo", false);
    // The header uses the trimmed name, while the table row at the end is built from the name as
    // listed.
    std::vector<std::string> linhas =
        summary::LinhasDeCabecalho(empresa.cnpj, std::string(Trim(empresa.nome)));
    // Composing the summary reports no progress; the run's sink stays with the download.
    NoProgress semProgresso;
    summary::ComporResumo(tabelas, linhas, opcoes.formato, semProgresso);
    // A save that throws ends the company here, and the caller's catch turns it into a kFault row
    // even though its documents were downloaded.
    summary::SalvarResumo(
        platform::Utf8Of(pasta / platform::PathFromUtf8(NomeArquivoResumo(opcoes.mmmaa, empresa.cnpj))),
        linhas);

    const summary::Sequencias seq = summary::CalcularSequencias(cupons);
    summary::SalvarResumo(
        platform::Utf8Of(pasta /
                         platform::PathFromUtf8(summary::NomeArquivoSequencia(opcoes.mmmaa, empresa.cnpj))),
        summary::LinhasSequencia(seq, empresa.cnpj, std::string(Trim(empresa.nome)), opcoes.formato));
    if (opcoes.perfilEfd) {
        // DesdobrarLotes gets a copy, so the month's row below is still built from the coupons as
        // downloaded.
        std::vector<summary::Cupom> doMes = cupons;
        efd::DesdobrarLotes(doMes);
        efd::Opcoes efdOpcoes;
        efdOpcoes.perfil = *opcoes.perfilEfd;
        efdOpcoes.cnpj = empresa.cnpj;
        // No next-month coupons are passed, and the Escrituracao's problems and warnings are only
        // written, never turned into a failed row.
        efd::SalvarEfd(
            platform::Utf8Of(pasta / platform::PathFromUtf8(efd::NomeArquivoEfd(opcoes.mmmaa, empresa.cnpj))),
            efd::Escriturar(doMes, {}, efdOpcoes));
    }
    return {summary::LinhaDaEmpresa(empresa.cnpj, empresa.nome, cupons, seq, kSituacaoOk), Reason::kNone};
}

}  // namespace

void ListagemColetada::AdicionarEmpresa(const EmpresaListada& empresa) {
    // Text2 becomes the CNPJ and Text1, trimmed, the name.
    empresas.push_back({empresa.Text2, std::string(Trim(empresa.Text1)), empresa.quantidade});
}

std::string NomeArquivoResumo(const std::string& mmmaa, const std::string& cnpj) {
    // For example, ("mar21", "123") gives "Resumo_mar21_123.txt".
    return "Resumo_" + mmmaa + "_" + cnpj + ".txt";
}

std::vector<summary::LinhaEmpresa> ResultadoDoMes::Linhas() const {
    std::vector<summary::LinhaEmpresa> linhas;
    linhas.reserve(empresas.size());
    for (const LinhaDoMes& empresa : empresas) {
        linhas.push_back(empresa.linha);
    }
    return linhas;
}

ResultadoDoMes BaixarTodas(const std::vector<EmpresaDoMes>& empresas, const std::filesystem::path& parent,
                           const OpcoesDeTodas& opcoes, ConsultaRemota& remoto, VistaDeTodas& vista,
                           ProgressSink& progresso) {
    ResultadoDoMes resultado;
    // The total is built once, so the headings read "Empresa 1/5" through "Empresa 5/5".
    const std::string de = "/" + std::to_string(empresas.size());
    for (std::size_t i = 0; i < empresas.size(); ++i) {
        const EmpresaDoMes& empresa = empresas[i];
        const std::string cabecalho = "Empresa " + std::to_string(i + 1) + de + ": " +
                                      EscaparControles(empresa.cnpj) + " - " +
                                      EscaparControles(std::string(Trim(empresa.nome)));
        LinhaDoMes linha;
        // This is checked before the interruption, so a company with zero or a negative count gets
        // "Sem documentos no mês" even after a stop.
        if (empresa.quantidade <= 0) {
            linha = Linha(empresa, Reason::kNoDocuments, kSemDocumentos);
        } else if (opcoes.interrompido && opcoes.interrompido()) {
            linha = Falha(empresa, Reason::kInterrupted, kNaoBaixadaInterrompido);
        } else {
            vista.MostrarAviso(cabecalho, false);
            // Only std::exception is caught; its what() becomes the failed row's message.
            try {
                linha = BaixarUma(empresa, cabecalho, parent, opcoes, remoto, vista, progresso);
            } catch (const std::exception& e) {
                linha = Falha(empresa, Reason::kFault, e.what());
            }
        }
        // kNoDocuments and kNone rows are not counted, so ok() stays true for a month with empty
        // companies.
        if (linha.Falhou()) {
            ++resultado.falhas;
        }
        // The view sees each row before it is moved into the result.
        vista.EmpresaConcluida(linha);
        resultado.empresas.push_back(std::move(linha));
    }
    return resultado;
}

}  // namespace kqz::download
