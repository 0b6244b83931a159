/*
 * Keeps the document rows and the item rows of the summary in memory and links them through the
 * document number. DoctoTable holds documents in a multimap keyed by CZ_NUMDOC and has a cursor
 * that calls an after-scroll handler on each move. CfopTable groups items by Numero, sorts a group
 * by CFOP only when it is read, and builds a view of row pointers for its cursor only when the
 * cursor is next used. SummaryTables sets the handler so that each move of the document cursor
 * narrows the item view to that document's items.
 */
#include "summary/tables.hpp"

#include <algorithm>
#include <utility>

namespace kqz::summary {

namespace {

// Orders by CFOP text and breaks ties by seq, so rows with equal CFOPs keep arrival order: "5102"
// seq 7 comes before "5405" seq 3, and "5102" seq 2 before "5102" seq 7.
bool CfopBefore(const CfopRow& a, const CfopRow& b) {
    if (a.CFOP != b.CFOP) {
        return a.CFOP < b.CFOP;
    }
    return a.seq < b.seq;
}

}  // namespace

// ---------------------------------------------------------------- DoctoTable

void DoctoTable::Empty() {
    rows_.clear();
    // Iterators into the cleared map are dead, so the cursor goes to end().
    current_ = rows_.end();
    eof_ = true;
}

void DoctoTable::Append(DoctoRow row) {
    // The key is copied before the call because the argument evaluation order is unspecified and
    // the row is moved in the same call. A multimap inserts a key equal to existing ones after
    // them.
    std::string key = row.CZ_NUMDOC;
    current_ = rows_.emplace(std::move(key), std::move(row));
    eof_ = false;
    Scrolled();
}

DoctoRow* DoctoTable::FindFirst(std::string_view numero) {
    // lower_bound gives the first of several equal numbers, but when none is equal it gives the
    // next greater one, hence the equality test.
    auto it = rows_.lower_bound(numero);
    if (it == rows_.end() || it->first != numero) {
        return nullptr;
    }
    return &it->second;
}

bool DoctoTable::Locate(std::string_view numero) {
    auto it = rows_.lower_bound(numero);
    if (it == rows_.end() || it->first != numero) {
        return false;
    }
    current_ = it;
    eof_ = false;
    Scrolled();
    return true;
}

void DoctoTable::First() {
    current_ = rows_.begin();
    eof_ = rows_.empty();
    Scrolled();
}

void DoctoTable::Next() {
    if (current_ == rows_.end()) {
        eof_ = true;
        return;
    }
    auto next = std::next(current_);
    if (next == rows_.end()) {
        // No Scrolled() call here, so the handler does not fire when the walk ends.
        eof_ = true;  // the last row stays current
        return;
    }
    current_ = next;
    Scrolled();
}

void DoctoTable::Scrolled() {
    if (afterScroll_) {
        afterScroll_();
    }
}

// ---------------------------------------------------------------- CfopTable

void CfopTable::Empty() {
    groups_.clear();
    count_ = 0;
    nextSeq_ = 0;
    filtered_ = false;
    filter_.clear();
    Invalidate();
}

void CfopTable::Append(CfopRow row) {
    // One counter for all groups, so seq orders rows across groups too, which AllInCfopOrder
    // relies on.
    row.seq = nextSeq_++;
    Group* g = FindGroup(row.Numero);
    if (g == nullptr) {
        g = &groups_[row.Numero];
    }
    // A group is marked for sorting only when a row arrives out of order, so rows appended in CFOP
    // order are never sorted.
    if (!g->rows.empty() && CfopBefore(row, g->rows.back())) {
        g->sorted = false;
    }
    g->rows.push_back(std::move(row));
    ++count_;
    // A change ends any walk in progress (the view may point into the group).
    Invalidate();
}

std::size_t CfopTable::DeleteNumero(std::string_view numero) {
    auto it = groups_.find(numero);
    if (it == groups_.end()) {
        return 0;
    }
    const std::size_t n = it->second.rows.size();
    groups_.erase(it);
    count_ -= n;
    Invalidate();
    return n;
}

std::size_t CfopTable::CountNumero(std::string_view numero) const {
    const Group* g = FindGroup(numero);
    return g == nullptr ? 0 : g->rows.size();
}

CfopTable::Group* CfopTable::FindGroup(std::string_view numero) {
    auto it = groups_.find(numero);
    return it == groups_.end() ? nullptr : &it->second;
}

const CfopTable::Group* CfopTable::FindGroup(std::string_view numero) const {
    auto it = groups_.find(numero);
    return it == groups_.end() ? nullptr : &it->second;
}

std::span<const CfopRow> CfopTable::ItemsOf(std::string_view numero) {
    Group* g = FindGroup(numero);
    if (g == nullptr) {
        return {};
    }
    if (!g->sorted) {
        // Sorting moves rows: a view built before is no longer valid.
        std::stable_sort(g->rows.begin(), g->rows.end(), CfopBefore);
        g->sorted = true;
        // Rows moved: a view over this group (or over all rows) must be rebuilt.
        if (!filtered_ || filter_ == numero) {
            Invalidate();
        }
    }
    return g->rows;
}

std::vector<const CfopRow*> CfopTable::AllInCfopOrder() const {
    std::vector<const CfopRow*> all;
    all.reserve(count_);
    for (const auto& [numero, group] : groups_) {
        for (const CfopRow& row : group.rows) {
            all.push_back(&row);
        }
    }
    // std::sort is not stable, but seq makes every key unique, so the order is fully determined.
    std::sort(all.begin(), all.end(), [](const CfopRow* a, const CfopRow* b) { return CfopBefore(*a, *b); });
    return all;
}

void CfopTable::SetFilterNumero(std::string_view numero) {
    filtered_ = true;
    filter_.assign(numero);
    Invalidate();
}

void CfopTable::ClearFilter() {
    filtered_ = false;
    filter_.clear();
    Invalidate();
}

void CfopTable::First() {
    Invalidate();
}

void CfopTable::Next() {
    EnsureView();
    // No bounds check: moving past the end only makes Eof() true, and Current() must not be called
    // then.
    ++pos_;
}

bool CfopTable::Eof() {
    EnsureView();
    return pos_ >= view_.size();
}

const CfopRow& CfopTable::Current() {
    EnsureView();
    return *view_[pos_];
}

std::size_t CfopTable::ViewCount() {
    EnsureView();
    return view_.size();
}

void CfopTable::Invalidate() {
    viewValid_ = false;
    view_.clear();
    pos_ = 0;
}

void CfopTable::EnsureView() {
    if (viewValid_) {
        return;
    }
    if (filtered_) {
        // ItemsOf may call Invalidate(), which clears view_ and pos_. viewValid_ is therefore set
        // only after the view is filled.
        const std::span<const CfopRow> rows = ItemsOf(filter_);  // may sort, which invalidates
        view_.clear();
        view_.reserve(rows.size());
        for (const CfopRow& row : rows) {
            view_.push_back(&row);
        }
    } else {
        view_ = AllInCfopOrder();
    }
    pos_ = 0;
    viewValid_ = true;
}

// ------------------------------------------------------------- SummaryTables

SummaryTables::SummaryTables() {
    memTable_Docto.SetAfterScroll([this] { memTable_DoctoAfterScroll(); });
}

void SummaryTables::Empty() {
    memTable_Docto.Empty();
    memTable_CFOP.Empty();
}

void SummaryTables::memTable_DoctoAfterScroll() {
    // An empty table has no current row: its number reads as the empty text.
    const std::string_view numero = memTable_Docto.RecordCount() == 0
                                        ? std::string_view()
                                        : std::string_view(memTable_Docto.Current().CZ_NUMDOC);
    memTable_CFOP.ClearFilter();
    memTable_CFOP.SetFilterNumero(numero);
}

}  // namespace kqz::summary
