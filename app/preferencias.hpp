#pragma once

#include <QString>
#include <optional>

#include "efd/escrituracao.hpp"

namespace kqz::app {

// What the windows remember between runs, in the user's settings.

// Where the download's folder dialog starts: the folder the last download was
// put in (kept between runs), or the user's Documents folder the first time
// (also when that folder is gone).
QString PastaInicialDeDownload();

// Remembers the folder that holds `escolhida`, the download folder the user
// just chose, for the next download.
void LembrarPastaDeDownload(const QString& escolhida);

// The answer "BAIXAR TODAS" got last to whether each company's folder also
// gets its EFD block C file: the profile, or nothing for no file (also the
// first time).
std::optional<efd::Perfil> PerfilEfdDeTodas();
void LembrarPerfilEfdDeTodas(std::optional<efd::Perfil> perfil);

}  // namespace kqz::app
