/*
 * Turns error codes into short Portuguese reasons. Reason first maps a generic or system category
 * code to a portable std::errc, asking SystemErrorAsErrc for the system's own codes. It then asks
 * ReasonOnlyThisSystemHas, whose text wins over the table. Next it looks the errc up in ReasonOf.
 * When neither has a text, it falls back to the bare number. ErrnoError wraps a C library errno in
 * the generic category, so Reason reads it through the first branch.
 */
#include "common/platform/os_error.hpp"

#include <optional>

#include "common/platform/system_errors.hpp"

namespace kqz::platform {
namespace {

// Codes that read the same to the user share one text. Unlisted codes give nullptr, which Reason
// turns into the numbered fallback.
const char* ReasonOf(std::errc code) {
    switch (code) {
        case std::errc::no_such_file_or_directory:
            return "arquivo ou pasta não encontrado";
        case std::errc::permission_denied:
        case std::errc::operation_not_permitted:
            return "permissão negada";
        case std::errc::no_space_on_device:
            return "não há espaço livre no disco";
        case std::errc::read_only_file_system:
            return "o disco é somente leitura";
        case std::errc::file_exists:
            return "já existe um arquivo com esse nome";
        case std::errc::is_a_directory:
            return "é uma pasta";
        case std::errc::not_a_directory:
            return "uma parte do caminho não é uma pasta";
        case std::errc::directory_not_empty:
            return "a pasta não está vazia";
        case std::errc::filename_too_long:
            return "nome ou caminho longo demais";
        case std::errc::too_many_files_open:
        case std::errc::too_many_files_open_in_system:
            return "arquivos abertos demais";
        case std::errc::io_error:
            return "erro de leitura ou gravação no dispositivo";
        case std::errc::file_too_large:
            return "arquivo grande demais";
        case std::errc::not_enough_memory:
            return "memória insuficiente";
        case std::errc::device_or_resource_busy:
        case std::errc::text_file_busy:
            return "o arquivo está em uso";
        case std::errc::too_many_symbolic_link_levels:
            return "o caminho passa por um link simbólico";
        case std::errc::invalid_argument:
            return "nome ou argumento inválido";
        case std::errc::cross_device_link:
            return "a origem e o destino estão em discos diferentes";
        case std::errc::no_such_device:
        case std::errc::no_such_device_or_address:
            return "dispositivo não encontrado";
        case std::errc::interrupted:
            return "operação interrompida";
        case std::errc::resource_unavailable_try_again:
            return "recurso temporariamente indisponível";
        case std::errc::function_not_supported:
        case std::errc::operation_not_supported:
            return "operação não suportada por este sistema de arquivos";
        case std::errc::bad_file_descriptor:
            return "arquivo não está aberto";
        case std::errc::broken_pipe:
            return "a saída foi fechada";
        case std::errc::timed_out:
            return "tempo esgotado";
        default:
            return nullptr;
    }
}

}  // namespace

std::error_code ErrnoError(int errnoValue) {
    return {errnoValue, std::generic_category()};
}

std::string Reason(const std::error_code& error) {
    std::optional<std::errc> code;
    if (error.category() == std::generic_category()) {
        // Generic category values are errno numbers, and std::errc's enumerators have those same
        // values, so a cast is enough.
        code = static_cast<std::errc>(error.value());
    } else if (error.category() == std::system_category()) {
        code = SystemErrorAsErrc(error.value());
    }
    // This check comes before the table, so a system's own wording replaces the portable one for
    // the same code.
    if (const char* own = ReasonOnlyThisSystemHas(error)) {
        return own;
    }
    // An error of any other category leaves code empty and goes straight to the number.
    if (code) {
        if (const char* text = ReasonOf(*code)) {
            return text;
        }
    }
    // For example, value 4711 in an unknown category gives "erro do sistema número 4711", so the
    // result is never empty.
    return "erro do sistema número " + std::to_string(error.value());
}

}  // namespace kqz::platform
