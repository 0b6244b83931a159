/*
 * Builds the company list for the month. It refuses a blank e-mail, then loads the companies of
 * the given CNPJs. For each company it runs a count query and adds an item to the view. The notice
 * panel covers the whole run, and every path that reaches the loop calls ConcluirLista, so the
 * items added before a failure stay listed.
 */
#include "download/empresas.hpp"

#include "cloud/mem_table.hpp"
#include "common/ascii.hpp"
#include "common/progress.hpp"
#include "download/queries.hpp"
#include "download/text.hpp"

namespace kqz::download {

// Counts above 1 use the server's own text rather than the number, so a count of 5 written as "5"
// gives "5 XMLs". A count of 0 gives an empty text.
std::string TextoDaQuantidade(std::int64_t quantidade, std::string_view comoTexto) {
    if (quantidade == 0) {
        return {};
    }
    if (quantidade == 1) {
        return "1 XML";
    }
    return std::string(comoTexto) + " XMLs";
}

Listagem ListarEmpresas(std::string_view email, const std::vector<std::string>& cnpjs, std::string_view mes,
                        ConsultaRemota& remoto, cloud::MemTable& memTable_Empresas,
                        cloud::MemTable& mem_ArquivosXML, VistaDaListagem& vista, ProgressSink& progresso) {
    if (Trim(email).empty()) {
        return {Outcome::Falhou(Reason::kNoEmail, kInformeEmail)};
    }
    // Compared lower-cased but untrimmed; only the administrator gets a log line per company.
    const bool administrador = ascii::Lowered(email) == kEmailAdministrador;

    vista.MostrarAviso(kAguarde);
    if (!remoto.SelectMemTable(ConsultaEmpresas(cnpjs), memTable_Empresas)) {
        vista.EsconderAviso();
        return {Outcome::FalhaNoServidor(remoto)};
    }

    vista.IniciarLista();
    const auto total = memTable_Empresas.RecordCount();
    vista.DefinirLog("Quantidade de empresas: " + std::to_string(total));
    progresso.SetMax(static_cast<double>(total));
    progresso.SetValue(0);

    // Both fields are looked up once, before the loop, and then read on each record as the cursor
    // moves.
    const cloud::Field fantasia = memTable_Empresas.FieldByName("M00_FANT");
    const cloud::Field cnpj = memTable_Empresas.FieldByName("M00_CNPJ");
    double valor = 0;
    for (; !memTable_Empresas.Eof(); memTable_Empresas.Next()) {
        // Advanced before each company, so with 3 companies the bar goes 1, 2, 3 and ends at the
        // maximum set above.
        progresso.SetValue(++valor);
        EmpresaListada empresa;
        empresa.Text1 = ascii::Uppered(fantasia.AsString());
        empresa.Text2 = cnpj.AsString();
        empresa.Text3 = "Empresa: ";
        empresa.Text4 = "CNPJ: ";
        if (administrador) {
            vista.AdicionarLog(empresa.Text2 + "-" + fantasia.AsString());
        }
        if (!remoto.SelectMemTable(ConsultaQuantidade(empresa.Text2, mes), mem_ArquivosXML)) {
            // Ends the batch update before hiding the notice, so the companies already added stay
            // in the list.
            vista.ConcluirLista();
            vista.EsconderAviso();
            return {Outcome::FalhaNoServidor(remoto)};
        }
        const cloud::Field quantidade = mem_ArquivosXML.Fields(0);
        empresa.quantidade = quantidade.AsLargeInt();
        empresa.Text6 = TextoDaQuantidade(empresa.quantidade, quantidade.AsString());
        empresa.Text7 = "Ver detalhes";
        vista.AdicionarEmpresa(empresa);
    }
    vista.ConcluirLista();
    vista.EsconderAviso();
    return {};
}

}  // namespace kqz::download
