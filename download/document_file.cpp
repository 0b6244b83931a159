#include "download/document_file.hpp"

#include <algorithm>
#include <array>
#include <atomic>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "common/platform/os_error.hpp"
#include "common/platform/paths.hpp"
#include "common/safe_write.hpp"

namespace kqz::download {

std::string TextoDoDocumento(std::string&& xml) {
    // Most texts hold no line break and no NUL: they are the file as they are.
    const std::string_view text(xml);
    if (text.find('\r') == std::string_view::npos && text.find('\n') == std::string_view::npos &&
        text.find('\0') == std::string_view::npos) {
        return std::move(xml);
    }
    return TextoDoDocumento(std::string_view(xml));
}

std::string TextoDoDocumento(std::string_view xml) {
    std::string out;
    out.reserve(xml.size() + xml.size() / 32);
    // Where the next CR, LF and NUL are, each found by memchr and looked for
    // again once passed: most texts have few or none.
    struct Next {
        char c;
        std::size_t at;
    };
    std::array<Next, 3> next{{{'\r', 0}, {'\n', 0}, {'\0', 0}}};
    const auto find = [&xml](char c, std::size_t from) {
        if (from >= xml.size()) {
            return xml.size();
        }
        const void* p = std::memchr(xml.data() + from, c, xml.size() - from);
        return p == nullptr ? xml.size() : static_cast<std::size_t>(static_cast<const char*>(p) - xml.data());
    };
    for (Next& n : next) {
        n.at = find(n.c, 0);
    }
    std::size_t i = 0;
    while (i < xml.size()) {
        // Copy the run of ordinary characters in one go.
        std::size_t run = xml.size();
        for (Next& n : next) {
            if (n.at < i) {
                n.at = find(n.c, i);
            }
            run = std::min(run, n.at);
        }
        out.append(xml.data() + i, run - i);
        if (run == xml.size()) {
            break;
        }
        i = run;
        if (xml[i] == '\0') {
            ++i;
            continue;
        }
        const bool crlf = xml[i] == '\r' && i + 1 < xml.size() && xml[i + 1] == '\n';
        i += crlf ? 2 : 1;
        // A break followed only by NULs ends the text: it is not another line.
        std::size_t rest = i;
        while (rest < xml.size() && xml[rest] == '\0') {
            ++rest;
        }
        if (rest < xml.size() || crlf) {
            out += "\r\n";
        }
    }
    return out;
}

namespace {

// Windows gives these names to devices, with any extension and in any case:
// "CON.XML" or "com1.x.XML" would open the console or a serial port instead
// of a file. They are refused on every system, so that a folder downloaded on
// Linux can be copied to Windows as it is.
bool NomeDeDispositivo(std::string_view adNumero) {
    std::string_view base = adNumero.substr(0, adNumero.find('.'));
    while (!base.empty() && base.back() == ' ') {
        base.remove_suffix(1);
    }
    std::string upper(base);
    for (char& c : upper) {
        if (c >= 'a' && c <= 'z') {
            c = static_cast<char>(c - 'a' + 'A');
        }
    }
    for (const std::string_view name : {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"}) {
        if (upper == name) {
            return true;
        }
    }
    // COM0-9 and LPT0-9, and with the superscript digits Windows also takes.
    if (upper.size() >= 4 && (upper.starts_with("COM") || upper.starts_with("LPT"))) {
        const std::string_view digit = std::string_view(upper).substr(3);
        return (digit.size() == 1 && digit[0] >= '0' && digit[0] <= '9') || digit == "\xC2\xB9" ||
               digit == "\xC2\xB2" || digit == "\xC2\xB3";
    }
    return false;
}

}  // namespace

std::optional<std::string> ProblemaNoNome(std::string_view adNumero) {
    if (adNumero.empty()) {
        return "nome vazio";
    }
    if (adNumero == "." || adNumero == "..") {
        return "nome reservado";
    }
    if (adNumero.size() > 200) {
        return "nome longo demais";
    }
    if (adNumero.find("..") != std::string_view::npos) {
        return "contém \"..\"";
    }
    for (char c : adNumero) {
        const auto u = static_cast<unsigned char>(c);
        if (c == '/' || c == '\\') {
            return "contém separador de pastas";
        }
        if (u < 0x20 || u == 0x7F) {
            return "contém caractere de controle";
        }
        if (std::strchr(":*?\"<>|", c) != nullptr) {
            return std::string("contém o caractere ") + c;
        }
    }
    // Marks and overrides of the text's direction make a name read as another
    // one ("CFe...LMX.exe" shown as "CFe...exe.XML"): U+200E, U+200F,
    // U+202A to U+202E and U+2066 to U+2069, in UTF-8.
    for (std::size_t i = adNumero.find('\xE2'); i != std::string_view::npos;
         i = adNumero.find('\xE2', i + 1)) {
        if (i + 2 >= adNumero.size()) {
            break;
        }
        const auto b1 = static_cast<unsigned char>(adNumero[i + 1]);
        const auto b2 = static_cast<unsigned char>(adNumero[i + 2]);
        if ((b1 == 0x80 && (b2 == 0x8E || b2 == 0x8F || (b2 >= 0xAA && b2 <= 0xAE))) ||
            (b1 == 0x81 && b2 >= 0xA6 && b2 <= 0xA9)) {
            return "contém caractere de direção do texto";
        }
    }
    if (adNumero.front() == ' ' || adNumero.back() == ' ' || adNumero.back() == '.') {
        return "começa ou termina com espaço ou ponto";
    }
    if (NomeDeDispositivo(adNumero)) {
        return "nome reservado de dispositivo";
    }
    return std::nullopt;
}

std::filesystem::path CaminhoDoDocumento(const std::filesystem::path& pasta, std::string_view adNumero) {
    std::string name(adNumero);
    name += ".XML";
    return pasta / platform::PathFromUtf8(name);
}

void CriarPasta(const std::filesystem::path& pasta) {
    std::error_code error;
    if (std::filesystem::is_directory(pasta, error)) {
        return;
    }
    if (!std::filesystem::create_directories(pasta, error) && error) {
        throw WriteError("Não foi possível criar a pasta \"" + platform::Utf8Of(pasta) + "\" (" +
                         platform::Reason(error) + ")");
    }
}

void GravarArquivo(const std::filesystem::path& path, std::string_view content) {
    // One open, one write, one close and one rename per file; nothing is
    // synced here (the download syncs its folder once at the end).
    WriteFileSafely(path, content, "o documento", Durability::kDeferred);
}

BackgroundFileWriter::BackgroundFileWriter(unsigned threads, std::size_t maxQueued)
    : maxQueued_(maxQueued == 0 ? 1 : maxQueued) {
    for (unsigned i = 0; i < (threads == 0 ? 1 : threads); ++i) {
        threads_.emplace_back([this] { Work(); });
    }
}

BackgroundFileWriter::~BackgroundFileWriter() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    hasWork_.notify_all();
    hasRoom_.notify_all();
    for (auto& thread : threads_) {
        thread.join();
    }
}

void BackgroundFileWriter::RethrowLocked() {
    if (failure_) {
        std::rethrow_exception(failure_);
    }
}

void BackgroundFileWriter::Write(std::filesystem::path path, std::string content) {
    std::unique_lock lock(mutex_);
    hasRoom_.wait(lock, [this] { return queue_.size() < maxQueued_ || failure_; });
    RethrowLocked();
    queue_.push_back({queued_++, std::move(path), std::move(content)});
    written_.push_back(false);
    // A sleeping writer is woken for a batch of files, not for each one:
    // waking a thread per file cost more than writing the file.
    const bool wake = queue_.size() % kBatch == 0 || queue_.size() >= maxQueued_;
    lock.unlock();
    if (wake) {
        hasWork_.notify_one();
    }
}

void BackgroundFileWriter::Finish() {
    hasWork_.notify_all();  // what is queued may be less than a batch
    std::unique_lock lock(mutex_);
    idle_.wait(lock, [this] { return queue_.empty() && busy_ == 0; });
    RethrowLocked();
}

void BackgroundFileWriter::Wait() noexcept {
    hasWork_.notify_all();
    std::unique_lock lock(mutex_);
    idle_.wait(lock, [this] { return queue_.empty() && busy_ == 0; });
}

std::size_t BackgroundFileWriter::WrittenCount() {
    std::lock_guard lock(mutex_);
    return writtenCount_;
}

std::size_t BackgroundFileWriter::WrittenInOrder() {
    std::lock_guard lock(mutex_);
    return static_cast<std::size_t>(std::find(written_.begin(), written_.end(), false) - written_.begin());
}

void BackgroundFileWriter::Work() {
    std::unique_lock lock(mutex_);
    for (;;) {
        // The next job is the oldest one whose path no other thread is
        // writing: the files of one path are written in the order queued, so
        // the later document of a name is the one that stays.
        auto next = queue_.end();
        hasWork_.wait(lock, [this, &next] {
            next = std::find_if(queue_.begin(), queue_.end(),
                                [this](const Job& job) { return writing_.count(job.path) == 0; });
            return stopping_ || next != queue_.end();
        });
        if (next == queue_.end()) {  // stopping
            if (queue_.empty()) {
                return;
            }
            hasWork_.wait(lock);  // what is left waits for a path in progress
            continue;
        }
        Job job = std::move(*next);
        queue_.erase(next);
        writing_.insert(job.path);
        ++busy_;
        // A full queue's caller is woken once half of it is written, not for
        // every file: both threads would sleep and wake once per file.
        const bool room = queue_.size() <= maxQueued_ / 2;
        lock.unlock();
        if (room) {
            hasRoom_.notify_one();
        }
        std::exception_ptr error;
        try {
            GravarArquivo(job.path, job.content);
        } catch (...) {
            error = std::current_exception();
        }
        lock.lock();
        writing_.erase(job.path);
        --busy_;
        if (error) {
            if (!failure_ || job.order < failureOrder_) {
                failure_ = error;
                failureOrder_ = job.order;
            }
            // What was queued after the failing file is not written.
            queue_.erase(std::remove_if(queue_.begin(), queue_.end(),
                                        [this](const Job& t) { return t.order > failureOrder_; }),
                         queue_.end());
            hasRoom_.notify_all();
        } else {
            written_[job.order] = true;
            ++writtenCount_;
        }
        hasWork_.notify_all();
        if (queue_.empty() && busy_ == 0) {
            idle_.notify_all();
        }
    }
}

}  // namespace kqz::download
