/*
 * Records drawing calls and later plays them into another canvas. A draw call charges the budget,
 * if there is one, then stores its own copy or a shared pointer, so the caller's data may go away.
 * Replay tells the stored kinds apart by their variant type and checks the time before each shape
 * and label.
 */
#include "engine/draw/DisplayList.h"

#include <algorithm>

namespace orvex::engine {

void DisplayList::DrawPath(const Path& path, const Brush* brush, const Pen* pen) {
    // Copied because the list outlives the call; the tests and the charge are left to the overload
    // that shares the path.
    DrawPath(std::make_shared<const Path>(path), brush, pen);
}

void DisplayList::DrawPath(std::shared_ptr<const Path> path, const Brush* brush, const Pen* pen) {
    if (path->Empty() || (brush == nullptr && pen == nullptr)) return;
    // Charged before the move below, which leaves path null. If the charge throws, the list is
    // unchanged.
    if (budget_ != nullptr) budget_->ChargePath(*path, brush, pen);
    PathItem item{std::move(path), std::nullopt, std::nullopt};
    if (brush != nullptr) item.brush = *brush;
    if (pen != nullptr) item.pen = *pen;
    items_.emplace_back(std::move(item));
}

void DisplayList::DrawSymbols(const std::vector<PointF>& at, const Symbol& symbol) {
    if (at.empty()) return;
    if (budget_ != nullptr) budget_->ChargeSymbols(at.size(), symbol);
    items_.emplace_back(SymbolsItem{at, symbol});
}

void DisplayList::DrawText(const TextRun& text) {
    if (budget_ != nullptr) budget_->ChargeText(text);
    items_.emplace_back(text);
}

void DisplayList::DrawLabel(TextRun label) {
    if (budget_ != nullptr) budget_->ChargeText(label);
    labels_.push_back(std::move(label));
}

void DisplayList::DrawImage(const Image& image) {
    if (budget_ != nullptr) budget_->ChargeImage(image.width, image.height);
    items_.emplace_back(std::make_shared<const Image>(image));
}

void DisplayList::DrawImage(std::shared_ptr<const Image> image) {
    // The pointer must not be null: its size is read here, and Replay reads through it again.
    if (budget_ != nullptr) budget_->ChargeImage(image->width, image->height);
    items_.emplace_back(std::move(image));
}

bool DisplayList::HasImages() const {
    return std::any_of(items_.begin(), items_.end(), [](const Item& item) {
        return std::holds_alternative<std::shared_ptr<const Image>>(item);
    });
}

void DisplayList::Replay(Canvas& canvas) const {
    for (const Item& item : items_) {
        if (budget_ != nullptr) budget_->CheckTime();
        // A brush or pen that was absent when drawn is passed on as null again.
        if (const auto* p = std::get_if<PathItem>(&item))
            canvas.DrawPath(*p->path, p->brush ? &*p->brush : nullptr, p->pen ? &*p->pen : nullptr);
        else if (const auto* s = std::get_if<SymbolsItem>(&item))
            canvas.DrawSymbols(s->at, s->symbol);
        else if (const auto* t = std::get_if<TextRun>(&item))
            canvas.DrawText(*t);
        else
            canvas.DrawImage(*std::get<std::shared_ptr<const Image>>(item));
    }
    for (const TextRun& label : labels_) {
        if (budget_ != nullptr) budget_->CheckTime();
        canvas.DrawText(label);
    }
}

}  // namespace orvex::engine
