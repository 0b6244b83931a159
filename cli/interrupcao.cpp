#include "cli/interrupcao.hpp"

#include <signal.h>
#include <unistd.h>

#include <atomic>

namespace kqz::cli {
namespace {

std::atomic<bool> armada{false};
std::atomic<bool> pedida{false};
struct sigaction anteriorInt {};
struct sigaction anteriorTerm {};

void AoSinal(int) {
    if (!armada.load() || pedida.load()) {
        static constexpr char kTexto[] = "\nkqz: interrompido\n";
        (void)!::write(STDERR_FILENO, kTexto, sizeof kTexto - 1);
        ::_exit(130);
    }
    static constexpr char kTexto[] =
        "\nkqz: interrompendo depois do documento atual (de novo para sair já)\n";
    (void)!::write(STDERR_FILENO, kTexto, sizeof kTexto - 1);
    pedida.store(true);
}

}  // namespace

static_assert(std::atomic<bool>::is_always_lock_free, "the handler needs a lock-free flag");

Interrupcao::Interrupcao() {
    armada.store(false);
    pedida.store(false);
    struct sigaction acao {};
    acao.sa_handler = AoSinal;
    sigemptyset(&acao.sa_mask);
    acao.sa_flags = SA_RESTART;
    sigaction(SIGINT, &acao, &anteriorInt);
    sigaction(SIGTERM, &acao, &anteriorTerm);
}

Interrupcao::~Interrupcao() {
    sigaction(SIGINT, &anteriorInt, nullptr);
    sigaction(SIGTERM, &anteriorTerm, nullptr);
}

void Interrupcao::Armar() {
    armada.store(true);
}

bool Interrupcao::Pedida() const {
    return pedida.load();
}

}  // namespace kqz::cli
