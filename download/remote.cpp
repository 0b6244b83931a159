/*
 * Adapts query answers to RespostaGrande: either a loaded table replayed row by row, for the
 * default SelectStream, or a streaming decoder from the remote helper. Also builds the messages
 * Outcome shows.
 */
#include "download/remote.hpp"

#include <utility>

#include "cloud/codec/body_decoder.hpp"
#include "cloud/mem_table.hpp"

namespace kqz::download {
namespace {

class RespostaEmTabela final : public RespostaGrande {
  public:
    void Ler(codec::AdbsVisitor& visitor) override {
        codec::Dataset header;
        header.name = "Query";
        header.columns = tabela.Columns();
        visitor.OnTable(header);
        // Starts from First each time, so a second Ler hands every row over again; the dataset is
        // always named "Query".
        for (tabela.First(); !tabela.Eof(); tabela.Next()) {
            codec::Row row;
            row.reserve(tabela.FieldCount());
            for (std::size_t i = 0; i < tabela.FieldCount(); ++i) {
                row.push_back(tabela.CurrentValue(i));
            }
            visitor.OnRow(row);
        }
        visitor.OnEnd(header);
    }

    cloud::MemTable tabela;
};

class RespostaDecodificada final : public RespostaGrande {
  public:
    explicit RespostaDecodificada(std::unique_ptr<codec::StreamingBodyDecoder> decoder)
        : decoder_(std::move(decoder)) {}
    void Ler(codec::AdbsVisitor& visitor) override { decoder_->Finish(visitor); }
    bool ConfirmarAntecipada() override { return decoder_->FinishEarly(); }

  private:
    std::unique_ptr<codec::StreamingBodyDecoder> decoder_;
};

}  // namespace

// aoChegar is ignored here, so no rows arrive early and ConfirmarAntecipada keeps its default
// false.
std::unique_ptr<RespostaGrande> ConsultaRemota::SelectStream(const std::string& sql,
                                                             cloud::EarlyRows* /*aoChegar*/) {
    auto resposta = std::make_unique<RespostaEmTabela>();
    if (!SelectMemTable(sql, resposta->tabela)) {
        return nullptr;
    }
    return resposta;
}

std::unique_ptr<RespostaGrande> RespostaRecebida(std::unique_ptr<codec::StreamingBodyDecoder> decoder) {
    // A null decoder means the query failed, and the caller gets nullptr as with SelectMemTable.
    if (!decoder) {
        return nullptr;
    }
    return std::make_unique<RespostaDecodificada>(std::move(decoder));
}

std::string Outcome::MensagemDetalhada() const {
    if (serverError.empty()) {
        return mensagem;
    }
    // For example, mensagem "Falhou" with serverError "timeout" gives "Falhou (timeout)".
    return mensagem + " (" + serverError + ")";
}

Outcome Outcome::FalhaNoServidor(const ConsultaRemota& remoto) {
    // Takes the last error the query object keeps, so it belongs right after the failed query.
    return {Reason::kServerFailure, kFalhaNoServidor, remoto.UltimoErro()};
}

}  // namespace kqz::download
