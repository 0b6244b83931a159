/*
 * Wraps the platform's atomic writes in the exception form the rest of the program uses. Each
 * WriteFailure the platform returns becomes a WriteError whose message names the content, the path
 * as UTF-8, the failed step in Portuguese and, when a system error was recorded, its reason.
 * Durability::kSynced maps to the platform's flush flag, and kDeferred to no flush.
 */
#include "common/safe_write.hpp"

#include "common/platform/atomic_write.hpp"
#include "common/platform/os_error.hpp"
#include "common/platform/paths.hpp"

namespace kqz {
namespace {

const char* StepText(platform::WriteFailure::Step step) {
    using Step = platform::WriteFailure::Step;
    switch (step) {
        case Step::kIsFolder:
            return "é uma pasta";
        case Step::kCreate:
            return "não foi possível criar o arquivo";
        case Step::kWrite:
            return "erro ao gravar";
        case Step::kFlush:
            return "erro ao gravar no disco";
        case Step::kClose:
            return "erro ao fechar";
        case Step::kPermissions:
            return "erro ao ajustar as permissões";
        case Step::kReplace:
            return "erro ao substituir o arquivo";
        case Step::kReopen:
            return "erro ao reabrir o arquivo";
        case Step::kNone:
            break;
    }
    // kNone, or any value outside the listed steps, ends here with the generic word.
    return "erro";
}

void ThrowIfFailed(const platform::WriteFailure& failure, const std::filesystem::path& path,
                   std::string_view what) {
    // A WriteFailure that tests false means every step succeeded, so nothing is thrown.
    if (!failure) {
        return;
    }
    std::string message = "Não foi possível gravar " + std::string(what) + " em \"" + platform::Utf8Of(path) +
                          "\": " + StepText(failure.step);
    // When the failure carries no system error, the message ends with the step text.
    if (failure.error) {
        message += " (" + platform::Reason(failure.error) + ")";
    }
    throw WriteError(message);
}

}  // namespace

void WriteFileSafely(const std::filesystem::path& path, std::string_view bytes, std::string_view what,
                     Durability durability) {
    ThrowIfFailed(platform::WriteAtomically(path, bytes, durability == Durability::kSynced), path, what);
}

void WriteFileSafelyWith(const std::filesystem::path& path, std::string_view what,
                         const std::function<void(const std::string& temporary)>& write,
                         Durability durability) {
    ThrowIfFailed(platform::WriteAtomicallyWith(path, write, durability == Durability::kSynced), path, what);
}

bool SyncFolder(const std::filesystem::path& folder) {
    return platform::SyncFolder(folder);
}

}  // namespace kqz
