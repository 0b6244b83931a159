/*
 * Decides what an interrupt does using two process-wide atomic flags. Before Armar, a signal ends
 * the program with code 130. After Armar, the first signal only sets the stop request that Pedida
 * reports, and a second signal ends the program.
 */
#include "cli/interrupcao.hpp"

#include <atomic>

#include "common/platform/interrupt.hpp"

namespace kqz::cli {
namespace {

std::atomic<bool> armada{false};
std::atomic<bool> pedida{false};

void AoPedido() {
    // Exits when not yet armed, or when a stop was already requested; otherwise it prints the
    // notice and records the request.
    if (!armada.load() || pedida.load()) {
        platform::WriteToStandardError("\nkqz: interrompido\n");
        platform::ExitAtOnce(130);
    }
    platform::WriteToStandardError("\nkqz: interrompendo depois do documento atual (de novo para sair já)\n");
    pedida.store(true);
}

}  // namespace

static_assert(std::atomic<bool>::is_always_lock_free, "the handler needs a lock-free flag");

Interrupcao::Interrupcao() {
    armada.store(false);
    pedida.store(false);
    platform::OnInterrupt(AoPedido);
}

Interrupcao::~Interrupcao() {
    platform::RestoreInterruptHandlers();
}

void Interrupcao::Armar() {
    armada.store(true);
}

bool Interrupcao::Pedida() const {
    return pedida.load();
}

}  // namespace kqz::cli
