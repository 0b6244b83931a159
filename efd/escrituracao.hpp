#pragma once

// A SAT month in the EFD ICMS/IPI's block C: one C800 per coupon with its
// C850 lines (profile A), or one C860 per SAT unit and day with its C890
// lines (profiles B and C), written from the coupons' own facts, with the
// checks the validating program would make and the totals the accountant
// reconciles against.
//
// Choices where the fiscal guide leaves one open:
//   - a sale is a CFe, a cancellation a CFeCanc (by the element); the same key
//     read twice is one coupon;
//   - the next month's folder gives only its cancellations: a sale of this
//     month cancelled there is COD_SIT 02; its sales and its numbers belong to
//     the next month's file;
//   - CST_ICMS is the CSOSN when the item's group has one, else Orig + CST; an
//     item under ISSQN is one line with CST 041, its own CFOP, no rate, base or
//     ICMS, so that the lines still add up to the coupon's value;
//   - DOC_INI/DOC_FIM are the lowest and highest numbers the unit used that
//     day, sales (cancelled or not) and cancellation documents alike; a day
//     whose every sale was cancelled still has its C860, without C890;
//   - a coupon that does not add up is written as it is and reported, never
//     adjusted.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "summary/cupom.hpp"

namespace kqz::efd {

enum class Perfil {
    kA,  // C800 + C850, one per coupon
    kB,  // C860 + C890, one per SAT unit and day (profiles B and C)
};

// One analytic line (C850 or C890, and a row of the month's totals).
struct LinhaAnalitica {
    std::string cst;  // CST_ICMS, three digits
    std::string cfop;
    std::int64_t aliquota = 0;  // ALIQ_ICMS in hundredths of a point
    std::int64_t vlOpr = 0;     // cents
    std::int64_t vlBcIcms = 0;
    std::int64_t vlIcms = 0;
};

// One SAT unit on one day, as the tax authority's monthly support report
// shows it.
struct DiaSat {
    std::string serie;       // NR_SAT
    std::string data;        // yyyymmdd
    long primeiro = 0;       // lowest number used (DOC_INI)
    long ultimo = 0;         // highest number used (DOC_FIM)
    int cancelados = 0;      // cancellation documents issued that day
    std::int64_t valor = 0;  // Σ vCFe of that day's sales that stand, in cents
    bool reiniciou = false;  // the numbering started again within the day
};

// A check that failed: the coupon (its key, or the file when it has none),
// the record field and what is wrong. Any of them makes the month unfit to
// file as it is.
struct Problema {
    std::string chave;  // 44 digits, or empty
    std::string arquivo;
    std::string campo;  // "CHV_CFE", "VL_CFE", "CFOP"...
    std::string mensagem;
};

struct Opcoes {
    Perfil perfil = Perfil::kA;
    // The establishment's CNPJ (0000.CNPJ); empty: the emitter of most of the
    // month's coupons.
    std::string cnpj;
};

struct Escrituracao {
    Perfil perfil = Perfil::kA;
    std::string cnpj;
    std::string mes;                     // yyyymm of the month written
    std::vector<std::string> registros;  // the records, each without its line end
    std::vector<Problema> problemas;
    std::vector<std::string> avisos;     // notes that do not make the month unfit
    std::vector<LinhaAnalitica> totais;  // the month per CST × CFOP × rate
    std::vector<DiaSat> dias;            // per SAT unit, then day
    int vendas = 0;                      // sales written
    int canceladas = 0;                  // of them, cancelled
};

// Writes the month of `doMes` (the month most of its documents were issued
// in). `doMesSeguinte` holds the next month's documents, of which only the
// cancellations are used; empty when that folder was not given.
Escrituracao Escriturar(const std::vector<summary::Cupom>& doMes,
                        const std::vector<summary::Cupom>& doMesSeguinte, const Opcoes& opcoes);

// The file's bytes: every record followed by CR LF.
std::string TextoDoArquivo(const Escrituracao& escrituracao);

// What the accountant reads beside the file: the checks (or that none
// failed), the notes, the month's totals per CST × CFOP × rate and the SAT
// units' days, money as the user's format writes it.
std::vector<std::string> LinhasDoRelatorio(const Escrituracao& escrituracao,
                                           const summary::NumberFormat& format);

// A SAT unit's days summed up, or the month's (empty `serie`).
struct TotalSat {
    std::string serie;
    int cancelados = 0;
    std::int64_t valor = 0;
};

// Walks the SAT units' days in order as the report and the sheet show them:
// `dia` for each day, `total` after each unit's last day and once more for
// the whole month.
void PercorrerDias(const Escrituracao& escrituracao, const std::function<void(const DiaSat&)>& dia,
                   const std::function<void(const TotalSat&)>& total);

// "EFD_C800_<mmmaa>_<CNPJ>.txt".
std::string NomeArquivoEfd(const std::string& mmmaa, const std::string& cnpj);

// Writes the file whole (or leaves what was there); a failure raises
// kqz::WriteError naming the path.
void SalvarEfd(const std::string& arquivo, const Escrituracao& escrituracao);

// Money and rates as the records write them: "1110,00", "-0,50".
std::string Decimal2(std::int64_t centesimos);

}  // namespace kqz::efd
