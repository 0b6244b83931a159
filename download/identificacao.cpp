/*
 * Turns the e-mail field into the CNPJs the address may see. Blank input is ignored. An invalid or
 * unknown address is refused, with the field cleared and the log hidden. Otherwise the AU_CNPJ
 * column of the users query is collected in record order.
 */
#include "download/identificacao.hpp"

#include "cloud/mem_table.hpp"
#include "common/ascii.hpp"
#include "download/email.hpp"
#include "download/queries.hpp"
#include "download/text.hpp"

namespace kqz::download {
namespace {

bool EhAdministrador(std::string_view campo) {
    return ascii::Lowered(Trim(campo)) == kEmailAdministrador;
}

}  // namespace

Identificacao Identificar(std::string_view campo, ConsultaRemota& remoto,
                          cloud::MemTable& memTable_Usuarios) {
    Identificacao result;
    if (Trim(campo).empty()) {
        result.ignorada = true;
        return result;
    }
    if (!ValidarEMail(campo)) {
        result.reason = Reason::kInvalidEmail;
        result.mensagem = kEmailInvalido;
        result.limparCampo = true;
        result.mostrarLog = false;
        return result;
    }

    const std::string sql = ascii::Lowered(campo) == kEmailAdministrador ? ConsultaUsuariosAdministrador()
                                                                         : ConsultaUsuarios(campo);
    if (!remoto.SelectMemTable(sql, memTable_Usuarios)) {
        // Only the Outcome part is replaced, so cnpjs and mostrarLog stay unset and the earlier
        // list and log are kept.
        static_cast<Outcome&>(result) = Outcome::FalhaNoServidor(remoto);
        return result;
    }

    // A successful query with no rows means the address has no CNPJs, which is reported as not
    // found.
    if (memTable_Usuarios.RecordCount() == 0) {
        result.reason = Reason::kEmailNotFound;
        result.mensagem = kEmailNaoLocalizado;
        result.limparCampo = true;
        result.mostrarLog = false;
        return result;
    }

    std::vector<std::string> cnpjs;
    const cloud::Field cnpj = memTable_Usuarios.FieldByName("AU_CNPJ");
    for (; !memTable_Usuarios.Eof(); memTable_Usuarios.Next()) {
        cnpjs.push_back(cnpj.AsString());
    }
    result.cnpjs = std::move(cnpjs);
    result.mostrarLog = EhAdministrador(campo);
    return result;
}

}  // namespace kqz::download
