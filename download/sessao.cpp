/*
 * Wraps the remote helper so that queries survive a lost server session. Identification queries
 * that load are remembered. Any other query is retried once after that identification runs again.
 */
#include "download/sessao.hpp"

#include "cloud/mem_table.hpp"
#include "cloud/rest_error.hpp"
#include "download/queries.hpp"

namespace kqz::download {
namespace {

// Recognises an identification either as the administrator query or by the users query's text up
// to the e-mail literal.
bool EIdentificacao(const std::string& sql) {
    static const std::string usuarios = ConsultaUsuarios("");
    const std::string prefixo = usuarios.substr(0, usuarios.size() - 2);  // without the empty literal ''
    return sql == ConsultaUsuariosAdministrador() || sql.rfind(prefixo, 0) == 0;
}

}  // namespace

template <typename Consulta>
bool ConsultaComSessao::ComRenovacao(const Consulta& consultar) {
    const std::string antes = helper_.Connection().SessionId();
    const bool ok = consultar();
    const bool sessaoNova = helper_.Connection().SessionId() != antes;
    // The first answer stands when no identification is remembered, or when the session is
    // unchanged and the query did not fail for an unreleased CNPJ.
    if (identificacao_.empty() ||
        !(sessaoNova || (!ok && cloud::CnpjNaoLiberadoNaSessao(helper_.LastError())))) {
        return ok;
    }
    cloud::MemTable usuarios{"memTable_Usuarios"};
    // If identifying again fails, the first result is returned and no retry happens.
    if (!helper_.SelectMemTable(identificacao_, usuarios)) {
        return ok;
    }
    ++renovacoes_;
    // Retried only once; this result is final even if the session changes again.
    return consultar();
}

bool ConsultaComSessao::SelectMemTable(const std::string& sql, cloud::MemTable& target) {
    if (EIdentificacao(sql)) {
        const bool ok = helper_.SelectMemTable(sql, target);
        if (ok) {
            identificacao_ = sql;
        }
        return ok;
    }
    return ComRenovacao([&] { return helper_.SelectMemTable(sql, target); });
}

std::unique_ptr<RespostaGrande> ConsultaComSessao::SelectStream(const std::string& sql,
                                                                cloud::EarlyRows* aoChegar) {
    std::unique_ptr<codec::StreamingBodyDecoder> resposta;
    ComRenovacao([&] {
        // Each attempt overwrites resposta, so the retry's answer replaces the first.
        resposta = helper_.ReceberResposta(sql, {}, aoChegar);
        return resposta != nullptr;
    });
    return RespostaRecebida(std::move(resposta));
}

}  // namespace kqz::download
