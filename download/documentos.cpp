#include "download/documentos.hpp"

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <thread>
#include <unordered_map>
#include <vector>

#include "cloud/codec/adbs.hpp"
#include "cloud/codec/error.hpp"

#include "cloud/mem_table.hpp"
#include "cloud/remote_query.hpp"
#include "common/ascii.hpp"
#include "common/platform/paths.hpp"
#include "common/progress.hpp"
#include "common/safe_write.hpp"
#include "download/document_file.hpp"
#include "download/queries.hpp"
#include "download/text.hpp"
#include "summary/ler_xml.hpp"
#include "summary/resumo.hpp"
#include "summary/tables.hpp"

namespace kqz::download {
namespace {

// The download's log lists at most this many missing numbers, then one line
// with how many more: nothing reads those lines, and a server sending numbers
// far apart would fill it with millions.
constexpr std::uint64_t kMaxFaltasNoLog = 1000;
// A coupon counter runs from 1 to this.
constexpr std::int64_t kMaiorNumero = 999999;

std::string Seis(std::int64_t numero) {
    std::string digits = std::to_string(numero < 0 ? -numero : numero);
    if (digits.size() < 6) {
        digits.insert(0, 6 - digits.size(), '0');
    }
    return numero < 0 ? "-" + digits : digits;
}

std::int64_t NumeroDoCupom(const cloud::MemTable& table, const std::string& adNumero) {
    const cloud::Field numero = table.FieldByName("X_NUMERO");
    try {
        return numero.AsLargeInt();
    } catch (const cloud::MemTableError&) {
        throw std::runtime_error("Número de CFe inválido (\"" + EscaparControles(numero.AsString()) +
                                 "\") no documento " + EscaparControles(adNumero));
    }
}

}  // namespace

bool ListarDocumentos(std::string_view cnpj, std::string_view mes, ConsultaRemota& remoto,
                      cloud::MemTable& mem_ArquivosXML, ListaDeDocumentos& lista) {
    if (!remoto.SelectMemTable(ConsultaDocumentos(cnpj, mes), mem_ArquivosXML)) {
        return false;
    }
    const cloud::Field numero = mem_ArquivosXML.FieldByName("AD_NUMERO");
    const cloud::Field valor = mem_ArquivosXML.FieldByName("AD_VALOR");
    const cloud::Field xml = mem_ArquivosXML.FieldByName("AD_XML");
    lista.ListView_ArquivosXML.clear();
    lista.ListView_ArquivosXML.reserve(mem_ArquivosXML.RecordCount());
    for (; !mem_ArquivosXML.Eof(); mem_ArquivosXML.Next()) {
        lista.ListView_ArquivosXML.push_back({numero.AsString(), valor.AsString(), "Arquivo: ", "Valor: "});
    }
    lista.Memo1 = xml.AsString();
    return true;
}

namespace {

// One row of the answer at a time in a table of one row, so that its values
// are read exactly as the whole table's fields read them.
class OneRowTable {
  public:
    void SetColumns(const std::vector<codec::Column>& columns) { columns_ = columns; }
    void Load(codec::Row& row) {
        codec::Dataset one;
        one.columns = columns_;
        one.rows.push_back(std::move(row));
        mem_.Close();
        mem_.AppendData(std::move(one));
    }
    const cloud::MemTable& Table() const { return mem_; }
    // The position of `name` among the columns (compared as FieldByName does);
    // fails as FieldByName does when there is none.
    std::size_t IndexOf(std::string_view name) {
        codec::Dataset header;
        header.columns = columns_;
        mem_.Close();
        mem_.AppendData(std::move(header));
        const auto& columns = mem_.Columns();
        const std::string wanted = ascii::Uppered(name);
        for (std::size_t i = 0; i < columns.size(); ++i) {
            if (ascii::Uppered(columns[i].name) == wanted) {
                return i;
            }
        }
        (void)mem_.FieldByName(name);  // throws naming the field
        return 0;
    }

  private:
    std::vector<codec::Column> columns_;
    cloud::MemTable mem_{"mem_ArquivosXML"};
};

// First pass: the hidden document list (number and value of every document)
// and the last document's XML, as the document-list step leaves them. It
// takes a second or two for a busy month: the window keeps painting meanwhile.
class ListingPass final : public codec::AdbsVisitor {
  public:
    ListingPass(ListaDeDocumentos& lista, ProgressSink& progresso) : lista_(lista), progresso_(progresso) {}
    void OnTable(const codec::Dataset& header) override {
        row_.SetColumns(header.columns);
        xml_ = row_.IndexOf("AD_XML");
        (void)row_.IndexOf("AD_NUMERO");
        (void)row_.IndexOf("AD_VALOR");
        lista_.ListView_ArquivosXML.clear();
        ultimo_ = std::string();
    }
    void OnRow(codec::Row& row) override {
        if (auto* text = std::get_if<std::string>(&row[xml_])) {
            ultimo_ = std::move(*text);
            row[xml_] = std::monostate{};
        } else {
            ultimo_.reset();  // read through the field below
        }
        row_.Load(row);
        const cloud::MemTable& t = row_.Table();
        lista_.ListView_ArquivosXML.push_back({t.FieldByName("AD_NUMERO").AsString(),
                                               t.FieldByName("AD_VALOR").AsString(), "Arquivo: ", "Valor: "});
        if (!ultimo_) {
            ultimo_ = t.FieldByName("AD_XML").AsString();
        }
        if (lista_.ListView_ArquivosXML.size() == 1) {
            primeiro = t.FieldByName("X_NUMERO").AsString();
        }
        progresso_.Pump();
    }
    std::string primeiro;  // X_NUMERO of the first row, as text
    std::string Ultimo() { return ultimo_ ? std::move(*ultimo_) : std::string(); }

  private:
    ListaDeDocumentos& lista_;
    ProgressSink& progresso_;
    OneRowTable row_;
    std::size_t xml_ = 0;
    std::optional<std::string> ultimo_{std::string()};
};

// Reads the documents into the summary tables on a thread of its own, in the
// order given, each right after queueing its file: the download goes on
// decoding the next documents meanwhile. The first failure (a file that
// cannot be queued, a document the reader rejects) stops it: what was given
// after is neither written nor read, and Read and Finish throw it. With
// `cupons`, the facts of the coupons read are kept as the folder's files
// hold them: one per file name, a later document of a name in the place of
// the earlier one, empty files left out.
class InOrderReader {
  public:
    InOrderReader(summary::SummaryTables& tabelas, BackgroundFileWriter& writer, bool cupons)
        : tabelas_(tabelas), writer_(writer), keepCupons_(cupons), thread_([this] { Work(); }) {}
    ~InOrderReader() {
        Drain();
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        changed_.notify_all();
        thread_.join();
    }
    InOrderReader(const InOrderReader&) = delete;
    InOrderReader& operator=(const InOrderReader&) = delete;

    // Hands the reader the documents in batches: handing them over one by
    // one made both threads sleep and wake for every document.
    void Read(std::filesystem::path arquivo, std::string texto) {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [this] { return queue_.size() < kMaxQueued || failure_; });
        if (failure_) {
            std::rethrow_exception(failure_);
        }
        queue_.push_back({std::move(arquivo), std::move(texto)});
        const bool wake = readerWaiting_ && queue_.size() >= kBatch;
        lock.unlock();
        if (wake) {
            changed_.notify_all();
        }
    }

    // Waits until everything given was read; throws the first failure.
    void Finish() {
        changed_.notify_all();  // what is queued may be less than a batch
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [this] { return (queue_.empty() && !busy_) || failure_; });
        if (failure_) {
            std::rethrow_exception(failure_);
        }
    }

    // The coupons kept, in the order their files were first given. Only
    // after Finish.
    std::vector<summary::Cupom> Cupons() {
        std::vector<summary::Cupom> cupons;
        cupons.reserve(cupons_.size());
        for (std::optional<summary::Cupom>& cupom : cupons_) {
            if (cupom) {
                cupons.push_back(std::move(*cupom));
            }
        }
        cupons_.clear();
        porArquivo_.clear();
        return cupons;
    }

    // Waits until what was given is written and read (after a failure of
    // its own, what followed the failing document was dropped); never throws.
    void Drain() noexcept {
        changed_.notify_all();
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [this] { return queue_.empty() && !busy_; });
    }

  private:
    struct Document {
        std::filesystem::path arquivo;
        std::string texto;
    };
    static constexpr std::size_t kMaxQueued = 64;
    static constexpr std::size_t kBatch = 16;

    void Work() {
        std::unique_lock lock(mutex_);
        std::deque<Document> batch;
        for (;;) {
            readerWaiting_ = true;
            changed_.wait(lock, [this] { return stopping_ || (!queue_.empty() && !failure_); });
            readerWaiting_ = false;
            if (stopping_) {
                return;
            }
            batch.swap(queue_);
            busy_ = true;
            lock.unlock();
            changed_.notify_all();
            std::exception_ptr erro;
            try {
                for (; !batch.empty(); batch.pop_front()) {
                    Document& d = batch.front();
                    writer_.Write(d.arquivo, d.texto);
                    std::string nome = platform::Utf8Of(d.arquivo);
                    summary::XmlLido lido = summary::LerXml(tabelas_, nome, std::move(d.texto));
                    if (keepCupons_) {
                        Keep(std::move(nome), std::move(lido));
                    }
                }
            } catch (...) {
                erro = std::current_exception();
                batch.clear();  // what followed the failing document is dropped
            }
            lock.lock();
            busy_ = false;
            if (erro && !failure_) {
                failure_ = erro;
                queue_.clear();
            }
            changed_.notify_all();
        }
    }

    // On the reader's thread.
    void Keep(std::string nome, summary::XmlLido&& lido) {
        const auto [slot, novo] = porArquivo_.try_emplace(std::move(nome), cupons_.size());
        if (novo) {
            cupons_.emplace_back();
        }
        cupons_[slot->second] = lido.vazio ? std::nullopt : std::optional(std::move(lido.cupom));
    }

    summary::SummaryTables& tabelas_;
    BackgroundFileWriter& writer_;
    const bool keepCupons_;
    std::vector<std::optional<summary::Cupom>> cupons_;        // one per file name
    std::unordered_map<std::string, std::size_t> porArquivo_;  // file name -> its place in cupons_
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<Document> queue_;
    bool busy_ = false;
    bool readerWaiting_ = false;
    bool stopping_ = false;
    std::exception_ptr failure_;
    std::thread thread_;  // last: starts once everything above is ready
};

// A document name that could leave the folder.
class NomeInseguro : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

std::string MensagemDeNomeInseguro(const std::string& problema, const std::string& nome) {
    return "Nome de arquivo inválido recebido do servidor (" + problema + "): \"" + EscaparControles(nome) +
           "\" !";
}

// Second pass: each document written to its file and read, in the server's
// order. With `listando` it is the only pass (the rows arrive as they are
// written): it also checks each name before its file, makes the document
// list and the first log line, and creates the folder before the first file.
class WritingPass final : public codec::AdbsVisitor {
  public:
    WritingPass(const std::filesystem::path& pasta, std::size_t total, Download& result,
                summary::SummaryTables& tabelas, VistaDoDownload& vista, ProgressSink& progresso,
                BackgroundFileWriter& writer, bool cupons, bool caminhos,
                ListaDeDocumentos* listando = nullptr)
        : pasta_(pasta),
          total_(total),
          result_(result),
          vista_(vista),
          progresso_(progresso),
          writer_(writer),
          listando_(listando),
          guardarCaminhos_(caminhos),
          reader_(tabelas, writer, cupons) {}

    void OnTable(const codec::Dataset& header) override {
        row_.SetColumns(header.columns);
        xml_ = row_.IndexOf("AD_XML");
        if (listando_ != nullptr) {
            (void)row_.IndexOf("AD_NUMERO");
            (void)row_.IndexOf("AD_VALOR");
        }
    }
    void OnRow(codec::Row& row) override {
        progresso_.Pump();  // paints, and lets a caller stop before the next document
        if (result_.quantidade >= total_) {
            throw std::runtime_error("a resposta do servidor mudou entre duas leituras");
        }
        std::string xmlText;
        bool moved = false;
        if (auto* text = std::get_if<std::string>(&row[xml_])) {
            xmlText = std::move(*text);
            row[xml_] = std::monostate{};
            moved = true;
        }
        row_.Load(row);
        const cloud::MemTable& t = row_.Table();
        const std::string adNumero = t.FieldByName("AD_NUMERO").AsString();
        if (listando_ != nullptr) {
            Listar(t, adNumero, moved ? xmlText : t.FieldByName("AD_XML").AsString());
        }
        const std::int64_t atual = NumeroDoCupom(t, adNumero);
        if ((atual < 1 || atual > kMaiorNumero) && foraDaFaixa++ == 0) {
            primeiroForaDaFaixa = "CFe " + std::to_string(atual) + " (" + EscaparControles(adNumero) + ")";
        }
        if (result_.quantidade > 0 && atual > anterior_ + 1) {
            // At most kMaxFaltasNoLog lines in all; the rest is only counted.
            const std::uint64_t gap =
                static_cast<std::uint64_t>(atual) - static_cast<std::uint64_t>(anterior_) - 1;
            const std::uint64_t listed = std::min(gap, kMaxFaltasNoLog - faltas_);
            for (std::uint64_t k = 1; k <= listed; ++k) {
                vista_.AdicionarLog("Falta CFe....: " +
                                    std::to_string(anterior_ + static_cast<std::int64_t>(k)) + " <<<****");
            }
            faltas_ += listed;
            const std::uint64_t resto = gap - listed;
            naoListadas = resto > UINT64_MAX - naoListadas ? UINT64_MAX : naoListadas + resto;
        }
        anterior_ = atual;
        result_.ultimo = atual;

        if (!moved) {
            xmlText = t.FieldByName("AD_XML").AsString();
        }
        std::filesystem::path caminho = CaminhoDoDocumento(pasta_, adNumero);
        if (guardarCaminhos_) {
            caminhos_.push_back(platform::Utf8Of(caminho));
        }
        reader_.Read(std::move(caminho), TextoDoDocumento(std::move(xmlText)));

        ++result_.quantidade;
        progresso_.SetValue(static_cast<double>(result_.quantidade));
        vista_.MostrarAviso("Baixando " + std::to_string(result_.quantidade) + "/" + std::to_string(total_));
    }

    std::uint64_t naoListadas = 0;
    std::uint64_t foraDaFaixa = 0;    // numbers that are not coupon numbers (1 to 999999)
    std::string primeiroForaDaFaixa;  // the first of them, with its document

    // Waits until every document given was written and read; throws the first failure.
    void Finish() {
        reader_.Finish();
        writer_.Finish();
    }
    // After a failure: the documents already given are finished, as the
    // files in hand are.
    void Stop() noexcept {
        reader_.Drain();
        writer_.Wait();
    }
    BackgroundFileWriter& Writer() { return writer_; }
    // The coupons read, when kept; after Finish.
    std::vector<summary::Cupom> Cupons() { return reader_.Cupons(); }
    // Each document's file, one per document given, in their order (when
    // asked to keep them).
    std::vector<std::string>& Caminhos() { return caminhos_; }

  private:
    void Listar(const cloud::MemTable& t, const std::string& adNumero, const std::string& xml) {
        // Nothing the server sends may name a file outside the folder.
        if (const auto problema = ProblemaNoNome(adNumero)) {
            throw NomeInseguro(MensagemDeNomeInseguro(*problema, adNumero));
        }
        listando_->ListView_ArquivosXML.push_back(
            {adNumero, t.FieldByName("AD_VALOR").AsString(), "Arquivo: ", "Valor: "});
        if (result_.quantidade == 0) {
            CriarPasta(pasta_);
            result_.primeiro = t.FieldByName("X_NUMERO").AsString();
            vista_.AdicionarLog("Primeiro CFe...: " + result_.primeiro);
        }
        if (result_.quantidade + 1 == total_) {
            listando_->Memo1 = xml;
        }
    }

    const std::filesystem::path& pasta_;
    std::size_t total_;
    Download& result_;
    VistaDoDownload& vista_;
    ProgressSink& progresso_;
    BackgroundFileWriter& writer_;
    ListaDeDocumentos* listando_;
    const bool guardarCaminhos_;
    InOrderReader reader_;
    OneRowTable row_;
    std::size_t xml_ = 0;
    std::int64_t anterior_ = 0;
    std::uint64_t faltas_ = 0;
    std::vector<std::string> caminhos_;
};

// The documents as they arrive, from a server that announces them: one pass
// (WritingPass with its listing) while the answer streams in. Whatever it throws
// is kept, to be told once the transfer has stopped.
class EarlyPass final : public cloud::EarlyRows {
  public:
    EarlyPass(const std::filesystem::path& pasta, Download& result, summary::SummaryTables& tabelas,
              VistaDoDownload& vista, ProgressSink& progresso, bool cupons, bool caminhos)
        : pasta_(pasta),
          result_(result),
          tabelas_(tabelas),
          vista_(vista),
          progresso_(progresso),
          cupons_(cupons),
          caminhos_(caminhos) {}

    void Announced(std::uint64_t rows) override {
        total_ = static_cast<std::size_t>(rows);
        vista_.MostrarAviso("Baixando - Aguarde...");
        progresso_.SetValue(0);
        progresso_.SetMax(static_cast<double>(total_));
        vista_.LimparLog();
    }
    void OnTable(const codec::Dataset& header) override {
        Keeping([&] {
            if (pass_) {
                throw std::runtime_error("a resposta do servidor chegou duas vezes");
            }
            writer_ = std::make_unique<BackgroundFileWriter>();
            pass_ = std::make_unique<WritingPass>(pasta_, total_, result_, tabelas_, vista_, progresso_,
                                                  *writer_, cupons_, caminhos_, &lista_);
            pass_->OnTable(header);
        });
    }
    void OnRow(codec::Row& row) override {
        Keeping([&] { pass_->OnRow(row); });
    }

    bool Started() const { return pass_ != nullptr; }
    const std::exception_ptr& Failure() const { return failure_; }
    std::size_t Total() const { return total_; }
    ListaDeDocumentos& Documents() { return lista_; }
    WritingPass& Pass() { return *pass_; }

  private:
    template <typename F>
    void Keeping(F&& f) {
        try {
            f();
        } catch (...) {
            if (!failure_) {
                failure_ = std::current_exception();
            }
            throw;
        }
    }

    const std::filesystem::path& pasta_;
    Download& result_;
    summary::SummaryTables& tabelas_;
    VistaDoDownload& vista_;
    ProgressSink& progresso_;
    const bool cupons_;
    const bool caminhos_;
    std::size_t total_ = 0;
    ListaDeDocumentos lista_;
    std::unique_ptr<BackgroundFileWriter> writer_;
    std::unique_ptr<WritingPass> pass_;
    std::exception_ptr failure_;
};

// Says which documents are on disk after a failure while writing (every file
// is complete or absent) and throws the failure with it.
[[noreturn]] void FalhaAoGravar(const std::exception& e, WritingPass& pass, std::size_t total,
                                const std::filesystem::path& pasta, const ListaDeDocumentos& lista) {
    pass.Stop();
    BackgroundFileWriter& writer = pass.Writer();
    const std::size_t gravados = writer.WrittenCount();
    const std::size_t emOrdem = writer.WrittenInOrder();
    std::string quais = std::to_string(gravados) + " de " + std::to_string(total) +
                        " documento(s) gravado(s) em " + platform::Utf8Of(pasta);
    if (gravados > 0 && emOrdem == gravados && gravados <= lista.ListView_ArquivosXML.size()) {
        quais += ", do primeiro até " + EscaparControles(lista.ListView_ArquivosXML[gravados - 1].Text1);
    }
    throw std::runtime_error(std::string(e.what()) + " (" + quais + ")");
}

// The log lines that end a complete download, and its files (into
// `caminhos` when asked): a name the server sent twice is one file.
void Concluir(Download& result, WritingPass& pass, const ListaDeDocumentos& lista, VistaDoDownload& vista,
              std::vector<std::string>* caminhos) {
    std::vector<std::string>& dados = pass.Caminhos();
    std::unordered_map<std::string_view, std::size_t> vezes;
    vezes.reserve(lista.ListView_ArquivosXML.size());
    if (caminhos != nullptr) {
        caminhos->clear();
        caminhos->reserve(lista.ListView_ArquivosXML.size());
    }
    for (std::size_t i = 0; i < lista.ListView_ArquivosXML.size(); ++i) {
        const std::size_t n = ++vezes[lista.ListView_ArquivosXML[i].Text1];
        if (n == 1 && caminhos != nullptr && i < dados.size()) {
            caminhos->push_back(std::move(dados[i]));
        } else if (n == 2) {
            ++result.nomesRepetidos;
        }
    }
    dados.clear();
    result.arquivos = vezes.size();
    if (pass.naoListadas > 0) {
        vista.AdicionarLog("Falta CFe....: mais " + std::to_string(pass.naoListadas) +
                           " números não listados <<<****");
    }
    if (pass.foraDaFaixa > 0) {
        vista.AdicionarLog(
            "Número fora de 1 a 999999 (não é número de CFe): " + std::to_string(pass.foraDaFaixa) +
            " documento(s), o primeiro " + pass.primeiroForaDaFaixa);
    }
    vista.AdicionarLog("Ultimo CFe.....: " + Seis(result.ultimo));
    vista.EsconderAviso();
}

// Writes the folder's entries to disk once, for all the files of the download.

}  // namespace

Download BaixarDocumentos(std::string_view cnpj, std::string_view mes, const std::filesystem::path& pasta,
                          ConsultaRemota& remoto, cloud::MemTable& mem_ArquivosXML, ListaDeDocumentos& lista,
                          summary::SummaryTables& tabelas, VistaDoDownload& vista, ProgressSink& progresso,
                          std::vector<summary::Cupom>* cupons, std::vector<std::string>* caminhos) {
    Download result;
    vista.MostrarAviso("Aguarde...");
    vista.MostrarAviso("Filtrando arquivos - Aguarde...");
    // A server that announces the answer's rows has them written and read
    // while they arrive, in one pass. Otherwise the answer is received whole
    // but kept compressed, and its rows are read twice, never held together:
    // once for the document list, once to write and read each document.
    EarlyPass early(pasta, result, tabelas, vista, progresso, cupons != nullptr, caminhos != nullptr);
    const std::unique_ptr<RespostaGrande> resposta =
        remoto.SelectStream(ConsultaDocumentos(cnpj, mes), &early);
    // The rows of the early pass went into the folder and the tables: kept
    // when they prove to be the answer's, else read again below.
    std::vector<std::string> escritosAntes;
    if (early.Started()) {
        bool confirmada = false;
        std::exception_ptr falha = early.Failure();
        if (!falha && resposta) {
            try {
                confirmada = resposta->ConfirmarAntecipada();
            } catch (...) {
                falha = std::current_exception();
            }
        }
        if (falha) {
            try {
                std::rethrow_exception(falha);
            } catch (const NomeInseguro& e) {
                early.Pass().Stop();
                vista.EsconderAviso();
                static_cast<Outcome&>(result) = Outcome::Falhou(Reason::kUnsafeName, e.what());
                return result;
            } catch (const std::exception& e) {
                FalhaAoGravar(e, early.Pass(), early.Total(), pasta, early.Documents());
            }
        }
        if (confirmada) {
            try {
                if (result.quantidade != early.Total()) {
                    throw std::runtime_error("a resposta do servidor tem " +
                                             std::to_string(result.quantidade) + " documento(s), não os " +
                                             std::to_string(early.Total()) + " anunciados");
                }
                early.Pass().Finish();
            } catch (const std::exception& e) {
                FalhaAoGravar(e, early.Pass(), early.Total(), pasta, early.Documents());
            }
            mem_ArquivosXML.Close();
            lista = std::move(early.Documents());
            if (lista.ListView_ArquivosXML.empty()) {
                vista.EsconderAviso();
                result.reason = Reason::kNoDocuments;
                result.mensagem = kNenhumArquivo;
                return result;
            }
            (void)SyncFolder(pasta);
            Concluir(result, early.Pass(), lista, vista, caminhos);
            if (cupons != nullptr) {
                *cupons = early.Pass().Cupons();
            }
            return result;
        }
        // Decoded against a dictionary the stream did not have: read again.
        early.Pass().Stop();
        for (const ItemArquivoXml& item : early.Documents().ListView_ArquivosXML) {
            escritosAntes.push_back(item.Text1);
        }
        tabelas.Empty();
        vista.LimparLog();
        result = Download{};
        vista.MostrarAviso("Filtrando arquivos - Aguarde...");
    }

    ListaDeDocumentos listada;
    ListingPass listing(listada, progresso);
    try {
        if (!resposta) {
            throw codec::CodecError("sem resposta");
        }
        resposta->Ler(listing);
    } catch (const codec::CodecError& e) {
        vista.EsconderAviso();
        static_cast<Outcome&>(result) = Outcome::FalhaNoServidor(remoto);
        if (result.serverError.empty()) {
            result.serverError = e.what();
        }
        return result;
    }
    // The rows are not kept in the table: it is left empty.
    mem_ArquivosXML.Close();
    lista.ListView_ArquivosXML = std::move(listada.ListView_ArquivosXML);
    lista.Memo1 = listing.Ultimo();
    if (lista.ListView_ArquivosXML.empty()) {
        vista.EsconderAviso();
        result.reason = Reason::kNoDocuments;
        result.mensagem = kNenhumArquivo;
        return result;
    }

    // Nothing the server sends may name a file outside the folder.
    for (const ItemArquivoXml& item : lista.ListView_ArquivosXML) {
        if (const auto problema = ProblemaNoNome(item.Text1)) {
            vista.EsconderAviso();
            result.reason = Reason::kUnsafeName;
            result.mensagem = MensagemDeNomeInseguro(*problema, item.Text1);
            return result;
        }
    }

    vista.MostrarAviso("Baixando - Aguarde...");

    const std::size_t total = lista.ListView_ArquivosXML.size();
    progresso.SetValue(0);
    progresso.SetMax(static_cast<double>(total));

    vista.LimparLog();
    result.primeiro = listing.primeiro;
    vista.AdicionarLog("Primeiro CFe...: " + result.primeiro);
    BackgroundFileWriter writer;
    WritingPass pass(pasta, total, result, tabelas, vista, progresso, writer, cupons != nullptr,
                     caminhos != nullptr);
    try {
        CriarPasta(pasta);
        resposta->Ler(pass);
        if (result.quantidade != total) {
            throw std::runtime_error("a resposta do servidor mudou entre duas leituras");
        }
        pass.Finish();
    } catch (const std::exception& e) {
        FalhaAoGravar(e, pass, total, pasta, lista);
    }
    (void)SyncFolder(pasta);
    // Files of the early pass that the answer does not have (their names were
    // read against the wrong dictionary) go.
    if (!escritosAntes.empty()) {
        std::set<std::string> nomes;
        for (const ItemArquivoXml& item : lista.ListView_ArquivosXML) {
            nomes.insert(item.Text1);
        }
        for (const std::string& nome : escritosAntes) {
            if (nomes.count(nome) == 0 && !ProblemaNoNome(nome)) {
                std::error_code ignorado;
                std::filesystem::remove(CaminhoDoDocumento(pasta, nome), ignorado);
            }
        }
    }
    Concluir(result, pass, lista, vista, caminhos);
    if (cupons != nullptr) {
        *cupons = pass.Cupons();
    }
    return result;
}

}  // namespace kqz::download
