#include "summary/leitura_em_ordem.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

namespace kqz::summary {

namespace {

// One file's outcome, filled by a worker and taken by the calling thread.
struct Vaga {
    std::optional<CupomLido> lido;
    DocumentoVerificado verificado;
    std::exception_ptr erro;
};

// Workers run at most this many files ahead of the calling thread, so that
// the readings waiting for their turn stay bounded (a few MB); enough that a
// worker the system holds back for a while does not stall the others.
constexpr std::size_t kAdiante = 4096;

// The calling thread, once it has used every file ready, sleeps until this
// many more are (or the last one is): waking it for each file would cost
// each file a switch between threads, about as much as reading a small one.
constexpr std::size_t kLote = 64;

}  // namespace

OpcoesLeitura OpcoesPara(const OpcoesVerificacao* verificar) {
    OpcoesLeitura opcoes;
    if (verificar != nullptr) {
        opcoes.verificar = true;
        opcoes.assinaturas = verificar->assinaturas;
        opcoes.threads = verificar->threads;
    }
    return opcoes;
}

void LerEmOrdem(const std::vector<std::string>& files, const OpcoesLeitura& opcoes, ProgressSink& progress,
                const std::function<void(std::size_t, CupomLido&, DocumentoVerificado*)>& usar) {
    const std::size_t n = files.size();
    std::vector<Vaga> vagas(std::min(n, kAdiante));
    std::vector<char> pronta(vagas.size(), 0);
    std::mutex mutex;
    std::condition_variable vagaLivre;  // a worker may take another file
    std::condition_variable pronto;     // the file the calling thread waits for is ready
    std::size_t proximo = 0;            // next file a worker takes
    std::size_t usados = 0;             // files the calling thread has used
    std::size_t esperado = SIZE_MAX;    // the file the calling thread waits for
    unsigned parados = 0;               // workers waiting for room ahead
    bool parar = false;

    auto trabalhar = [&] {
        for (;;) {
            std::size_t i = 0;
            {
                std::unique_lock<std::mutex> lock(mutex);
                ++parados;
                vagaLivre.wait(lock,
                               [&] { return parar || proximo >= n || proximo < usados + vagas.size(); });
                --parados;
                if (parar || proximo >= n) {
                    return;
                }
                i = proximo++;
            }
            Vaga vaga;
            try {
                const bool assinatura = opcoes.verificar && opcoes.assinaturas;
                vaga.lido = LerCupomDoArquivo(files[i], assinatura);
                if (opcoes.verificar) {
                    vaga.verificado = VerificarLido(files[i], *vaga.lido, opcoes.assinaturas);
                    vaga.lido->assinatura.reset();  // checked: what it kept is no longer needed
                }
            } catch (...) {
                vaga.erro = std::current_exception();
            }
            bool avisar = false;
            {
                const std::lock_guard<std::mutex> lock(mutex);
                vagas[i % vagas.size()] = std::move(vaga);
                pronta[i % vagas.size()] = 1;
                avisar = esperado == i;
            }
            if (avisar) {
                pronto.notify_one();
            }
        }
    };

    unsigned quantos =
        opcoes.threads != 0 ? opcoes.threads : std::max(1U, std::thread::hardware_concurrency());
    quantos = static_cast<unsigned>(std::min<std::size_t>(quantos, std::max<std::size_t>(n, 1)));
    std::vector<std::thread> threads;
    threads.reserve(quantos);
    auto terminar = [&] {
        {
            const std::lock_guard<std::mutex> lock(mutex);
            parar = true;
        }
        vagaLivre.notify_all();
        for (std::thread& t : threads) {
            t.join();
        }
    };
    for (unsigned t = 0; t < quantos && n > 0; ++t) {
        threads.emplace_back(trabalhar);
    }

    const std::string de = "/" + std::to_string(n);
    progress.SetMax(static_cast<double>(n));
    try {
        for (std::size_t i = 0; i < n; ++i) {
            Vaga vaga;
            {
                std::unique_lock<std::mutex> lock(mutex);
                if (pronta[i % vagas.size()] == 0) {
                    // Within the files workers may take while i is unused,
                    // so it comes.
                    esperado = std::min({i + kLote, n, i + vagas.size()}) - 1;
                    pronto.wait(lock, [&] { return pronta[esperado % vagas.size()] != 0; });
                    esperado = i;
                    pronto.wait(lock, [&] { return pronta[i % vagas.size()] != 0; });
                    esperado = SIZE_MAX;
                }
                vaga = std::move(vagas[i % vagas.size()]);
                pronta[i % vagas.size()] = 0;
            }
            if (vaga.erro) {
                std::rethrow_exception(vaga.erro);
            }
            usar(i, *vaga.lido, opcoes.verificar ? &vaga.verificado : nullptr);
            bool avisar = false;
            {
                const std::lock_guard<std::mutex> lock(mutex);
                usados = i + 1;
                avisar = parados > 0;
            }
            if (avisar) {
                vagaLivre.notify_all();
            }
            progress.SetValue(static_cast<double>(i + 1));
            progress.SetText("Lendo " + std::to_string(i + 1) + de);
            progress.Pump();
        }
    } catch (...) {
        terminar();
        throw;
    }
    terminar();
}

}  // namespace kqz::summary
