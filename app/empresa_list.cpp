/*
 * Shows a searchable list of items, each drawn as six text fields plus a "Download" button, and
 * reports which field or the button a click or key hit. EmpresaListModel holds the items, and
 * EmpresaFilterModel sits between it and the QListView, hiding the items whose fields lack the
 * search text. EmpresaDelegate paints each item from the same layout table (ObjetosDoItem) that
 * ObjetoEm uses to find what a click hit. TListViewEmpresa wires these together, maps rows back
 * from the filter, and emits ItemClickEx with the unfiltered row and the object's name, so rows
 * outside the filter are always addressed by their place in the full list.
 */
#include "app/empresa_list.hpp"
#include "common/ascii.hpp"

#include <QEvent>
#include <QKeyEvent>
#include <QLineEdit>
#include <QListView>
#include <QMouseEvent>
#include <QPainter>
#include <QStyle>
#include <QVBoxLayout>

namespace kqz::app {

// Lowers only ASCII A–Z and leaves accented and other letters as they are, so "ÁGUA" becomes
// "Água" and search ignores case only for plain letters.
QString AsciiLower(const QString& text) {
    QString out = text;
    for (QChar& c : out) {
        if (c >= QLatin1Char('A') && c <= QLatin1Char('Z')) {
            c = QLatin1Char(ascii::ToLower(static_cast<char>(c.unicode())));
        }
    }
    return out;
}

// Rectangles are relative to an item's top-left corner, and an invalid colour means the palette's
// text colour. The order counts: paint pairs each entry with its role by index, and ObjetoEm
// searches the entries from last to first.
const std::vector<ObjetoDoItem>& ObjetosDoItem() {
    static const std::vector<ObjetoDoItem> objetos = {
        {"Text3", QRect(0, 0, 90, 20), Qt::AlignRight | Qt::AlignVCenter, QColor()},
        {"Text4", QRect(0, 19, 90, 19), Qt::AlignRight | Qt::AlignVCenter, QColor()},
        {"Text1", QRect(96, 0, 391, 19), Qt::AlignLeft | Qt::AlignVCenter, QColor(0x00, 0x00, 0xFF)},
        {"Text2", QRect(96, 19, 151, 20), Qt::AlignLeft | Qt::AlignVCenter, QColor(0x6A, 0x5A, 0xCD)},
        {"Text6", QRect(247, 19, 168, 21), Qt::AlignCenter, QColor(0xFF, 0x63, 0x47)},
        {"Text7", QRect(422, 16, 97, 25), Qt::AlignCenter, QColor()},
    };
    return objetos;
}

// The button takes the last kLarguraDoBotao pixels of the item at full height: right() + 1 is the
// item's right edge, so for an item at x 0 with width W it starts at W - kLarguraDoBotao.
QRect RetanguloDoBotao(const QRect& item) {
    return QRect(item.right() + 1 - kLarguraDoBotao, item.top(), kLarguraDoBotao, item.height());
}

// `pos` is relative to the item's top-left corner. The button is tested first, so it wins over any
// text rectangle under it. A point in the gaps between fields gives an empty name.
QString ObjetoEm(QPoint pos, int width) {
    if (RetanguloDoBotao(QRect(0, 0, width, kAlturaDoItem)).contains(pos)) {
        return QStringLiteral("TextButton5");
    }
    // Later objects are drawn over earlier ones: search from the top.
    const auto& objetos = ObjetosDoItem();
    for (auto it = objetos.rbegin(); it != objetos.rend(); ++it) {
        if (it->rect.contains(pos)) {
            return QString::fromLatin1(it->name);
        }
    }
    return {};
}

// A flat list: only the invisible root has rows.
int EmpresaListModel::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : static_cast<int>(items_.size());
}

QVariant EmpresaListModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || index.row() >= rowCount()) {
        return {};
    }
    const EmpresaItem& item = Item(index.row());
    switch (role) {
        // The display role answers Text1, so views that know no custom roles still show that
        // field.
        case Qt::DisplayRole:
        case Text1Role:
            return item.Text1;
        case Text2Role:
            return item.Text2;
        case Text3Role:
            return item.Text3;
        case Text4Role:
            return item.Text4;
        case Text6Role:
            return item.Text6;
        case Text7Role:
            return item.Text7;
        default:
            return {};
    }
}

void EmpresaListModel::Clear() {
    beginResetModel();
    items_.clear();
    endResetModel();
}

// Appends an empty item and returns its row. Fields set on it afterwards reach the views only
// through Changed.
int EmpresaListModel::ItemAdd() {
    const int row = rowCount();
    beginInsertRows({}, row, row);
    items_.emplace_back();
    endInsertRows();
    return row;
}

// Signals a single item: the row is the model's own, not the filter's.
void EmpresaListModel::Changed(int index) {
    const QModelIndex i = this->index(index);
    emit dataChanged(i, i);
}

// Trimmed and lowered once here so that filterAcceptsRow only has to lower each field.
// invalidateFilter re-runs the test for every row.
void EmpresaFilterModel::SetSearchText(const QString& text) {
    search_ = AsciiLower(text.trimmed());
    invalidateFilter();
}

// An item stays when any of its six fields contains the search text, and an empty search keeps
// every item. The cast relies on the source model being the EmpresaListModel that TListViewEmpresa
// sets.
bool EmpresaFilterModel::filterAcceptsRow(int sourceRow, const QModelIndex&) const {
    if (search_.isEmpty()) {
        return true;
    }
    const auto& model = static_cast<const EmpresaListModel&>(*sourceModel());
    const EmpresaItem& item = model.Item(sourceRow);
    for (const QString* text :
         {&item.Text1, &item.Text2, &item.Text3, &item.Text4, &item.Text6, &item.Text7}) {
        if (AsciiLower(*text).contains(search_)) {
            return true;
        }
    }
    return false;
}

void EmpresaDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option,
                            const QModelIndex& index) const {
    painter->save();
    const QRect item = option.rect;
    // The clip keeps field rectangles that run past a narrow item, such as Text1's 391 px, from
    // painting over the neighbouring items.
    painter->setClipRect(item);
    painter->fillRect(item, option.palette.base());
    painter->setPen(option.palette.mid().color());
    painter->drawLine(item.bottomLeft(), item.bottomRight());

    // Index-aligned with ObjetosDoItem (Text3, Text4, Text1, Text2, Text6, Text7). Reordering one
    // needs the same change in the other.
    static const int roles[] = {EmpresaListModel::Text3Role, EmpresaListModel::Text4Role,
                                EmpresaListModel::Text1Role, EmpresaListModel::Text2Role,
                                EmpresaListModel::Text6Role, EmpresaListModel::Text7Role};
    const auto& objetos = ObjetosDoItem();
    for (std::size_t i = 0; i < objetos.size(); ++i) {
        const ObjetoDoItem& objeto = objetos[i];
        painter->setPen(objeto.color.isValid() ? objeto.color : option.palette.text().color());
        painter->drawText(objeto.rect.translated(item.topLeft()), static_cast<int>(objeto.alignment),
                          index.data(roles[i]).toString());
    }

    // The Download text button at the item's trailing edge.
    const QRect botao = RetanguloDoBotao(item).adjusted(2, 4, -2, -4);
    painter->setPen(option.palette.mid().color());
    painter->setBrush(option.palette.button());
    painter->drawRoundedRect(botao, 3, 3);
    painter->setPen(option.palette.link().color());
    painter->drawText(botao, Qt::AlignCenter | Qt::TextWordWrap, QStringLiteral("Download"));

    // The current item of a focused list is framed (not highlighted): the
    // keyboard's place, which Return or Space downloads.
    if ((option.state & QStyle::State_HasFocus) != 0) {
        QPen frame(option.palette.highlight().color(), 2);
        painter->setPen(frame);
        painter->setBrush(Qt::NoBrush);
        // Inset so the 2 px pen stays inside the clip and clear of the separator line at the
        // bottom.
        painter->drawRect(QRectF(item).adjusted(1, 1, -1, -2));
        painter->setPen(QPen(option.palette.highlight().color(), 2));
        painter->drawRoundedRect(botao, 3, 3);
    }
    painter->restore();
}

// A fixed height, with the width following the view; this matches setUniformItemSizes in the
// constructor.
QSize EmpresaDelegate::sizeHint(const QStyleOptionViewItem& option, const QModelIndex&) const {
    return QSize(option.rect.width(), kAlturaDoItem);
}

// filter_ and delegate_ are members parented to this widget. The search box and the view are
// created in the layout below.
TListViewEmpresa::TListViewEmpresa(QWidget* parent) : QWidget(parent), filter_(this), delegate_(this) {
    setObjectName("ListView_empresa");
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(2);

    search_ = new QLineEdit(this);
    search_->setObjectName("ListView_empresa_Search");
    search_->setPlaceholderText(QStringLiteral("Pesquisar"));
    search_->setClearButtonEnabled(true);
    layout->addWidget(search_);

    view_ = new QListView(this);
    view_->setObjectName("ListView_empresa_Itens");
    filter_.setSourceModel(&model_);
    view_->setModel(&filter_);
    view_->setItemDelegate(&delegate_);
    view_->setUniformItemSizes(true);
    view_->setSelectionMode(QAbstractItemView::SingleSelection);
    view_->setEditTriggers(QAbstractItemView::NoEditTriggers);
    view_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    layout->addWidget(view_);

    // Every keystroke in the search box re-filters the list.
    connect(search_, &QLineEdit::textChanged, &filter_, &EmpresaFilterModel::SetSearchText);
    // Mouse releases arrive at the viewport, while focus and key events arrive at the view itself,
    // so both are filtered.
    view_->viewport()->installEventFilter(this);
    view_->installEventFilter(this);
}

// The row in the unfiltered model, or -1 when there is no current item, so callers need not care
// about the search.
int TListViewEmpresa::Selected() const {
    const QModelIndex current = view_->currentIndex();
    return current.isValid() ? filter_.mapToSource(current).row() : -1;
}

// An out-of-range index clears the selection. An item hidden by the search maps to an invalid
// proxy index, which also leaves no current item.
void TListViewEmpresa::Select(int index) {
    if (index < 0 || index >= model_.rowCount()) {
        view_->clearSelection();
        view_->setCurrentIndex({});
        return;
    }
    const QModelIndex proxy = filter_.mapFromSource(model_.index(index));
    view_->setCurrentIndex(proxy);
    view_->scrollTo(proxy);
}

// Counts only the items the search lets through, not the whole list.
int TListViewEmpresa::VisibleCount() const {
    return filter_.rowCount();
}

// Selects first, so Selected() already names this row when the receivers of ItemClickEx run.
void TListViewEmpresa::Click(int index, const QString& objectName) {
    Select(index);
    emit ItemClickEx(index, objectName);
}

// Returning true consumes an event, so the view does not also act on it.
bool TListViewEmpresa::eventFilter(QObject* watched, QEvent* event) {
    if (watched == view_ && event->type() == QEvent::FocusIn && !view_->currentIndex().isValid() &&
        filter_.rowCount() > 0) {
        // Tab into the list lands on its first item, shown as the current one.
        view_->setCurrentIndex(filter_.index(0, 0));
    }
    if (watched == view_ && event->type() == QEvent::KeyPress) {
        const auto* key = static_cast<QKeyEvent*>(event);
        const bool ativa =
            key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter || key->key() == Qt::Key_Space;
        // The keypad flag is masked off, so the keypad's Enter counts as an unmodified key.
        const auto modificadores = key->modifiers() & ~Qt::KeypadModifier;
        if (ativa && modificadores == Qt::NoModifier) {
            // Return or Space press the current item's Download, as a click would.
            const QModelIndex current = view_->currentIndex();
            if (current.isValid()) {
                Click(filter_.mapToSource(current).row(), QStringLiteral("TextButton5"));
            }
            // Consumed even when there is no current item, so Return and Space never reach the
            // view.
            return true;
        }
    }
    if (watched == view_->viewport() && event->type() == QEvent::MouseButtonRelease) {
        const auto* mouse = static_cast<QMouseEvent*>(event);
        const QPoint pos = mouse->position().toPoint();
        const QModelIndex proxyIndex = view_->indexAt(pos);
        if (mouse->button() == Qt::LeftButton && proxyIndex.isValid()) {
            const QRect rect = view_->visualRect(proxyIndex);
            // The click position is made relative to its item for ObjetoEm. A click on no field
            // sends an empty object name.
            Click(filter_.mapToSource(proxyIndex).row(), ObjetoEm(pos - rect.topLeft(), rect.width()));
            return true;
        }
    }
    return QWidget::eventFilter(watched, event);
}

}  // namespace kqz::app
