/*
 * Fills a search cache with the objects of one layer, using one template for the searched words
 * and one for the display HTML. References in the templates are resolved to table fields, the
 * fields are collected in a load plan, the tables are read into one row of values per object, and
 * the templates are then evaluated on these rows. A value's place in the row follows from the
 * order of tables and fields in the plan, so the plan must be complete before data are read or
 * templates compiled. A template that cannot be resolved throws, while a failure to read the
 * layer's name or data is reported as a warning and passes the layer over.
 */
#include "server/search/SemData.h"

#include <algorithm>
#include <limits>
#include <span>
#include <string_view>

#include "core/ArrayUtils.h"
#include "core/Cp1251.h"
#include "core/ExceptionUtils.h"
#include "core/MadeAhead.h"
#include "core/StrUtils.h"

namespace orvex {

// A table matches by its name or its database table name, a field by its caption or its field
// name, and at both levels the first match in the layer's order wins.
TSemToken FindSemField(automation::ILayer& layer, const std::string& tableName, const std::string& fieldName) {
    auto tables = layer.SemTables();
    const int tableCount = tables->Count();
    for (int i = 0; i < tableCount; ++i) {
        Ptr<automation::ISemTable> table = tables->Item(i);
        if (!SameTextLatin(table->Name(), tableName) && !SameTextLatin(table->SemDbTableName(), tableName)) continue;
        // The first table of the name decides; later ones are not tried.
        auto fields = table->FieldInfos();
        const int fieldCount = fields->Count();
        for (int j = 0; j < fieldCount; ++j) {
            Ptr<automation::IFieldInfo> field = fields->Item(j);
            if (SameTextLatin(field->Caption(), fieldName) || SameTextLatin(field->FieldName(), fieldName))
                return {table, field};
        }
        throw Error(Format("SemTableField \"%s.%s\" not found in layer \"%s[%s]\"", tableName, fieldName, layer.Name(),
                           layer.ID()));
    }
    throw Error(Format("SemTable \"%s\" not found in layer \"%s[%s]\"", tableName, layer.Name(), layer.ID()));
}

// Literal text and references alternate: "a {=T.Name}, {=T.No}" gives the items "a ", T.Name, ", "
// and T.No. Items are appended, so the caller passes an empty vector.
void ParseTemplate(const std::string& text, std::vector<TTemplateItem>& items, automation::ILayer& layer) {
    std::size_t p = 0;
    while (p < text.size()) {
        const std::size_t open = text.find("{=", p);
        if (open == std::string::npos) {
            items.push_back({text.substr(p), std::nullopt});
            return;
        }
        // This text is empty when the template starts with a reference or two references touch;
        // such an item adds nothing on evaluation.
        items.push_back({text.substr(p, open - p), std::nullopt});
        const std::size_t close = text.find('}', open + 2);
        if (close == std::string::npos) throw Error("Expected }");
        const std::string reference = text.substr(open + 2, close - open - 2);
        const std::size_t dot = reference.find('.');
        // Without a dot the position is npos, so the whole reference becomes the table name and
        // the field name stays empty.
        std::string table = reference.substr(0, dot), field;
        if (dot != std::string::npos) {
            field = reference.substr(dot + 1);
            // "T.Name.x" therefore refers to field Name of table T.
            field = field.substr(0, field.find('.'));  // text after a second "." is ignored
        }
        items.push_back({std::string(), FindSemField(layer, table, field)});
        p = close + 1;
    }
}

// The names ID and Name give t.[ID],t.[Name]. The row callbacks below rely on values arriving in
// the order of the names passed here.
std::string ColumnList(const std::vector<std::string>& names) {
    TStrArray array;
    for (const auto& name : names) array.Add(name);
    return array.Join(",", "t.[%s]");
}

TLoadPlan::TFieldInfosByTable& TLoadPlan::FindOrAddTable(const Ptr<automation::ISemTable>& table) {
    // Tables are told apart by Id, so references that reach the same table through different
    // objects share one entry.
    const std::string id = table->Id();
    for (auto& entry : tables_)
        if (entry.TableId == id) return entry;
    tables_.push_back({table, id, {}});
    return tables_.back();
}

void TLoadPlan::RegisterFields(const std::vector<TTemplateItem>& items) {
    for (const auto& item : items) {
        if (!item.token) continue;
        auto& entry = FindOrAddTable(item.token->SemTable);
        // Both templates may use the same field, and it is then read once. Were a field listed
        // twice, FieldPosition would settle on the first, at the cost of one more column.
        if (std::find(entry.FieldList.begin(), entry.FieldList.end(), item.token->SemField) == entry.FieldList.end())
            entry.FieldList.push_back(item.token->SemField);
    }
}

// The fields of all tables lie side by side in one row: with tables of 2 and 3 fields, the second
// field of the second table is at 2 + 1 = 3. LoadObjectData counts its base the same way, and the
// two must agree.
int TLoadPlan::FieldPosition(automation::ISemTable& table, automation::IFieldInfo& field) const {
    const std::string id = table.Id();
    const std::string name = field.FieldName();
    std::size_t running = 0;
    for (const auto& entry : tables_) {
        if (entry.TableId == id) {
            for (std::size_t k = 0; k < entry.FieldList.size(); ++k)
                if (entry.FieldList[k]->FieldName() == name) return static_cast<int>(running + k);
        }
        running += entry.FieldList.size();
    }
    // A template compiled without being registered in this plan first ends here.
    throw Error("Internal error: field \"" + name + "\" is not in the load plan");
}

std::size_t TLoadPlan::FieldTotal() const {
    std::size_t total = 0;
    for (const auto& entry : tables_) total += entry.FieldList.size();
    return total;
}

// Position -1 marks literal text. Finding the positions once spares a search for each object, and
// the compiled items carry only text and a number, so evaluating them makes no calls on the table
// or field objects.
std::vector<TCompiledItem> CompileTemplate(const std::vector<TTemplateItem>& items, const TLoadPlan& plan) {
    std::vector<TCompiledItem> compiled;
    compiled.reserve(items.size());
    for (const auto& item : items)
        compiled.push_back(
            {item.text, item.token ? plan.FieldPosition(*item.token->SemTable, *item.token->SemField) : -1});
    return compiled;
}

TObjectDataList::Piece TObjectDataList::Store(std::string_view text, Piece before) {
    // An earlier value of 3 bytes and a new text of 4 take 3 + 2 + 4 = 9 bytes, the 2 being the
    // separator.
    const std::size_t size = before.size + (before.size != 0 ? 2 : 0) + text.size();
    // Checked before anything is appended, so that the offset and size of the piece fit their 32
    // bits.
    if (text_.size() + size > std::numeric_limits<std::uint32_t>::max())
        throw Error("The semantic data of a layer exceed 4 GiB");
    const Piece piece{static_cast<std::uint32_t>(text_.size()), static_cast<std::uint32_t>(size)};
    // A piece cannot grow in place, because others may follow it. The joined value is written anew
    // at the end, and the bytes of the earlier one stay in the store unused.
    if (before.size != 0) {
        // The earlier value lies in the store, which may move as it grows.
        const std::string earlier(View(before));
        text_.Append(earlier.data(), earlier.size());
        text_.Append(", ", 2);
    }
    text_.Append(text.data(), text.size());
    return piece;
}

std::uint32_t TObjectDataList::FindOrAdd(std::string_view id) {
    // The tables of a layer mostly list their objects in the same order, and
    // often in the order of their ids: the object after the last one asked
    // for comes first (after the last object, the first), then the last one
    // itself, and an id that comes after every id before it (shorter first,
    // then by bytes: decimal numbers in their numeric order) is new without a
    // look in the table.
    const std::uint32_t next = last_ + 1 < ids_.Count() ? last_ + 1 : 0;
    // With ids 1, 2, 3 held and 3 asked for last, next wraps to 0, so a second table that starts
    // again at 1 is matched at once. The Count() tests keep an empty list from being read.
    if (next < ids_.Count() && ids_.At(next) == id) return last_ = next;
    if (last_ < ids_.Count() && ids_.At(last_) == id) return last_;
    auto before = [](std::string_view a, std::string_view b) {
        return a.size() != b.size() ? a.size() < b.size() : a < b;
    };
    // An id after the greatest one cannot be in the list yet. This holds because each id that
    // passes the test becomes the greatest, and those that go to Number do not come after it.
    if (ids_.Count() == 0 || before(ids_.At(greatest_), id))
        last_ = greatest_ = ids_.AppendNew(id);
    else
        last_ = ids_.Number(id);
    // The values of object n start at n * fieldTotal_. For an id already known the size stays the
    // same and nothing changes.
    values_.resize(Count() * fieldTotal_);  // empty values for a new object
    return last_;
}

// An object may have several rows in a table, and their values are joined: "A" and then "B" give
// "A, B". Empty texts before the first value leave the slot empty, so no separator leads.
void TObjectDataList::AppendValue(std::uint32_t object, std::size_t position, std::string_view text) {
    Piece& value = values_[object * fieldTotal_ + position];
    if (value.size == 0) {
        if (!text.empty()) value = Store(text);
    } else {
        value = Store(text, value);
    }
}

// The source is read once and the output is not looked at again, so the "&" of an entity just
// written is not escaped a second time. Both quote characters are replaced as well, so a value can
// stand inside an attribute quoted either way.
void AppendHtmlEscaped(std::string& out, std::string_view text) {
    for (const char c : text) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&quot;";
                break;
            case '\'':
                out += "&#39;";
                break;
            default:
                out += c;
        }
    }
}

void EvalTemplate(std::string& out, const TObjectDataList& list, std::uint32_t object,
                  const std::vector<TCompiledItem>& compiled, bool escapeValues) {
    // The string is written over, so a caller that passes the same one for each object can reuse
    // its room.
    out.clear();
    for (const auto& item : compiled) {
        // The template's own text goes out as it stands, since it may hold markup; escaping
        // applies to the values alone.
        if (item.position < 0)
            out += item.text;
        else if (escapeValues)
            AppendHtmlEscaped(out, list.Value(object, static_cast<std::size_t>(item.position)));
        else
            out += list.Value(object, static_cast<std::size_t>(item.position));
    }
}

std::string EvalTemplate(const TObjectDataList& list, std::uint32_t object, const std::vector<TCompiledItem>& compiled,
                         bool escapeValues) {
    std::string out;
    EvalTemplate(out, list, object, compiled, escapeValues);
    return out;
}

TRef<TStringDictionary> LoadRefBook(automation::IDatabase& db, automation::IFieldInfo& field,
                                    const TWarningSink& warn) {
    auto book = MakeRef<TStringDictionary>();
    // Declared outside the try so that the warning can name the book; it is still empty there when
    // reading the id itself failed.
    std::string bookId;
    try {
        bookId = field.RefBookID();
        TStrArray display;
        display.Split(field.RefBookDisplayFields(), ";");
        std::vector<std::string> names;
        for (std::size_t i = 0; i < display.Count(); ++i) names.push_back(display.Get(i));
        // The key goes last, so addRow can take the last value as the key and join those before it
        // as the text.
        names.push_back(field.RefBookKeyField());
        auto addRow = [&book](std::span<const std::string_view> values) {
            std::string value;
            // The display fields are joined with nothing between them: "ab" and "cd" give "abcd".
            for (std::size_t i = 0; i + 1 < values.size(); ++i) value += values[i];
            book->Put(values.back(), std::move(value));
        };
        auto cursor = db.RefBookFromID(bookId)->SemDbTable()->SelectData(ColumnList(names), "");
        cursor->ReadRows(addRow);
    } catch (const std::exception& e) {
        // The field's raw values are shown instead; the operator learns why.
        if (warn) warn(Format(Ru<"Не удалось прочитать справочник \"%s\": %s">(), bookId, std::string_view(e.what())));
        // The empty reference is what LoadObjectData tests for before a lookup. A book that was
        // read halfway is dropped too.
        return {};
    }
    return book;
}

std::unique_ptr<TObjectDataList> LoadObjectData(automation::IDatabase& db, const TLoadPlan& plan,
                                                const std::string& layerName, const TWarningSink& warn) {
    auto list = std::make_unique<TObjectDataList>(plan.FieldTotal());
    try {
        // Position of the current table's first field in an object's row.
        std::size_t base = 0;
        // A plan without tables leaves the list empty, so templates made of literal text alone add
        // no objects.
        for (std::size_t t = 0; t < plan.TableCount(); ++t) {
            const auto& entry = plan.Table(t);
            // ID comes first, so values[0] is the object's identifier and field k of the table is
            // values[k + 1].
            std::vector<std::string> names{"ID"};
            for (const auto& field : entry.FieldList) names.push_back(field->FieldName());
            // One slot for each field, left empty when it has no reference book or the book could
            // not be read, so that k serves fields and books alike.
            std::vector<TRef<TStringDictionary>> books;
            for (const auto& field : entry.FieldList)
                books.push_back(field->RefBookID().empty() ? TRef<TStringDictionary>() : LoadRefBook(db, *field, warn));
            std::string text;
            auto addRow = [&](std::span<const std::string_view> values) {
                // Rows with the same ID in different tables meet in one object. Each table fills
                // its own positions, and an object that a table lacks keeps empty values there.
                const std::uint32_t object = list->FindOrAdd(values[0]);
                for (std::size_t k = 0; k < entry.FieldList.size(); ++k) {
                    // A value that its reference book lists shows as the book's text.
                    if (books[k] && books[k]->TryGet(values[k + 1], text))
                        list->AppendValue(object, base + k, text);
                    else
                        list->AppendValue(object, base + k, values[k + 1]);
                }
            };
            auto cursor = entry.SemTable->SemDbTable()->SelectData(ColumnList(names), "");
            cursor->ReadRows(addRow);
            base += entry.FieldList.size();
        }
    } catch (const std::exception& e) {
        // The layer adds no objects, the other layers load as usual.
        if (warn)
            warn(Format(Ru<"Не удалось прочитать семантические данные слоя \"%s\": %s">(), layerName,
                        std::string_view(e.what())));
        // Values from tables read before the failure go with the list, so no object is shown with
        // part of its data.
        return nullptr;
    }
    return list;
}

// Texts are laid end to end with their end offsets beside them: a first object with the words AB
// and 5 gives wordText_ "AB5", wordEnds_ 2, 3 and objectWordEnds_ 2. The buffers are cleared
// first, so the same object can be filled again.
void TObjectRun::Make(const TObjectDataList& data, std::uint32_t first, std::uint32_t end,
                      const std::vector<TCompiledItem>& searchText, const std::vector<TCompiledItem>& display,
                      bool escapeValues) {
    html_.clear();
    htmlEnds_.clear();
    wordText_.clear();
    wordEnds_.clear();
    objectWordEnds_.clear();
    for (std::uint32_t object = first; object < end; ++object) {
        EvalTemplate(text_, data, object, searchText);
        SplitWords(text_, words_);
        for (const auto& word : words_) {
            wordText_ += word;
            wordEnds_.push_back(wordText_.size());
        }
        // An object without words repeats the end before it, so that index i still means the i-th
        // object of the run.
        objectWordEnds_.push_back(wordEnds_.size());
        EvalTemplate(text_, data, object, display, escapeValues);
        html_ += text_;
        htmlEnds_.push_back(html_.size());
    }
}

// Here i counts from the start of the run, not of the layer. The views point into wordText_ and
// hold until the next Make.
void TObjectRun::Words(std::uint32_t i, std::vector<std::string_view>& words) const {
    words.clear();
    // With objectWordEnds_ 2, 2, 5, object 1 has no words and object 2 has words 2 to 4.
    for (std::size_t w = i == 0 ? 0 : objectWordEnds_[i - 1]; w < objectWordEnds_[i]; ++w) {
        const std::size_t begin = w == 0 ? 0 : wordEnds_[w - 1];
        words.push_back(std::string_view(wordText_).substr(begin, wordEnds_[w] - begin));
    }
}

std::string_view TObjectRun::Html(std::uint32_t i) const {
    // With htmlEnds_ 10, 25, object 1 has the 15 bytes from offset 10.
    const std::size_t begin = i == 0 ? 0 : htmlEnds_[i - 1];
    return std::string_view(html_).substr(begin, htmlEnds_[i] - begin);
}

void LoadLayerObjects(TSearchCache& cache, automation::IDatabase& db, const std::string& layerId,
                      const std::string& searchTemplate, const std::string& displayTemplate, const TWarningSink& warn,
                      bool verbatimHtml) {
    // This call and the parsing below stand outside a try, so an unknown field or an unclosed
    // reference reaches the caller as an exception, with nothing added to the cache yet.
    Ptr<automation::ILayer> layer = db.LayerFromID(layerId);
    std::vector<TTemplateItem> searchItems, displayItems;
    TLoadPlan plan;
    ParseTemplate(searchTemplate, searchItems, *layer);
    ParseTemplate(displayTemplate, displayItems, *layer);
    // Both templates are registered before the data are read, because LoadObjectData takes the
    // number of values per object from the plan and CompileTemplate finds its positions in the
    // same plan.
    plan.RegisterFields(searchItems);
    plan.RegisterFields(displayItems);
    // The name only labels the warning; a failure to read it passes the layer
    // over like a failure to read its data.
    std::string layerName;
    try {
        layerName = layer->Name();
    } catch (const std::exception& e) {
        if (warn)
            warn(Format(Ru<"Не удалось прочитать семантические данные слоя \"%s\": %s">(), "[" + layerId + "]",
                        std::string_view(e.what())));
        return;
    }
    auto data = LoadObjectData(db, plan, layerName + "[" + layerId + "]", warn);
    if (!data) return;
    const auto searchText = CompileTemplate(searchItems, plan);
    const auto display = CompileTemplate(displayItems, plan);
    // The objects' words and HTML are made in runs on a thread of their own
    // while this one adds the runs before to the cache; the maker only reads
    // the data and the templates.
    const std::size_t count = data->Count();
    const bool escape = !verbatimHtml;
    // The number of runs is rounded up: 2500 objects in runs of 1000, for example, make 3 runs,
    // and no objects make none. The data and templates are captured by reference and declared
    // before made, so they are destroyed after it, also when an exception ends the loop below.
    TMadeAhead<TObjectRun> made(
        (count + kObjectRun - 1) / kObjectRun, kRunsAhead, "orvex-cache", [&](std::size_t k, TObjectRun& run) {
            // The end is capped at count, since the last run may be shorter than the others.
            run.Make(*data, static_cast<std::uint32_t>(k * kObjectRun),
                     static_cast<std::uint32_t>(std::min(count, (k + 1) * kObjectRun)), searchText, display, escape);
            return true;
        });
    std::vector<std::string_view> words;
    // The steps match the runs of the maker one for one, and first + i is the object's number in
    // data only while Next hands the runs over in their order.
    for (std::size_t first = 0; first < count; first += kObjectRun) {
        const TObjectRun& run = made.Next();
        for (std::uint32_t i = 0; i < run.Count(); ++i) {
            // The words and the HTML are views into the run's buffers, so each object is added
            // before the next run is taken.
            run.Words(i, words);
            cache.Add(data->Id(static_cast<std::uint32_t>(first + i)), words, run.Html(i));
        }
    }
}

}  // namespace orvex
