#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cloud/codec/dataset.hpp"
#include "cloud/mem_table.hpp"
#include "cloud/remote_query.hpp"
#include "download/remote.hpp"

namespace kqz::download::test {

// Answers SQL texts from a table of canned datasets; any other text fails and
// leaves the target as it was, as an unreachable server would.
class FakeRemote final : public ConsultaRemota {
  public:
    std::map<std::string, codec::Dataset> answers;
    std::vector<std::string> sent;
    // What UltimoErro says after a failed query.
    std::string erro = "conexão recusada";

    bool SelectMemTable(const std::string& sql, cloud::MemTable& target) override {
        sent.push_back(sql);
        const auto it = answers.find(sql);
        falhou_ = it == answers.end();
        if (falhou_) {
            return false;
        }
        codec::Dataset copy = it->second;
        target.Close();
        target.AppendData(std::move(copy));
        return true;
    }
    std::string UltimoErro() const override { return falhou_ ? erro : std::string(); }

    // How a streamed answer comes: whole, then read (kInteira, a server that
    // announces nothing); its rows while it arrives (kAoChegar, as from our
    // server); or while it arrives but decoded against a dictionary the
    // stream does not have (kNaoConfirmada): `antecipadas` are the rows that
    // decoding gave, the answer's own come after.
    enum class Chegada { kInteira, kAoChegar, kNaoConfirmada };
    Chegada chegada = Chegada::kInteira;
    std::optional<codec::Dataset> antecipadas;

    std::unique_ptr<RespostaGrande> SelectStream(const std::string& sql,
                                                 cloud::EarlyRows* aoChegar) override {
        std::unique_ptr<RespostaGrande> resposta = ConsultaRemota::SelectStream(sql, nullptr);
        if (!resposta || aoChegar == nullptr || chegada == Chegada::kInteira) {
            return resposta;
        }
        codec::Dataset early = chegada == Chegada::kNaoConfirmada ? *antecipadas : answers.at(sql);
        try {
            aoChegar->Announced(early.rows.size());
            aoChegar->OnTable(early);
            for (codec::Row row : early.rows) {
                aoChegar->OnRow(row);
            }
        } catch (...) {
            return nullptr;  // what the rows' taker throws ends the transfer
        }
        return std::make_unique<Antecipada>(
            std::move(resposta), chegada == Chegada::kAoChegar ? aoChegar : nullptr, std::move(early));
    }

  private:
    class Antecipada final : public RespostaGrande {
      public:
        Antecipada(std::unique_ptr<RespostaGrande> inteira, cloud::EarlyRows* confirmada,
                   codec::Dataset header)
            : inteira_(std::move(inteira)), confirmada_(confirmada), header_(std::move(header)) {}
        void Ler(codec::AdbsVisitor& visitor) override { inteira_->Ler(visitor); }
        bool ConfirmarAntecipada() override {
            if (confirmada_ == nullptr) {
                return false;
            }
            confirmada_->OnEnd(header_);
            return true;
        }

      private:
        std::unique_ptr<RespostaGrande> inteira_;
        cloud::EarlyRows* confirmada_;
        codec::Dataset header_;
    };

    bool falhou_ = false;
};

inline codec::Column Col(const char* name, codec::DataType type, std::int32_t size = 0) {
    codec::Column column;
    column.name = name;
    column.type = type;
    column.size = size;
    return column;
}
inline codec::Column Texto(const char* name) {
    return Col(name, codec::DataType::WideString, 200);
}
inline codec::Column Memo(const char* name) {
    return Col(name, codec::DataType::WideMemo);
}
inline codec::Column Inteiro(const char* name) {
    return Col(name, codec::DataType::Int64);
}

inline codec::Dataset Tabela(std::vector<codec::Column> columns, std::vector<codec::Row> rows = {}) {
    codec::Dataset ds;
    ds.name = "q";
    ds.columns = std::move(columns);
    ds.rows = std::move(rows);
    return ds;
}

// A one-column text dataset.
inline codec::Dataset Coluna(const char* name, const std::vector<std::string>& values) {
    codec::Dataset ds = Tabela({Texto(name)});
    for (const auto& value : values) {
        ds.rows.push_back({value});
    }
    return ds;
}

}  // namespace kqz::download::test
