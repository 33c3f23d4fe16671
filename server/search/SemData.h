// Semantic data of search layers: display and search-text templates, the
// lookup of semantic tables and fields, the load plan and the loading of a
// layer's objects into the search cache. Worker thread only.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "automation/OrvexAutomation.h"
#include "core/SimpleHash.h"
#include "core/StringNumbers.h"
#include "server/search/Search.h"

namespace orvex {

using automation::Ptr;

// Receives the failures that a load passes over (a layer's data or a
// reference book that cannot be read), for the log.
using TWarningSink = std::function<void(const std::string& message)>;

// A field reference of a template.
struct TSemToken {
    Ptr<automation::ISemTable> SemTable;
    Ptr<automation::IFieldInfo> SemField;
};

// A literal (no token) or a field reference (empty text and a token).
struct TTemplateItem {
    std::string text;
    std::optional<TSemToken> token;
};

// The semantic table and field named by table (its Name or SemDbTableName)
// and field (its Caption or FieldName), Latin letters compared without case.
TSemToken FindSemField(automation::ILayer& layer, const std::string& tableName, const std::string& fieldName);

// Appends the items of a template: literals and "{=table.field}" references.
void ParseTemplate(const std::string& text, std::vector<TTemplateItem>& items, automation::ILayer& layer);

// "t.[A],t.[B]" for the names A and B.
std::string ColumnList(const std::vector<std::string>& names);

// The fields that the templates of one layer need, grouped by semantic table.
class TLoadPlan {
public:
    struct TFieldInfosByTable {
        Ptr<automation::ISemTable> SemTable;
        std::string TableId;  // SemTable's Id, read once
        std::vector<Ptr<automation::IFieldInfo>> FieldList;
    };

    TFieldInfosByTable& FindOrAddTable(const Ptr<automation::ISemTable>& table);
    // The plan position of a registered field; fails when it is not registered.
    int FieldPosition(automation::ISemTable& table, automation::IFieldInfo& field) const;
    void RegisterFields(const std::vector<TTemplateItem>& items);
    std::size_t TableCount() const { return tables_.size(); }
    const TFieldInfosByTable& Table(std::size_t i) const { return tables_[i]; }
    std::size_t FieldTotal() const;

private:
    std::vector<TFieldInfosByTable> tables_;
};

// A compiled template: literals (-1) and plan positions.
struct TCompiledItem {
    std::string text;
    int position;
};
std::vector<TCompiledItem> CompileTemplate(const std::vector<TTemplateItem>& items, const TLoadPlan& plan);

// The loaded values of a layer's objects: one text per plan position for
// every object, ids and values kept back to back in one store, so that a
// million objects cost a few large blocks rather than millions of strings.
class TObjectDataList {
public:
    explicit TObjectDataList(std::size_t fieldTotal) : fieldTotal_(fieldTotal) {
        // Built once for a load, then read once.
        text_.PreferLargePages();
        values_.PreferLargePages();
    }
    // The number of the object with this id, added with empty values when new.
    // Numbers run from 0 in order of first appearance.
    std::uint32_t FindOrAdd(std::string_view id);
    // Sets an empty value, or appends ", " and the text to a present one.
    void AppendValue(std::uint32_t object, std::size_t position, std::string_view text);
    std::size_t Count() const { return ids_.Count(); }
    std::string_view Id(std::uint32_t object) const { return ids_.At(object); }
    std::string_view Value(std::uint32_t object, std::size_t position) const {
        return View(values_[object * fieldTotal_ + position]);
    }

private:
    struct Piece {
        std::uint32_t offset, size;  // in text_
    };
    std::string_view View(Piece piece) const { return {text_.data() + piece.offset, piece.size}; }
    // Stores the text, after the piece `before` and ", " when that is not empty.
    Piece Store(std::string_view text, Piece before = {0, 0});

    std::size_t fieldTotal_;
    TStringNumbers ids_;
    TPodArray<char> text_;             // the values
    TPodArray<Piece> values_;          // fieldTotal_ per object
    std::uint32_t last_ = UINT32_MAX;  // the object last found or added
    std::uint32_t greatest_ = 0;       // the object whose id comes last in FindOrAdd's order
};

// The template's text with the values of the object's fields; with
// escapeValues the values have & < > " ' written as HTML character
// references, so that data from a database never becomes markup of the page
// that shows it.
std::string EvalTemplate(const TObjectDataList& list, std::uint32_t object, const std::vector<TCompiledItem>& compiled,
                         bool escapeValues = false);
// The same into `out`, whose room is reused.
void EvalTemplate(std::string& out, const TObjectDataList& list, std::uint32_t object,
                  const std::vector<TCompiledItem>& compiled, bool escapeValues = false);

// The search words and display HTML of a run of a layer's objects, kept back
// to back. Its buffers keep their room from one run to the next.
class TObjectRun {
public:
    // Makes the run of objects [first, end) of data.
    void Make(const TObjectDataList& data, std::uint32_t first, std::uint32_t end,
              const std::vector<TCompiledItem>& searchText, const std::vector<TCompiledItem>& display,
              bool escapeValues);
    std::uint32_t Count() const { return static_cast<std::uint32_t>(htmlEnds_.size()); }
    // The words of the run's i-th object into `words`; they live as long as the run is not made again.
    void Words(std::uint32_t i, std::vector<std::string_view>& words) const;
    std::string_view Html(std::uint32_t i) const;

private:
    std::string html_;                         // the objects' HTML
    std::vector<std::size_t> htmlEnds_;        // the end of each object's HTML in html_
    std::string wordText_;                     // the objects' words
    std::vector<std::size_t> wordEnds_;        // the end of each word in wordText_
    std::vector<std::size_t> objectWordEnds_;  // the end of each object's words in wordEnds_
    std::string text_;                         // scratch: a template's text
    std::vector<std::string> words_;           // scratch: one object's words
};
// Objects in a run, and runs made ahead of the cache.
constexpr std::size_t kObjectRun = 8192;
constexpr std::size_t kRunsAhead = 4;

// The values of the plan's fields for every object, one query per table;
// null when they cannot be read (the reason goes to warn).
std::unique_ptr<TObjectDataList> LoadObjectData(automation::IDatabase& db, const TLoadPlan& plan,
                                                const std::string& layerName, const TWarningSink& warn);

// A reference book: key text -> its display fields joined; null when it
// cannot be read (the reason goes to warn).
TRef<TStringDictionary> LoadRefBook(automation::IDatabase& db, automation::IFieldInfo& field, const TWarningSink& warn);

// Appends one cache entry per object of the layer that has semantic data.
// Values go into the display HTML escaped, unless verbatimHtml (the
// database's DisplayHtmlVerbatim setting, for data that holds markup on purpose).
void LoadLayerObjects(TSearchCache& cache, automation::IDatabase& db, const std::string& layerId,
                      const std::string& searchTemplate, const std::string& displayTemplate, const TWarningSink& warn,
                      bool verbatimHtml = false);

}  // namespace orvex
