/*
 * Builds the app's shared widgets and helpers: the header gradient, drop shadows and titles, the
 * progress panel with a hand-painted shadow, a throttled progress sink, fixed-pitch font selection
 * and bulk loading of report text. PainelAviso creates a SombraDoPainel in its own parent, and its
 * show, hide and move events keep that sibling placed and stacked just beneath it.
 * ProgressoNoPainel only stores what a loop sets; Pump or Mostrar copies it to the panel's label
 * and bar and then lets window events run. MostrarTexto installs LayoutDeLinhas on the editor's
 * document once, then joins lines so that only every sixteenth starts a new block.
 */
#include "app/widgets.hpp"

#include <QFontDatabase>
#include <QFontMetricsF>
#include <QPlainTextDocumentLayout>
#include <QPlainTextEdit>
#include <QTextBlock>
#include <QTextDocument>
#include <QTextLayout>

#include <QGraphicsDropShadowEffect>
#include <QLabel>
#include <QLinearGradient>
#include <QPainter>
#include <QProgressBar>
#include <cmath>
#include <numbers>

#include "app/ui_services.hpp"

namespace kqz::app {

GradientRect::GradientRect(QWidget* parent) : QWidget(parent) {}

void GradientRect::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    // The gradient runs along x from 0 to the width, so the stops are fractions of the width: at
    // 400 px, white up to 303.2 px, then light blue from 392.4 px.
    QLinearGradient gradient(0, 0, width(), 0);
    gradient.setColorAt(0.0, Qt::white);
    gradient.setColorAt(0.758, Qt::white);
    gradient.setColorAt(0.981, kAzulClaro);
    gradient.setColorAt(1.0, kAzulClaro);
    painter.fillRect(rect(), gradient);
}

void AplicarSombra(QWidget* widget, double distance, double directionDegrees, double softness,
                   double opacity) {
    auto* shadow = new QGraphicsDropShadowEffect(widget);
    // With y pointing down, a positive angle turns clockwise: distance 3 at 30 degrees gives an
    // offset of about (2.6, 1.5).
    const double radians = directionDegrees * std::numbers::pi / 180.0;
    shadow->setOffset(distance * std::cos(radians), distance * std::sin(radians));
    // Softness 0..1 maps to a blur radius of up to 12 px; 0.5 gives 6.
    shadow->setBlurRadius(softness * 12.0);
    QColor color(Qt::black);
    color.setAlphaF(static_cast<float>(opacity));
    shadow->setColor(color);
    widget->setGraphicsEffect(shadow);
}

QLabel* Titulo(QWidget* parent, const char* name, const QString& text, int top, int width) {
    auto* label = new QLabel(text, parent);
    label->setObjectName(name);
    // The 17 px band is widened by 4 px above and below: y is top - 4 and the height is 25.
    label->setGeometry(0, top - 4, width, 17 + 8);
    label->setFont(Fonte(parent, 18, true));
    label->setStyleSheet(QStringLiteral("color: blue;"));
    label->setAlignment(Qt::AlignCenter);
    AplicarSombra(label, 3, 30, 0.5, 0.5);
    return label;
}

QFont Fonte(const QWidget* base, int pixelSize, bool bold) {
    // Starting from the widget's font keeps its family and other attributes; only the size and
    // weight change.
    QFont font = base->font();
    font.setPixelSize(pixelSize);
    font.setBold(bold);
    return font;
}

namespace {

// A soft dark rectangle: distance 8 at 45 degrees, softness 0.3, opacity 0.6.
class SombraDoPainel final : public QWidget {
  public:
    // Pixels by which the shadow exceeds the panel on each side, and also one less than the number
    // of layers painted.
    static constexpr int kBorda = 4;
    explicit SombraDoPainel(QWidget* parent) : QWidget(parent) {
        setObjectName("Panel_Aviso_Sombra");
        // Clicks go through the shadow to whatever lies under it; it stays hidden until the panel
        // is shown.
        setAttribute(Qt::WA_TransparentForMouseEvents);
        hide();
    }
    void Acompanhar(const QWidget& painel) {
        // 8 * cos(45 degrees) is about 5.66, rounded to 6; sine and cosine are equal at 45
        // degrees, so one value serves for both axes.
        const int d = static_cast<int>(std::lround(8.0 * std::cos(std::numbers::pi / 4)));
        // A panel at (10, 10) of 373 x 88 gives a shadow at (12, 12) of 381 x 96.
        setGeometry(painel.geometry().translated(d, d).adjusted(-kBorda, -kBorda, kBorda, kBorda));
    }

  protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(Qt::NoPen);
        // Layers from the blurred edge inwards; together they reach 0.6.
        for (int i = 0; i <= kBorda; ++i) {
            QColor color(Qt::black);
            // 0.6 is split over kBorda + 1 = 5 layers of alpha 0.12 each; the centre lies under
            // all of them, so the edge fades outwards.
            color.setAlphaF(static_cast<float>(0.6 / (kBorda + 1)));
            painter.setBrush(color);
            // Layer i is inset by i px with corner radius kBorda - i + 1: the outermost has radius
            // 5, the innermost is inset 4 with radius 1.
            painter.drawRoundedRect(QRectF(rect()).adjusted(i, i, -i, -i), kBorda - i + 1, kBorda - i + 1);
        }
    }
};

}  // namespace

// The shadow is a child of the panel's parent, not of the panel, so that it can be stacked beneath
// the panel as a sibling.
PainelAviso::PainelAviso(QWidget* parent) : QWidget(parent), sombra_(new SombraDoPainel(parent)) {
    setObjectName("Panel_Aviso");
    resize(373, 88);

    auto* fundo = new GradientRect(this);
    fundo->setObjectName("Rectangle_Aviso");
    // The gradient covers the top 66 px, which leaves 10 px of gap and the 12 px bar below it.
    fundo->setGeometry(0, 0, 373, 88 - 12 - 10);

    Label_Aviso = new QLabel(fundo);
    Label_Aviso->setObjectName("Label_Aviso");
    Label_Aviso->setGeometry(5, 5, 373 - 10, 17);
    Label_Aviso->setFont(Fonte(this, 14));
    Label_Aviso->setAlignment(Qt::AlignCenter);

    ProgressBar1 = new QProgressBar(this);
    ProgressBar1->setObjectName("ProgressBar1");
    // 88 - 5 - 12 = 71, which leaves a 5 px margin under the bar.
    ProgressBar1->setGeometry(5, 88 - 5 - 12, 373 - 10, 12);
    ProgressBar1->setTextVisible(false);
    ProgressBar1->setRange(0, 100);
    ProgressBar1->setValue(0);

    // The white window background fills the strip around the bar that the gradient does not cover.
    setAutoFillBackground(true);
    QPalette pal = palette();
    pal.setColor(QPalette::Window, Qt::white);
    setPalette(pal);
}

void PainelAviso::Centralizar(const QRect& area) {
    // Integer division: an odd difference leaves the panel one pixel nearer the top left. An area
    // 800 wide at x 0 gives x = 213.
    move(area.x() + (area.width() - width()) / 2, area.y() + (area.height() - height()) / 2);
}

void PainelAviso::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // The shadow is placed before it is shown. The panel is raised after the shadow, so it ends up
    // directly above its shadow.
    static_cast<SombraDoPainel*>(sombra_)->Acompanhar(*this);
    sombra_->show();
    sombra_->raise();
    raise();
}

void PainelAviso::hideEvent(QHideEvent* event) {
    QWidget::hideEvent(event);
    sombra_->hide();
}

void PainelAviso::moveEvent(QMoveEvent* event) {
    QWidget::moveEvent(event);
    // The cast holds because the constructor always creates sombra_ as a SombraDoPainel.
    static_cast<SombraDoPainel*>(sombra_)->Acompanhar(*this);
}

bool PassoFixo(const QFont& font) {
    const QFontMetricsF metricas(font);
    // The width of 'M' is the reference; a width of zero or less means the metrics are unusable.
    const qreal largura = metricas.horizontalAdvance(QLatin1Char('M'));
    if (largura <= 0) {
        return false;
    }
    for (const char c : {'i', 'l', '.', '|', '0', 'W', ' ', '-'}) {
        // Each sample must match within 0.01 px; narrow glyphs such as 'i' and '.' are the first
        // to differ in a proportional font.
        if (std::abs(metricas.horizontalAdvance(QLatin1Char(c)) - largura) > 0.01) {
            return false;
        }
    }
    return true;
}

QFont FonteDePassoFixo(const QFont& tamanho) {
    // The size is copied the way `tamanho` holds it: in pixels when pixelSize() is positive,
    // otherwise in points.
    const auto comTamanho = [&](QFont font) {
        if (tamanho.pixelSize() > 0) {
            font.setPixelSize(tamanho.pixelSize());
        } else {
            font.setPointSizeF(tamanho.pointSizeF());
        }
        return font;
    };
    QFont courier(QStringLiteral("Courier New"));
    courier.setStyleHint(QFont::TypeWriter);
    courier.setFixedPitch(true);
    // The style hint and fixed-pitch flag only steer matching; PassoFixo checks the font that was
    // actually resolved.
    courier = comTamanho(courier);
    if (PassoFixo(courier)) {
        return courier;
    }
    const QFont sistema = comTamanho(QFontDatabase::systemFont(QFontDatabase::FixedFont));
    if (PassoFixo(sistema)) {
        return sistema;
    }
    // Wine, say, has no Courier New and answers for it with a serif font.
    QStringList familias{QStringLiteral("Consolas"),        QStringLiteral("Lucida Console"),
                         QStringLiteral("Liberation Mono"), QStringLiteral("DejaVu Sans Mono"),
                         QStringLiteral("Noto Sans Mono"),  QStringLiteral("Courier")};
    const QStringList instaladas = QFontDatabase::families();
    for (const QString& familia : instaladas) {
        // Installed fixed-pitch families go after the named ones, so the named ones are tried
        // first and in their listed order.
        if (QFontDatabase::isFixedPitch(familia) && !familias.contains(familia)) {
            familias << familia;
        }
    }
    for (const QString& familia : familias) {
        // A missing family would resolve to a substitute, so it is skipped rather than measured.
        if (!instaladas.contains(familia)) {
            continue;
        }
        QFont font(familia);
        font.setStyleHint(QFont::TypeWriter);
        font.setFixedPitch(true);
        font = comTamanho(font);
        if (PassoFixo(font)) {
            return font;
        }
    }
    // When no candidate passes, the Courier New request is returned all the same.
    return courier;
}

void ProgressoNoPainel::SetText(const std::string& text) {
    // temTexto_ tells "never set" apart from an empty text, so an empty string still clears the
    // label.
    texto_ = QString::fromStdString(text);
    temTexto_ = true;
}

void ProgressoNoPainel::SetMax(double max) {
    // Rounded to the nearest integer. The initial -1 means "not set", and Mostrar then leaves the
    // bar alone.
    maximo_ = static_cast<int>(std::lround(max));
}

void ProgressoNoPainel::SetValue(double value) {
    valor_ = static_cast<int>(std::lround(value));
}

void ProgressoNoPainel::Pump() {
    // An invalid timer means Mostrar has not run yet, so the first Pump always shows.
    if (!relogio_.isValid() || relogio_.elapsed() >= 30) {
        Mostrar();
    }
}

void ProgressoNoPainel::Mostrar() {
    // Each widget is touched only when its value differs.
    if (temTexto_ && painel_.Label_Aviso->text() != texto_) {
        painel_.Label_Aviso->setText(texto_);
    }
    if (maximo_ >= 0 && painel_.ProgressBar1->maximum() != maximo_) {
        painel_.ProgressBar1->setMaximum(maximo_);
    }
    if (valor_ >= 0 && painel_.ProgressBar1->value() != valor_) {
        painel_.ProgressBar1->setValue(valor_);
    }
    // Painted now: a window may only draw at the next frame, after the loop
    // has gone on.
    if (painel_.isVisible()) {
        // repaint() paints synchronously, unlike update().
        painel_.repaint();
    }
    ui_.ProcessMessages();
    // The timer restarts after events have run, so the 30 ms count from the end of this display.
    relogio_.start();
}

namespace {

// The plain-text layout that knows, before laying a block out, how many
// lines its soft line breaks (U+2028) make: the scroll bar then measures the
// whole text from the start, as it does with a block per line. (The plain
// layout counts one line for every block it has not laid out yet, and sets
// that again whenever it starts over, as on a change of width.) A block's
// count is taken from its text when the block changes, and kept in its user
// state: putting the counts back after a start over reads no text.
class LayoutDeLinhas final : public QPlainTextDocumentLayout {
  public:
    explicit LayoutDeLinhas(QTextDocument* documento) : QPlainTextDocumentLayout(documento) {
        connect(this, &QAbstractTextDocumentLayout::documentSizeChanged, this, [this] {
            // Repor restores counts that a start over reset. If any changed, the size is emitted
            // again, and contando_ stops that emit from re-entering this handler.
            if (!contando_ && Repor(document()->begin(), document()->end())) {
                contando_ = true;
                emit documentSizeChanged(documentSize());
                contando_ = false;
            }
        });
    }

  protected:
    void documentChanged(int from, int charsRemoved, int charsAdded) override {
        QPlainTextDocumentLayout::documentChanged(from, charsRemoved, charsAdded);
        // fim is the block after the one holding the end of the inserted text, so the loop covers
        // every block the change touched.
        const QTextBlock fim = document()->findBlock(from + charsAdded).next();
        for (QTextBlock bloco = document()->findBlock(from); bloco.isValid() && bloco != fim;
             bloco = bloco.next()) {
            bloco.setUserState(static_cast<int>(bloco.text().count(QChar::LineSeparator)) + 1);
        }
        Repor(document()->findBlock(from), fim);
    }

  private:
    // Gives each block from `inicio` up to `fim` not laid out yet the count
    // of lines it keeps; true when one changed.
    static bool Repor(QTextBlock inicio, const QTextBlock& fim) {
        bool mudou = false;
        for (QTextBlock bloco = inicio; bloco.isValid() && bloco != fim; bloco = bloco.next()) {
            const int linhas = bloco.userState();
            // A non-positive userState means no count was stored; a layout with lines means the
            // block already has its real line count.
            if (linhas > 0 && bloco.isVisible() && bloco.layout()->lineCount() == 0 &&
                bloco.lineCount() != linhas) {
                bloco.setLineCount(linhas);
                mudou = true;
            }
        }
        return mudou;
    }

    bool contando_ = false;
};

}  // namespace

void MostrarTexto(QPlainTextEdit* memo, const std::vector<std::string>& linhas) {
    // Building a QTextDocument costs per block far more than per character;
    // a block's soft line breaks (U+2028) show and move the cursor as lines.
    constexpr std::size_t kLinhasPorBloco = 16;
    // The editor gets a new document only when it is not already using this layout; later calls
    // reuse it.
    if (dynamic_cast<LayoutDeLinhas*>(memo->document()->documentLayout()) == nullptr) {
        auto* documento = new QTextDocument(memo);
        documento->setDefaultFont(memo->font());
        documento->setDocumentLayout(new LayoutDeLinhas(documento));
        memo->setDocument(documento);
    }
    std::size_t tamanho = 0;
    for (const std::string& linha : linhas) {
        // One more byte per line for its separator; UTF-8 bytes are never fewer than UTF-16 units,
        // so the reserve is enough.
        tamanho += linha.size() + 1;
    }
    QString texto;
    texto.reserve(static_cast<qsizetype>(tamanho));
    for (std::size_t i = 0; i < linhas.size(); ++i) {
        if (i > 0) {
            // Line i opens a new block when i is a multiple of 16: 40 lines make blocks of 16, 16
            // and 8.
            texto += i % kLinhasPorBloco == 0 ? QChar(QLatin1Char('\n')) : QChar(QChar::LineSeparator);
        }
        texto += QString::fromStdString(linhas[i]);
    }
    // Replacing the whole text triggers documentChanged, which stores each block's line count.
    memo->setPlainText(texto);
}

}  // namespace kqz::app
