#pragma once

#include <memory>
#include <string>
#include <utility>

namespace kqz::cloud {
class EarlyRows;
class MemTable;
}  // namespace kqz::cloud
namespace kqz::codec {
class AdbsVisitor;
class StreamingBodyDecoder;
}  // namespace kqz::codec

namespace kqz::download {

// The answer of a query too big to hold as a table (a month's documents),
// received whole but kept compressed. Each Ler hands every row over once more.
class RespostaGrande {
  public:
    virtual ~RespostaGrande() = default;
    // Hands the answer's single dataset to `visitor`: OnTable, OnRow per row,
    // OnEnd. Throws codec::CodecError when the answer does not decode (a null
    // list, other than one dataset, a broken stream); rows handed over before
    // that stay handed over. What `visitor` throws reaches the caller.
    virtual void Ler(codec::AdbsVisitor& visitor) = 0;
    // When rows went to an early visitor while the answer arrived: whether
    // they were exactly the answer's (the visitor's OnEnd then ran). Ask
    // once, after the answer arrived.
    virtual bool ConfirmarAntecipada() { return false; }
};

// The one way the client's jobs reach the application server: run a SELECT and
// load its single result into `target`. On failure `target` is left as it was
// and the answer is false.
class ConsultaRemota {
  public:
    virtual ~ConsultaRemota() = default;
    virtual bool SelectMemTable(const std::string& sql, cloud::MemTable& target) = 0;

    // Runs a SELECT whose answer is read row by row instead of into a table.
    // nullptr when the query failed (the failure is swallowed as
    // SelectMemTable's is). This default loads a table through
    // SelectMemTable and hands its rows over; the remote query helper
    // decodes the answer while it arrives and never holds the table.
    // With `aoChegar`, a server that announces its rows also hands them to
    // it while the answer arrives (confirm with ConfirmarAntecipada); what it
    // throws ends the transfer, which then fails.
    virtual std::unique_ptr<RespostaGrande> SelectStream(const std::string& sql,
                                                         cloud::EarlyRows* aoChegar = nullptr);

    // What the server or the transport said about the last failed query, for
    // the detail beside the user's message ("" when nothing is known).
    virtual std::string UltimoErro() const { return {}; }
};

// The received answer of the remote query helper as a RespostaGrande.
std::unique_ptr<RespostaGrande> RespostaRecebida(std::unique_ptr<codec::StreamingBodyDecoder> decoder);

// The message for any remote failure the user has to know about.
inline constexpr const char* kFalhaNoServidor = "Não consegui acessar o servidor na nuvem !";

// Why a job did not do what it was asked. Callers branch on this, never on the
// text shown, so a message can be reworded without changing which box appears
// or what the command line exits with.
enum class Reason {
    kNone,           // it ran
    kInvalidEmail,   // "Email inválido !"
    kEmailNotFound,  // "Email não localizado !"
    kNoEmail,        // "Informe o email !"
    kNoDocuments,    // "Nenhum arquivo encontrado !"
    kUnsafeName,     // a document name the server sent could leave the folder
    kServerFailure,  // kFalhaNoServidor; the server's own words in serverError
    kInterrupted,    // the user stopped the run before this step
    kFault,          // a file that cannot be written, a document the reader rejects: the message says which
};

// How a job ended, as the user is told: the reason to branch on, the message
// to show, and for a server failure what the server or the transport said.
struct Outcome {
    Reason reason = Reason::kNone;
    std::string mensagem;     // empty when the job ran
    std::string serverError;  // kServerFailure only; may be empty

    bool ok() const { return reason == Reason::kNone; }
    // The message followed by the server's words in parentheses, when there
    // are any: what the command line prints and the month's table shows.
    std::string MensagemDetalhada() const;

    static Outcome Falhou(Reason reason, std::string mensagem) { return {reason, std::move(mensagem), {}}; }
    // A remote failure, with the detail `remoto` keeps of it.
    static Outcome FalhaNoServidor(const ConsultaRemota& remoto);
};

}  // namespace kqz::download
